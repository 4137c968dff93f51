#include "engine/time_stretch.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/drop_repeat.hpp"
#include "engine/rate_schedule.hpp"
#include "engine/transform_engine.hpp"

namespace sdk {

namespace {

// ln(1 + z) / z, which tends to 1 as z does.
double log_ratio_over_difference(double z) { return z == 0.0 ? 1.0 : std::log1p(z) / z; }

// Output time gained from the first breakpoint time up to x (x at or after the
// first breakpoint): the segments between breakpoints, then the last factor.
double integral_from_first_point(const AlignedBuffer<float>& times, const AlignedBuffer<float>& amounts, double x) {
    const int32_t n = times.length;
    double sum = 0.0;
    for (int32_t i = 1; i < n; ++i) {
        const double start = times[i - 1];
        const double end = std::min(x, static_cast<double>(times[i]));
        const double covered = end - start;
        if (covered <= 0.0) break;
        const double m = amount_reciprocal(amounts[i - 1]);
        const double d = static_cast<double>(amount_reciprocal(amounts[i])) - m;
        // The reciprocal runs linearly from m to m (1 + z) over the covered
        // part, so the part takes covered / m times ln(1 + z) / z: exact also
        // for neighbouring factors that differ only in their last bits, where
        // the difference of two logarithms would cancel.
        const double z = d * covered / (static_cast<double>(times[i]) - start) / m;
        sum += covered / m * log_ratio_over_difference(z);
        if (end >= x) return sum;
    }
    const double last = times[n - 1];
    if (x > last) sum += (x - last) / static_cast<double>(amount_reciprocal(amounts[n - 1]));
    return sum;
}

}  // namespace

double stretch_time_integral(const AlignedBuffer<float>& times, const AlignedBuffer<float>& amounts, double x) {
    const int32_t n = times.length;
    if (n == 0 || x <= 0.0) return x;
    const double first = times[0];
    if (first > 0.0) {
        const double head = std::min(x, first) / static_cast<double>(amount_reciprocal(amounts[0]));
        if (x <= first) return head;
        return head + integral_from_first_point(times, amounts, x);
    }
    // Output time starts at input time 0: a curve that begins earlier counts
    // only from 0 on (from_first(0) is exactly 0 when the curve starts at 0).
    return integral_from_first_point(times, amounts, x) - integral_from_first_point(times, amounts, 0.0);
}

}  // namespace sdk

// The engine's schedules: the time map, the rate breakpoints, the drop/repeat
// decisions, the flush target and the input capacity.

