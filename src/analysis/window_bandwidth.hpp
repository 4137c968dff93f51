// Main-lobe width of a window's spectrum.
#pragma once

#include "foundations/aligned_buffer.hpp"

namespace sdk {

// Full width, in the unit of sample_rate, at which the window's main lobe has
// fallen 6 dB below its DC peak. The window is transformed zero-padded to
// M = 16 * 2^ceil(log2 L) points into work, which must hold at least M/2 + 1
// bins and keeps the half spectrum afterwards. A window of zeros gives NaN.
// Throws std::invalid_argument for an empty window, one longer than 2^26 points
// (M would not fit 32 bits) or a work buffer too small.
float window_bandwidth(const AlignedBuffer<float>& window, float sample_rate, AlignedBuffer<ComplexFloat>& work);

}  // namespace sdk
