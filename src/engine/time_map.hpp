// The time map of a stretch curve: a curve of signed amounts over input time,
// whose reciprocal factor (input seconds per output second) runs linearly
// between breakpoints and holds the end values outside them, maps input time
// to output time by integrating the factor. Output time 0 is input time 0.
#pragma once

#include <cstdint>

#include "foundations/aligned_buffer.hpp"

namespace sdk {

// Output time in seconds reached at input time x (seconds) under the amounts
// given at the breakpoint times. Empty times or x <= 0 give x.
double stretch_time_integral(const AlignedBuffer<float>& times, const AlignedBuffer<float>& amounts, double x);

// The map in double precision, for reading it both ways: its knots are the
// breakpoints and input time 0, each with its output time, summed outwards
// from input time 0 so that breakpoints far from it cost no precision near it.
struct TimeMap {
    AlignedBuffer<double> input_times;   // seconds, increasing
    AlignedBuffer<double> output_times;  // seconds; 0 at input time 0
    AlignedBuffer<double> reciprocals;   // input seconds per output second
};

// Builds the map of a curve of at least one breakpoint (times increasing).
void time_map_build(TimeMap& map, const AlignedBuffer<float>& times, const AlignedBuffer<float>& amounts);

// The input time in seconds that the map puts at output time tau (seconds).
double time_map_input_at(const TimeMap& map, double tau);

// The reciprocal factor at input time x (seconds).
double time_map_reciprocal_at(const TimeMap& map, double x);

// The least and the greatest amount the curve takes over input times
// [from, to] (from <= to).
struct AmountRange {
    float least;
    float greatest;
};
AmountRange curve_amount_range(const AlignedBuffer<float>& times, const AlignedBuffer<float>& amounts, double from,
                               double to);

}  // namespace sdk
