// The voice-transformation engine on top of the overlap-add engine: per-frame
// pitch shifting with envelope preservation or warping, autotune, frame
// alignment, band correction and phase randomisation, driven by a time-stretch
// curve and a playback-rate schedule that skip or repeat frames.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#include "analysis/envelope_estimator.hpp"
#include "analysis/f0_core.hpp"
#include "engine/autotune_scale.hpp"
#include "engine/band_corrector.hpp"
#include "engine/ola_engine.hpp"
#include "engine/rate_schedule.hpp"
#include "engine/time_map.hpp"
#include "engine/time_series_view.hpp"
#include "engine/transform_params.hpp"
#include "foundations/aligned_buffer.hpp"
#include "foundations/lookup_table.hpp"

namespace sdk {

// The frame geometry that the set-up derives from the sample rate, the hop,
// the inner window length and the pitch-shift limit.
struct TransformGeometry {
    int32_t timestep = 0;          // H
    int32_t inner_length = 0;      // L
    int32_t max_alignment_lag = 0; // e
    int32_t inner_fft_size = 0;    // Ni
    int32_t segment_length = 0;    // s
    int32_t half = 0;              // frame centre C; winlen = 2 half + 1
    int32_t winlen = 0;            // W
    int32_t inner_offset = 0;      // O
    int32_t frame_fft_size = 0;    // N
    int32_t segment_offset = 0;
    int32_t segment_fft_size = 0;  // Ns
    int32_t envelope_order = 0;
    float top_band_spacing = 0.0f; // g
};

// How the frames of one output hop are chosen, worked out once for its output
// position: by the drop/repeat accumulator and an amount, or by their
// distance from the input position that the time map puts at the hop.
struct HopPlan {
    int64_t output_position = INT64_MIN;  // the output position it was made for
    bool on_map = false;                  // frames chosen by the map, not the accumulator
    float amount = 0.0f;                  // the accumulator's signed amount
    double frames = 0.0;                  // the map's input position at this hop, in hops
    double next_frames = 0.0;             // and at the next one
    bool may_skip = false;                // the curve compresses around the hop
    bool may_repeat = false;              // the curve stretches around the hop
};

// Throws std::invalid_argument for a rate, hop or inner length that gives no
// usable geometry.
TransformGeometry transform_geometry(float rate, int32_t timestep, int32_t winlen_inner, float psf_max);

class TransformEngine : public OlaEngine {
public:
    std::mutex engine_mutex;
    int32_t verbose = 0;
    int32_t frame_fft_size = -1;
    int32_t inner_length = -1;
    int32_t inner_fft_size = -1;
    int32_t inner_offset = -1;
    int32_t max_alignment_lag = -1;
    AlignedBuffer<ComplexFloat> frame_spectrum;
    int32_t segment_fft_size = -1;
    int32_t segment_offset = -1;
    AlignedBuffer<float> segment;
    AlignedBuffer<float> segment_window;
    AlignedBuffer<ComplexFloat> segment_spectrum;
    float segment_window_db_scale = -1.0f;
    AlignedBuffer<float> segment_window_db;
    std::unique_ptr<F0Core> f0_core;
    EnvelopeEstimator* envelope_estimator = nullptr;
    AlignedBuffer<float> envelope;
    float esf = 1.0f;
    bool esp = true;
    float es_order_cst_f0 = 0.0f;
    RaisedCosineTable raised_cosine_table;
    float psf_max = -1.0f;
    float pitch_factor = 1.0f;
    float psf = 1.0f;
    float ps_lowpass_slope = -0.02f;
    AlignedBuffer<float> resampled_frame;
    AlignedBuffer<float> psfs_times;
    AlignedBuffer<float> psfs_values;
    TimeSeriesView psfs_curve;
    float set_f0 = -1.0f;
    AlignedBuffer<float> set_f0s_times;
    AlignedBuffer<float> set_f0s_values;
    TimeSeriesView set_f0s_curve;
    double drop_repeat_accumulator = 0.0;
    AlignedBuffer<float> frame_copy;
    AlignedBuffer<float> time_map_input_times;
    AlignedBuffer<float> time_map_output_times;
    AlignedBuffer<float> time_map_amounts;
    TimeSeriesView amount_curve;
    TimeMap time_map;
    HopPlan hop_plan;
    // The output length the stream is cut at whatever its schedules give
    // (-1: none).
    int64_t output_limit = -1;
    RateSchedule rate_schedule;
    bool post_setup_flag = true;
    float top_band_spacing = -1.0f;
    AlignedBuffer<float> aligned_segment;
    AlignedBuffer<float> previous_output;
    AlignedBuffer<float> overlap_segment;
    AlignedBuffer<float> correlation;
    int32_t sync_nb = 0;
    int32_t sync_nb_failed = 0;
    int32_t ps_nb = 0;
    int32_t ps_nb_over_max = 0;
    int32_t ts_nb_missed_skipped = 0;
    int32_t ts_nb_buffer_full = 0;
    bool eq = true;
    BandCorrector band_corrector;
    std::mt19937 phase_noise_generator{5489u};
    std::normal_distribution<float> phase_noise{0.0f, 1.0f};
    float phase_rand_transition_low = 3000.0f;
    float phase_rand_transition_high = 6000.0f;
    float phase_rand_std = -1.0f;
    bool psf_autotune_enable = false;
    AutotuneScale autotune_scale;
    float psf_autotune_snapping_A4 = 440.0f;
    float psf_autotune_amount_coef = 0.8f;
    float psf_autotune_retune_delay = 0.02f;
    bool autotune_first_frame = true;
    double autotune_previous_time = -1.0;
    float autotune_previous_offset = 0.0f;
    // Set-up work: the frame centre, the padded size of the window table and
    // the window's fine magnitude spectrum.
    int32_t setup_half = -1;
    int32_t setup_window_table_size = -1;
    AlignedBuffer<float> setup_window_magnitude;
    // Frame work of the envelope warp: the warped envelope levels of the
    // frame's bins, then their unwarped levels (N/2 + 1 values each).
    AlignedBuffer<float> warp_levels;
    // Where the envelope warp reads the envelope, in the order of
    // warp_levels: the index of the lower point and the fraction towards the
    // next one, or -1 for a read clamped to the point at that index. The
    // warped half holds the places for the warp factor warp_read_factor (not
    // a number when none is placed yet); the unwarped half is placed by the
    // set-up.
    float warp_read_factor = std::numeric_limits<float>::quiet_NaN();
    AlignedBuffer<int32_t> warp_read_index;
    AlignedBuffer<float> warp_read_fraction;
    // The resampler's taps for the pitch factor resampler_factor (not a number
    // when none is cached): for output sample k, its first input sample, its
    // number of taps and their weights (kResamplerSlots slots per sample).
    // Frames of the same factor reuse them. A read position just below a
    // power of two reaches six samples: D + 2 rounds up to the next integer.
    static constexpr int32_t kResamplerTaps = 5;
    static constexpr int32_t kResamplerSlots = kResamplerTaps + 1;
    float resampler_factor = std::numeric_limits<float>::quiet_NaN();
    AlignedBuffer<int32_t> resampler_first_tap;
    AlignedBuffer<int32_t> resampler_tap_count;
    AlignedBuffer<float> resampler_weights;

