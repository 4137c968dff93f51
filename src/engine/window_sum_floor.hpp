// The window sums of the base overlap-add engine that fall below the floor,
// found from the frame geometry alone, before any frame is run.
//
// The base engine emits output sample i (no extra latency) once every frame
// covering it was added. With pre = (winlen - 1) / 2 its window sum adds the
// normalised Hamming window's values at j = i + pre - k * timestep for the
// frames k = 0, 1, ... with 0 <= j < winlen, in frame order (largest j
// first), in single precision from 0. A sum below the floor cannot be divided
// by: the engine takes 1 instead and the sample is not restored.
#pragma once

#include <cstdint>

namespace sdk {

// Window sums below this are too small to divide by; the engine takes them as 1.
constexpr float kWindowSumFloor = 2.3841858e-7f;  // 2^-22

// The most window values count_floored_window_sums computes by default: far
// less than the engine's own run of a geometry that needs that many.
constexpr int64_t kFlooredCountBudget = 50000000;

// How many of the first n output samples of a base OlaEngine with frames of
// winlen samples every timestep samples (winlen >= 2, 1 <= timestep <= winlen,
// n >= 0, no extra latency) have a window sum below the floor: exactly the
// engine's nb_imperfect_reconstruction after pushing and flushing n samples.
// Returns -1 when counting would compute more than `budget` window values
// (the geometry is then left to the engine's own count).
int64_t count_floored_window_sums(int32_t winlen, int32_t timestep, int64_t n,
                                  int64_t budget = kFlooredCountBudget);

}  // namespace sdk
