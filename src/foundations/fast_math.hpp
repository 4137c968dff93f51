// Single-precision natural logarithm and exponential written without calls or
// branches, so that loops over arrays of them vectorise. Both stay within two
// units in the last place of the C library's logf and expf over the ranges
// stated, and give the same bits on every platform (no fused multiply-add).
// Also the magnitudes of an array of complex values.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "foundations/aligned_buffer.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sdk {

namespace fast_math_detail {

inline int32_t float_bits(float x) {
    int32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

inline float bits_float(int32_t bits) {
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// 2^n for -126 <= n <= 127.
inline float power_of_two(int32_t n) {
    return bits_float((n + 127) << 23);
}

}  // namespace fast_math_detail

// x limited to [lo, hi], NaN giving lo. Selects by bit masks: written with
// conditionals the compiler would branch on the constant ends and stop
// vectorising the loops around it.
inline float clamp_to_range(float x, float lo, float hi) {
    using namespace fast_math_detail;
    const int32_t above_lo = -static_cast<int32_t>(x > lo);
    int32_t bits = (float_bits(x) & above_lo) | (float_bits(lo) & ~above_lo);
    const int32_t below_hi = -static_cast<int32_t>(bits_float(bits) < hi);
    bits = (bits & below_hi) | (float_bits(hi) & ~below_hi);
    return bits_float(bits);
}

// ln x for a positive, finite, normal x.
inline float fast_log(float x) {
    using namespace fast_math_detail;
    const int32_t bits = float_bits(x);
    // x = m 2^e with m in [0.5, 1), then m moved to [sqrt(1/2), sqrt(2)).
    int32_t e = ((bits >> 23) & 0xff) - 126;
    const float m = bits_float((bits & 0x807fffff) | 0x3f000000);
    // Both arms without a branch (a branch on floating-point work blocks
    // vectorisation): below sqrt(1/2) the mantissa is doubled and e lowered.
    const bool low = m < 0.707106781186547524f;
    e = e - static_cast<int32_t>(low);
    const float r = (m + (low ? m : 0.0f)) - 1.0f;
    const float fe = static_cast<float>(e);
    // ln(1 + r) = r - r^2/2 + r^3 P(r).
    const float z = r * r;
    float p = 7.0376836292e-2f;
    p = p * r - 1.1514610310e-1f;
    p = p * r + 1.1676998740e-1f;
    p = p * r - 1.2420140846e-1f;
    p = p * r + 1.4249322787e-1f;
    p = p * r - 1.6668057665e-1f;
    p = p * r + 2.0000714765e-1f;
    p = p * r - 2.4999993993e-1f;
    p = p * r + 3.3333331174e-1f;
    float y = p * r * z;
    // e ln 2, with ln 2 split into an exact high part and a small correction.
    y = y + fe * -2.12194440e-4f;
    y = y - 0.5f * z;
    return (r + y) + fe * 0.693359375f;
}

// e^x; arguments below -80 are taken as -80 (and NaN too), results above the
// largest float are infinite.
inline float fast_exp(float x) {
    using namespace fast_math_detail;
    x = clamp_to_range(x, -80.0f, 89.0f);
    // x = n ln 2 + r with n the nearest integer to x / ln 2 and |r| <= ln(2)/2.
    constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
    const float fn = (x * 1.44269504088896341f + kRound) - kRound;
    const int32_t n = static_cast<int32_t>(fn);
    float r = x - fn * 0.693359375f;
    r = r - fn * -2.12194440e-4f;
    const float z = r * r;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const float y = (p * z + r) + 1.0f;
    // 2^n in two factors so that n = 128 (a result near the top of the range) stays exact.
    const int32_t half = n / 2;
    return y * power_of_two(half) * power_of_two(n - half);
}

// out[i] := |bins[i]| for i < n: the root of the sum of the squares, both in
// double (exact squares, one rounding of the sum and one of the root) and
// narrowed to single precision, as the C library's hypotf computes finite
// values. (A NaN part gives NaN even when the other part is infinite.)
inline void complex_magnitudes_as_hypot(const ComplexFloat* bins, float* out, int32_t n) {
    int32_t i = 0;
#if defined(__SSE2__)
    // Two bins at a time: the compiler cannot vectorise the library's sqrt,
    // which may set errno; the instruction gives the same correctly rounded root.
    const float* pairs = &bins[0].re;
    for (; i + 2 <= n; i += 2) {
        const __m128 two_bins = _mm_loadu_ps(pairs + 2 * i);
        __m128d first = _mm_cvtps_pd(two_bins);
        __m128d second = _mm_cvtps_pd(_mm_movehl_ps(two_bins, two_bins));
        first = _mm_mul_pd(first, first);
        second = _mm_mul_pd(second, second);
        const __m128d sums = _mm_add_pd(_mm_unpacklo_pd(first, second), _mm_unpackhi_pd(first, second));
        _mm_storel_pi(reinterpret_cast<__m64*>(out + i), _mm_cvtpd_ps(_mm_sqrt_pd(sums)));
    }
#endif
    for (; i < n; ++i) {
        const double re = bins[i].re;
        const double im = bins[i].im;
        out[i] = static_cast<float>(std::sqrt(re * re + im * im));
    }
}

}  // namespace sdk
