// A forward-only read cursor over a (times, values) pair of float buffers and
// its piecewise-linear lookup.
#pragma once

#include <cstdint>

#include "foundations/aligned_buffer.hpp"

namespace sdk {

struct TimeSeriesView {
    const AlignedBuffer<float>* times = nullptr;   // seconds; not owned
    const AlignedBuffer<float>* values = nullptr;  // not owned
    int32_t cursor = 0;                            // segment where the last lookup ended
};

// Points the view at a series and rewinds its cursor.
void time_series_set(TimeSeriesView& view, const AlignedBuffer<float>& times, const AlignedBuffer<float>& values);

// A view is present when it refers to a values buffer holding at least one value.
bool time_series_present(const TimeSeriesView& view);

// The value of the series at time t (seconds), interpolated linearly between
// breakpoints and clamped to the end values. The cursor only moves forward, and
// only when commit is set; a time before the cursor's segment extrapolates that
// segment. Requires a present view.
float time_series_at(TimeSeriesView& view, double t, bool commit);

}  // namespace sdk
