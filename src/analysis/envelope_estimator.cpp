#include "analysis/envelope_estimator.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dftkit/fft_plan.hpp"
#include "foundations/fast_math.hpp"
#include "foundations/window_functions.hpp"

namespace sdk {

namespace {

constexpr float kMagnitudeFloor = 4.76837158203125e-7f;  // 2^-21: floor of the input magnitudes
constexpr float kEnvelopeFloor = 1.1920928955078125e-7f;  // 2^-23: floor of the output
constexpr int32_t kDecimation = 4;
// A decimated point covers the bins c - reach - 1 .. c + reach around its centre c.
constexpr int32_t kDecimationReach = kDecimation / 2 + 1;
constexpr int32_t kDecimationWindow = 2 * kDecimationReach + 2;
constexpr float kEdgeFadeHertz = 55.0f;
constexpr float kEdgeKernelWidth = 1.1f;  // the edge kernel spans 1.1 times the edge bandwidth
constexpr float kMinImprovement = 0.01f;  // a pass must lower the overshoot by this much
// Orders and edge windows beyond this many points are rejected: their windows
// would take hundreds of megabytes and no spectrum has that many bins.
constexpr float kMaxWindowPoints = 16777216.0f;  // 2^24

// Number of cepstral coefficients (beyond the first) kept per harmonic below
// Nyquist: 1.2, widened by 1.1 per decimation step.
constexpr float kOrderPerHarmonic = 1.2f;
const float kOrderWidening = std::pow(1.1f, static_cast<float>(kDecimation));

bool is_power_of_two(int32_t n) {
    return n > 0 && (n & (n - 1)) == 0;
}

// The second half (centre included) of an unnormalised Blackman window of
// 2m + 1 points: m + 1 values from 1 down to 0. A single point is 1.
void fill_half_blackman(AlignedBuffer<float>& out, int32_t m) {
    aligned_buffer_allocate(out, m + 1);
    out.length = m + 1;
    if (m == 0) {
        out[0] = 1.0f;
        return;
    }
    std::vector<float> full(static_cast<size_t>(2 * m + 1));
    blackman_window(full.data(), 2 * m + 1, false);
    std::copy(full.begin() + m, full.end(), out.data);
}

// v[0] for x <= 0, v[n - 1] for x >= n - 1, otherwise linear between neighbours.
float clamped_read(const float* v, int32_t n, float x) {
    if (x <= 0.0f) return v[0];
    if (x >= static_cast<float>(n - 1)) return v[n - 1];
    const int32_t i = static_cast<int32_t>(x);
    const float t = x - static_cast<float>(i);
    return (1.0f - t) * v[i] + t * v[i + 1];
}

// A number of bins derived from a width: the truncation of `bins`, or -1 when
// it is not at least `minimum` (NaN and negative values included).
int32_t bins_at_least(float bins, int32_t minimum, const char* what) {
    if (!(bins >= static_cast<float>(minimum))) return -1;
    if (bins > kMaxWindowPoints) throw std::invalid_argument(std::string("EnvelopeEstimator: ") + what);
    return static_cast<int32_t>(bins);
}

// ln(sum_j exp(log_spectrum[at(j)]) kernel[j]) over j = 0..min(b, half): a
// weighted average of linear magnitudes, back in the log domain. The weighted
// terms go through scratch so that their exponentials vectorise; the sum runs
// in index order.
template <typename Index>
float edge_average(const float* log_spectrum, const AlignedBuffer<float>& kernel, int32_t half, Index at,
                   float* scratch) {
    const int32_t last = std::min(kernel.length - 1, half);
    for (int32_t j = 0; j <= last; ++j) scratch[j] = fast_exp(log_spectrum[at(j)]) * kernel[j];
    float sum = 0.0f;
    for (int32_t j = 0; j <= last; ++j) sum += scratch[j];
    return fast_log(sum);
}

// Fades log_spectrum[at(j)] towards the average, fully at j = 0 and not at all at j = f.
template <typename Index>
void edge_fade_towards(float* log_spectrum, const AlignedBuffer<float>& fade, int32_t half, float average, Index at) {
    const int32_t last = std::min(fade.length - 1, half);
    for (int32_t j = 0; j <= last; ++j) {
        float& v = log_spectrum[at(j)];
        v = (1.0f - fade[j]) * v + fade[j] * average;
    }
}

}  // namespace

EnvelopeEstimator* EnvelopeEstimator::create(EnvelopeParams& params) {
    const int32_t n = params.fft_size;
    if (!is_power_of_two(n) || n < 8) {
        throw std::invalid_argument("EnvelopeEstimator: fft_size must be a power of two of at least 8, got " +
                                    std::to_string(n));
    }
    if (!(params.rate > 0.0f) || !std::isfinite(params.rate)) {
        throw std::invalid_argument("EnvelopeEstimator: the sample rate must be positive and finite");
    }
    if (params.order_f0 > 0.0f) {
        // An F0 so low that the order would not fit keeps the record's order.
        const float derived = std::ceil(params.rate * 0.5f / params.order_f0);
        if (derived <= kMaxWindowPoints) params.order = static_cast<int32_t>(derived);
    }
    if (params.order < 0 || static_cast<float>(params.order) > kMaxWindowPoints) {
        throw std::invalid_argument("EnvelopeEstimator: the order must be between 0 and 2^24, got " +
                                    std::to_string(params.order));
    }

    std::unique_ptr<EnvelopeEstimator> e(new EnvelopeEstimator);
    e->rate = params.rate;
    e->fft_size = n;
    e->order = params.order;
    e->decimation = kDecimation;
    e->decimated_size = n / kDecimation;

    // Edge kernel over b + 1 bins, scaled by the sum of all weights but the
    // first, so that the weights sum to slightly more than 1. Fewer than two
    // bins leave no averaging window (with one, the sum would be the window's
    // end value, practically zero), and the edge treatment stays off.
    const float fn = static_cast<float>(n);
    const int32_t b = bins_at_least(fn * kEdgeKernelWidth * params.es_dcny_window_bandwidth / params.rate, 2,
                                    "the edge bandwidth is too large for the sample rate");
    const int32_t f = bins_at_least(fn * kEdgeFadeHertz / params.rate, 2,
                                    "the sample rate is too small for the transform size");
    if (b >= 2) {
        fill_half_blackman(e->edge_kernel, b);
        float sum = 0.0f;
        for (int32_t j = 1; j <= b; ++j) sum += e->edge_kernel[j];
        for (int32_t j = 0; j <= b; ++j) e->edge_kernel[j] = e->edge_kernel[j] / sum;
        if (f >= 2) fill_half_blackman(e->edge_fade, f);
    }

    fill_half_blackman(e->lifter, e->order);
    // Room for at least two weights: a frame order of 0 is raised to 1.
    aligned_buffer_allocate(e->frame_lifter, std::max(2 * e->order + 1, 2));
    e->stop_threshold = std::log(std::pow(10.0f, 0.1f));

    const int32_t half = n / 2;
    const int32_t decimated_half = e->decimated_size / 2;
    aligned_buffer_allocate(e->cepstrum, n);
    aligned_buffer_allocate(e->magnitude, half + 1);
    e->magnitude.length = half + 1;
    aligned_buffer_allocate(e->log_spectrum, half + 1);
    e->log_spectrum.length = half + 1;
    aligned_buffer_allocate(e->target, decimated_half + 1);
    e->target.length = decimated_half + 1;
    aligned_buffer_allocate(e->raised, decimated_half + 1);
    e->raised.length = decimated_half + 1;
    aligned_buffer_allocate(e->smooth_spectrum, half + 1);
    e->smooth_spectrum.length = half + 1;
    aligned_buffer_allocate(e->smoothed, n);
    aligned_buffer_allocate(e->log_envelope, n);
    aligned_buffer_allocate(e->pass_cepstrum, n);
    return e.release();
}

void EnvelopeEstimator::release() {
    for (AlignedBuffer<float>* buffer : {&magnitude, &frame_lifter, &lifter, &edge_kernel, &edge_fade, &cepstrum,
                                         &log_spectrum, &target, &raised, &pass_cepstrum, &smoothed, &log_envelope}) {
        aligned_buffer_release(*buffer);
    }
    aligned_buffer_release(smooth_spectrum);
}

void EnvelopeEstimator::estimate(const AlignedBuffer<ComplexFloat>& spectrum, AlignedBuffer<float>& envelope) {
    if (spectrum.length != fft_size / 2 + 1) {
        throw std::invalid_argument("EnvelopeEstimator: the spectrum must hold " + std::to_string(fft_size / 2 + 1) +
                                    " bins, got " + std::to_string(spectrum.length));
    }
    magnitude.length = spectrum.length;
    complex_magnitudes_as_hypot(spectrum.data, magnitude.data, spectrum.length);
    estimate_from_magnitude(magnitude, envelope);
}

namespace {

// The cepstral order of the frame: about 1.76 coefficients per harmonic below
// Nyquist for the frame's F0, capped by the default order and by M/2; the
// default order (capped) without an F0 or with one so low that it overflows.
int32_t frame_order(const EnvelopeEstimator& e) {
    int32_t harmonics = e.order;
    if (e.f0 > 0.0f) {
        const float k = std::round(e.rate * 0.5f / e.f0);
        if (k < 2147483648.0f) harmonics = static_cast<int32_t>(k);
    }
    const float widened = std::trunc(kOrderWidening * std::trunc(kOrderPerHarmonic * static_cast<float>(harmonics)));
    int32_t order = e.order;
    if (widened < static_cast<float>(order)) order = static_cast<int32_t>(widened);
    order = std::min(order, e.decimated_size / 2);
    return std::max(order, 1);
}

// frame_lifter := the lifter stretched or squeezed to order + 1 weights. The
// weights depend on the order alone: a frame of the same order as the last
// one keeps them.
void build_frame_lifter(EnvelopeEstimator& e, int32_t order) {
    if (e.frame_lifter.length == order + 1) return;
    e.frame_lifter.length = order + 1;
    for (int32_t i = 0; i <= order; ++i) {
        const float x = static_cast<float>(static_cast<int64_t>(i) * e.order) / static_cast<float>(order);
        e.frame_lifter[i] = clamped_read(e.lifter.data, e.lifter.length, x);
    }
}

// log_spectrum := ln of the magnitudes, floored at 2^-21 (NaN counts as the
// floor, infinity as the largest float); the DC bin copies bin 1.
void compute_log_spectrum(EnvelopeEstimator& e, const AlignedBuffer<float>& magnitudes) {
    const int32_t half = e.fft_size / 2;
    const float* in = magnitudes.data;
    float* out = e.log_spectrum.data;
    for (int32_t i = 1; i <= half; ++i) {
        out[i] = fast_log(clamp_to_range(in[i], kMagnitudeFloor, FLT_MAX));
    }
    out[0] = out[1];
}

// Fades the bins near DC, then those near Nyquist, towards a local average of
// their linear magnitudes.
void treat_edges(EnvelopeEstimator& e) {
    const int32_t half = e.fft_size / 2;
    float* log_spectrum = e.log_spectrum.data;
    const auto from_dc = [](int32_t j) { return j; };
    const auto from_nyquist = [half](int32_t j) { return half - j; };
    // log_envelope is not read before the end of the frame: scratch until then.
    float* scratch = e.log_envelope.data;
    const float dc = edge_average(log_spectrum, e.edge_kernel, half, from_dc, scratch);
    edge_fade_towards(log_spectrum, e.edge_fade, half, dc, from_dc);
    const float nyquist = edge_average(log_spectrum, e.edge_kernel, half, from_nyquist, scratch);
    edge_fade_towards(log_spectrum, e.edge_fade, half, nyquist, from_nyquist);
}

// target[k] := the largest log magnitude over the bins c - h - 1 .. c + h
// around c = k * decimation, h = decimation / 2 + 1 (c - 4 .. c + 3), clipped
// to the spectrum at the two ends; raised := target.
void decimate(EnvelopeEstimator& e) {
    const int32_t half = e.fft_size / 2;
    const int32_t last_point = e.decimated_size / 2;
    const float* log_spectrum = e.log_spectrum.data;
    float* target = e.target.data;
    const auto clipped_peak = [&](int32_t k) {
        const int32_t centre = k * kDecimation;
        const int32_t first = std::max(0, centre - kDecimationReach - 1);
        const int32_t last = std::min(centre + kDecimationReach, half);
        float peak = log_spectrum[first];
        for (int32_t j = first + 1; j <= last; ++j) peak = std::max(peak, log_spectrum[j]);
        return peak;
    };
    target[0] = clipped_peak(0);
    // Inside the spectrum every window holds the same number of bins.
    for (int32_t k = 1; k < last_point; ++k) {
        const float* window = log_spectrum + k * kDecimation - kDecimationReach - 1;
        float peak = window[0];
        for (int32_t j = 1; j < kDecimationWindow; ++j) peak = std::max(peak, window[j]);
        target[k] = peak;
    }
    target[last_point] = clipped_peak(last_point);
    std::copy(target, target + e.target.length, e.raised.data);
}

// One smoothing pass: the liftered cepstrum of `raised` is accumulated into
// `cepstrum` and transformed back into `smoothed`. Returns the overshoot: how
// far the target still rises above the smoothed curve (0 at least).
float smoothing_pass(EnvelopeEstimator& e, int32_t order) {
    const int32_t size = e.decimated_size;
    const int32_t half = size / 2;
    {
        std::lock_guard<std::mutex> lock(dftkit::plan_manager_backward_single.mutex);
        dftkit::FFTPlanSingle* plan = dftkit::lookup_plan(dftkit::plan_manager_backward_single, size);
        dftkit::fft_backward_real(*plan, e.raised, e.pass_cepstrum, half + 1);
    }
    // One-sided cepstrum: the coefficients strictly between 0 and M/2 count twice.
    float* pass = e.pass_cepstrum.data;
    const int32_t doubled_last = std::min(order, half - 1);
    for (int32_t i = 1; i <= doubled_last; ++i) pass[i] = pass[i] + pass[i];
    e.pass_cepstrum.length = order + 1;

    float* cepstrum = e.cepstrum.data;
    const float* lifter = e.frame_lifter.data;
    for (int32_t i = 0; i <= order; ++i) cepstrum[i] = cepstrum[i] + lifter[i] * (pass[i] - cepstrum[i]);

    dftkit::fft_forward(dftkit::plan_manager_forward_single, e.cepstrum, e.smooth_spectrum, size);
    e.smoothed.length = half + 1;
    float* smoothed = e.smoothed.data;
    const ComplexFloat* spectrum = e.smooth_spectrum.data;
    const float* target = e.target.data;
    for (int32_t k = 0; k <= half; ++k) smoothed[k] = spectrum[k].re;
    // The largest of 0 and target - smoothed, over independent lanes so that
    // the loop vectorises (the maximum does not depend on the order).
    constexpr int32_t kLanes = 8;
    float lanes[kLanes] = {};
    int32_t k = 0;
    for (; k + kLanes <= half + 1; k += kLanes) {
        for (int32_t l = 0; l < kLanes; ++l) lanes[l] = std::max(lanes[l], target[k + l] - smoothed[k + l]);
    }
    float overshoot = 0.0f;
    for (; k <= half; ++k) overshoot = std::max(overshoot, target[k] - smoothed[k]);
    for (float lane : lanes) overshoot = std::max(overshoot, lane);
    return overshoot;
}

void raise_to_smoothed(EnvelopeEstimator& e) {
    float* raised = e.raised.data;
    const float* smoothed = e.smoothed.data;
    for (int32_t k = 0; k < e.raised.length; ++k) raised[k] = std::max(raised[k], smoothed[k]);
}

// log_envelope := `smoothed` read at the full resolution; envelope := its
// exponential, floored at 2^-23, with the DC bin copying bin 1.
void write_envelope(EnvelopeEstimator& e, AlignedBuffer<float>& envelope) {
    const int32_t half = e.fft_size / 2;
    const int32_t decimated_half = e.decimated_size / 2;
    const float* smoothed = e.smoothed.data;
    float* log_envelope = e.log_envelope.data;
    // Bin 4k + q lies q/4 of the way from smoothed[k] to smoothed[k + 1].
    for (int32_t k = 0; k < decimated_half; ++k) {
        for (int32_t q = 0; q < kDecimation; ++q) {
            const float t = static_cast<float>(q) / static_cast<float>(kDecimation);
            log_envelope[k * kDecimation + q] = (1.0f - t) * smoothed[k] + t * smoothed[k + 1];
        }
    }
    log_envelope[half] = smoothed[decimated_half];
    e.log_envelope.length = half + 1;

    envelope.length = half + 1;
    float* out = envelope.data;
    for (int32_t i = 1; i <= half; ++i) {
        out[i] = clamp_to_range(fast_exp(log_envelope[i]), kEnvelopeFloor, INFINITY);
    }
    out[0] = out[1];
}

}  // namespace

void EnvelopeEstimator::estimate_from_magnitude(const AlignedBuffer<float>& magnitudes,
                                                AlignedBuffer<float>& envelope) {
    const int32_t bins = fft_size / 2 + 1;
    if (magnitudes.length != bins) {
        throw std::invalid_argument("EnvelopeEstimator: the magnitudes must hold " + std::to_string(bins) +
                                    " bins, got " + std::to_string(magnitudes.length));
    }
    if (envelope.capacity < bins) {
        throw std::invalid_argument("EnvelopeEstimator: the envelope buffer has room for " +
                                    std::to_string(envelope.capacity) + " bins, needs " + std::to_string(bins));
    }
    const int32_t order_now = frame_order(*this);
    build_frame_lifter(*this, order_now);
    compute_log_spectrum(*this, magnitudes);
    cepstrum.length = order_now + 1;
    std::fill(cepstrum.data, cepstrum.data + order_now + 1, 0.0f);
    if (edge_fade.length > 1) treat_edges(*this);
    decimate(*this);

    // Raise the curve towards the peaks until it covers them to within the
    // threshold, stops improving, or the pass limit is reached. At least one
    // pass is made so that there is always an envelope.
    const int32_t passes = std::max(es_it_max, 1);
    float previous = -1.0f;
    for (int32_t pass = 0; pass < passes; ++pass) {
        const float overshoot = smoothing_pass(*this, order_now);
        if (overshoot < stop_threshold) break;
        if (previous > 0.0f && previous - overshoot < kMinImprovement) break;
        raise_to_smoothed(*this);
        previous = overshoot;
    }
    write_envelope(*this, envelope);
}

}  // namespace sdk
