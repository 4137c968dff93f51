/*
 * Both decisions update one shared accumulator per frame. Negative amounts build up until the sum
 * passes -1, which skips a frame. Positive amounts build up until the accumulator reaches 1, which
 * repeats a frame.
 */
#include "engine/drop_repeat.hpp"

namespace sdk {

namespace {

// A frame is synthesised once the accumulator plus its amount reaches -1.
bool reaches_threshold(double sum) { return sum >= -1.0; }

}  // namespace

bool drop_repeat_synthesize(double& accumulator, double amount, bool first_frame) {
    if (amount >= 0.0) return true;
    const double sum = accumulator + amount;
    if (reaches_threshold(sum)) {
        accumulator = sum;
        return true;
    }
    if (first_frame) {
        accumulator = -1.0;
        return true;
    }
    // Example with amount -0.5 from 0: the sums -0.5 and -1 synthesise, and -1.5 skips and brings
    // the accumulator to 0.
    accumulator += 1.0;
    return false;
}

bool drop_repeat_advance(double& accumulator, double amount) {
    if (amount <= 0.0) return true;
    if (accumulator >= 1.0) {
        accumulator -= 1.0;
        return false;
    }
    accumulator += amount;
    return true;
}

}  // namespace sdk
