#include "analysis/window_bandwidth.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "dftkit/fft_plan.hpp"

namespace sdk {

namespace {

// 16 times the next power of two at or above the window length: the padding
// gives the crossing a resolution of a sixteenth of a bin. A window of more
// than 2^26 points would pad beyond the 32-bit transform sizes.
int32_t padded_size(int32_t length) {
    const int32_t exponent = static_cast<int32_t>(std::ceil(std::log2(static_cast<float>(length))));
    if (exponent > 26) {
        throw std::invalid_argument("window_bandwidth: a window of " + std::to_string(length) +
                                    " points is too long to pad 16 times");
    }
    return 16 * static_cast<int32_t>(std::pow(2.0, exponent));
}

}  // namespace

float window_bandwidth(const AlignedBuffer<float>& window, float sample_rate, AlignedBuffer<ComplexFloat>& work) {
    if (window.length < 1) throw std::invalid_argument("window_bandwidth: the window is empty");
    const int32_t size = padded_size(window.length);
    const int32_t half = size / 2;
    if (work.capacity < half + 1) {
        throw std::invalid_argument("window_bandwidth: the work buffer holds fewer than " +
                                    std::to_string(half + 1) + " bins");
    }
    // -6 dB: 10^-0.3 in single precision.
    const float threshold = std::pow(10.0f, -0.3f);
    work.length = half + 1;
    dftkit::fft_forward(dftkit::plan_manager_forward_single, window, work, size);

    const float peak = std::hypot(work[0].re, work[0].im);
    auto ratio = [&](int32_t k) { return k == 0 ? peak / peak : std::hypot(work[k].re, work[k].im) / peak; };
    // First bin below the threshold (a NaN ratio stops the scan too), or the last bin.
    int32_t k = 1;
    while (ratio(k) >= threshold && k + 1 <= half) ++k;
    const float above = ratio(k - 1);
    const float below = ratio(k);
    const float crossing = (1.0f - (threshold - below) / (above - below)) + static_cast<float>(k - 1);
    return crossing * (sample_rate + sample_rate) / static_cast<float>(size);
}

}  // namespace sdk
