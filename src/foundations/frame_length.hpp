// Frame lengths and hops given in samples or derived from the sample rate.
#pragma once

#include <cstdint>
#include <string>

namespace sdk {

// `given` when it is 0 or more, otherwise the integer part of `derived` (a
// length computed from the rate, which the caller names). Throws
// std::invalid_argument when the result is below 1 sample or beyond 32 bits:
// a given length is named with its value, a derived one by the rate it came
// from, since that is the value the caller gave.
int32_t resolve_frame_length(int32_t given, double derived, float rate, const char* name);

// Throws std::invalid_argument "<name> must be at least <minimum>, got <given>"
// when `given` is 0 or more (a length the caller gave) and below `minimum`; a
// negative one is derived from the rate later and is not checked here.
void check_given_length(int32_t given, int32_t minimum, const char* name);

// The length for messages: "timestep 220 (derived from rate 44100 Hz)" when
// `given` is negative (the length came from the rate), else "timestep 220".
std::string frame_length_text(const char* name, int32_t value, int32_t given, float rate);

// Both lengths of a frame geometry for messages, the rate noted on each that
// came from it: "winlen 441 and timestep 220", "winlen 1 (derived from rate
// 150 Hz) and timestep 1", "winlen 441 and timestep 220 (both derived from
// rate 44100 Hz)". `given_*` as for frame_length_text.
std::string frame_geometry_text(int32_t winlen, int32_t given_winlen, int32_t timestep, int32_t given_timestep,
                                float rate);

}  // namespace sdk
