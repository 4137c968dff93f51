/*
 * Holds the six time/value curves of a transform's parameters, each in its own aligned buffer that
 * the record owns and frees on destruction. Each setter copies a times buffer and then a values
 * buffer through copy_float_buffer.
 */
#include "engine/transform_params.hpp"

#include <algorithm>

namespace sdk {

void copy_float_buffer(AlignedBuffer<float>& destination, const AlignedBuffer<float>& source) {
    // A larger capacity also triggers reallocation, so capacity ends equal to the source length.
    // aligned_buffer_allocate resets the length to 0, so the length must be set after it.
    if (destination.capacity != source.length) aligned_buffer_allocate(destination, source.length);
    destination.length = source.length;
    // With an empty source there is nothing to copy, and the destination may hold no storage.
    if (source.length > 0) std::copy(source.data, source.data + source.length, destination.data);
}

TransformParams::~TransformParams() {
    aligned_buffer_release(set_f0s_vs);
    aligned_buffer_release(set_f0s_ts);
    aligned_buffer_release(psfs_vs);
    aligned_buffer_release(psfs_ts);
    aligned_buffer_release(tsfs_vs);
    aligned_buffer_release(tsfs_ts);
}

void TransformParams::set_tsfs(const AlignedBuffer<float>& times, const AlignedBuffer<float>& values) {
    copy_float_buffer(tsfs_ts, times);
    copy_float_buffer(tsfs_vs, values);
}

void TransformParams::set_psfs(const AlignedBuffer<float>& times, const AlignedBuffer<float>& values) {
    copy_float_buffer(psfs_ts, times);
    copy_float_buffer(psfs_vs, values);
}

void TransformParams::set_set_f0s(const AlignedBuffer<float>& times, const AlignedBuffer<float>& values) {
    copy_float_buffer(set_f0s_ts, times);
    copy_float_buffer(set_f0s_vs, values);
}

}  // namespace sdk
