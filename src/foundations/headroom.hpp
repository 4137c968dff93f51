// Headroom for loud signals.
//
// The transform's spectral arithmetic works in single precision on audio
// within full scale: its floors (spectrum and envelope levels, energy gates)
// are absolute, and its correlations overflow from peaks of about 1e17 at
// 16 kHz, earlier at higher rates. A signal whose peak exceeds full scale is
// therefore processed brought down by a power of two to a peak within
// (kFullScale / 2, kFullScale], and the result is raised by the same power:
// a loud signal gives what the same signal within full scale gives, times its
// scale. Scaling by a power of two changes no bits of a sample (short of the
// subnormal range, 2^-126 below full scale), and a signal within full scale is
// not scaled at all.
#pragma once

#include <cstdint>

#include "foundations/ring_buffer.hpp"

namespace sdk {

constexpr float kFullScale = 1.0f;

// The largest magnitude among the ring's finite samples; 0 when it has none.
float ring_peak(const RingBuffer<float>& ring);

// The smallest k >= 0 that brings peak * 2^-k to kFullScale or below.
int32_t headroom_shift(float peak);

// Multiplies every sample of the ring by 2^exponent.
void ring_scale_by_power_of_two(RingBuffer<float>& ring, int32_t exponent);

}  // namespace sdk
