// Single-precision magnitudes of complex half-spectrum bins.
#pragma once

#include <cmath>
#include <cstdint>

#include "foundations/aligned_buffer.hpp"

namespace sdk {

// out[k] := sqrt(re^2 + im^2) in single precision for k < n. Components above
// about 1.8e19 overflow when squared; hypot measures those bins without the
// overflow and leaves every other bin as the first loop computed it. Both
// loops that every call runs vectorise: the largest magnitude tells whether
// any bin overflowed, and only then are the bins looked at one by one.
inline void complex_magnitudes(const ComplexFloat* __restrict in, float* __restrict out, int32_t n) {
    float largest = 0.0f;
    for (int32_t k = 0; k < n; ++k) {
        out[k] = std::sqrt(in[k].re * in[k].re + in[k].im * in[k].im);
        largest = largest < out[k] ? out[k] : largest;
    }
    if (!std::isinf(largest)) return;
    for (int32_t k = 0; k < n; ++k) {
        if (std::isinf(out[k])) out[k] = std::hypot(in[k].re, in[k].im);
    }
}

}  // namespace sdk
