/*
 * Renders the engine's run counters as one line of JSON text, and appends raw float arrays to a
 * file for offline records.
 */
#include "engine/transform_statistics.hpp"

#include <fstream>

#include "engine/transform_engine.hpp"

namespace sdk {

std::string TransformEngine::statistics_json() const {
    using std::to_string;
    // The two overlap-add counters sit in a nested "ola" object; the sync, pitch-shift and
    // time-stretch counters sit at the top level.
    return "{\"ola\":{\"nb_output_buffer_overflows\":" + to_string(nb_output_buffer_overflows) +
           ",\"nb_imperfect_reconstruction\":" + to_string(nb_imperfect_reconstruction) +
           "},\"sync_nb\":" + to_string(sync_nb) + ",\"sync_nb_failed\":" + to_string(sync_nb_failed) +
           ",\"ps_nb\":" + to_string(ps_nb) + ",\"ps_nb_over_max\":" + to_string(ps_nb_over_max) +
           ",\"ts_nb_missed_skipped\":" + to_string(ts_nb_missed_skipped) +
           ",\"ts_nb_buffer_full\":" + to_string(ts_nb_buffer_full) + "}";
}

void append_floats_to_file(const std::string& path, const AlignedBuffer<float>& values) {
    // Append mode adds each call's floats after earlier ones; binary mode writes the bytes
    // unchanged.
    std::ofstream file(path, std::ios::out | std::ios::app | std::ios::binary);
    if (!file) return;
    // The length is widened before multiplying, so length times 4 cannot overflow 32 bits.
    file.write(reinterpret_cast<const char*>(values.data),
               static_cast<std::streamsize>(values.length) * static_cast<std::streamsize>(sizeof(float)));
}

}  // namespace sdk
