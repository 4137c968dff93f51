/*
 * Finds a ring's finite peak and the power-of-two shift that brings it to full scale, then scales
 * every sample in place by a power of two. The caller takes the peak, then the shift, then scales
 * by the negated shift.
 */
#include "foundations/headroom.hpp"

#include <algorithm>
#include <cmath>

namespace sdk {

float ring_peak(const RingBuffer<float>& ring) {
    float peak = 0.0f;
    ring_for_each_run(ring, [&peak](const float* samples, int32_t count) {
        for (int32_t i = 0; i < count; ++i) {
            const float magnitude = std::fabs(samples[i]);
            // Infinite and NaN samples are skipped.
            if (magnitude > peak && std::isfinite(magnitude)) peak = magnitude;
        }
    });
    return peak;
}

int32_t headroom_shift(float peak) {
    // A NaN peak, or any peak up to full scale, needs no shift.
    if (!(peak > kFullScale)) return 0;
    // The exponent difference may leave the peak one octave high. For peak 3, ilogb gives 1 and
    // 3/2 = 1.5 > 1, so the shift becomes 2 and the peak 0.75. For peak 2, the shift stays 1.
    int32_t shift = std::ilogb(peak) - std::ilogb(kFullScale);
    if (std::ldexp(peak, -shift) > kFullScale) ++shift;
    return shift;
}

void ring_scale_by_power_of_two(RingBuffer<float>& ring, int32_t exponent) {
    // 2^128 itself is no float: larger exponents are applied in two steps.
    constexpr int32_t kLargestStep = 100;
    while (exponent != 0) {
        // For example, exponent 130 runs as a pass of 100 then a pass of 30.
        const int32_t step = std::min(std::max(exponent, -kLargestStep), kLargestStep);
        const float factor = std::ldexp(1.0f, step);
        ring_for_each_run(ring, [factor](float* samples, int32_t count) {
            for (int32_t i = 0; i < count; ++i) samples[i] *= factor;
        });
        exponent -= step;
    }
}

}  // namespace sdk
