// Spectral operations of the transform engine's frame processing.
#pragma once

#include <cstdint>

#include "foundations/aligned_buffer.hpp"

namespace sdk {

class TransformEngine;

// Attenuates the half spectrum from the first magnitude minimum at or above
// start_bin upwards, falling by |slope| dB per Hz (a positive slope leaves it).
void spectral_lowpass(AlignedBuffer<ComplexFloat>& spectrum, float rate, int32_t start_bin, float slope);

// Rotates the phases of the bins above low Hz by normal noise of standard
// deviation amount * pi, ramping in linearly up to high Hz. The DC and Nyquist
// bins are never touched. Draws from the engine's phase-noise generator.
void randomise_phase(TransformEngine& engine, AlignedBuffer<ComplexFloat>& spectrum, float rate, float low,
                     float high, float amount);

}  // namespace sdk
