#include "module/spectral_comparison.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "dftkit/fft_plan.hpp"
#include "foundations/aligned_buffer.hpp"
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

[[noreturn]] void reject_rate(float rate) {
    std::ostringstream message;
    message << "Sample rate " << rate << " is out of range: it must be finite and at least " << kMinRate << " Hz.";
    throw std::invalid_argument(message.str());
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
        const float* source = ring.data + slot;
        float* target = frame.data + i;
        const float* weights = window.data + i;
        for (int32_t j = 0; j < run; ++j) target[j] = source[j] * weights[j];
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

// Per bin: complex_db := 20 log10(|X - Y| + floor), magnitude_db := 20
// log10(||X| - |Y|| + floor), with the moduli in single precision.
void difference_levels(const ComplexFloat* x, const ComplexFloat* y, int32_t bins, double* complex_db,
                       double* magnitude_db) {
    for (int32_t k = 0; k < bins; ++k) {
        const float difference = std::hypot(x[k].re - y[k].re, x[k].im - y[k].im);
        complex_db[k] = 20.0 * std::log10(static_cast<double>(difference) + kLevelFloor);
        const double x_modulus = std::hypot(x[k].re, x[k].im);
        const double y_modulus = std::hypot(y[k].re, y[k].im);
        magnitude_db[k] = 20.0 * std::log10(std::fabs(x_modulus - y_modulus) + kLevelFloor);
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
    if (!std::isfinite(rate) || rate < kMinRate) reject_rate(rate);
    const float window_product = 0.02f * rate;
    if (window_product >= kMaxWindowProduct) reject_rate(rate);
    const int32_t truncated = static_cast<int32_t>(window_product);
    ComparisonGeometry geometry;
    geometry.window = std::max(4, truncated);
    geometry.hop = std::max(1, static_cast<int32_t>(0.005f * rate));
    const int order = static_cast<int>(std::ceil(std::log2(static_cast<float>(truncated))));
    geometry.fft_size = static_cast<int32_t>(std::pow(2.0, order));
    // The single-precision logarithm can round just below an integer for sizes
    // slightly above a power of two; such a frame would not fit its transform.
    if (geometry.fft_size < geometry.window) reject_rate(rate);
    return geometry;
}

SpectralComparison compare_spectra(const RingBuffer<float>& x, const RingBuffer<float>& y, float rate) {
    const ComparisonGeometry geometry = comparison_geometry(rate);
    const int32_t length = std::min(x.count, y.count);
    SpectralComparison result;
    if (length < geometry.window) {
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

nb::list stft_compare(nb::ndarray<> x, nb::ndarray<> y, float rate, nb::kwargs) {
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
