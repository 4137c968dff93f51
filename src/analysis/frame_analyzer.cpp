/*
 * Frames a sample stream for a per-frame analysis. configure_frames checks every setting before
 * touching state, then sizes the ring, frame buffer and Hamming window and calls start_state,
 * which seeds the pre-roll zeros and the skip count. push fills the ring to one window and calls
 * step, which hands the frame and its position to the virtual analyze_frame and drops one hop.
 * flush zero-pads the tail and steps until the buffered samples plus extra_flush are spent; reset
 * reruns start_state.
 */
#include "analysis/frame_analyzer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "foundations/frame_length.hpp"
#include "foundations/number_text.hpp"
#include "foundations/window_functions.hpp"

namespace sdk {

int32_t FrameAnalyzer::latency() { return 0; }

// The base analysis ignores every frame, so an analyser set up by configure alone frames input
// without recording anything.
void FrameAnalyzer::analyze_frame(const AlignedBuffer<float>&, AnalysisFrameInfo&, int64_t) {}

void FrameAnalyzer::check_rate(float rate) {
    if (std::isfinite(rate) && rate > 0.0f) return;
    throw std::invalid_argument("sample rate must be a finite positive number, got " + number_text(rate));
}

void FrameAnalyzer::configure(F0Params& params) { configure_frames(params, params.winlen); }

void FrameAnalyzer::configure_frames(F0Params& params, int32_t given_winlen) {
    if (configured()) throw std::invalid_argument("the analyser is already configured");
    check_rate(params.rate);
    const double rate_hz = params.rate;
    // Defaults come from the rate: at 44100 Hz the hop starts from 220.5 samples and the window
    // from 441 before resolve_frame_length turns them into lengths.
    const int32_t hop = resolve_frame_length(params.timestep, 0.005 * rate_hz, params.rate, "timestep");
    const int32_t length = resolve_frame_length(params.winlen, 0.01 * rate_hz, params.rate, "winlen");
    if (hop > length) {
        throw std::invalid_argument(frame_length_text("timestep", hop, params.timestep, params.rate) +
                                    " must not exceed " +
                                    frame_length_text("winlen", length, given_winlen, params.rate));
    }
    if (params.extra_latency < 0 || params.extra_flush < 0) {
        throw std::invalid_argument("extra latency and extra flush must not be negative");
    }
    // The skip count holds the pre-roll and the extra latency together.
    const int32_t pre_roll = params.first_frame_at_t0 ? (length - 1) / 2 : 0;
    // Written as a subtraction so the check itself cannot overflow; start_state later adds
    // extra_latency to the pre-roll, e.g. 220 for a 441-sample window.
    if (params.extra_latency > INT32_MAX - pre_roll) {
        throw std::invalid_argument("extra latency (" + std::to_string(params.extra_latency) +
                                    ") plus the pre-roll does not fit in 32 bits");
    }
    params.timestep = hop;
    params.winlen = length;

    rate = params.rate;
    // configured() turns true once timestep is positive; every throw above comes first, so a
    // rejected call leaves the analyser unconfigured.
    timestep = hop;
    ring_reset(input_ring, length);
    aligned_buffer_allocate(frame_in, length);
    aligned_buffer_allocate(window, length);
    window.length = length;
    hamming_window(window.data, length);
    first_frame_at_t0 = params.first_frame_at_t0;
    extra_latency = params.extra_latency;
    extra_flush = params.extra_flush;
    start_state();
}

// Empty ring plus the pre-roll zeros, skip count and flags of a fresh start.
void FrameAnalyzer::start_state() {
    ring_clear(input_ring);
    frame_in.length = 0;
    skip_remaining = 0;
    if (first_frame_at_t0) {
        // A 441-sample window gets 220 zeros, so input sample 0 lands at index 220, the middle of
        // frame 0.
        skip_remaining = (window_length() - 1) / 2;
        ring_fill(input_ring, 0.0f, skip_remaining);
    }
    skip_remaining += extra_latency;
    frame_info.first_frame = true;
    frame_info.last_frame = false;
    frame_info.steady = skip_remaining == 0;
    frame_info.skipping = skip_remaining > 0;
    frame_info.flushing = false;
    input_position = 0;
}

void FrameAnalyzer::reset() { start_state(); }

void FrameAnalyzer::step(int32_t n) {
    ring_copy_out(frame_in, input_ring);
    analyze_frame(frame_in, frame_info, input_position);
    frame_info.first_frame = false;
    // n is capped at the remaining count, so the skip count stops at zero.
    if (skip_remaining > 0) skip_remaining -= std::min(n, skip_remaining);
    ring_consume(input_ring, timestep);
    input_position += timestep;
}

int32_t FrameAnalyzer::push(const RingBuffer<float>& input) {
    if (input.count <= 0) return input.count;
    if (!configured()) throw std::logic_error("push before configure");
    const int32_t total = input.count;
    const int32_t length = window_length();
    int32_t taken = 0;
    while (taken < total) {
        // Only the room left in the ring is taken, so the ring never holds more than one window.
        const int32_t n = std::min(total - taken, length - input_ring.count);
        ring_append_from(input_ring, input, taken, n);
        taken += n;
        if (input_ring.count != length) continue;
        frame_info.skipping = skip_remaining > 0;
        frame_info.steady = skip_remaining == 0;
        step(timestep);
    }
    return total;
}

void FrameAnalyzer::flush() {
    if (input_ring.count == 0) return;
    const int32_t length = window_length();
    int64_t remaining = static_cast<int64_t>(input_ring.count) + extra_flush;
    int32_t n = timestep;
    do {
        ring_fill(input_ring, 0.0f, length - input_ring.count);
        // Once the rest fits in half a window plus a hop this frame is the last and takes all of
        // it: window 441 and hop 220 give a bound of 440, so 441 remaining means one hop of 220,
        // then a last frame of 221.
        if (remaining <= length / 2 + timestep) {
            n = static_cast<int32_t>(remaining);
            frame_info.last_frame = true;
        }
        frame_info.skipping = skip_remaining > 0;
        frame_info.steady = false;
        frame_info.flushing = true;
        step(n);
        remaining -= n;
    } while (remaining > 0);
}

}  // namespace sdk
