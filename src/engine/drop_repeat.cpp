#include "engine/drop_repeat.hpp"

#include <algorithm>
#include <cmath>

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

double drop_repeat_skip_run(double accumulator, double amount, double limit) {
    if (amount >= 0.0) return 0.0;
    // Roughly this many skips bring the accumulator to the threshold; adding
    // whole skips to it is exact, so only the last few need asking.
    const double needed = -1.0 - amount - accumulator;
    // Far beyond the limit (or a NaN sum, which never reaches it) the run is
    // the limit whatever the rounding.
    if (!(needed < limit + 2.0)) return limit;
    double skipped = needed > 64.0 ? std::min(std::floor(needed) - 32.0, limit) : 0.0;
    while (skipped < limit && !reaches_threshold(accumulator + skipped + amount)) skipped += 1.0;
    return skipped;
}

}  // namespace sdk
