#include "module/transform_entry.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/f0_core.hpp"
#include "analysis/f0_estimator.hpp"
#include "engine/autotune_scale.hpp"
#include "engine/recording_transform_engine.hpp"
#include "engine/time_map.hpp"
#include "engine/transform_params.hpp"
#include "foundations/headroom.hpp"
#include "foundations/number_text.hpp"
#include "foundations/soft_clipper.hpp"

namespace sdk {

namespace {

constexpr float kClipperCeiling = 0.9921875f;  // 127/128

[[noreturn]] void reject(const std::string& message) { throw std::invalid_argument("import_transform: " + message); }

const AlignedBuffer<float>* find_series(const TimeSeriesMap& series, const std::string& key) {
    const auto found = series.find(key);
    return found == series.end() ? nullptr : &found->second;
}

// A series is usable when it has one value per time, finite times that
// increase strictly and finite values (positive ones when asked).
void check_series(const std::string& base, const AlignedBuffer<float>& times, const AlignedBuffer<float>& values,
                  bool positive_values) {
    if (times.length != values.length) {
        reject("series \"" + base + "\" has " + std::to_string(times.length) + " times but " +
               std::to_string(values.length) + " values");
    }
    // Names the array and the index of a value that the series cannot hold.
    const auto at = [&](const char* suffix, int32_t i, float value) {
        return " (\"" + base + suffix + "\"[" + std::to_string(i) + "] is " + number_text(value) + ")";
    };
    for (int32_t i = 0; i < times.length; ++i) {
        if (!std::isfinite(times[i])) {
            reject("series \"" + base + "\" has a time that is not finite" + at("_ts", i, times[i]));
        }
        if (i > 0 && !(times[i] > times[i - 1])) {
            reject("series \"" + base + "\" times must increase strictly (time " + number_text(times[i]) +
                   " follows " + number_text(times[i - 1]) + ")");
        }
    }
    for (int32_t i = 0; i < values.length; ++i) {
        if (!std::isfinite(values[i])) {
            reject("series \"" + base + "\" has a value that is not finite" + at("_vs", i, values[i]));
        }
        if (positive_values && !(values[i] > 0.0f)) {
            reject("series \"" + base + "\" values must be above 0, got " + number_text(values[i]));
        }
    }
}

struct Series {
    const AlignedBuffer<float>* times = nullptr;
    const AlignedBuffer<float>* values = nullptr;
    bool present() const { return times != nullptr; }
    bool has_points() const { return times != nullptr && times->length > 0; }
};

Series checked_series(const TimeSeriesMap& map, const std::string& base, bool positive_values) {
    Series s;
    s.times = find_series(map, base + "_ts");
    if (s.times == nullptr) return s;
    s.values = find_series(map, base + "_vs");
    if (s.values == nullptr) reject("series \"" + base + "\" has times but no values");
    check_series(base, *s.times, *s.values, positive_values);
    return s;
}

void check_pitch_series_matches_stretch(const Series& pitch, const std::string& base, const Series& tsfs) {
    if (!pitch.has_points() || !tsfs.has_points()) return;
    if (pitch.values->length != tsfs.times->length) {
        reject("series \"" + base + "\" must have as many values as \"tsfs\" has points (" +
               std::to_string(tsfs.times->length) + ") when \"tsfs\" is given, got " +
               std::to_string(pitch.values->length));
    }
}

float checked_positive(const ParameterMap& options, const std::string& key, float value) {
    read_float_option(options, key, value);
    if (!std::isfinite(value) || !(value > 0.0f)) {
        reject("\"" + key + "\" must be a finite number above 0, got " + number_text(value));
    }
    return value;
}

// A float option that must be finite when given.
float checked_finite(const ParameterMap& options, const std::string& key, float value) {
    if (read_float_option(options, key, value) && !std::isfinite(value)) {
        reject("\"" + key + "\" must be finite, got " + number_text(value));
    }
    return value;
}

int32_t checked_length(double length, const std::string& what) {
    if (!std::isfinite(length) || length < 0.0 || length > static_cast<double>(INT32_MAX)) {
        reject("the output length " + number_text(length) + " from " + what + " is out of range");
    }
    return static_cast<int32_t>(length);
}

// The text reads whole as a number: no blank before or after, nothing left over.
bool reads_whole_as_number(const std::string& text) {
    std::istringstream stream(text);
    stream >> std::noskipws;
    double value = 0.0;
    stream >> value;
    return !stream.fail() && stream.eof();
}

// The upper median of the positive per-frame F0 values of the input; -1 when
// no frame is voiced.
float input_median_f0(RingBuffer<float>& input, float rate, const TransformParams& params) {
    F0Params f0_params{rate, -1, params.timestep, true, 0, 0, params.f0_min, params.f0_max};
    std::unique_ptr<F0Estimator> estimator(new F0Estimator());
    estimator->configure(f0_params);
    estimator->push(input);
    std::vector<float> voiced;
    for (float f0 : estimator->f0s) {
        if (f0 > 0.0f) voiced.push_back(f0);
    }
    if (voiced.empty()) return -1.0f;
    const auto middle = voiced.begin() + static_cast<std::ptrdiff_t>(voiced.size() / 2);
    std::nth_element(voiced.begin(), middle, voiced.end());
    return *middle;
}

// Table 1: options and series read into the parameter record before the
// engine exists. Returns the output length.
int32_t read_record_options(const ParameterMap& options, const TimeSeriesMap& series, int32_t n, float rate,
                            TransformParams& params) {
    read_int_option(options, "winlen_inner", params.winlen_inner);
    read_int_option(options, "timestep", params.timestep);
    read_float_option(options, "f0_min", params.f0_min);
    read_float_option(options, "f0_max", params.f0_max);
    const Series psfs = checked_series(series, "psfs", true);
    if (psfs.has_points()) {
        params.set_psfs(*psfs.times, *psfs.values);
        params.psf_max = *std::max_element(psfs.values->data, psfs.values->data + psfs.values->length);
    }
    read_float_option(options, "psf_max", params.psf_max);
    read_float_option(options, "es_dcny_window_bandwidth", params.es_dcny_window_bandwidth);
    const Series set_f0s = checked_series(series, "set_f0s", false);
    if (set_f0s.has_points()) params.set_set_f0s(*set_f0s.times, *set_f0s.values);
    const Series tsfs = checked_series(series, "tsfs", false);
    check_pitch_series_matches_stretch(psfs, "psfs", tsfs);
    check_pitch_series_matches_stretch(set_f0s, "set_f0s", tsfs);

    // With both a curve and a playback rate the curve drives the frames and
    // the output is cut at the rate's length: the shorter of the two counts.
    const double duration = static_cast<double>(n) / static_cast<double>(rate);
    double length = n;
    std::string source = "the signal";
    if (tsfs.present()) {
        if (tsfs.has_points()) params.set_tsfs(*tsfs.times, *tsfs.values);
        length = std::ceil(stretch_time_integral(*tsfs.times, *tsfs.values, duration) * static_cast<double>(rate));
        source = "\"tsfs\"";
    }
    float pbf = 1.0f;
    if (read_float_option(options, "pbf", pbf)) {
        if (!std::isfinite(pbf) || !(pbf > 0.0f)) {
            reject("\"pbf\" must be a finite rate above 0, got " + number_text(pbf));
        }
        const double cut = std::ceil(static_cast<double>(n) / static_cast<double>(pbf));
        if (!tsfs.present() || !(length <= cut)) {
            length = cut;
            source = "\"pbf\"";
        }
    }
    if (!std::isfinite(params.f0_min) || !(params.f0_min > 0.0f)) {
        reject("\"f0_min\" must be a finite number above 0, got " + number_text(params.f0_min));
    }
    if (!(params.f0_min < params.f0_max)) {
        reject(f0_range_text(params.f0_min, options.count("f0_min") != 0, params.f0_max, options.count("f0_max") != 0,
                             "\""));
    }
    return checked_length(length, source);
}

void rebuild_scale(TransformEngine& engine) { engine.autotune_scale.build(); }

// Table 2: options written into the engine after its set-up. Returns the
// soft-clipper knee (-1: off).
float read_engine_options(const ParameterMap& options, RecordingTransformEngine& engine, RingBuffer<float>& input,
                          float rate, const TransformParams& params) {
    read_int_option(options, "verbose", engine.verbose);
    const auto path = options.find("train_voicing_extract_filepath");
    if (path != options.end()) engine.record_path = path->second;
    engine.esf = checked_positive(options, "esf", engine.esf);
    read_bool_option(options, "esp", engine.esp);
    read_int_option(options, "es_it_max", engine.envelope_estimator->es_it_max);
    engine.psf = checked_positive(options, "psf", engine.psf);
    // A slope that is not finite would mute every bin above the cut instead of
    // sloping them off.
    engine.ps_lowpass_slope = checked_finite(options, "ps_lowpass_slope", engine.ps_lowpass_slope);
    engine.set_f0 = checked_finite(options, "set_f0", engine.set_f0);
    read_bool_option(options, "psf_autotune_enable", engine.psf_autotune_enable);
    if (options.count("psf_autotune_snapping_A4") != 0) {
        engine.psf_autotune_snapping_A4 =
            checked_positive(options, "psf_autotune_snapping_A4", engine.psf_autotune_snapping_A4);
        rebuild_scale(engine);
    }
    const auto key = options.find("psf_autotune_snapping_key");
    if (key != options.end()) {
        engine.autotune_scale.key = key->second;
        rebuild_scale(engine);
    }
    const auto scale = options.find("psf_autotune_snapping_scale");
    if (scale != options.end()) {
        engine.autotune_scale.scale = parse_scale_name(scale->second);
        rebuild_scale(engine);
    }
    float& amount = engine.psf_autotune_amount_coef;
    if (read_float_option(options, "psf_autotune_amount_coef", amount)) {
        if (std::isnan(amount)) reject("\"psf_autotune_amount_coef\" must be a number, got nan");
        if (amount < 0.0f) amount = 0.0f;
        if (amount > 1.0f) amount = 1.0f;
    }
    float& delay = engine.psf_autotune_retune_delay;
    if (read_float_option(options, "psf_autotune_retune_delay", delay) && delay < 0.0f) delay = 0.0f;
    float pbf = 1.0f;
    if (read_float_option(options, "pbf", pbf)) engine.push_rate_breakpoint(pbf);
    float knee = -1.0f;
    const auto knee_text = options.find("clipper_knee");
    if (knee_text != options.end() && knee_text->second != "None") knee = parse_float(knee_text->second);
    read_bool_option(options, "eq", engine.eq);
    read_float_option(options, "phase_rand_transition_low", engine.phase_rand_transition_low);
    read_float_option(options, "phase_rand_transition_high", engine.phase_rand_transition_high);
    read_float_option(options, "phase_rand_std", engine.phase_rand_std);
    const auto order_f0 = options.find("es_order_cst_f0");
    if (order_f0 != options.end()) {
        if (reads_whole_as_number(order_f0->second)) {
            engine.es_order_cst_f0 = parse_float(order_f0->second);
        } else if (parse_bool(order_f0->second)) {
            const float f0 = input_median_f0(input, rate, params);
            if (f0 > 0.0f) engine.es_order_cst_f0 = f0;
        }
    }
    return knee;
}

}  // namespace

void run_transform(RingBuffer<float>& input, float rate, RingBuffer<float>& output, std::string* statistics,
                   const TimeSeriesMap& series, ParameterMap options) {
    const int32_t n = input.count;
    TransformParams params;
    params.rate = rate;
    const int32_t length = read_record_options(options, series, n, rate, params);

    std::unique_ptr<RecordingTransformEngine> engine(new RecordingTransformEngine());
    try {
        engine->configure(params);
    } catch (const std::invalid_argument& error) {
        reject(error.what());
    }
    engine->post_setup_flag = true;
    engine->output_limit = length;
    // A signal beyond full scale runs a power of two quieter, within full
    // scale, and its result is raised by as much before the clipper.
    RingBuffer<float> quieter;
    const int32_t shift = headroom_shift(ring_peak(input));
    if (shift > 0) {
        ring_reset(quieter, n);
        ring_append_range(quieter, input, 0, n);
        ring_scale_by_power_of_two(quieter, -shift);
    }
    RingBuffer<float>& signal = shift > 0 ? quieter : input;
    const float knee = read_engine_options(options, *engine, signal, rate, params);

    // Push waits for a hop of free room before every frame, even one whose hop
    // falls into the start skip: with room for only the L output samples, a
    // result shorter than a hop would stop push at its first frame and lose
    // the input. One hop more lets push take the whole signal; the output
    // never holds more than L samples.
    const int64_t slots = static_cast<int64_t>(length) + params.timestep;
    if (slots > INT32_MAX) reject("the output length " + std::to_string(length) + " is out of range");
    ring_reset(output, static_cast<int32_t>(slots));
    // The engine stops at the length that its schedules give the signal; push
    // runs before that is fixed, so what it made beyond is cut here too.
    const int64_t target = engine->target_length_for(n);
    engine->push(signal, &output);
    engine->flush(-1, &output);
    ring_truncate(output, target >= 0 ? static_cast<int32_t>(target) : length);
    if (shift > 0) ring_scale_by_power_of_two(output, shift);
    if (knee > 0.0f) soft_clip(output, knee, kClipperCeiling);
    if (statistics != nullptr) *statistics = engine->statistics_json();
}

nb::object import_transform(SignalArray signal, float rate, nb::dict series, nb::kwargs options) {
    RingBuffer<float> output;
    std::string statistics;
    {
        RingBuffer<float> input;
        ndarray_to_ring(signal, input);
        TimeSeriesMap series_map;
        for (const char* base : {"tsfs", "psfs", "set_f0s"}) extract_time_series(series, base, series_map);
        run_transform(input, rate, output, &statistics, series_map, dict_to_string_map(options));
    }
    nb::list result;
    result.append(nb::cast(ring_to_ndarray(output)));
    result.append(nb::str(statistics.c_str(), statistics.size()));
    return std::move(result);
}

}  // namespace sdk
