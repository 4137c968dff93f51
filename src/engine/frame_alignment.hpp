// Synchronised overlap-add: the shift that lines a new resampled frame up
// with what the previous frame put out.
#pragma once

#include "foundations/aligned_buffer.hpp"

namespace sdk {

class TransformEngine;

// Sum of the squares of the buffer's values, accumulated in index order.
float buffer_energy(const AlignedBuffer<float>& buffer);

// The lag in samples, within [-e, e], at which the resampled frame's content
// best matches the previous output over their common span. A positive lag
// means the frame should be read that many samples later. Copies the compared
// part of the frame into the engine's overlap_segment; near-silent inputs give
// 0 without correlating. Counts searches and failed searches in the engine.
float find_alignment_lag(TransformEngine& engine, const AlignedBuffer<float>& resampled_frame,
                         const AlignedBuffer<float>& previous_output);

}  // namespace sdk
