// Streaming analysis-only framing: buffers input until it holds one window of
// winlen samples, hands the frame to a per-frame analysis, drops one hop of
// timestep samples and repeats. Produces no output signal.
//
// Position convention: with first_frame_at_t0 the frame handed over at
// position P is centred on input sample P (odd winlen) or half a sample after
// it (even winlen); without it, the frame starts at input sample P.
#pragma once

#include <cstdint>

#include "foundations/aligned_buffer.hpp"
#include "foundations/ring_buffer.hpp"

namespace sdk {

struct F0Params {
    float rate;              // sample rate in Hz
    int32_t winlen;          // window length in samples; negative: default
    int32_t timestep;        // hop in samples; negative: default
    bool first_frame_at_t0;  // prepend (winlen - 1) / 2 zeros to centre frame 0 on sample 0
    int32_t extra_latency;   // samples added to the start skip count
    int32_t extra_flush;     // extra samples that flush runs through
    float f0_min;            // lowest F0 in Hz (F0 estimation only)
    float f0_max;            // highest F0 in Hz (F0 estimation only)
};

struct AnalysisFrameInfo {
    bool first_frame;  // first frame since configuration or reset
    bool last_frame;   // final frame of a flush
    bool steady;       // neither in the start skip nor flushing
    bool skipping;     // start skip not yet stepped over
    bool flushing;     // the frame comes from flush
};

class FrameAnalyzer {
public:
    float rate = -1.0f;
    AlignedBuffer<float> window;  // winlen points; its length is the window length
    AnalysisFrameInfo frame_info{};
    RingBuffer<float> input_ring;  // at most one frame
    AlignedBuffer<float> frame_in; // the frame handed to the analysis
    bool first_frame_at_t0 = true;
    int32_t extra_latency = 0;
    int32_t skip_remaining = 0;  // pre-roll and extra latency not yet stepped over
    int32_t extra_flush = 0;
    int64_t input_position = 0;  // hops advanced times timestep
    int32_t timestep = -1;

    FrameAnalyzer() = default;
    FrameAnalyzer(const FrameAnalyzer&) = delete;
    FrameAnalyzer& operator=(const FrameAnalyzer&) = delete;

    virtual int32_t latency();
    virtual void analyze_frame(const AlignedBuffer<float>& frame, AnalysisFrameInfo& info, int64_t position);
    virtual ~FrameAnalyzer() = default;
    // Feeds every sample of input (read, not consumed), analysing each frame as
    // soon as it is complete; returns input's count.
    virtual int32_t push(const RingBuffer<float>& input);
    // End of stream: zero-pads and analyses the frames that still cover
    // buffered input, plus extra_flush samples.
    virtual void flush();
    // Back to the state right after configure.
    virtual void reset();

    // Applies the defaults (winlen 10 ms, timestep 5 ms), writes them back into
    // params and sets up the buffers and the Hamming window. Throws
    // std::invalid_argument, before changing anything, for a second
    // configuration, a rate that is not finite and positive, a winlen or
    // timestep below 1, a timestep above winlen, a negative extra latency or
    // extra flush, or an extra latency that with the pre-roll exceeds 32 bits.
    void configure(F0Params& params);

    // One frame: analysis, then a hop; n is what the frame takes off the skip count.
    void step(int32_t n);

    bool configured() const { return timestep > 0; }
    int32_t window_length() const { return window.length; }

protected:
    // Throws std::invalid_argument unless the rate is finite and positive.
    static void check_rate(float rate);
    // configure, for a params.winlen that the caller derived from the rate
    // itself: given_winlen is the value it was given (negative: derived), so
    // that errors name the rate it came from.
    void configure_frames(F0Params& params, int32_t given_winlen);

private:
    void start_state();
};

}  // namespace sdk
