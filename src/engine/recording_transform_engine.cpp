/*
 * Appends one flat record of raw floats to record_path for each aligned frame: the overlap
 * segment, the previous output, the correlation and the lag, counted in record_count.
 */
#include "engine/recording_transform_engine.hpp"

#include <algorithm>

#include "engine/transform_statistics.hpp"

namespace sdk {

RecordingTransformEngine::~RecordingTransformEngine() {
    record_path.clear();
    record_path.shrink_to_fit();
}

void RecordingTransformEngine::on_frame_features(const AlignedBuffer<float>& overlap_segment,
                                                 const AlignedBuffer<float>& previous_output,
                                                 const AlignedBuffer<float>& correlation, float lag) {
    // Nothing is written or counted when recording is off or the correlation is empty.
    if (record_path.empty() || correlation.length == 0) return;
    AlignedBuffer<float> record;
    // One extra slot holds the lag; e.g. segments of 100 and 100 samples and 50 correlation values
    // give 251 floats.
    aligned_buffer_allocate(record, overlap_segment.length + previous_output.length + correlation.length + 1);
    record.length = record.capacity;
    float* out = std::copy(overlap_segment.data, overlap_segment.data + overlap_segment.length, record.data);
    out = std::copy(previous_output.data, previous_output.data + previous_output.length, out);
    out = std::copy(correlation.data, correlation.data + correlation.length, out);
    *out = lag;
    append_floats_to_file(record_path, record);
    record_count += 1;
}

}  // namespace sdk
