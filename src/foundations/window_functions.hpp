// Window functions that write single-precision values into caller storage,
// and the conversion of a window's magnitude spectrum to decibels.
#pragma once

#include <cstdint>

#include "foundations/aligned_buffer.hpp"

namespace sdk {

// Hann window of n points; divided by its sum when normalise is true.
void hann_window(float* values, int32_t n, bool normalise);

// Blackman window of n points; divided by its sum when normalise is true.
void blackman_window(float* values, int32_t n, bool normalise);

// Hamming window with the coefficients 25/46 and 21/46, always divided by its
// sum: value i is hamming_point(i, n) / hamming_sum(n).
void hamming_window(float* values, int32_t n);

// Point i of the n-point Hamming window before the division by the sum.
float hamming_point(int32_t i, int32_t n);

// The sum the n-point Hamming window is divided by: the single-precision
// running sum of its points in index order. Found without computing the
// points that can no longer change it, and for windows of more than 2^25
// points from about 2^24 points around the centre when these alone carry the
// sum to 2^24, so it costs far less than the window when n runs to hundreds
// of millions.
float hamming_sum(int32_t n);

// out := 20 log10 |magnitudes| (one value per magnitude; allocated to the
// length of magnitudes); *bins_per_hertz := (2L - 2) / sample_rate.
void window_to_db(float sample_rate, const AlignedBuffer<float>& magnitudes, float* bins_per_hertz,
                  AlignedBuffer<float>& out);

// out[i] := samples[i] * window[i] for i < n: a frame weighted by its window.
// The three arrays must not overlap; the loop vectorises.
inline void apply_window(const float* __restrict samples, const float* __restrict window, float* __restrict out,
                         int32_t n) {
    for (int32_t i = 0; i < n; ++i) out[i] = samples[i] * window[i];
}

}  // namespace sdk
