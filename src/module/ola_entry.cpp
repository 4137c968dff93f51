#include "module/ola_entry.hpp"

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/ola_engine.hpp"

namespace sdk {

namespace {

[[noreturn]] void throw_geometry_error(const std::string& what, float rate) {
    std::ostringstream message;
    message << "import_ola: " << what << " (rate " << rate << " Hz)";
    throw std::invalid_argument(message.str());
}

// Sets the engine up; a frame geometry it cannot run is reported with the rate
// it may have been derived from. A frame of one sample can run but its
// normalised Hamming window is 0/0, which would turn every sample into NaN.
void configure_engine(OlaEngine& engine, OlaParams& params) {
    try {
        engine.configure(params);
    } catch (const std::invalid_argument& error) {
        throw_geometry_error(error.what(), params.rate);
    }
    if (params.winlen == 1) throw_geometry_error("winlen must be at least 2 (got 1)", params.rate);
}

}  // namespace

void run_ola(const RingBuffer<float>& input, float rate, RingBuffer<float>& output, ParameterMap options) {
    OlaParams params;
    params.rate = rate;
    params.winlen = -1;  // derived from the rate by configure
    params.timestep = -1;
    params.extra_latency = 0;
    params.extra_flush = 0;
    params.max_block = -1;
    read_int_option(options, "winlen", params.winlen);
    read_int_option(options, "timestep", params.timestep);

    std::unique_ptr<OlaEngine> engine(new OlaEngine());
    configure_engine(*engine, params);

    // The engine makes exactly as many output samples as push takes, and push
    // waits for a hop of free room before each frame. Room for the whole result
    // plus one hop means push never waits, so it takes the whole signal even
    // when a hop is longer than the samples that precede the first frame.
    const int64_t slots = static_cast<int64_t>(input.count) + params.timestep;
    if (slots > INT32_MAX)
        throw std::invalid_argument("import_ola: " + std::to_string(input.count) + " samples and timestep " +
                                    std::to_string(params.timestep) + " exceed 2147483647 output slots");
    ring_reset(output, static_cast<int32_t>(slots));

    engine->push(input, &output);
    engine->flush(-1, &output);
}

OutputArray import_ola(SignalArray signal, float rate, nb::kwargs options) {
    return run_on_signal(signal, rate, options, &run_ola);
}

}  // namespace sdk
