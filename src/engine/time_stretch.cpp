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

double reciprocal_of(float amount) { return amount_reciprocal(amount); }

// ln(1 + z) / z, which tends to 1 as z does.
double log_ratio_over_difference(double z) { return z == 0.0 ? 1.0 : std::log1p(z) / z; }

// Output seconds taken by `covered` input seconds over which the reciprocal
// factor runs linearly from r by `rise` to `end`: covered / r times
// ln(1 + z) / z with z = rise / r, exact also for neighbouring factors that
// differ only in their last bits, where the difference of two logarithms
// would cancel. A reciprocal that falls to a small part of r (z near -1,
// where 1 + z has lost its digits) takes the logarithm of the two
// reciprocals' ratio instead.
double piece_time(double covered, double r, double rise, double end) {
    const double z = rise / r;
    if (z >= -0.5) return covered / r * log_ratio_over_difference(z);
    return covered * std::log(end / r) / (end - r);
}

// Output seconds gained from input time a to input time b (a <= b): before the
// first breakpoint its factor holds, between breakpoints the reciprocal runs
// linearly, after the last one its factor holds. The part before the first
// breakpoint is added last.
double stretch_time_between(const AlignedBuffer<float>& times, const AlignedBuffer<float>& amounts, double a,
                            double b) {
    const int32_t n = times.length;
    const double first = times[0];
    double head = 0.0;
    if (a < first) {
        head = (std::min(b, first) - a) / reciprocal_of(amounts[0]);
        if (b <= first) return head;
        a = first;
    }
    double sum = 0.0;
    for (int32_t i = 1; i < n; ++i) {
        const double segment_start = times[i - 1];
        const double segment_end = times[i];
        if (segment_end <= a) continue;
        const double end = std::min(b, segment_end);
        const double covered = end - a;
        if (covered <= 0.0) break;
        const double m = reciprocal_of(amounts[i - 1]);
        const double g = reciprocal_of(amounts[i]);
        const double span = segment_end - segment_start;
        // The reciprocal at an input time of the segment, exact at both ends
        // however far apart the two reciprocals are.
        const auto reciprocal_at = [&](double t) {
            const double f = (t - segment_start) / span;
            return (1.0 - f) * m + f * g;
        };
        const double r = a == segment_start ? m : reciprocal_at(a);
        sum += piece_time(covered, r, (g - m) * covered / span, reciprocal_at(end));
        if (end >= b) return head + sum;
        a = segment_end;
    }
    const double last = times[n - 1];
    if (b > a && b > last) sum += (b - std::max(a, last)) / reciprocal_of(amounts[n - 1]);
    return head + sum;
}

}  // namespace

double stretch_time_integral(const AlignedBuffer<float>& times, const AlignedBuffer<float>& amounts, double x) {
    if (times.length == 0 || x <= 0.0) return x;
    // Output time 0 is input time 0: a curve that begins earlier counts only
    // from 0 on.
    return stretch_time_between(times, amounts, 0.0, x);
}

}  // namespace sdk

// The engine's schedules: the time map, the rate breakpoints, the drop/repeat
// decisions, the flush target and the input capacity.

