#include "module/ola_entry.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/ola_engine.hpp"
#include "engine/window_sum_floor.hpp"
#include "foundations/frame_length.hpp"

namespace sdk {

namespace {

// A frame of one sample can run but its normalised Hamming window is 0/0,
// which would turn every sample into NaN.
constexpr int32_t kMinWinlen = 2;

[[noreturn]] void reject(const std::string& message) { throw std::invalid_argument("import_ola: " + message); }

// The geometry the engine would set up; the engine names the values it cannot
// run with. A given winlen below the minimum is named with its value first,
// whatever the timestep, so that 0 and 1 are refused alike.
OlaGeometry checked_geometry(const OlaParams& params) {
    try {
        check_given_length(params.winlen, kMinWinlen, "winlen");
        return ola_geometry(params);
    } catch (const std::invalid_argument& error) {
        reject(error.what());
    }
}

// The normalised window's values shrink as 1/winlen, so with few frames
// overlapping a sample (a long hop) its window sum can fall below the floor
// under which the engine divides by 1 instead: those samples would come out
// scaled by their tiny window weight, not restored.
[[noreturn]] void reject_floored(const std::string& geometry, int64_t floored, int32_t samples) {
    reject(geometry + " leave " + std::to_string(floored) + " of the " + std::to_string(samples) +
           " samples with a window sum below 2^-22, where they cannot be restored; use a shorter timestep");
}

}  // namespace

void run_ola(const RingBuffer<float>& input, float rate, RingBuffer<float>& output, ParameterMap options) {
    OlaParams params;
    params.rate = rate;
    params.winlen = -1;  // derived from the rate by the engine
    params.timestep = -1;
    params.extra_latency = 0;
    params.extra_flush = 0;
    params.max_block = -1;
    read_int_option(options, "winlen", params.winlen);
    read_int_option(options, "timestep", params.timestep);

    const OlaGeometry used = checked_geometry(params);
    const std::string geometry = frame_geometry_text(used.winlen, params.winlen, used.timestep, params.timestep, rate);
    // Only a length derived from the rate can still be too short here.
    if (used.winlen < kMinWinlen) reject(geometry + ": winlen must be at least " + std::to_string(kMinWinlen));

    // The engine makes exactly as many output samples as push takes, and push
    // waits for a hop of free room before each frame. Room for the whole result
    // plus one hop means push never waits, so it takes the whole signal even
    // when a hop is longer than the samples that precede the first frame.
    const int64_t slots = static_cast<int64_t>(input.count) + used.timestep;
    if (slots > INT32_MAX) {
        reject(std::to_string(input.count) + " samples and " +
               frame_length_text("timestep", used.timestep, params.timestep, rate) +
               " exceed 2147483647 output slots");
    }

    // Found from the geometry before the engine allocates its frames, which
    // for such long frames takes gigabytes and seconds. A count that would
    // cost too much to find first (-1) is left to the engine's own count
    // after the run, which the same message reports.
    const int64_t floored = count_floored_window_sums(used.winlen, used.timestep, input.count);
    if (floored > 0) reject_floored(geometry, floored, input.count);

    std::unique_ptr<OlaEngine> engine(new OlaEngine());
    engine->configure(params);
    ring_reset(output, static_cast<int32_t>(slots));
    engine->push(input, &output);
    engine->flush(-1, &output);
    // The engine's count: the one that decides when the count above was left
    // to it, and otherwise equal to that one.
    const int32_t floored_in_run = engine->nb_imperfect_reconstruction;
    if (floored_in_run > 0) reject_floored(geometry, floored_in_run, input.count);
}

OutputArray import_ola(SignalArray signal, float rate, nb::kwargs options) {
    return run_on_signal(signal, rate, options, &run_ola);
}

}  // namespace sdk
