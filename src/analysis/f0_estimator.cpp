#include "analysis/f0_estimator.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "dftkit/fft_plan.hpp"
#include "foundations/frame_length.hpp"
#include "foundations/window_functions.hpp"

namespace sdk {

namespace {

constexpr int32_t kMinWinlen = 9;             // N = 2 * 2^ceil(log2 9) = 32, the core's minimum
// 2^22 samples (95 s at 44.1 kHz) is far beyond any useful F0 window and keeps
// the 8N-point window table's transform near half a gigabyte; longer windows
// would ask for many gigabytes and end the process instead of failing cleanly.
constexpr int32_t kMaxWinlen = 1 << 22;
constexpr int32_t kWindowTableOversampling = 8;

}  // namespace

int32_t F0Estimator::fft_size_for(int32_t winlen) {
    const int exponent = static_cast<int>(std::ceil(std::log2(static_cast<float>(winlen))));
    return 2 * static_cast<int32_t>(std::pow(2.0, exponent));
}

void F0Estimator::configure(F0Params& params) {
    if (configured()) throw std::invalid_argument("the F0 estimator is already configured");
    check_rate(params.rate);
    const int32_t given_winlen = params.winlen;
    // A given length goes straight to the range check, which names 0 as it
    // names 1 to 8; only a negative one is derived from the rate.
    const int32_t length =
        given_winlen >= 0
            ? given_winlen
            : resolve_frame_length(given_winlen, 2.0 * (0.02 * static_cast<double>(params.rate)), params.rate, "winlen");
    if (length < kMinWinlen || length > kMaxWinlen) {
        throw std::invalid_argument(frame_length_text("winlen", length, given_winlen, params.rate) +
                                    " must lie in [9, 4194304] for F0 estimation");
    }
    check_f0_range(params.rate, params.f0_min, params.f0_max);
    params.winlen = length;
    configure_frames(params, given_winlen);

    const int32_t n = fft_size_for(length);
    fft_size = n;
    dftkit::get_or_create_plan(dftkit::plan_manager_forward_single, n, true);
    dftkit::get_or_create_plan(dftkit::plan_manager_backward_single, n, true);

    blackman_window(window.data, length, true);
    {
        const int32_t table_size = kWindowTableOversampling * n;
        AlignedBuffer<float> window_magnitude;
        aligned_buffer_allocate(window_magnitude, table_size / 2 + 1);
        dftkit::fft_forward_magnitude(dftkit::plan_manager_forward_single, window, window_magnitude, table_size);
        window_to_db(rate, window_magnitude, &window_db_scale, window_db);
    }

    aligned_buffer_allocate(windowed_frame, length);
    windowed_frame.length = length;
    aligned_buffer_allocate(spectrum, n / 2 + 1);
    spectrum.length = n / 2 + 1;
    core = F0Core::create(F0CoreParams{params.rate, n, params.f0_min, params.f0_max});
}

void F0Estimator::analyze_frame(const AlignedBuffer<float>& frame, AnalysisFrameInfo&, int64_t position) {
    // No core: the estimator was set up by FrameAnalyzer::configure alone.
    if (!core) throw std::logic_error("the F0 estimator was configured without its F0 set-up");
    times.push_back(static_cast<float>(position) / rate);
    float f0 = -1.0f;
    float voicing = -1.0f;

    windowed_frame.length = frame.length;
    apply_window(frame.data, window.data, windowed_frame.data, frame.length);

    dftkit::fft_forward(dftkit::plan_manager_forward_single, windowed_frame, spectrum, fft_size);
    core->estimate(spectrum, window_db_scale, window_db, &f0, &voicing);
    f0s.push_back(f0);
    voicings.push_back(voicing);
}

void F0Estimator::reset() {
    FrameAnalyzer::reset();
    times.clear();
    f0s.clear();
    voicings.clear();
    if (core) core->reset();
}

}  // namespace sdk
