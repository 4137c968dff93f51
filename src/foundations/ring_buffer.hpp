// A first-in first-out queue of samples in a circular array with its own mutex.
//
// The operations are free functions. Those that change a ring from outside its
// owner (reset, write, push, fill, consume, clear, release, append_from) take
// the ring's mutex; the rest take no lock and are used by the code that drives
// the ring, or with its lock already held (the mutex is not recursive).
#pragma once

#include <cstdint>
#include <mutex>

#include "foundations/aligned_buffer.hpp"

namespace sdk {

template <typename T>
struct RingBuffer {
    std::mutex mutex;
    int32_t capacity = 0;
    int32_t count = 0;
    T* data = nullptr;  // from new[]; null when never allocated
    int32_t read_index = 0;
    int32_t write_index = 0;
    bool grow = false;  // appends that do not fit enlarge the ring

    RingBuffer() = default;
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;
    ~RingBuffer() { delete[] data; }

    // Slot of logical position p (0 is the oldest), for 0 <= p < capacity.
    // Counted from the end of the array, since read_index + p may pass 2^31 - 1.
    int32_t slot(int32_t p) const {
        const int32_t to_end = capacity - read_index;
        return p < to_end ? read_index + p : p - to_end;
    }
    // Sample at logical position p.
    T& at(int32_t p) { return data[slot(p)]; }
    const T& at(int32_t p) const { return data[slot(p)]; }
};

// Locked operations.
template <typename T> void ring_reset(RingBuffer<T>& ring, int32_t capacity);
template <typename T> void ring_write(RingBuffer<T>& ring, const T* source, int32_t n);
template <typename T> void ring_push(RingBuffer<T>& ring, T value);
template <typename T> void ring_fill(RingBuffer<T>& ring, T value, int32_t n);
template <typename T>
void ring_append_from(RingBuffer<T>& destination, const RingBuffer<T>& source, int32_t offset, int32_t n);
template <typename T> void ring_consume(RingBuffer<T>& ring, int32_t n);
template <typename T> void ring_clear(RingBuffer<T>& ring);
// Keeps the n oldest samples and drops the newer ones (n >= 0).
template <typename T> void ring_truncate(RingBuffer<T>& ring, int32_t n);
template <typename T> void ring_release(RingBuffer<T>& ring);

// Unlocked operations.
template <typename T>
void ring_append_range(RingBuffer<T>& destination, const RingBuffer<T>& source, int32_t offset, int32_t n);
template <typename T> void ring_grow(RingBuffer<T>& ring, int32_t needed);
template <typename T>
void ring_divide_by(RingBuffer<T>& numerator, const RingBuffer<T>& denominator, int32_t n);
template <typename T> void ring_add_frame(RingBuffer<T>& ring, const AlignedBuffer<T>& frame);
template <typename T> void ring_copy_out(AlignedBuffer<T>& destination, const RingBuffer<T>& ring);

// Calls run(samples, count) for each contiguous run of the ring's samples (at
// most two), oldest first; Ring may be const, and run may then only read.
template <typename Ring, typename Run>
void ring_for_each_run(Ring& ring, Run run) {
    const int32_t first = ring.count < ring.capacity - ring.read_index ? ring.count : ring.capacity - ring.read_index;
    if (first > 0) run(ring.data + ring.read_index, first);
    if (ring.count > first) run(ring.data, ring.count - first);
}

extern template void ring_reset<float>(RingBuffer<float>&, int32_t);
extern template void ring_write<float>(RingBuffer<float>&, const float*, int32_t);
extern template void ring_push<float>(RingBuffer<float>&, float);
extern template void ring_fill<float>(RingBuffer<float>&, float, int32_t);
extern template void ring_append_from<float>(RingBuffer<float>&, const RingBuffer<float>&, int32_t, int32_t);
extern template void ring_consume<float>(RingBuffer<float>&, int32_t);
extern template void ring_clear<float>(RingBuffer<float>&);
extern template void ring_truncate<float>(RingBuffer<float>&, int32_t);
extern template void ring_release<float>(RingBuffer<float>&);
extern template void ring_append_range<float>(RingBuffer<float>&, const RingBuffer<float>&, int32_t, int32_t);
extern template void ring_grow<float>(RingBuffer<float>&, int32_t);
extern template void ring_divide_by<float>(RingBuffer<float>&, const RingBuffer<float>&, int32_t);
extern template void ring_add_frame<float>(RingBuffer<float>&, const AlignedBuffer<float>&);
extern template void ring_copy_out<float>(AlignedBuffer<float>&, const RingBuffer<float>&);

}  // namespace sdk
