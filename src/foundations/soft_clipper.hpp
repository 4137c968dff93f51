// A soft clipper: samples beyond a knee are bent smoothly towards a ceiling.
#pragma once

#include "foundations/ring_buffer.hpp"

namespace sdk {

// Clips every sample the ring holds, in place. For |v| > knee the sample
// becomes sign(v) (knee + (ceiling - knee) C((|v| - knee) / (ceiling - knee)))
// with C the clipper curve: slope 1 at the knee, exactly +-ceiling from
// |v| >= knee + 3 (ceiling - knee). A knee at or above the ceiling clips hard
// at +-ceiling. NaN samples are left alone. Takes no lock: the caller owns the ring.
void soft_clip(RingBuffer<float>& ring, float knee, float ceiling);

}  // namespace sdk
