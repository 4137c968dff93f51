/*
 * Binds a view to a times/values pair, tests it for data, and reads it piecewise-linearly with a
 * cursor that moves forward only on committed lookups.
 */
#include "engine/time_series_view.hpp"

namespace sdk {

void time_series_set(TimeSeriesView& view, const AlignedBuffer<float>& times, const AlignedBuffer<float>& values) {
    view.times = &times;
    view.values = &values;
    view.cursor = 0;
}

bool time_series_present(const TimeSeriesView& view) {
    return view.values != nullptr && view.values->length > 0;
}

float time_series_at(TimeSeriesView& view, double t, bool commit) {
    const AlignedBuffer<float>& times = *view.times;
    const AlignedBuffer<float>& values = *view.values;
    const int32_t n = times.length;
    const int32_t m = values.length;
    int32_t i = view.cursor;
    if (n <= 0) return values[0];
    // Only a rewound cursor clamps to the first value; a later cursor extrapolates its segment
    // instead.
    if (i == 0 && static_cast<double>(times[0]) >= t) return values[0];
    if (t >= static_cast<double>(times[n - 1])) return values[m - 1];
    while (i + 1 < n - 1 && t > static_cast<double>(times[i + 1])) ++i;
    if (commit) view.cursor = i;
    if (i >= n - 1) return values[m - 1];
    const double span = static_cast<double>(times[i + 1] - times[i]);
    const float f = static_cast<float>((t - static_cast<double>(times[i])) / span);
    // Times {0, 2} and values {1, 3} at t = 0.5 give f = 0.25 and 1.5.
    return (1.0f - f) * values[i] + f * values[i + 1];
}

}  // namespace sdk