namespace sdk {

namespace {

// Output times of the breakpoints, integrating the reciprocal factor segment
// by segment (single precision).
void map_output_times(const AlignedBuffer<float>& input_times, const AlignedBuffer<float>& amounts,
                      AlignedBuffer<float>& output_times) {
    const int32_t n = input_times.length;
    output_times.length = n;
    if (n == 0) return;
    // Output time 0 sits at input time 0: a curve that begins earlier maps its
    // first point to minus the output time its span before 0 takes.
    if (input_times[0] < 0.0f) {
        output_times[0] = static_cast<float>(-integral_from_first_point(input_times, amounts, 0.0));
    } else {
        output_times[0] = input_times[0] == 0.0f ? 0.0f : input_times[0] / amount_reciprocal(amounts[0]);
    }
    for (int32_t i = 1; i < n; ++i) {
        const float m = amount_reciprocal(amounts[i - 1]);
        const float g = amount_reciprocal(amounts[i]);
        const float dt = input_times[i] - input_times[i - 1];
        const float segment = std::fabs(g - m) < 1e-6f ? dt / m : std::log(g / m) * (dt / (g - m));
        output_times[i] = output_times[i - 1] + segment;
    }
}

// The stretch amount at output time t. Between two breakpoints the reciprocal
// factor varies linearly with input time (as the output times and the flush
// target assume), which over output time is an exponential from one
// breakpoint's reciprocal to the next; reading the amounts linearly over output
// time instead would let the frames drift from the time map. Segments whose
// reciprocals agree are read linearly. The curve's cursor moves as in
// time_series_at.
float stretch_amount_at(TimeSeriesView& curve, const AlignedBuffer<float>& input_times, double t, bool commit) {
    const AlignedBuffer<float>& output_times = *curve.times;
    const AlignedBuffer<float>& amounts = *curve.values;
    const int32_t n = output_times.length;
    int32_t i = curve.cursor;
    if (n < 2 || input_times.length != n || (i == 0 && static_cast<double>(output_times[0]) >= t) ||
        t >= static_cast<double>(output_times[n - 1])) {
        return time_series_at(curve, t, commit);
    }
    while (i + 1 < n - 1 && t > static_cast<double>(output_times[i + 1])) ++i;
    if (i >= n - 1) return time_series_at(curve, t, commit);
    const float m = amount_reciprocal(amounts[i]);
    const float g = amount_reciprocal(amounts[i + 1]);
    if (std::fabs(g - m) < 1e-6f) return time_series_at(curve, t, commit);
    if (commit) curve.cursor = i;
    const double dt = input_times[i + 1] - input_times[i];
    const double r = m * std::exp((t - static_cast<double>(output_times[i])) * (static_cast<double>(g) - m) / dt);
    return rate_amount(static_cast<float>(r));
}

float frame_time(int64_t position, float rate) { return static_cast<float>(position) / rate; }

}  // namespace

void TransformEngine::build_time_map(const AlignedBuffer<float>& tsfs_ts, const AlignedBuffer<float>& tsfs_vs,
                                     const AlignedBuffer<float>& psfs_ts, const AlignedBuffer<float>& psfs_vs,
                                     const AlignedBuffer<float>& set_f0s_ts, const AlignedBuffer<float>& set_f0s_vs) {
    // A new set-up starts without the curves of an earlier one.
    amount_curve = TimeSeriesView{};
    psfs_curve = TimeSeriesView{};
    set_f0s_curve = TimeSeriesView{};
    const AlignedBuffer<float>* psf_times = &psfs_ts;
    const AlignedBuffer<float>* set_f0_times = &set_f0s_ts;
    // Every lookup reads one value per time: a series with fewer values than
    // times would be read past its end.
    const bool stretched = tsfs_vs.length > 0 && tsfs_ts.length > 0;
    const auto require_one_value_per_time = [](const char* name, int32_t times, int32_t values) {
        if (values > 0 && times != values) {
            throw std::invalid_argument(std::string("series \"") + name + "\" has " + std::to_string(values) +
                                        " values for " + std::to_string(times) + " times");
        }
    };
    require_one_value_per_time("tsfs", tsfs_ts.length, tsfs_vs.length);
    if (psfs_vs.length > 0) {
        require_one_value_per_time("psfs", stretched ? tsfs_ts.length : psfs_ts.length, psfs_vs.length);
    } else {
        require_one_value_per_time("set_f0s", stretched ? tsfs_ts.length : set_f0s_ts.length, set_f0s_vs.length);
    }
    if (tsfs_vs.length > 0) {
        copy_float_buffer(time_map_amounts, tsfs_vs);
        copy_float_buffer(time_map_input_times, tsfs_ts);
        aligned_buffer_allocate(time_map_output_times, tsfs_ts.length);
        if (tsfs_ts.length > 0) {
            map_output_times(time_map_input_times, time_map_amounts, time_map_output_times);
            time_series_set(amount_curve, time_map_output_times, time_map_amounts);
            // The pitch curves follow the stretched output time axis.
            psf_times = &time_map_output_times;
            set_f0_times = &time_map_output_times;
        }
    }
    if (psfs_vs.length > 0) {
        copy_float_buffer(psfs_times, *psf_times);
        copy_float_buffer(psfs_values, psfs_vs);
        time_series_set(psfs_curve, psfs_times, psfs_values);
    } else if (set_f0s_vs.length > 0) {
        copy_float_buffer(set_f0s_times, *set_f0_times);
        copy_float_buffer(set_f0s_values, set_f0s_vs);
        time_series_set(set_f0s_curve, set_f0s_times, set_f0s_values);
    }
}

void TransformEngine::push_rate_breakpoint(float rate_value) {
    std::lock_guard<std::mutex> lock(engine_mutex);
    rate_schedule.push_breakpoint(frame_time(frame_input_position, rate), rate_value);
}

float TransformEngine::amount_at(double t, TimeSeriesView& curve, RateSchedule& schedule) const {
    float b = 0.0f;
    if (schedule.present()) b = rate_amount(schedule.value_at(t, true));
    if (time_series_present(curve)) b = stretch_amount_at(curve, time_map_input_times, t, true);
    return b;
}

float TransformEngine::frame_amount(const OlaFrameInfo& info) {
    return amount_at(frame_time(info.output_position, rate), amount_curve, rate_schedule);
}

bool TransformEngine::should_synthesize(const OlaFrameInfo& info) {
    return drop_repeat_synthesize(drop_repeat_accumulator, frame_amount(info), info.first_frame);
}

bool TransformEngine::should_advance(const OlaFrameInfo& info) {
    return drop_repeat_advance(drop_repeat_accumulator, frame_amount(info));
}

int64_t TransformEngine::target_length_for(int64_t input_samples) const {
    const double d = static_cast<double>(input_samples) / static_cast<double>(rate);
    int64_t target = -1;
    if (rate_schedule.present()) {
        const double last_input = rate_schedule.input_times.back();
        const double last_rate = rate_schedule.rates.back();
        double f = rate_schedule.output_times.back();
        if (d > last_input && last_rate > 0.0) f += (d - last_input) / last_rate;
        target = static_cast<int64_t>(std::llround(static_cast<double>(rate) * f));
    }
    if (time_series_present(amount_curve) && time_map_input_times.length > 0) {
        const double out_time = stretch_time_integral(time_map_input_times, time_map_amounts, d);
        target = static_cast<int64_t>(std::llround(out_time * static_cast<double>(rate)));
    }
    return target;
}

namespace {

// Skipped frames each add 1 to the accumulator; past this many skips for one
// synthesis step the count no longer matters (no stream runs that far).
constexpr double kCountedSkips = 1099511627776.0;  // 2^40

// Frames that a compressing amount skips before the next synthesis step, the
// accumulator updated as the frames' questions update it. Long runs of skips
// are added in one step; the last few are asked one by one. Infinite when the
// count passes kCountedSkips.
double frames_skipped(double& accumulator, double amount, bool first_frame) {
    double skipped = 0.0;
    const double needed = -1.0 - amount - accumulator;
    if (!(needed < kCountedSkips)) return std::numeric_limits<double>::infinity();
    if (!first_frame && needed > 64.0) {
        skipped = std::floor(needed) - 32.0;
        accumulator += skipped;
    }
    while (!drop_repeat_synthesize(accumulator, amount, first_frame)) skipped += 1.0;
    return skipped;
}

}  // namespace

TargetReach TransformEngine::reach_target(int64_t target, int64_t signal_samples) const {
    TargetReach reach;
    const int32_t hop = timestep;
    const int64_t missing = target - output_produced + std::max(skip_remaining, 0);
    if (missing <= 0) return reach;
    const int64_t steps = (missing + hop - 1) / hop;
    // The schedules are read on copies: their cursors and consumed breakpoints
    // stay as the engine left them.
    TimeSeriesView curve = amount_curve;
    RateSchedule schedule = rate_schedule;
    double accumulator = drop_repeat_accumulator;
    int64_t position = output_produced + (window.length - 1) / 2 - skip_remaining;
    double advances = 0.0;
    for (int64_t step = 0; step < steps; ++step, position += hop) {
        const double t = frame_time(position, rate);
        const float b = amount_at(t, curve, schedule);
        const double skipped = frames_skipped(accumulator, b, frame_info.first_frame && advances == 0.0);
        advances += skipped;
        if (skipped > reach.most_skipped) {
            reach.most_skipped = skipped;
            reach.amount = b;
            reach.time = t;
        }
        if (step + 1 < steps && drop_repeat_advance(accumulator, b)) advances += 1.0;
    }
    reach.frames = advances;
    // Flush offers zeros after the signal; it advances past a frame only while
    // samples are left to run through, so the frame reached after `advances`
    // hops needs (advances - 1) hops and one sample more than the next frame's
    // start, counted in a stream that holds the pre-roll, then the signal.
    const int64_t pre_roll = (window.length - 1) / 2;
    const double stream = static_cast<double>(pre_roll) + static_cast<double>(signal_samples);
    if (advances >= 1.0) {
        const double needed = static_cast<double>(input_position) + (advances - 1.0) * hop + 1.0;
        reach.padding = std::max(0.0, needed - stream);
    }
    // Push runs every frame that lies whole in the signal; flush starts with
    // what follows the last of them and the zeros.
    const int64_t whole = pre_roll + signal_samples;
    const int64_t pushed = whole >= window.length ? ((whole - window.length) / hop + 1) * hop : 0;
    reach.flush_samples = reach.padding + static_cast<double>(whole - pushed);
    return reach;
}

int32_t TransformEngine::flush(int32_t max_samples, RingBuffer<float>* out) {
    if (frame_info.finished) return 0;
    const int64_t target = target_length_for(input_offered);
    if (target >= 0) target_length = target;
    if (target == 0) {
        // A stream compressed to less than half a sample has no output; a
        // target of 0 would otherwise read as no target at all.
        end_stream();
        return 0;
    }
    if (target_length <= 0 || frame_info.flush_started) return OlaEngine::flush(max_samples, out);
    // A compressed stream pays for its output, the start skip included, with
    // more input than that: the zeros after the signal supply what the signal
    // does not. Flushing stops at the target, so the zeros are offered up to
    // the engine's 32-bit count and only the frames needed run.
    const int64_t limit = static_cast<int64_t>(INT32_MAX) - std::max(extra_flush, 0) - input_ring.count;
    const int32_t pad = static_cast<int32_t>(std::max<int64_t>(limit, 0));
    extra_flush += pad;
    const int32_t result = OlaEngine::flush(max_samples, out);
    extra_flush -= pad;
    return result;
}

int32_t TransformEngine::input_capacity() {
    std::lock_guard<std::mutex> lock(engine_mutex);
    int32_t free_room = output_ring.capacity - output_ring.count;
    free_room -= free_room % timestep;
    if (free_room <= 0) return 0;
    const bool curve = time_series_present(amount_curve);
    if (!curve && !rate_schedule.present()) return free_room;
    const double t = frame_time(frame_output_position, rate);
    const float c = curve ? amount_reciprocal(stretch_amount_at(amount_curve, time_map_input_times, t, false))
                          : rate_schedule.value_at(t, false);
    const float q = 1.0f / c;
    if (!(q > 1.0f)) return free_room;  // also a NaN factor, which floor cannot count with
    int32_t n = static_cast<int32_t>(std::floor(static_cast<float>(free_room) / q));
    n -= n % timestep;
    return n > 0 ? n : 0;
}

}  // namespace sdk
