#include "module/spectral_comparison.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "dftkit/fft_plan.hpp"
#include "foundations/aligned_buffer.hpp"
#include "foundations/number_text.hpp"
#include "foundations/window_functions.hpp"
#include "module/conversions.hpp"

namespace sdk {

namespace {

// Added to every difference before its logarithm so that equal bins give a
// finite level, 20 log10(2^-52) = -313.07 dB.
constexpr double kLevelFloor = 2.220446049250313e-16;

// Lowest rate whose 20 ms frame fits its transform (trunc(0.02 r) >= 3).
constexpr float kMinRate = 150.0f;
// Largest 20 ms product accepted; keeps every size well inside 32 bits.
constexpr float kMaxWindowProduct = 536870912.0f;  // 2^29

enum class RateFault { kTooLow, kTooHigh };

[[noreturn]] void reject_rate(float rate, RateFault fault) {
    const std::string reason = fault == RateFault::kTooLow
                                   ? "it must be finite and at least " + number_text(kMinRate) + " Hz."
                                   : std::string("its 20 ms frame would not fit its transform.");
    throw std::invalid_argument("stft_compare: sample rate " + number_text(rate) + " Hz is out of range: " + reason);
}

// Peak level and where it occurs.
struct LevelPeak {
    double level = -std::numeric_limits<double>::infinity();
    int64_t frame_start = 0;
    int32_t bin = 0;
};

// Level sums and peaks over all frames.
struct LevelTotals {
    LevelPeak complex_peak;
    LevelPeak magnitude_peak;
    double complex_sum = 0.0;
    double magnitude_sum = 0.0;
    int64_t count = 0;
};

// frame(i) := ring(start + i) * window(i) where 0 <= start + i < limit, else 0.
void window_frame(const RingBuffer<float>& ring, int64_t start, int32_t limit, const AlignedBuffer<float>& window,
                  AlignedBuffer<float>& frame) {
    const int32_t n = window.length;
    const int32_t first = static_cast<int32_t>(std::clamp<int64_t>(-start, 0, n));
    const int32_t end = static_cast<int32_t>(std::clamp<int64_t>(limit - start, first, n));
    std::fill(frame.data, frame.data + first, 0.0f);
    for (int32_t i = first; i < end;) {
        // One contiguous run of the ring's storage.
        int64_t slot = ring.read_index + start + i;
        if (slot >= ring.capacity) slot -= ring.capacity;
        const int32_t run = static_cast<int32_t>(std::min<int64_t>(end - i, ring.capacity - slot));
        apply_window(ring.data + slot, window.data + i, frame.data + i, run);
        i += run;
    }
    std::fill(frame.data + end, frame.data + n, 0.0f);
    frame.length = n;
}

// Hann window of n points scaled to sum 2.
void build_window(AlignedBuffer<float>& window, int32_t n) {
    aligned_buffer_allocate(window, n);
    hann_window(window.data, n, false);
    float sum = 0.0f;
    for (int32_t i = 1; i < n; ++i) sum += window.data[i];
    const float scale = 2.0f / sum;
    for (int32_t i = 0; i < n; ++i) window.data[i] = window.data[i] * scale;
    window.length = n;
}

namespace level_math {

// The same bits read as another type of the same size.
template <typename To, typename From>
To bit_cast(From value) {
    static_assert(sizeof(To) == sizeof(From), "bit_cast needs types of one size");
    To result;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

constexpr float kFloatInfinity = std::numeric_limits<float>::infinity();

// 1/ln(10) and log10(2) split into a head with trailing zero bits (so that
// products with short factors are exact) and a tail.
constexpr double kInverseLn10Head = 0x1.bcb7b15200000p-2;
constexpr double kInverseLn10Tail = 0x1.b9438ca9aadd5p-36;
constexpr double kLog10TwoHead = 0x1.34413509f6000p-2;
constexpr double kLog10TwoTail = 0x1.9fef311f12b36p-42;
// Coefficients of R in log(1 + f) = f - f^2/2 + s (f^2/2 + R(s^2)), s = f / (2 + f),
// for sqrt(1/2) <= 1 + f < sqrt(2): the fdlibm / FreeBSD msun log kernel.
constexpr double kLog1 = 0x1.5555555555593p-1;
constexpr double kLog2 = 0x1.999999997fa04p-2;
constexpr double kLog3 = 0x1.2492494229359p-2;
constexpr double kLog4 = 0x1.c71c51d8e78afp-3;
constexpr double kLog5 = 0x1.7466496cb03dep-3;
constexpr double kLog6 = 0x1.39a09d078c69fp-3;
constexpr double kLog7 = 0x1.2f112df3e5244p-3;
constexpr uint64_t kSqrtHalfBits = 0x3fe6a09e667f3bcdULL;
constexpr uint64_t kTwoPow52Bits = 0x4330000000000000ULL;
constexpr uint64_t kExponentBias = 1024;
constexpr uint64_t kHighWordMask = 0xffffffff00000000ULL;
constexpr double kTwoPow52 = 4503599627370496.0;

// log10(v) for v >= 2^-1022, equal to the C library's log10 for about 98 % of
// arguments and otherwise one or (rarely) two units in the last place from it;
// infinity and NaN come back unchanged. Branch-free and table-free so that the bin loop
// vectorises; its results do not depend on the vector width.
inline double log10_of_normal(double v) {
    // v = 2^k z with sqrt(1/2) <= z < sqrt(2).
    const uint64_t bits = bit_cast<uint64_t>(v);
    const uint64_t biased_k = (bits - kSqrtHalfBits + (kExponentBias << 52)) >> 52;
    const double z = bit_cast<double>(bits - ((biased_k - kExponentBias) << 52));
    const double k = bit_cast<double>(kTwoPow52Bits | biased_k) - (kTwoPow52 + static_cast<double>(kExponentBias));

    // log(z) = f - f^2/2 + s (f^2/2 + R(s^2)), f = z - 1, split into hi + lo.
    const double f = z - 1.0;
    const double s = f / (2.0 + f);
    const double s2 = s * s;
    const double s4 = s2 * s2;
    const double even = s4 * (kLog2 + s4 * (kLog4 + s4 * kLog6));
    const double odd = s2 * (kLog1 + s4 * (kLog3 + s4 * (kLog5 + s4 * kLog7)));
    const double half_f2 = 0.5 * f * f;
    const double correction = s * (half_f2 + (even + odd));
    const double hi = bit_cast<double>(bit_cast<uint64_t>(f - half_f2) & kHighWordMask);
    const double lo = (f - hi) - half_f2 + correction;

    // log10(v) = k log10(2) + log(z) / ln(10), summed with the rounding error of
    // the largest addition carried along.
    const double scaled_hi = hi * kInverseLn10Head;
    const double k_hi = k * kLog10TwoHead;
    double tail = k * kLog10TwoTail + (lo + hi) * kInverseLn10Tail + lo * kInverseLn10Head;
    const double head = k_hi + scaled_hi;
    tail += (k_hi - head) + scaled_hi;
    const double result = tail + head;
    // Selected by bit mask rather than a conditional, which would stop the
    // loop from vectorising.
    const uint64_t finite = 0 - static_cast<uint64_t>(v < std::numeric_limits<double>::infinity());
    return bit_cast<double>((bit_cast<uint64_t>(result) & finite) | (bits & ~finite));
}

// The single-precision hypotenuse: the square root of the exact sum of squares
// rounded once to double, then to float; infinite when either side is.
inline float hypotenuse(float a, float b) {
    const double wide_a = a;
    const double wide_b = b;
    const float h = static_cast<float>(std::sqrt(wide_a * wide_a + wide_b * wide_b));
    const uint32_t infinite = 0 - static_cast<uint32_t>((std::fabs(a) == kFloatInfinity) |
                                                        (std::fabs(b) == kFloatInfinity));
    return bit_cast<float>((bit_cast<uint32_t>(h) & ~infinite) | (bit_cast<uint32_t>(kFloatInfinity) & infinite));
}

}  // namespace level_math

// Per bin: complex_db := 20 log10(|X - Y| + floor), magnitude_db := 20
// log10(||X| - |Y|| + floor), with the moduli in single precision and the rest
// in double. Cloned for AVX2: the bin loop is most of the comparison's time.
__attribute__((target_clones("avx2", "default"))) void difference_levels(const ComplexFloat* x,
                                                                         const ComplexFloat* y, int32_t bins,
                                                                         double* complex_db,
                                                                         double* magnitude_db) {
    using level_math::hypotenuse;
    using level_math::log10_of_normal;
    for (int32_t k = 0; k < bins; ++k) {
        const float difference = hypotenuse(x[k].re - y[k].re, x[k].im - y[k].im);
        complex_db[k] = 20.0 * log10_of_normal(static_cast<double>(difference) + kLevelFloor);
        const double x_modulus = hypotenuse(x[k].re, x[k].im);
        const double y_modulus = hypotenuse(y[k].re, y[k].im);
        magnitude_db[k] = 20.0 * log10_of_normal(std::fabs(x_modulus - y_modulus) + kLevelFloor);
    }
}

// Adds one frame's levels in bin order; a peak moves only to a strictly higher level.
void accumulate_frame(const double* complex_db, const double* magnitude_db, int32_t bins, int64_t frame_start,
                      LevelTotals& totals) {
    double complex_sum = totals.complex_sum;
    double magnitude_sum = totals.magnitude_sum;
    for (int32_t k = 0; k < bins; ++k) {
        const double c = complex_db[k];
        if (c > totals.complex_peak.level) totals.complex_peak = LevelPeak{c, frame_start, k};
        complex_sum += c;
        const double m = magnitude_db[k];
        if (m > totals.magnitude_peak.level) totals.magnitude_peak = LevelPeak{m, frame_start, k};
        magnitude_sum += m;
    }
    totals.complex_sum = complex_sum;
    totals.magnitude_sum = magnitude_sum;
    totals.count += bins;
}

double peak_time(const LevelPeak& peak, float rate) {
    return static_cast<float>(peak.frame_start) / rate;
}

float peak_frequency(const LevelPeak& peak, float rate, int32_t fft_size) {
    return static_cast<float>(peak.bin) * rate / static_cast<float>(fft_size);
}

}  // namespace

ComparisonGeometry comparison_geometry(float rate) {
    if (!std::isfinite(rate) || rate < kMinRate) reject_rate(rate, RateFault::kTooLow);
    const float window_product = 0.02f * rate;
    if (window_product >= kMaxWindowProduct) reject_rate(rate, RateFault::kTooHigh);
    const int32_t truncated = static_cast<int32_t>(window_product);
    ComparisonGeometry geometry;
    geometry.window = std::max(4, truncated);
    geometry.hop = std::max(1, static_cast<int32_t>(0.005f * rate));
    const int order = static_cast<int>(std::ceil(std::log2(static_cast<float>(truncated))));
    geometry.fft_size = static_cast<int32_t>(std::pow(2.0, order));
    // The single-precision logarithm can round just below an integer for sizes
    // slightly above a power of two; such a frame would not fit its transform.
    if (geometry.fft_size < geometry.window) reject_rate(rate, RateFault::kTooHigh);
    return geometry;
}

SpectralComparison compare_spectra(const RingBuffer<float>& x, const RingBuffer<float>& y, float rate) {
    const ComparisonGeometry geometry = comparison_geometry(rate);
    const int32_t length = std::min(x.count, y.count);
    SpectralComparison result;
    if (length < geometry.window) {
        // The fixed result for less than one window: -inf, then eight zeros.
        result.max_magnitude_difference_db = 0.0;
        return result;
    }
    result.length_difference = x.count - y.count;

    const int32_t bins = geometry.fft_size / 2 + 1;
    AlignedBuffer<float> window;
    AlignedBuffer<float> x_frame;
    AlignedBuffer<float> y_frame;
    AlignedBuffer<ComplexFloat> x_spectrum;
    AlignedBuffer<ComplexFloat> y_spectrum;
    AlignedBuffer<double> complex_db;
    AlignedBuffer<double> magnitude_db;
    build_window(window, geometry.window);
    aligned_buffer_allocate(x_frame, geometry.window);
    aligned_buffer_allocate(y_frame, geometry.window);
    aligned_buffer_allocate(x_spectrum, bins);
    aligned_buffer_allocate(y_spectrum, bins);
    aligned_buffer_allocate(complex_db, bins);
    aligned_buffer_allocate(magnitude_db, bins);

    // Frames are centred on t: they start half a window (rounded down) earlier.
    const int64_t centre_offset = -((geometry.window - 1) / 2);
    const int64_t last_start = static_cast<int64_t>(length) + geometry.hop - 1;
    LevelTotals totals;
    for (int64_t t = 0; t <= last_start; t += geometry.hop) {
        window_frame(x, t + centre_offset, length, window, x_frame);
        window_frame(y, t + centre_offset, length, window, y_frame);
        dftkit::fft_forward(dftkit::plan_manager_forward_single, x_frame, x_spectrum, geometry.fft_size);
        dftkit::fft_forward(dftkit::plan_manager_forward_single, y_frame, y_spectrum, geometry.fft_size);
        difference_levels(x_spectrum.data, y_spectrum.data, bins, complex_db.data, magnitude_db.data);
        accumulate_frame(complex_db.data, magnitude_db.data, bins, t, totals);
    }

    result.max_difference_db = totals.complex_peak.level;
    result.max_difference_time = peak_time(totals.complex_peak, rate);
    result.max_difference_frequency = peak_frequency(totals.complex_peak, rate, geometry.fft_size);
    result.max_magnitude_difference_db = totals.magnitude_peak.level;
    result.max_magnitude_difference_time = peak_time(totals.magnitude_peak, rate);
    result.max_magnitude_difference_frequency = peak_frequency(totals.magnitude_peak, rate, geometry.fft_size);
    const double count = static_cast<double>(totals.count);
    result.mean_difference_db = totals.complex_sum / count;
    result.mean_magnitude_difference_db = totals.magnitude_sum / count;
    return result;
}

nb::list stft_compare(SignalArray x, SignalArray y, float rate, nb::kwargs) {
    RingBuffer<float> x_ring;
    RingBuffer<float> y_ring;
    ndarray_to_ring(x, x_ring);
    ndarray_to_ring(y, y_ring);
    const SpectralComparison result = compare_spectra(x_ring, y_ring, rate);

    nb::list list;
    list.append(result.max_difference_db);
    list.append(result.max_difference_time);
    list.append(static_cast<double>(result.max_difference_frequency));
    list.append(result.mean_difference_db);
    list.append(result.max_magnitude_difference_db);
    list.append(result.max_magnitude_difference_time);
    list.append(static_cast<double>(result.max_magnitude_difference_frequency));
    list.append(result.mean_magnitude_difference_db);
    list.append(result.length_difference);
    // The rings' destructors release their storage on the exception paths too.
    ring_release(y_ring);
    ring_release(x_ring);
    return list;
}

}  // namespace sdk
