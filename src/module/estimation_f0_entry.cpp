#include "module/estimation_f0_entry.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "analysis/f0_core.hpp"
#include "analysis/f0_estimator.hpp"

namespace sdk {

namespace {

[[noreturn]] void reject(const std::string& message) {
    throw std::invalid_argument("import_estimation_f0: " + message);
}

// The F0 range must not be empty. Only here is it known which bound the caller
// gave, so the message can blame that one; a bound that is no positive number
// is the estimator's to name.
void check_range(const F0Params& params, bool min_given, bool max_given) {
    if (!std::isfinite(params.f0_min) || !(params.f0_min > 0.0f) || params.f0_max > params.f0_min) return;
    reject(f0_range_text(params.f0_min, min_given, params.f0_max, max_given));
}

F0Params read_options(float rate, const ParameterMap& options) {
    F0Params params{rate, -1, -1, true, 0, 0, 27.5f, 3520.0f};
    read_bool_option(options, "first_frame_at_t0", params.first_frame_at_t0);
    read_int_option(options, "winlen", params.winlen);
    read_int_option(options, "timestep", params.timestep);
    const bool min_given = read_float_option(options, "f0_min", params.f0_min);
    const bool max_given = read_float_option(options, "f0_max", params.f0_max);
    check_range(params, min_given, max_given);
    return params;
}

void configure_estimator(F0Estimator& estimator, F0Params& params) {
    try {
        estimator.configure(params);
    } catch (const std::invalid_argument& error) {
        reject(error.what());
    }
}

}  // namespace

void run_estimation_f0(const RingBuffer<float>& input, float rate, RingBuffer<float>& output, ParameterMap options) {
    F0Params params = read_options(rate, options);
    F0Estimator estimator;
    configure_estimator(estimator, params);
    // One result per hop of input at most (plus the frame at 0): the results
    // are sized once instead of growing while the frames are analysed.
    const size_t expected = static_cast<size_t>(input.count / params.timestep) + 1;
    estimator.times.reserve(expected);
    estimator.f0s.reserve(expected);
    estimator.voicings.reserve(expected);
    estimator.push(input);

    const size_t frames = estimator.f0s.size();
    if (3 * frames > static_cast<size_t>(INT32_MAX)) {
        throw std::length_error("import_estimation_f0: too many frames for one result array");
    }
    ring_reset(output, static_cast<int32_t>(3 * frames));
    for (size_t i = 0; i < frames; ++i) {
        ring_push(output, estimator.times[i]);
        ring_push(output, estimator.f0s[i]);
        ring_push(output, estimator.voicings[i]);
    }
}

OutputArray import_estimation_f0(SignalArray signal, float rate, nb::kwargs options) {
    return run_on_signal(signal, rate, options, &run_estimation_f0);
}

}  // namespace sdk
