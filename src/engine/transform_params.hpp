// The parameter record of one transform: what the transform entry point fills
// and the transform engine's set-up reads.
#pragma once

#include <cstdint>

#include "foundations/aligned_buffer.hpp"

namespace sdk {

struct TransformParams {
    // The overlap-add part, in the order and widths of OlaParams.
    float rate = -1.0f;
    int32_t winlen = -1;
    int32_t timestep = -1;
    int32_t extra_latency = 0;
    int32_t extra_flush = 0;
    int32_t max_block = -1;

    int32_t winlen_inner = -1;
    float psf_max = 2.0f;
    float f0_min = 27.5f;
    float f0_max = 3520.0f;
    bool setup_flag = true;
    float es_dcny_window_bandwidth = 3872.0f;

    AlignedBuffer<float> tsfs_ts;
    AlignedBuffer<float> tsfs_vs;
    AlignedBuffer<float> psfs_ts;
    AlignedBuffer<float> psfs_vs;
    AlignedBuffer<float> set_f0s_ts;
    AlignedBuffer<float> set_f0s_vs;

    TransformParams() = default;
    TransformParams(const TransformParams&) = delete;
    TransformParams& operator=(const TransformParams&) = delete;
    ~TransformParams();

    void set_tsfs(const AlignedBuffer<float>& times, const AlignedBuffer<float>& values);
    void set_psfs(const AlignedBuffer<float>& times, const AlignedBuffer<float>& values);
    void set_set_f0s(const AlignedBuffer<float>& times, const AlignedBuffer<float>& values);
};

// destination := a copy of source (length and values); the storage is replaced
// only when its capacity differs from the source length.
void copy_float_buffer(AlignedBuffer<float>& destination, const AlignedBuffer<float>& source);

}  // namespace sdk
