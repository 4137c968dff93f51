// import_estimation_f0: frame-by-frame F0 estimation over a whole signal.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "foundations/ring_buffer.hpp"
#include "module/conversions.hpp"

namespace sdk {

// import_estimation_f0(signal, rate, /, **options) -> float32 array of
// (time s, F0 Hz, voicing) per analysed frame. Options: "first_frame_at_t0"
// (bool, true), "winlen" (int, 40 ms), "timestep" (int, 5 ms), "f0_min"
// (float, 27.5), "f0_max" (float, 3520).
OutputArray import_estimation_f0(SignalArray signal, float rate, nb::kwargs options);

// Runs an F0 estimator over the whole input (pushed once, not flushed) and
// resets output to hold its three values per frame. Throws
// std::invalid_argument for options the estimator cannot run.
void run_estimation_f0(const RingBuffer<float>& input, float rate, RingBuffer<float>& output, ParameterMap options);

}  // namespace sdk
