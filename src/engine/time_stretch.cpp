#include "engine/time_stretch.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/rate_schedule.hpp"
#include "engine/transform_engine.hpp"

namespace sdk {

namespace {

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
        if (std::fabs(d) < 1e-6) {
            sum += covered / m;
        } else {
            const double r_end = m + d * covered / (static_cast<double>(times[i]) - start);
            sum += covered / (r_end - m) * std::log(r_end / m);
        }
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

float TransformEngine::frame_amount(const OlaFrameInfo& info) {
    const double t = frame_time(info.output_position, rate);
    float b = 0.0f;
    if (rate_schedule.present()) b = rate_amount(rate_schedule.value_at(t, true));
    if (time_series_present(amount_curve)) b = stretch_amount_at(amount_curve, time_map_input_times, t, true);
    return b;
}

bool TransformEngine::should_synthesize(const OlaFrameInfo& info) {
    const double b = frame_amount(info);
    if (b >= 0.0) return true;
    const double s = drop_repeat_accumulator + b;
    if (s < -1.0) {
        drop_repeat_accumulator += 1.0;
        return false;
    }
    drop_repeat_accumulator = s;
    return true;
}

bool TransformEngine::should_advance(const OlaFrameInfo& info) {
    const double b = frame_amount(info);
    if (b <= 0.0) return true;
    if (drop_repeat_accumulator >= 1.0) {
        drop_repeat_accumulator -= 1.0;
        return false;
    }
    drop_repeat_accumulator += b;
    return true;
}

int64_t TransformEngine::target_length_for(int64_t input_samples) const {
    const double d = static_cast<float>(input_samples) / rate;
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
    // The start-of-stream skip drops output samples, which a compressed stream
    // pays for with more than as many input samples: without further zeros the
    // input would run out before the output reaches its target. Pad enough for
    // the strongest compression; flushing stops at the target anyway.
    const double missing = static_cast<double>(target_length - output_produced) + std::max(skip_remaining, 0);
    const double limit = static_cast<double>(INT32_MAX) - static_cast<double>(std::max(extra_flush, 0)) -
                         static_cast<double>(input_ring.count);
    const int32_t pad = static_cast<int32_t>(std::min(input_for_output(missing), std::max(limit, 0.0)));
    extra_flush += pad;
    const int32_t result = OlaEngine::flush(max_samples, out);
    extra_flush -= pad;
    return result;
}

float TransformEngine::largest_input_per_output() const {
    float largest = 0.0f;
    if (time_series_present(amount_curve)) {
        for (int32_t i = 0; i < time_map_amounts.length; ++i) {
            largest = std::max(largest, amount_reciprocal(time_map_amounts[i]));
        }
        return largest;
    }
    for (float r : rate_schedule.rates) largest = std::max(largest, r);
    return rate_schedule.present() ? largest : 1.0f;
}

double TransformEngine::input_for_output(double missing) const {
    // Synthesis steps still needed: whole hops, one more for a hop that the
    // target cuts short. With c input samples per output sample at most, the
    // drop/repeat accumulator lets at most c (S + 1) frames pass while S are
    // synthesised; one frame more for where the accumulator starts.
    const double c = largest_input_per_output();
    const double hop = timestep;
    const double steps = std::ceil(std::max(missing, 0.0) / hop) + 1.0;
    const double frames = std::ceil(c * (steps + 1.0)) + 2.0;
    return frames * hop;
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
