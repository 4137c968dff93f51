// import_ola: the overlap-add engine run over a whole signal. The base engine
// only windows each frame, so the result rebuilds the input sample by sample.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "foundations/ring_buffer.hpp"
#include "module/conversions.hpp"

namespace sdk {

// import_ola(signal, rate, /, **options): options "winlen" and "timestep"
// (integers; absent or negative: derived from the rate as 10 ms and 5 ms).
OutputArray import_ola(SignalArray signal, float rate, nb::kwargs options);

// Runs the overlap-add engine from input into output (reset here to hold the
// whole result). Throws std::invalid_argument for a frame geometry the engine
// cannot run.
void run_ola(const RingBuffer<float>& input, float rate, RingBuffer<float>& output, ParameterMap options);

}  // namespace sdk
