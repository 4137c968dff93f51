// The time-stretch curve: the output time that a curve of signed amounts over
// input time maps an input time to.
#pragma once

#include "foundations/aligned_buffer.hpp"

namespace sdk {

// Output time in seconds reached at input time x (seconds) under the amounts
// given at the breakpoint times. Between breakpoints the reciprocal factor
// varies linearly with input time; before the first and after the last
// breakpoint the end factors hold. Empty times or x <= 0 give x.
double stretch_time_integral(const AlignedBuffer<float>& times, const AlignedBuffer<float>& amounts, double x);

}  // namespace sdk
