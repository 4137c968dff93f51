// The statistics text of a transform run and the raw training-record writer.
#pragma once

#include <string>

#include "foundations/aligned_buffer.hpp"

namespace sdk {

// Appends the buffer's values to the file as raw 4-byte floats, creating the
// file when needed. A file that cannot be opened is skipped silently.
void append_floats_to_file(const std::string& path, const AlignedBuffer<float>& values);

}  // namespace sdk
