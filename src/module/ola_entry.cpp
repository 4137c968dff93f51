#include "module/ola_entry.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/ola_engine.hpp"
#include "foundations/number_text.hpp"

namespace sdk {

namespace {

[[noreturn]] void reject(const std::string& message) { throw std::invalid_argument("import_ola: " + message); }

// The frame geometry: the two lengths, and the rate when it derived either.
std::string geometry_text(const OlaParams& used, bool derived) {
    std::string text = "winlen " + std::to_string(used.winlen) + " and timestep " + std::to_string(used.timestep);
    if (derived) text += " (derived from rate " + number_text(used.rate) + " Hz)";
    return text;
}

// Sets the engine up; the engine names the values it cannot run with. A frame
// of one sample can run but its normalised Hamming window is 0/0, which would
// turn every sample into NaN.
void configure_engine(OlaEngine& engine, OlaParams& params, bool derived) {
    try {
        engine.configure(params);
    } catch (const std::invalid_argument& error) {
        reject(error.what());
    }
    if (params.winlen == 1) reject(geometry_text(params, derived) + ": winlen must be at least 2");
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

    const bool derived = params.winlen < 0 || params.timestep < 0;
    std::unique_ptr<OlaEngine> engine(new OlaEngine());
    configure_engine(*engine, params, derived);

    // The engine makes exactly as many output samples as push takes, and push
    // waits for a hop of free room before each frame. Room for the whole result
    // plus one hop means push never waits, so it takes the whole signal even
    // when a hop is longer than the samples that precede the first frame.
    const int64_t slots = static_cast<int64_t>(input.count) + params.timestep;
    if (slots > INT32_MAX) {
        reject(std::to_string(input.count) + " samples and timestep " + std::to_string(params.timestep) +
               " exceed 2147483647 output slots");
    }
    ring_reset(output, static_cast<int32_t>(slots));

    engine->push(input, &output);
    engine->flush(-1, &output);
    // The normalised window's values shrink as 1/winlen, so with few frames
    // overlapping a sample (a long hop) its window sum can fall below the
    // floor under which the engine divides by 1 instead: those samples come
    // out scaled by their tiny window weight, not restored.
    if (engine->nb_imperfect_reconstruction > 0) {
        reject(geometry_text(params, derived) + " leave " + std::to_string(engine->nb_imperfect_reconstruction) +
               " of the " + std::to_string(input.count) +
               " samples with a window sum below 2^-22, where they cannot be restored; use a shorter timestep");
    }
}

OutputArray import_ola(SignalArray signal, float rate, nb::kwargs options) {
    return run_on_signal(signal, rate, options, &run_ola);
}

}  // namespace sdk
