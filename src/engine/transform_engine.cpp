#include "engine/transform_engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "dftkit/fft_plan.hpp"
#include "foundations/frame_length.hpp"
#include "foundations/number_text.hpp"
#include "foundations/window_functions.hpp"

namespace sdk {

namespace {

constexpr float kKernelBeta = 0.65f;
constexpr float kEnvelopeOrderF0 = 100.0f;
// Keeps every frame and transform size well inside 32-bit counts.
constexpr int64_t kMaxInnerLength = int64_t{1} << 22;

int32_t next_power_of_two(int64_t n) {
    int64_t p = 1;
    while (p < n) p *= 2;
    return static_cast<int32_t>(p);
}

void allocate_with_length(AlignedBuffer<float>& buffer, int32_t capacity, int32_t length) {
    aligned_buffer_allocate(buffer, capacity);
    buffer.length = length;
}

void allocate_with_length(AlignedBuffer<ComplexFloat>& buffer, int32_t capacity, int32_t length) {
    aligned_buffer_allocate(buffer, capacity);
    buffer.length = length;
}

}  // namespace

TransformGeometry transform_geometry(float rate, int32_t timestep, int32_t winlen_inner, float psf_max) {
    if (!(rate > 0.0f) || !std::isfinite(rate)) {
        throw std::invalid_argument("sample rate must be a positive finite number, got " + number_text(rate));
    }
    const double fs = rate;
    // The longest rate-derived length is the analysis segment (46.4 ms); above
    // this rate it would no longer fit the size limit below.
    if (fs * 0.0464 > static_cast<double>(kMaxInnerLength)) {
        throw std::invalid_argument("sample rate " + number_text(rate) +
                                    " Hz is too high: the analysis segment would exceed " +
                                    std::to_string(kMaxInnerLength) + " samples");
    }
    TransformGeometry g;
    // The F0 analysis segment: 46.4 ms, but no longer than the power of two at
    // or above 40 ms; its transform has twice the power of two at or above it.
    const int32_t s_cap = next_power_of_two(static_cast<int64_t>(fs * 0.040));
    g.segment_length = std::min(static_cast<int32_t>(fs * 0.0464), s_cap);
    g.segment_fft_size = 2 * next_power_of_two(g.segment_length);
    // The F0 analysis needs a transform of 32 points, a segment of 9 samples
    // or more: 40 ms must reach 9 samples (46.4 ms then reaches 10), which
    // first happens at 225 Hz (225 * 0.040 rounds to exactly 9). Whatever the
    // timestep, a lower rate cannot run.
    constexpr int32_t kMinF0FftSize = 32;
    if (g.segment_fft_size < kMinF0FftSize) {
        throw std::invalid_argument("sample rate " + number_text(rate) +
                                    " Hz is too low: the F0 analysis needs at least 225 Hz");
    }
    g.timestep = resolve_frame_length(timestep, fs * 0.005, rate, "timestep");
    const std::string hop_text = frame_length_text("timestep", g.timestep, timestep, rate);
    if (g.timestep > kMaxInnerLength) {
        throw std::invalid_argument(hop_text + " must not exceed " + std::to_string(kMaxInnerLength) + " samples");
    }
    // In 64 bits: four hops of a huge timestep do not fit an int.
    const bool inner_given = winlen_inner > 0;
    const int64_t inner_length = inner_given ? winlen_inner : 4 * static_cast<int64_t>(g.timestep);
    const std::string inner_text = inner_given ? "winlen_inner " + std::to_string(inner_length)
                                               : "the inner window of four hops (" + hop_text + ")";
    if (inner_length < 2 * static_cast<int64_t>(g.timestep)) {
        throw std::invalid_argument(inner_text + " is below twice " + hop_text +
                                    ": successive inner segments would leave gaps");
    }
    // A two-point Hann window is two zeros: every output sample would be 0.
    if (inner_length < 3) {
        throw std::invalid_argument(inner_text + " with " + hop_text +
                                    " must be at least 3: a 2-point Hann window is all zeros");
    }
    if (inner_length > kMaxInnerLength) {
        throw std::invalid_argument(inner_text + " must not exceed " + std::to_string(kMaxInnerLength) + " samples");
    }
    g.inner_length = static_cast<int32_t>(inner_length);
    // Every hop transforms frames of a few times the inner length, and a short
    // signal still runs through about two inner lengths of frames: an inner
    // window of more than one second of audio would take hours for a few
    // seconds of input (2^20 samples at 16 kHz never finished), so it is refused.
    if (static_cast<double>(g.inner_length) > fs) {
        throw std::invalid_argument(inner_text + " must not exceed one second of audio (" +
                                    std::to_string(static_cast<int64_t>(fs)) + " samples at " + number_text(rate) +
                                    " Hz)");
    }
    if (std::isnan(psf_max)) throw std::invalid_argument("psf_max must be a number, got nan");
    if (!(psf_max > 0.0f)) throw std::invalid_argument("psf_max must be above 0, got " + number_text(psf_max));
    const int32_t H = g.timestep;
    const int32_t L = g.inner_length;
    const int32_t e = static_cast<int32_t>(std::ceil(fs * 0.008));
    g.max_alignment_lag = e;
    int32_t ni = next_power_of_two(static_cast<int64_t>(L) + e);
    while (e + 1 >= ni / 2) ni *= 2;
    g.inner_fft_size = ni;
    const int32_t reach = L / 2 + std::max(H, e);
    const double p = std::min(std::max(static_cast<double>(psf_max), 1.0), 4.0);
    const int32_t resampler_reach =
        static_cast<int32_t>(std::ceil(p * reach)) + 3 + static_cast<int32_t>(std::ceil(fs * 0.001));
    g.half = std::max({resampler_reach, (g.segment_length + 1) / 2, reach});
    g.winlen = 2 * g.half + 1;
    g.inner_offset = g.half - L / 2;
    g.frame_fft_size = next_power_of_two(static_cast<int64_t>(std::ceil(1.125 * g.winlen)));
    g.segment_offset = g.half - g.segment_length / 2;
    g.envelope_order = static_cast<int32_t>(std::ceil(fs / 200.0));
    g.top_band_spacing = rate / 100.0f;
    return g;
}

TransformEngine::TransformEngine() {
    // The kernel table holds nothing until the set-up builds it.
    raised_cosine_table.x_first = -1.0f;
    raised_cosine_table.x_last = -1.0f;
    raised_cosine_table.scale = -1.0f;
    raised_cosine_table.step = -1.0f;
    raised_cosine_table.taps = -1;
    raised_cosine_table.beta = -1.0f;
    autotune_scale.build();
}

TransformEngine::~TransformEngine() {
    band_corrector.release_masks();
    if (envelope_estimator != nullptr) {
        envelope_estimator->release();
        delete envelope_estimator;
        envelope_estimator = nullptr;
    }
    f0_core.reset();
    autotune_scale.release();
    band_corrector.release();
    aligned_buffer_release(correlation);
    aligned_buffer_release(overlap_segment);
    aligned_buffer_release(previous_output);
    aligned_buffer_release(aligned_segment);
    aligned_buffer_release(resampler_weights);
    aligned_buffer_release(resampler_tap_count);
    aligned_buffer_release(resampler_first_tap);
    aligned_buffer_release(warp_read_fraction);
    aligned_buffer_release(warp_read_index);
    aligned_buffer_release(warp_levels);
    aligned_buffer_release(setup_window_magnitude);
    rate_schedule.clear();
    aligned_buffer_release(time_map_amounts);
    aligned_buffer_release(time_map_output_times);
    aligned_buffer_release(time_map_input_times);
    aligned_buffer_release(frame_copy);
    aligned_buffer_release(set_f0s_values);
    aligned_buffer_release(set_f0s_times);
    aligned_buffer_release(psfs_values);
    aligned_buffer_release(psfs_times);
    aligned_buffer_release(resampled_frame);
    lookup_table_release(raised_cosine_table);
    aligned_buffer_release(envelope);
    aligned_buffer_release(segment_window_db);
    aligned_buffer_release(segment_spectrum);
    aligned_buffer_release(segment_window);
    aligned_buffer_release(segment);
    aligned_buffer_release(frame_spectrum);
}

TransformEngine& TransformEngine::configure(TransformParams& params) {
    const TransformGeometry g =
        transform_geometry(params.rate, params.timestep, params.winlen_inner, params.psf_max);
    OlaParams ola;
    ola.rate = params.rate;
    ola.winlen = g.winlen;
    ola.timestep = g.timestep;
    ola.extra_latency = params.extra_latency;
    ola.extra_flush = params.extra_flush;
    ola.max_block = params.max_block;
    OlaEngine::configure(ola);
    params.winlen = ola.winlen;
    params.timestep = ola.timestep;

    const int32_t W = g.winlen;
    const int32_t L = g.inner_length;
    const int32_t O = g.inner_offset;
    frame_fft_size = g.frame_fft_size;
    inner_length = L;
    inner_fft_size = g.inner_fft_size;
    inner_offset = O;
    max_alignment_lag = g.max_alignment_lag;
    segment_fft_size = g.segment_fft_size;
    segment_offset = g.segment_offset;
    setup_half = g.half;

    // Only the inner segment is written into the output frame, so the
    // window-sum normalisation must see the window applied to it: a Hann window
    // over [O, O + L) and zeros elsewhere.
    for (int32_t i = 0; i < W; ++i) window[i] = 0.0f;
    hann_window(window.data + O, L, false);

    // The F0 analysis segment and its window table.
    const int32_t s = g.segment_length;
    const int32_t Ns = g.segment_fft_size;
    allocate_with_length(segment_window, s, s);
    blackman_window(segment_window.data, s, true);
    allocate_with_length(segment, s, s);
    allocate_with_length(segment_spectrum, Ns / 2 + 1, Ns / 2 + 1);
    setup_window_table_size = 8 * Ns;
    allocate_with_length(setup_window_magnitude, setup_window_table_size / 2 + 1, 0);
    dftkit::fft_forward_magnitude(dftkit::plan_manager_forward_single, segment_window, setup_window_magnitude,
                                  setup_window_table_size);
    window_to_db(rate, setup_window_magnitude, &segment_window_db_scale, segment_window_db);

    f0_core = F0Core::create(F0CoreParams{rate, Ns, params.f0_min, params.f0_max});
    if (envelope_estimator != nullptr) {
        envelope_estimator->release();
        delete envelope_estimator;
        envelope_estimator = nullptr;
    }
    EnvelopeParams envelope_params{rate, Ns, g.envelope_order, kEnvelopeOrderF0, params.es_dcny_window_bandwidth};
    envelope_estimator = EnvelopeEstimator::create(envelope_params);
    allocate_with_length(envelope, Ns / 2 + 1, 0);

    psf_max = params.psf_max;
    build_raised_cosine_table(raised_cosine_table, kKernelBeta);
    top_band_spacing = g.top_band_spacing;

    const int32_t Ni = g.inner_fft_size;
    allocate_with_length(frame_copy, W, 0);
    allocate_with_length(frame_spectrum, std::max(g.frame_fft_size, Ni) / 2 + 1, 0);
    allocate_with_length(warp_levels, 2 * (g.frame_fft_size / 2 + 1), 0);
    aligned_buffer_allocate(warp_read_index, 2 * (g.frame_fft_size / 2 + 1));
    aligned_buffer_allocate(warp_read_fraction, 2 * (g.frame_fft_size / 2 + 1));
    warp_read_factor = std::numeric_limits<float>::quiet_NaN();
    build_unwarped_reads();
    aligned_buffer_allocate(resampler_first_tap, W);
    aligned_buffer_allocate(resampler_tap_count, W);
    aligned_buffer_allocate(resampler_weights, kResamplerSlots * W);
    resampler_factor = std::numeric_limits<float>::quiet_NaN();
    allocate_with_length(resampled_frame, W, W);
    allocate_with_length(aligned_segment, L, L);
    allocate_with_length(overlap_segment, L, L);
    allocate_with_length(previous_output, L, 0);
    allocate_with_length(correlation, Ni, 0);

    build_time_map(params.tsfs_ts, params.tsfs_vs, params.psfs_ts, params.psfs_vs, params.set_f0s_ts,
                   params.set_f0s_vs);
    band_corrector.setup(L, Ni, rate, false);
    reset();
    return *this;
}

void TransformEngine::reset() {
    std::lock_guard<std::mutex> lock(engine_mutex);
    OlaEngine::reset();
    if (f0_core != nullptr) f0_core->reset();
    if (envelope_estimator != nullptr) envelope_estimator->f0 = -1.0f;
    rate_schedule.clear();
    drop_repeat_accumulator = 0.0;
    hop_plan = HopPlan{};
    psfs_curve.cursor = 0;
    set_f0s_curve.cursor = 0;
    amount_curve.cursor = 0;
    sync_nb = 0;
    sync_nb_failed = 0;
    ps_nb = 0;
    ps_nb_over_max = 0;
    ts_nb_missed_skipped = 0;
    ts_nb_buffer_full = 0;
    previous_output.length = 0;
    autotune_first_frame = true;
    // Identical calls give identical output: the phase noise restarts.
    phase_noise_generator.seed(5489u);
    phase_noise.reset();
}

void TransformEngine::on_frame_features(const AlignedBuffer<float>&, const AlignedBuffer<float>&,
                                        const AlignedBuffer<float>&, float) {}

}  // namespace sdk
