// The engine's schedules: the time map, the rate breakpoints, the choice of
// the frame synthesised for each output hop, the flush target and the input
// capacity.

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>

#include "engine/drop_repeat.hpp"
#include "engine/rate_schedule.hpp"
#include "engine/time_map.hpp"
#include "engine/transform_engine.hpp"

namespace sdk {

namespace {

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
            time_map_build(time_map, time_map_input_times, time_map_amounts);
            // The breakpoints' output times, for the pitch curves: the map's
            // knots are the breakpoints with input time 0 among them.
            time_map_output_times.length = tsfs_ts.length;
            for (int32_t i = 0, k = 0; i < tsfs_ts.length; ++i, ++k) {
                if (time_map.input_times[k] == 0.0 && time_map_input_times[i] != 0.0f) ++k;
                time_map_output_times[i] = static_cast<float>(time_map.output_times[k]);
            }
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

// The plan of the output hop at this output position. A rate schedule gives
// its amount to the accumulator. A stretch curve that holds one amount over
// the input the map puts from one hop before to one hop after this one gives
// that amount instead; one that changes there hands the choice of frames to
// the map: the accumulator would carry the error of every decision on for
// the rest of the stream, the map's positions carry none.
const HopPlan& TransformEngine::plan_hop(const OlaFrameInfo& info) {
    if (hop_plan.output_position == info.output_position) return hop_plan;
    const bool after_map = hop_plan.on_map;
    HopPlan plan;
    plan.output_position = info.output_position;
    // Every question looks the rate schedule up, and so consumes it, also
    // where a stretch curve decides.
    if (rate_schedule.present()) {
        plan.amount = rate_amount(rate_schedule.value_at(frame_time(info.output_position, rate), true));
    }
    if (time_series_present(amount_curve)) {
        const double tau = static_cast<double>(info.output_position) / rate;
        const double hop_seconds = static_cast<double>(timestep) / rate;
        const double before = time_map_input_at(time_map, tau - hop_seconds);
        const double here = time_map_input_at(time_map, tau);
        const double after = time_map_input_at(time_map, tau + hop_seconds);
        const AmountRange range = curve_amount_range(time_map_input_times, time_map_amounts, before, after);
        const double hops_per_second = static_cast<double>(rate) / timestep;
        plan.frames = here * hops_per_second;
        plan.next_frames = after * hops_per_second;
        if (range.least == range.greatest) {
            plan.amount = range.least;
            if (after_map) take_up_distance(plan, info);
        } else {
            plan.on_map = true;
            plan.may_skip = range.least < 0.0f;
            plan.may_repeat = range.greatest > 0.0f;
        }
    }
    hop_plan = plan;
    return hop_plan;
}

// Where a curve comes to hold one amount after hops whose frames followed
// the map, the accumulator is set to the frame's distance from the map, so
// that it goes on choosing the frame nearest to the map: a compressing amount
// b synthesises once the accumulator plus b reaches -1, a lengthening one
// repeats while the accumulator (counted in output hops) is 1 or more.
void TransformEngine::take_up_distance(const HopPlan& plan, const OlaFrameInfo& info) {
    const double ahead = static_cast<double>(info.input_position / timestep) - plan.frames;
    const double b = plan.amount;
    if (b < 0.0) drop_repeat_accumulator = ahead - 0.5 - b;
    if (b > 0.0) drop_repeat_accumulator = (1.0 + b) * (ahead + 0.5);
}

// A frame of flush whose window lies wholly after the signal holds nothing
// but zeros, as every later frame does.
bool TransformEngine::after_signal(const OlaFrameInfo& info) const {
    return frame_info.flush_started && info.input_position >= (window.length - 1) / 2 + input_offered;
}

bool TransformEngine::should_synthesize(const OlaFrameInfo& info) {
    const HopPlan& plan = plan_hop(info);
    // Any frame of zeros serves an output hop as well as the one the
    // schedule names, so none is skipped to reach it: the output after the
    // signal costs no more input than the frames up to the first of them.
    if (after_signal(info)) return true;
    if (!plan.on_map) return drop_repeat_synthesize(drop_repeat_accumulator, plan.amount, info.first_frame);
    if (info.first_frame || !plan.may_skip) return true;
    // Skipped while more than half a hop behind where the map puts the hop.
    return !(static_cast<double>(info.input_position / timestep) < plan.frames - 0.5);
}

bool TransformEngine::should_advance(const OlaFrameInfo& info) {
    const HopPlan& plan = plan_hop(info);
    if (!plan.on_map) return drop_repeat_advance(drop_repeat_accumulator, plan.amount);
    if (!plan.may_repeat) return true;
    // A frame whose synthesis gave no output would be asked again unchanged.
    if (output_produced + (window.length - 1) / 2 - skip_remaining == info.output_position) return true;
    // Repeated while the next frame would land more than half a hop past
    // where the map puts the next hop.
    return !(static_cast<double>(info.input_position / timestep) + 1.0 > plan.next_frames + 0.5);
}

int64_t TransformEngine::target_length_for(int64_t input_samples) const {
    const double d = static_cast<double>(input_samples) / static_cast<double>(rate);
    double target = -1.0;
    if (rate_schedule.present()) {
        const double last_input = rate_schedule.input_times.back();
        const double last_rate = rate_schedule.rates.back();
        double f = rate_schedule.output_times.back();
        if (d > last_input && last_rate > 0.0) f += (d - last_input) / last_rate;
        target = static_cast<double>(rate) * f;
    }
    if (time_series_present(amount_curve)) {
        target = stretch_time_integral(time_map_input_times, time_map_amounts, d) * static_cast<double>(rate);
    }
    if (!(target >= 0.0)) return -1;
    // Cut before rounding: a schedule's own length may lie beyond what 64
    // bits hold.
    const double most = output_limit >= 0 ? static_cast<double>(output_limit) : 0x1p62;
    return target <= most ? std::llround(target) : static_cast<int64_t>(most);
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
    const float c = curve ? static_cast<float>(time_map_reciprocal_at(time_map, time_map_input_at(time_map, t)))
                          : rate_schedule.value_at(t, false);
    const float q = 1.0f / c;
    if (!(q > 1.0f)) return free_room;  // also a NaN factor, which floor cannot count with
    int32_t n = static_cast<int32_t>(std::floor(static_cast<float>(free_room) / q));
    n -= n % timestep;
    return n > 0 ? n : 0;
}

}  // namespace sdk
