/*
 * Turns frame lengths given in samples, or derived from the sample rate, into checked int32
 * values. It also builds message text that says which lengths came from the rate.
 */
#include "foundations/frame_length.hpp"

#include <stdexcept>
#include <string>

#include "foundations/number_text.hpp"

namespace sdk {

void check_given_length(int32_t given, int32_t minimum, const char* name) {
    // A negative value means "derive it", so only values from 0 to minimum - 1 throw. For example,
    // given 0 with minimum 1 gives "winlen must be at least 1, got 0".
    if (given < 0 || given >= minimum) return;
    throw std::invalid_argument(std::string(name) + " must be at least " + std::to_string(minimum) + ", got " +
                                std::to_string(given));
}

int32_t resolve_frame_length(int32_t given, double derived, float rate, const char* name) {
    if (given >= 0) {
        // A given 0 is rejected here with the given-length message.
        check_given_length(given, 1, name);
        return given;
    }
    // The negated range test also rejects NaN. The upper bound is 2^31, so truncating stays within
    // int32; for example, 441.9 gives 441.
    if (!(derived >= 1.0 && derived < 2147483648.0)) {
        throw std::invalid_argument(std::string("cannot derive ") + name + " from rate " + number_text(rate) + " Hz (" +
                                    number_text(derived) + " samples)");
    }
    return static_cast<int32_t>(derived);
}

namespace {

// `which` is either empty or "both " with its trailing space, giving "(derived ..." or "(both
// derived ...".
std::string derived_note(const char* which, float rate) {
    return std::string(" (") + which + "derived from rate " + number_text(rate) + " Hz)";
}

}  // namespace

std::string frame_length_text(const char* name, int32_t value, int32_t given, float rate) {
    std::string text = std::string(name) + " " + std::to_string(value);
    if (given < 0) text += derived_note("", rate);
    return text;
}

std::string frame_geometry_text(int32_t winlen, int32_t given_winlen, int32_t timestep, int32_t given_timestep,
                                float rate) {
    // When both lengths are derived they share one note. Otherwise each length carries its own
    // note, or none.
    if (given_winlen < 0 && given_timestep < 0) {
        return "winlen " + std::to_string(winlen) + " and timestep " + std::to_string(timestep) +
               derived_note("both ", rate);
    }
    return frame_length_text("winlen", winlen, given_winlen, rate) + " and " +
           frame_length_text("timestep", timestep, given_timestep, rate);
}

}  // namespace sdk
