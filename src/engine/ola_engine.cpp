#include "engine/ola_engine.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/window_sum_floor.hpp"
#include "foundations/frame_length.hpp"
#include "foundations/window_functions.hpp"

namespace sdk {

namespace {

void require(bool condition, const std::string& message) {
    if (!condition) throw std::invalid_argument(message);
}

// Slots of the output ring: room for two hops plus a frame, or for two
// maximal pushes when those need more.
int32_t output_ring_slots(const OlaGeometry& g, const OlaParams& params) {
    int64_t room = static_cast<int64_t>(g.winlen) + g.timestep;
    if (params.max_block > 0) {
        const float hops = std::ceil(static_cast<float>(params.max_block) / static_cast<float>(g.timestep));
        room = std::max(room, static_cast<int64_t>(g.timestep) * static_cast<int64_t>(hops));
    }
    if (2 * room <= INT32_MAX) return static_cast<int32_t>(2 * room);
    std::string message = frame_geometry_text(g.winlen, params.winlen, g.timestep, params.timestep, params.rate);
    if (params.max_block > 0) message += " with max_block " + std::to_string(params.max_block);
    throw std::invalid_argument(message + " need an output ring of " + std::to_string(2 * room) +
                                " slots, more than 2147483647");
}

// A ring that grows always has room; otherwise the n samples must fit.
bool has_room(const RingBuffer<float>& ring, int64_t n) {
    return ring.grow || ring.count + n <= ring.capacity;
}

// A caller's ring that cannot take n more samples would be written past its end.
void require_room(const RingBuffer<float>& ring, int32_t n) {
    if (n <= 0 || has_room(ring, n)) return;
    throw std::length_error("output ring too small: room for " + std::to_string(ring.capacity - ring.count) +
                            " samples, " + std::to_string(n) + " needed");
}

// Moves the n oldest samples of from to the end of the caller's ring to.
void move_samples(RingBuffer<float>& from, RingBuffer<float>& to, int32_t n) {
    require_room(to, n);
    ring_append_from(to, from, 0, n);
    ring_consume(from, n);
}

void emit_zeros(RingBuffer<float>& to, int32_t n) {
    require_room(to, n);
    ring_fill(to, 0.0f, n);
}

// Sets each of the n oldest samples below the floor to 1; returns how many were.
int32_t floor_window_sums(RingBuffer<float>& sums, int32_t n) {
    int32_t floored = 0;
    const int32_t first_run = std::min(n, sums.capacity - sums.read_index);
    const auto floor_run = [&floored](float* values, int32_t count) {
        for (int32_t i = 0; i < count; ++i) {
            if (values[i] < kWindowSumFloor) {
                values[i] = 1.0f;
                ++floored;
            }
        }
    };
    floor_run(sums.data + sums.read_index, first_run);
    floor_run(sums.data, n - first_run);
    return floored;
}

}  // namespace

OlaGeometry ola_geometry(const OlaParams& params) {
    const double rate_hz = params.rate;
    OlaGeometry g;
    g.timestep = resolve_frame_length(params.timestep, rate_hz * 0.005, params.rate, "timestep");
    g.winlen = resolve_frame_length(params.winlen, rate_hz * 0.01, params.rate, "winlen");
    if (g.timestep > g.winlen) {
        throw std::invalid_argument(frame_length_text("timestep", g.timestep, params.timestep, params.rate) +
                                    " must not exceed " +
                                    frame_length_text("winlen", g.winlen, params.winlen, params.rate));
    }
    require(params.extra_latency >= 0, "extra_latency must not be negative (got " +
                                           std::to_string(params.extra_latency) + ")");
    require(params.extra_flush >= 0, "extra_flush must not be negative (got " + std::to_string(params.extra_flush) +
                                         ")");
    require((g.winlen - 1) / 2 + static_cast<int64_t>(params.extra_latency) <= INT32_MAX,
            "extra_latency too large (got " + std::to_string(params.extra_latency) + ")");
    require(static_cast<int64_t>(g.winlen) + params.extra_flush <= INT32_MAX,
            "extra_flush too large (got " + std::to_string(params.extra_flush) + ")");
    g.output_slots = output_ring_slots(g, params);
    return g;
}

OlaEngine& OlaEngine::configure(OlaParams& params) {
    const OlaGeometry g = ola_geometry(params);
    params.timestep = g.timestep;
    params.winlen = g.winlen;
    rate = params.rate;
    timestep = g.timestep;
    ring_reset(input_ring, g.winlen);
    ring_reset(overlap_ring, g.winlen);
    ring_reset(window_sum_ring, g.winlen);
    aligned_buffer_allocate(frame_in, g.winlen);
    frame_in.length = g.winlen;
    aligned_buffer_allocate(frame_out, g.winlen);
    frame_out.length = g.winlen;
    ring_reset(output_ring, g.output_slots);
    aligned_buffer_allocate(window, g.winlen);
    window.length = g.winlen;
    hamming_window(window.data, g.winlen);
    extra_latency = params.extra_latency;
    extra_flush = params.extra_flush;
    OlaEngine::reset();
    return *this;
}

int32_t OlaEngine::latency() { return winlen(); }

void OlaEngine::process_frame(const AlignedBuffer<float>& in, AlignedBuffer<float>& out, const OlaFrameInfo&) {
    out.length = in.length;
    apply_window(in.data, window.data, out.data, in.length);
}

bool OlaEngine::should_synthesize(const OlaFrameInfo&) { return true; }

bool OlaEngine::should_advance(const OlaFrameInfo&) { return true; }

OlaEngine::~OlaEngine() {
    ring_release(output_ring);
    ring_release(window_sum_ring);
    ring_release(overlap_ring);
    aligned_buffer_release(frame_out);
    aligned_buffer_release(frame_in);
    ring_release(input_ring);
    aligned_buffer_release(window);
}

int32_t OlaEngine::input_capacity() {
    const int32_t free_slots = output_ring.capacity - output_ring.count;
    return free_slots - free_slots % timestep;
}

// Output sample at the centre of the current frame: the skip still pending
// has not been dropped from what is produced yet.
void OlaEngine::update_frame_positions() {
    frame_output_position = output_produced + (winlen() - 1) / 2 - skip_remaining;
    frame_info.input_position = frame_input_position;
    frame_info.output_position = frame_output_position;
}

// The frame in input_ring becomes the current one. Its samples are copied out
// only by a synthesis step: a frame that is skipped (a compressed stream skips
// most of them) never needs them.
void OlaEngine::place_frame() {
    frame_input_position = input_position;
    update_frame_positions();
}

void OlaEngine::advance_hop() {
    ring_consume(input_ring, timestep);
    input_position += timestep;
    frame_info.first_frame = false;
}

// Samples a synthesis step may still take before the output reaches the
// target length: the output still missing plus the start skip still pending,
// which the step drops before it emits anything.
int64_t OlaEngine::hop_to_target() const {
    return target_length - output_produced + std::max(0, skip_remaining);
}

// The hop that push synthesises: a whole hop, cut to land on the target length.
int32_t OlaEngine::push_hop_length() const {
    if (target_length > 0 && hop_to_target() < timestep) {
        return static_cast<int32_t>(std::max<int64_t>(0, hop_to_target()));
    }
    return timestep;
}

int32_t OlaEngine::push(const RingBuffer<float>& in, RingBuffer<float>* out) {
    // Once flushing has begun the end of the stream is fixed: later input is refused.
    if (frame_info.finished || frame_info.flush_started || in.count <= 0) return 0;
    RingBuffer<float>& destination = out != nullptr ? *out : output_ring;
    int32_t taken = 0;
    while (taken < in.count) {
        const int32_t k = std::min(in.count - taken, winlen() - input_ring.count);
        ring_append_from(input_ring, in, taken, k);
        taken += k;
        input_offered += k;
        while (input_ring.count == winlen()) {
            place_frame();
            // Back-pressure: the frame stays in input_ring for the next push or flush.
            if (!has_room(destination, timestep)) return taken;
            const int32_t n = push_hop_length();
            if (n > 0 && should_synthesize(frame_info)) synthesize_hop(destination, n);
            if (should_advance(frame_info)) {
                advance_hop();
                break;
            }
        }
    }
    return taken;
}

int32_t OlaEngine::synthesize_hop(RingBuffer<float>& out, int32_t n) {
    if (n <= 0) return 0;
    update_frame_positions();
    ring_copy_out(frame_in, input_ring);
    process_frame(frame_in, frame_out, frame_info);
    if (frame_out.length == 0) return 0;
    if (frame_out.length > winlen()) {
        throw std::length_error("process_frame returned " + std::to_string(frame_out.length) +
                                " samples, more than the frame length " + std::to_string(winlen()));
    }
    ring_add_frame(overlap_ring, frame_out);
    ring_add_frame(window_sum_ring, window);

    int32_t skipped = 0;
    if (skip_remaining > 0) {
        skipped = std::min(n, skip_remaining);
        ring_consume(overlap_ring, skipped);
        ring_consume(window_sum_ring, skipped);
        skip_remaining -= skipped;
    } else {
        frame_info.skipping = false;
    }

    const int32_t m = n - skipped;
    nb_imperfect_reconstruction += floor_window_sums(window_sum_ring, m);
    ring_divide_by(overlap_ring, window_sum_ring, m);
    if (has_room(out, m)) {
        ring_append_from(out, overlap_ring, 0, m);
    } else {
        ++nb_output_buffer_overflows;
    }
    output_produced += m;
    ring_consume(overlap_ring, m);
    ring_consume(window_sum_ring, m);
    ring_fill(overlap_ring, 0.0f, n);
    ring_fill(window_sum_ring, 0.0f, n);
    return n;
}

int32_t OlaEngine::flush(int32_t max_samples, RingBuffer<float>* out) {
    if (frame_info.finished) return 0;
    RingBuffer<float>& destination = out != nullptr ? *out : output_ring;
    if (!frame_info.flush_started) {
        flush_remaining = extra_flush + input_ring.count;
        frame_info.flush_started = true;
    }
    const bool has_target = target_length > 0;
    int64_t made = 0;
    for (;;) {
        const int32_t remaining = flush_remaining;
        if (has_target && output_produced >= target_length) break;
        if (remaining <= 0 && !has_target) break;
        if (max_samples > 0 && made >= max_samples) return 0;
        if (input_ring.count < winlen()) {
            frame_info.padded = true;
            ring_fill(input_ring, 0.0f, winlen() - input_ring.count);
        }
        place_frame();
        int32_t n = timestep;
        if (has_target && hop_to_target() < timestep) {
            n = static_cast<int32_t>(hop_to_target());
            frame_info.last_frame = true;
        } else if (!has_target && remaining < timestep) {
            n = remaining;
            frame_info.last_frame = true;
        }
        if (should_synthesize(frame_info)) made += synthesize_hop(destination, n);
        if (should_advance(frame_info)) {
            if (remaining <= 0) break;
            advance_hop();
            flush_remaining -= std::min(flush_remaining, timestep);
        } else if (remaining <= 0 && !has_target) {
            break;
        }
    }
    end_stream();
    return 0;
}

void OlaEngine::end_stream() {
    frame_info.flush_started = true;
    frame_info.finished = true;
    ring_clear(input_ring);
}

void OlaEngine::process_all(const RingBuffer<float>& in, RingBuffer<float>& out, int32_t block) {
    require(block >= 1, "block must be at least 1 (got " + std::to_string(block) + ")");
    RingBuffer<float> work;
    ring_reset(work, block);
    for (int32_t offered = 0; offered < in.count;) {
        const int32_t k = std::min(in.count - offered, block);
        ring_clear(work);
        ring_append_range(work, in, offered, k);
        offered += k;
        // A push held back by a full output ring continues once the ring is drained.
        for (;;) {
            const int32_t taken = push(work, &output_ring);
            move_samples(output_ring, out, output_ring.count);
            if (taken == 0 || taken >= work.count) break;
            ring_consume(work, taken);
        }
    }
    // A flush call overshoots its limit by less than a hop, so this limit keeps
    // each call's output within the emptied output ring. A call can also end
    // with nothing to show when its hops all fell into the start skip, so only
    // the end of the flush ends the loop.
    const int32_t flush_limit = std::min(block, output_ring.capacity - timestep);
    do {
        flush(flush_limit, &output_ring);
        move_samples(output_ring, out, output_ring.count);
    } while (!frame_info.finished);
    ring_release(work);
}

int32_t OlaEngine::push_and_flush(const RingBuffer<float>& in, RingBuffer<float>* out) {
    push(in, out);
    return flush(-1, out);
}

int32_t OlaEngine::process_block(const RingBuffer<float>& in, RingBuffer<float>& out) {
    const int32_t n = in.count;
    push(in, &output_ring);
    const int32_t available = output_ring.count;
    if (start_delay > 0) {
        const int32_t delay = std::min(start_delay, n);
        emit_zeros(out, delay);
        start_delay -= delay;
        const int32_t wanted = n - delay;
        const int32_t moved = std::min(wanted, available);
        move_samples(output_ring, out, moved);
        emit_zeros(out, wanted - moved);
    } else if (n == 0 || available < n) {
        move_samples(output_ring, out, available);
        emit_zeros(out, n - available);
    } else {
        move_samples(output_ring, out, n);
    }
    min_output_fill = std::min(min_output_fill, output_ring.count);
    return min_output_fill;
}

void OlaEngine::reset() {
    ring_clear(input_ring);
    ring_clear(overlap_ring);
    ring_clear(window_sum_ring);
    ring_clear(output_ring);
    frame_info = OlaFrameInfo{};
    frame_info.first_frame = true;
    nb_output_buffer_overflows = 0;
    nb_imperfect_reconstruction = 0;
    skip_remaining = (winlen() - 1) / 2;
    ring_fill(input_ring, 0.0f, skip_remaining);  // pre-roll: centres the first frame on input sample 0
    skip_remaining += extra_latency;
    frame_info.skipping = true;
    ring_fill(overlap_ring, 0.0f, winlen());
    ring_fill(window_sum_ring, 0.0f, winlen());
    flush_remaining = 0;
    input_offered = 0;
    frame_input_position = 0;
    input_position = 0;
    frame_output_position = 0;
    output_produced = 0;
    target_length = -1;
    start_delay = latency();
    min_output_fill = 2147483647;
}

}  // namespace sdk
