// import_transform: the voice transform over a whole signal, driven by keyword
// options and a dict of time series, returning [output array, statistics text].
#pragma once

#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "foundations/ring_buffer.hpp"
#include "module/conversions.hpp"

namespace sdk {

// import_transform(signal, rate, series, /, **options) -> [float32 array, str].
nb::object import_transform(SignalArray signal, float rate, nb::dict series, nb::kwargs options);

// Reads the options and series, sizes output to the output length, runs a
// recording transform engine over the whole input, applies the optional soft
// clipper and writes the statistics text into *statistics when given. Throws
// std::invalid_argument (ValueError) for options and series it cannot run.
void run_transform(RingBuffer<float>& input, float rate, RingBuffer<float>& output, std::string* statistics,
                   const TimeSeriesMap& series, ParameterMap options);

}  // namespace sdk
