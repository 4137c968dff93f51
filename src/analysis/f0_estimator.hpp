// Frame-by-frame F0 estimation over a stream: each frame is weighted with a
// unit-sum Blackman window, transformed with a forward FFT of
// N = 2 * 2^ceil(log2 winlen) points and handed to the estimator's own F0Core
// with the window's spectrum in dB. Per frame the time in seconds, the F0 in
// Hz (0 when unvoiced) and the voicing ratio are appended to the result lists.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/f0_core.hpp"
#include "analysis/frame_analyzer.hpp"

namespace sdk {

class F0Estimator : public FrameAnalyzer {
public:
    int32_t fft_size = -1;                // N
    AlignedBuffer<float> windowed_frame;  // the current frame times the window
    std::unique_ptr<F0Core> core;         // created by configure
    AlignedBuffer<ComplexFloat> spectrum; // N/2 + 1 bins
    float window_db_scale = -1.0f;        // window_db points per Hz
    AlignedBuffer<float> window_db;       // 20 log10 |window spectrum| over 8N points, 4N + 1 entries
    std::vector<float> times;             // seconds, one per analysed frame
    std::vector<float> f0s;               // Hz, 0 when unvoiced
    std::vector<float> voicings;          // 0..1, 0 when unvoiced

    void analyze_frame(const AlignedBuffer<float>& frame, AnalysisFrameInfo& info, int64_t position) override;
    ~F0Estimator() override = default;
    void reset() override;

    // Applies the defaults (winlen 40 ms, timestep 5 ms) and writes them back
    // into params, prepares the FFT plans, the window and its table and the
    // core. Throws std::invalid_argument, before analysing anything, for the
    // configurations FrameAnalyzer::configure rejects, a winlen below 9 (N
    // would be below 32) or above 2^22, and an F0 range that check_f0_range
    // rejects.
    void configure(F0Params& params);

    // Transform size for a window of winlen samples: 2 * 2^ceil(log2 winlen).
    static int32_t fft_size_for(int32_t winlen);
};

}  // namespace sdk
