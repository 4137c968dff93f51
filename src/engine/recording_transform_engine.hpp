// A transform engine that appends a training record for every frame that went
// through the frame alignment: the two compared segments, their correlation
// and the resulting lag, as raw 32-bit floats.
#pragma once

#include <cstdint>
#include <string>

#include "engine/transform_engine.hpp"

namespace sdk {

class RecordingTransformEngine : public TransformEngine {
public:
    int32_t record_count = 0;
    std::string record_path;  // empty: no records

    RecordingTransformEngine() = default;
    ~RecordingTransformEngine() override;

    void on_frame_features(const AlignedBuffer<float>& overlap_segment, const AlignedBuffer<float>& previous_output,
                           const AlignedBuffer<float>& correlation, float lag) override;
};

}  // namespace sdk
