// Streaming analysis and resynthesis by overlap-add.
//
// Input samples are pushed in any portions and cut into frames of `winlen`
// samples that advance by `timestep`. Each frame goes through the per-frame
// transform; the returned frames are added into an accumulation ring while the
// analysis window is added into a window-sum ring, and every finished hop,
// divided by its window sum, moves to the output. The base transform only
// applies the window, so the base engine reproduces its input.
#pragma once

#include <cstdint>

#include "foundations/aligned_buffer.hpp"
#include "foundations/ring_buffer.hpp"

namespace sdk {

// Configuration of an OlaEngine. A negative `winlen` or `timestep` is derived
// from the rate (10 ms and 5 ms, truncated) and written back by configure.
struct OlaParams {
    float rate = 44100.0f;     // sample rate in Hz
    int32_t winlen = -1;       // frame length in samples
    int32_t timestep = -1;     // hop between frames in samples
    int32_t extra_latency = 0; // output samples dropped at the start on top of the centring skip
    int32_t extra_flush = 0;   // zeros run through the engine at the end of the stream
    int32_t max_block = -1;    // largest portion pushed at once (<= 0: none); enlarges the output ring
};

// The frame geometry that OlaEngine::configure sets up from an OlaParams.
struct OlaGeometry {
    int32_t winlen = 0;        // frame length, given or derived
    int32_t timestep = 0;      // hop, given or derived
    int32_t output_slots = 0;  // slots of the engine's own output ring
};

// Derives and checks the geometry of params without allocating anything.
// Throws std::invalid_argument for one the engine cannot run, naming each
// value as the caller gave it (a derived length by its rate).
OlaGeometry ola_geometry(const OlaParams& params);

// Description of the frame being processed.
struct OlaFrameInfo {
    bool first_frame = false;    // no hop advanced yet since the last reset
    bool last_frame = false;     // flush cut this frame's hop short
    bool skipping = false;       // the start-of-stream skip is not used up yet
    bool padded = false;         // flush has padded the input with zeros
    bool flush_started = false;  // flush has run and fixed the samples left to run through
    bool finished = false;       // flush has completed; push and flush do nothing until reset
    int64_t input_position = 0;  // input sample at the frame's centre
    int64_t output_position = 0; // output sample at the frame's centre
};

class OlaEngine {
public:
    float rate = -1.0f;
    int32_t nb_output_buffer_overflows = 0;   // synthesis steps whose output did not fit and was lost
    int32_t nb_imperfect_reconstruction = 0;  // output samples whose window sum was floored to 1
    AlignedBuffer<float> window;              // analysis window; its length is the frame length
    OlaFrameInfo frame_info;
    RingBuffer<float> input_ring;       // input of the current frame, at most winlen samples
    AlignedBuffer<float> frame_in;      // the frame copied out of input_ring
    AlignedBuffer<float> frame_out;     // the frame returned by process_frame
    RingBuffer<float> overlap_ring;     // overlap-add accumulator, winlen samples between steps
    RingBuffer<float> window_sum_ring;  // accumulated window, in lockstep with overlap_ring
    RingBuffer<float> output_ring;      // own output, used when a caller passes no output ring
    int32_t extra_latency = 0;
    int32_t skip_remaining = 0;         // output samples still to drop at the start
    int32_t extra_flush = 0;
    int32_t flush_remaining = 0;        // samples still to run through during flush
    int64_t input_offered = 0;          // input samples push has taken since the last reset
    int64_t frame_input_position = 0;   // input position of the frame being processed
    int64_t input_position = 0;         // input position of the next frame
    int64_t output_produced = 0;        // output samples produced since the last reset, after the skip
    int64_t frame_output_position = 0;  // output position of the frame being processed
    int64_t target_length = -1;         // output length at which flushing stops (<= 0: none)
    int32_t start_delay = -1;           // zeros block processing still emits before any output
    int32_t min_output_fill = 2147483647;  // lowest output_ring fill after a block-processing call
    int32_t timestep = -1;

    OlaEngine() = default;
    OlaEngine(const OlaEngine&) = delete;
    OlaEngine& operator=(const OlaEngine&) = delete;

    // Sets the engine up, writes the derived winlen and timestep back into
    // params and resets (the base reset, whatever the dynamic type). Throws
    // std::invalid_argument for a geometry the engine cannot run.
    OlaEngine& configure(OlaParams& params);

    // The frame length.
    virtual int32_t latency();
    // Per-frame transform: frame_out := frame_in times the window. A transform
    // may return an empty frame (no output for this frame), never more than winlen.
    virtual void process_frame(const AlignedBuffer<float>& frame_in, AlignedBuffer<float>& frame_out,
                               const OlaFrameInfo& info);
    // Asked before each synthesis step; false skips it.
    virtual bool should_synthesize(const OlaFrameInfo& info);
    // Asked after each synthesis step; false processes the same input frame again.
    virtual bool should_advance(const OlaFrameInfo& info);
    virtual ~OlaEngine();
    // Free room of the output ring rounded down to whole hops.
    virtual int32_t input_capacity();
    // Feeds the samples of in (in is not changed); returns how many were taken.
    // Stops before a frame when out lacks a hop of room. out null: output_ring.
    virtual int32_t push(const RingBuffer<float>& in, RingBuffer<float>* out);
    // Runs the end of the stream; max_samples <= 0 means no limit, otherwise the
    // call stops once that many samples were synthesised and the next call
    // continues. Returns 0.
    virtual int32_t flush(int32_t max_samples, RingBuffer<float>* out);
    // Offline processing of a whole signal in blocks of at most block samples.
    virtual void process_all(const RingBuffer<float>& in, RingBuffer<float>& out, int32_t block);
    virtual int32_t push_and_flush(const RingBuffer<float>& in, RingBuffer<float>* out);
    // One block in, as many samples out (zeros for the first latency() samples
    // and whenever the engine has not produced enough); returns min_output_fill.
    virtual int32_t process_block(const RingBuffer<float>& in, RingBuffer<float>& out);
    // Back to the start of a stream with the same configuration.
    virtual void reset();

    // One overlap-add step producing up to n output samples; returns n, or 0
    // when the transform returned an empty frame.
    int32_t synthesize_hop(RingBuffer<float>& out, int32_t n);

protected:
    // Ends the stream: flushing has run and finished, and the input still
    // held is dropped. Push and flush then do nothing until a reset.
    void end_stream();

private:
    int32_t winlen() const { return window.length; }
    void update_frame_positions();
    void place_frame();
    void advance_hop();
    int64_t hop_to_target() const;
    int32_t push_hop_length() const;
};

}  // namespace sdk