namespace sdk {

namespace {

// Output times of the breakpoints, integrating the reciprocal factor segment
// by segment (single precision). Output time 0 sits at input time 0: the
// breakpoints of a curve that begins earlier, up to the first one after 0,
// take the output time of the stretch integral between them and 0 directly,
// in double precision (accumulating from a point far before 0 would cancel).
void map_output_times(const AlignedBuffer<float>& input_times, const AlignedBuffer<float>& amounts,
                      AlignedBuffer<float>& output_times) {
    const int32_t n = input_times.length;
    output_times.length = n;
    if (n == 0) return;
    int32_t i = 1;
    if (input_times[0] < 0.0f) {
        for (i = 0; i < n && input_times[i] <= 0.0f; ++i) {
            output_times[i] = static_cast<float>(-stretch_time_between(input_times, amounts, input_times[i], 0.0));
        }
        if (i == n) return;
        output_times[i] = static_cast<float>(stretch_time_between(input_times, amounts, 0.0, input_times[i]));
        ++i;
    } else {
        output_times[0] = input_times[0] == 0.0f ? 0.0f : input_times[0] / amount_reciprocal(amounts[0]);
    }
    for (; i < n; ++i) {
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
    if (amounts[i] == amounts[i + 1]) {
        // A curve that holds one amount between two breakpoints reads exactly
        // that amount there.
        if (commit) curve.cursor = i;
        return amounts[i];
    }
    const float m = amount_reciprocal(amounts[i]);
    const float g = amount_reciprocal(amounts[i + 1]);
    if (std::fabs(g - m) < 1e-6f) return time_series_at(curve, t, commit);
    if (commit) curve.cursor = i;
    const double dt = input_times[i + 1] - input_times[i];
    const double r = m * std::exp((t - static_cast<double>(output_times[i])) * (static_cast<double>(g) - m) / dt);
    return rate_amount(static_cast<float>(r));
}

float frame_time(int64_t position, float rate) { return static_cast<float>(position) / rate; }

// How many breakpoint output times lie at or before output time t.
int32_t breakpoints_until(const AlignedBuffer<float>& output_times, double t) {
    const float* begin = output_times.data;
    const float* end = begin + output_times.length;
    return static_cast<int32_t>(
        std::upper_bound(begin, end, t, [](double value, float time) { return value < static_cast<double>(time); }) -
        begin);
}

// The one amount that the curve holds at every output time from t1 to t2
// (t1 <= t2), or NaN when it changes in between.
float held_amount(const AlignedBuffer<float>& output_times, const AlignedBuffer<float>& amounts, double t1,
                  double t2) {
    const int32_t n = output_times.length;
    const int32_t first = std::max(breakpoints_until(output_times, t1) - 1, 0);
    const int32_t last = std::min(breakpoints_until(output_times, t2), n - 1);
    for (int32_t i = first + 1; i <= last; ++i) {
        if (amounts[i] != amounts[first]) return std::numeric_limits<float>::quiet_NaN();
    }
    return amounts[first];
}

// The input time in seconds that the time map puts at output time tau: the
// inverse of the stretch integral, piece by piece. Between two breakpoints the
// reciprocal r runs linearly over input time, so over output time it grows as
// an exponential, and the input time gained is the integral of r.
double map_input_time(const AlignedBuffer<float>& input_times, const AlignedBuffer<float>& output_times,
                      const AlignedBuffer<float>& amounts, double tau) {
    const int32_t n = output_times.length;
    const int32_t k = breakpoints_until(output_times, tau);
    if (k == 0) return input_times[0] + (tau - output_times[0]) * reciprocal_of(amounts[0]);
    if (k == n) return input_times[n - 1] + (tau - output_times[n - 1]) * reciprocal_of(amounts[n - 1]);
    const int32_t i = k - 1;
    const double start = input_times[i];
    const double end = input_times[i + 1];
    const float m = amount_reciprocal(amounts[i]);
    const float g = amount_reciprocal(amounts[i + 1]);
    const double elapsed = tau - output_times[i];
    double x = start + elapsed * m;  // reciprocals that agree, as the map takes them
    if (!(std::fabs(g - m) < 1e-6f)) {
        const double growth = (static_cast<double>(g) - m) / (end - start);
        x = start + m * std::expm1(growth * elapsed) / growth;
    }
    // The map's single-precision output times can stretch a piece by a
    // rounding step: the input time stays within the piece.
    return std::min(std::max(x, start), end);
}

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

float TransformEngine::hop_amount(int64_t position, float point) const {
    if (position <= 0) return point;  // the stream's first frame
    const double end = static_cast<double>(position) / rate;
    const double start = static_cast<double>(std::max<int64_t>(position - timestep, 0)) / rate;
    if (!std::isnan(held_amount(time_map_output_times, time_map_amounts, start, end))) return point;
    const double frames = (map_input_time(time_map_input_times, time_map_output_times, time_map_amounts, end) -
                           map_input_time(time_map_input_times, time_map_output_times, time_map_amounts, start)) *
                          rate / timestep;
    // A hop that neither the map nor the reading compresses keeps the
    // reading: a repeated frame stands for the hops after it, which the
    // reading at the frame foresees better than the hop before it.
    if (!(frames > 0.0) || !(frames > 1.0 || amount_reciprocal(point) > 1.0f)) return point;
    return rate_amount(static_cast<float>(frames));
}

float TransformEngine::amount_at(int64_t position, TimeSeriesView& curve, RateSchedule& schedule) const {
    const double t = frame_time(position, rate);
    float b = 0.0f;
    if (schedule.present()) b = rate_amount(schedule.value_at(t, true));
    if (!time_series_present(curve)) return b;
    return hop_amount(position, stretch_amount_at(curve, time_map_input_times, t, true));
}

bool TransformEngine::amount_held(int64_t first, int64_t last, float amount, const RateSchedule& schedule) const {
    if (!time_series_present(amount_curve)) return schedule.rates.size() == 1;
    // The frames read the curve at their single-precision times, and the hop
    // before each one at double-precision times.
    const double from = std::min(static_cast<double>(first - timestep) / rate,
                                 static_cast<double>(frame_time(first, rate)));
    const double to = std::max(static_cast<double>(last) / rate, static_cast<double>(frame_time(last, rate)));
    return held_amount(time_map_output_times, time_map_amounts, from, to) == amount;
}

float TransformEngine::frame_amount(const OlaFrameInfo& info) {
    return amount_at(info.output_position, amount_curve, rate_schedule);
}

bool TransformEngine::should_synthesize(const OlaFrameInfo& info) {
    const float amount = frame_amount(info);
    if (drop_repeat_synthesize(drop_repeat_accumulator, amount, info.first_frame)) return true;
    // The frames that flush runs after the signal hold nothing, and the ones
    // skipped before the next synthesis all read this frame's amount (the
    // output does not move): the whole run is stepped over at once.
    if (frame_info.flush_started && !frame_info.finished) {
        const double run =
            drop_repeat_skip_run(drop_repeat_accumulator, amount, static_cast<double>(flush_hops_ahead()));
        skip_flush_hops(static_cast<int64_t>(run));
        drop_repeat_accumulator += run;
    }
    return false;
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

// Below this the accumulator holds every whole number exactly.
constexpr double kExactWhole = 9007199254740992.0;  // 2^53

// Frames that a compressing amount skips before the next synthesis step, the
// accumulator updated as the frames' questions update it. Infinite when the
// count passes kCountedSkips.
double frames_skipped(double& accumulator, double amount, bool first_frame) {
    if (first_frame) {
        drop_repeat_synthesize(accumulator, amount, true);  // always synthesised
        return 0.0;
    }
    const double skipped = drop_repeat_skip_run(accumulator, amount, kCountedSkips);
    if (skipped >= kCountedSkips) return std::numeric_limits<double>::infinity();
    accumulator += skipped;
    drop_repeat_synthesize(accumulator, amount, false);
    return skipped;
}

// The accumulator after `count` repeats of a frame, each taking 1 from it as
// the advance question does. Below 2^53 that is exact; above, a step that
// rounds back to the same value leaves it there for good.
double after_repeats(double accumulator, double count) {
    while (count > 0.0 && accumulator >= kExactWhole) {
        const double next = accumulator - 1.0;
        if (next == accumulator) return accumulator;
        accumulator = next;
        count -= 1.0;
    }
    return accumulator - count;
}

}  // namespace

int64_t TransformEngine::held_repeats(int64_t position, int64_t most, float amount,
                                      const RateSchedule& schedule) const {
    // Frames further on read the amount only if nearer ones do: the longest
    // run is found by halving.
    int64_t low = 0;
    int64_t high = most;
    while (low < high) {
        const int64_t mid = high - (high - low) / 2;
        if (amount_held(position + timestep, position + mid * timestep, amount, schedule)) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return low;
}

TargetReach TransformEngine::reach_target(int64_t target, int64_t signal_samples) const {
    TargetReach reach;
    const int32_t hop = timestep;
    const int64_t missing = target - output_produced + std::max(skip_remaining, 0);
    if (missing <= 0) return reach;
    const int64_t steps = (missing + hop - 1) / hop;
    // Flush offers zeros after the signal; it advances past a frame only while
    // samples are left to run through, so the frame reached after `frames`
    // hops needs (frames - 1) hops and one sample more than the next frame's
    // start, counted in a stream that holds the pre-roll, then the signal.
    // Push runs every frame that lies whole in the signal; flush starts with
    // what follows the last of them and the zeros.
    const int64_t pre_roll = (window.length - 1) / 2;
    const int64_t whole = pre_roll + signal_samples;
    const int64_t pushed = whole >= window.length ? ((whole - window.length) / hop + 1) * hop : 0;
    const auto padding_for = [&](double frames) {
        if (frames < 1.0) return 0.0;
        const double needed = static_cast<double>(input_position) + (frames - 1.0) * hop + 1.0;
        return std::max(0.0, needed - static_cast<double>(whole));
    };
    const double after_signal = static_cast<double>(whole - pushed);
    // The schedules are read on copies: their cursors and consumed breakpoints
    // stay as the engine left them.
    TimeSeriesView curve = amount_curve;
    RateSchedule schedule = rate_schedule;
    double accumulator = drop_repeat_accumulator;
    int64_t position = output_produced + (window.length - 1) / 2 - skip_remaining;
    double advances = 0.0;
    for (int64_t step = 0; step < steps; ++step, position += hop) {
        const float b = amount_at(position, curve, schedule);
        const double skipped = frames_skipped(accumulator, b, frame_info.first_frame && advances == 0.0);
        advances += skipped;
        if (skipped > reach.most_skipped) {
            reach.most_skipped = skipped;
            reach.amount = b;
            reach.time = frame_time(position, rate);
        }
        if (step + 1 == steps) break;
        if (drop_repeat_advance(accumulator, b)) advances += 1.0;
        // Past the limit the count can only grow: the answer is decided.
        if (padding_for(advances) + after_signal > static_cast<double>(INT32_MAX)) break;
        // A lengthening amount repeats the frame while the accumulator holds
        // whole frames; where the amount holds, those steps are taken at once.
        if (b > 0.0f && accumulator >= 1.0) {
            const double left = static_cast<double>(steps - 2 - step);
            const double most = accumulator < kExactWhole ? std::min(std::floor(accumulator), left) : left;
            const int64_t repeats = held_repeats(position, static_cast<int64_t>(most), b, schedule);
            accumulator = after_repeats(accumulator, static_cast<double>(repeats));
            step += repeats;
            position += repeats * hop;
        }
    }
    reach.frames = advances;
    reach.padding = padding_for(advances);
    reach.flush_samples = reach.padding + after_signal;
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
