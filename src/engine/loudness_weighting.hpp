// Loudness weighting curve: the equal-loudness contour of 50 phon
// (ISO 226:2003) on a logarithmic frequency axis, used to weight band masks.
//
// Point 0 lies at 0 Hz with 1000000 dB, so the weight 10^(-dB/20) there is 0;
// points k = 1 ... 438 lie at 10^((k - 1) / 100) Hz, from 1 Hz to about 23442 Hz.
#pragma once

#include <array>
#include <cstdint>

namespace sdk {

constexpr int32_t kLoudnessWeightingPoints = 439;

using LoudnessWeightingTable = std::array<float, kLoudnessWeightingPoints>;

// Frequencies of the curve's points in Hz, ascending. Computed on first use.
const LoudnessWeightingTable& loudness_weighting_hz();

// Levels of the curve's points in dB. Computed on first use.
const LoudnessWeightingTable& loudness_weighting_db();

}  // namespace sdk
