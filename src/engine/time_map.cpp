#include "engine/time_map.hpp"

#include <algorithm>
#include <cmath>

#include "engine/rate_schedule.hpp"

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

// The reciprocal at input time t of a segment that runs linearly from m at
// `start` to g at `end`, interpolated from the nearer end: a time near either
// end keeps what that end contributes, however long the segment (from the
// far end, the fraction would round to 1 and lose it).
double segment_reciprocal(double start, double m, double end, double g, double t) {
    const double span = end - start;
    if (t - start <= end - t) return m + (g - m) * ((t - start) / span);
    return g + (m - g) * ((end - t) / span);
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
        const auto reciprocal_at = [&](double t) { return segment_reciprocal(segment_start, m, segment_end, g, t); };
        const double r = a == segment_start ? m : reciprocal_at(a);
        sum += piece_time(covered, r, (g - m) * covered / span, reciprocal_at(end));
        if (end >= b) return head + sum;
        a = segment_end;
    }
    const double last = times[n - 1];
    if (b > a && b > last) sum += (b - std::max(a, last)) / reciprocal_of(amounts[n - 1]);
    return head + sum;
}

// The input seconds gained from a knot of reciprocal r over `elapsed` output
// seconds (negative: before the knot), along a piece whose reciprocal grows by
// `growth` per input second: over output time it is an exponential.
double input_gained(double r, double growth, double elapsed) {
    if (growth == 0.0) return elapsed * r;
    return r * std::expm1(growth * elapsed) / growth;
}

}  // namespace

double stretch_time_integral(const AlignedBuffer<float>& times, const AlignedBuffer<float>& amounts, double x) {
    if (times.length == 0 || x <= 0.0) return x;
    // Output time 0 is input time 0: a curve that begins earlier counts only
    // from 0 on.
    return stretch_time_between(times, amounts, 0.0, x);
}

void time_map_build(TimeMap& map, const AlignedBuffer<float>& times, const AlignedBuffer<float>& amounts) {
    const int32_t n = times.length;
    int32_t zero = 0;  // breakpoints before input time 0
    while (zero < n && times[zero] < 0.0f) ++zero;
    const bool zero_is_breakpoint = zero < n && times[zero] == 0.0f;
    const int32_t knots = zero_is_breakpoint ? n : n + 1;
    for (AlignedBuffer<double>* buffer : {&map.input_times, &map.output_times, &map.reciprocals}) {
        aligned_buffer_allocate(*buffer, knots);
        buffer->length = knots;
    }
    double zero_reciprocal = 0.0;
    if (zero == 0) {
        zero_reciprocal = reciprocal_of(amounts[0]);
    } else if (zero == n) {
        zero_reciprocal = reciprocal_of(amounts[n - 1]);
    } else {
        zero_reciprocal = segment_reciprocal(times[zero - 1], reciprocal_of(amounts[zero - 1]), times[zero],
                                             reciprocal_of(amounts[zero]), 0.0);
    }
    for (int32_t i = 0, k = 0; k < knots; ++k) {
        if (k == zero && !zero_is_breakpoint) {
            map.input_times[k] = 0.0;
            map.reciprocals[k] = zero_reciprocal;
            continue;
        }
        map.input_times[k] = times[i];
        map.reciprocals[k] = reciprocal_of(amounts[i]);
        ++i;
    }
    const double* x = map.input_times.data;
    const double* r = map.reciprocals.data;
    const auto piece = [&](int32_t k) { return piece_time(x[k + 1] - x[k], r[k], r[k + 1] - r[k], r[k + 1]); };
    map.output_times[zero] = 0.0;
    for (int32_t k = zero + 1; k < knots; ++k) map.output_times[k] = map.output_times[k - 1] + piece(k - 1);
    for (int32_t k = zero - 1; k >= 0; --k) map.output_times[k] = map.output_times[k + 1] - piece(k);
}

double time_map_input_at(const TimeMap& map, double tau) {
    const int32_t knots = map.input_times.length;
    const double* x = map.input_times.data;
    const double* o = map.output_times.data;
    const double* r = map.reciprocals.data;
    const int32_t i = static_cast<int32_t>(std::upper_bound(o, o + knots, tau) - o) - 1;
    if (i < 0) return x[0] + (tau - o[0]) * r[0];
    if (i == knots - 1) return x[i] + (tau - o[i]) * r[i];
    // Measured from the nearer knot, so that a long piece costs no precision
    // near either of its ends.
    const double growth = (r[i + 1] - r[i]) / (x[i + 1] - x[i]);
    const double gained = tau - o[i] <= o[i + 1] - tau ? x[i] + input_gained(r[i], growth, tau - o[i])
                                                       : x[i + 1] + input_gained(r[i + 1], growth, tau - o[i + 1]);
    return std::min(std::max(gained, x[i]), x[i + 1]);
}

double time_map_reciprocal_at(const TimeMap& map, double x) {
    const int32_t knots = map.input_times.length;
    const double* times = map.input_times.data;
    const double* r = map.reciprocals.data;
    const int32_t i = static_cast<int32_t>(std::upper_bound(times, times + knots, x) - times);
    if (i == 0) return r[0];
    if (i == knots) return r[knots - 1];
    return segment_reciprocal(times[i - 1], r[i - 1], times[i], r[i], x);
}

AmountRange curve_amount_range(const AlignedBuffer<float>& times, const AlignedBuffer<float>& amounts, double from,
                               double to) {
    const int32_t n = times.length;
    const float* begin = times.data;
    const float* end = begin + n;
    // The breakpoints around [from, to]: the last at or before `from` and the
    // first at or after `to`, and those between.
    const auto last_up_to = std::upper_bound(begin, end, from, [](double t, float time) { return t < time; });
    const auto first_from = std::lower_bound(begin, end, to, [](float time, double t) { return time < t; });
    int32_t low = std::max(static_cast<int32_t>(last_up_to - begin) - 1, 0);
    int32_t high = std::min(static_cast<int32_t>(first_from - begin), n - 1);
    if (high < low) std::swap(low, high);
    AmountRange range{amounts[low], amounts[low]};
    for (int32_t i = low + 1; i <= high; ++i) {
        range.least = std::min(range.least, amounts[i]);
        range.greatest = std::max(range.greatest, amounts[i]);
    }
    return range;
}

}  // namespace sdk