    TransformEngine();
    ~TransformEngine() override;

    // Frame geometry, windows, plans, F0 core, envelope estimator, band
    // corrector, kernel table and time map; ends with reset. Writes the derived
    // winlen and timestep back into params.
    TransformEngine& configure(TransformParams& params);

    void process_frame(const AlignedBuffer<float>& frame_in, AlignedBuffer<float>& frame_out,
                       const OlaFrameInfo& info) override;
    bool should_synthesize(const OlaFrameInfo& info) override;
    bool should_advance(const OlaFrameInfo& info) override;
    int32_t input_capacity() override;
    int32_t flush(int32_t max_samples, RingBuffer<float>* out) override;
    void reset() override;
    // Per-frame hook after each alignment search; does nothing here.
    virtual void on_frame_features(const AlignedBuffer<float>& overlap_segment, const AlignedBuffer<float>& previous_output,
                                   const AlignedBuffer<float>& correlation, float lag);

    // Fills the time map and the pitch curves from the six series.
    void build_time_map(const AlignedBuffer<float>& tsfs_ts, const AlignedBuffer<float>& tsfs_vs,
                        const AlignedBuffer<float>& psfs_ts, const AlignedBuffer<float>& psfs_vs,
                        const AlignedBuffer<float>& set_f0s_ts, const AlignedBuffer<float>& set_f0s_vs);
    // Appends a playback-rate breakpoint at the current frame's input time.
    void push_rate_breakpoint(float rate);

    // The statistics text of the run so far: one line of JSON.
    std::string statistics_json() const;

    // The frame's pitch factor from set_f0, autotune (with its smoothing over
    // the frame time t) and psf, limited to psf_max; counts ps_nb and
    // ps_nb_over_max. f0 is 0 for an unvoiced frame.
    float frame_pitch_factor(float f0, float voicing, double t);

    // The output length at which flush stops for a stream of this many input
    // samples: from the stretch curve when there is one, else from the rate
    // schedule, cut at output_limit; -1 with neither.
    int64_t target_length_for(int64_t input_samples) const;

private:
    const HopPlan& plan_hop(const OlaFrameInfo& info);
    void take_up_distance(const HopPlan& plan, const OlaFrameInfo& info);
    bool after_signal(const OlaFrameInfo& info) const;
    void analyse_segment(bool need_f0, float& f0, float& voicing);
    void synthesize_inner(float r, bool correct_bands);
    void resample_frame(const AlignedBuffer<float>& source, float r);
    void build_resampler_taps(int32_t source_length, float r);
    std::pair<int32_t, int32_t> resampled_span() const;
    void warp_envelope(float w);
    float envelope_point(int32_t bin) const;
    void build_unwarped_reads();
    void build_warp_reads(float w);
    void apply_fractional_shift(float remainder);
};

}  // namespace sdk
