/*
 * Implements the float ring operations declared in the header. Locked entry points take the ring's
 * mutex and call unlocked helpers. These enlarge the array when grow is set and the samples would
 * not fit, copy or fill at the write end in at most two runs split at the array's end, and only
 * then raise count. write_index is the slot after the newest sample, wrapped to 0 at capacity, so
 * a full ring has it equal to read_index.
 */
#include "foundations/ring_buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace sdk {

namespace {

// Copies n samples of a contiguous source to the write end: at most two block
// copies (before and after the end of the array). Does not touch count.
template <typename T>
void copy_to_write_end(RingBuffer<T>& ring, const T* source, int32_t n) {
    // Slots left before the array's end. With capacity 8, write_index 6 and n 5, 2 samples go to
    // slots 6 and 7 and 3 go to slots 0 to 2, leaving write_index at 3.
    const int32_t first = std::min(n, ring.capacity - ring.write_index);
    std::memcpy(ring.data + ring.write_index, source, sizeof(T) * first);
    if (first < n) {
        std::memcpy(ring.data, source + first, sizeof(T) * (n - first));
        ring.write_index = n - first;
    } else {
        ring.write_index += n;
        if (ring.write_index == ring.capacity) ring.write_index = 0;
    }
}

template <typename T>
void fill_write_end(RingBuffer<T>& ring, T value, int32_t n) {
    const int32_t first = std::min(n, ring.capacity - ring.write_index);
    std::fill_n(ring.data + ring.write_index, first, value);
    if (first < n) {
        std::fill_n(ring.data, n - first, value);
        ring.write_index = n - first;
    } else {
        ring.write_index += n;
        if (ring.write_index == ring.capacity) ring.write_index = 0;
    }
}

template <typename T>
void grow_if_needed(RingBuffer<T>& ring, int32_t n) {
    // Summed in 64 bits so that count + n cannot overflow before the checks.
    const int64_t needed = static_cast<int64_t>(ring.count) + n;
    if (!ring.grow || needed <= ring.capacity) return;
    // More samples than a ring can index fail like a growth that cannot be allocated.
    if (needed > INT32_MAX) throw std::bad_alloc();
    // Growth comes before the copy because ring_grow moves the samples and resets both indices.
    ring_grow(ring, static_cast<int32_t>(needed));
}

template <typename T>
void write_unlocked(RingBuffer<T>& ring, const T* source, int32_t n) {
    if (n <= 0) return;
    grow_if_needed(ring, n);
    copy_to_write_end(ring, source, n);
    // count rises only after the copy, which works from write_index alone.
    ring.count += n;
}

template <typename T>
void fill_unlocked(RingBuffer<T>& ring, T value, int32_t n) {
    if (n <= 0) return;
    grow_if_needed(ring, n);
    fill_write_end(ring, value, n);
    ring.count += n;
}

}  // namespace

template <typename T>
void ring_reset(RingBuffer<T>& ring, int32_t capacity) {
    std::lock_guard<std::mutex> lock(ring.mutex);
    // The same capacity keeps the array; only the indices and count are cleared.
    if (capacity != ring.capacity) {
        delete[] ring.data;
        ring.data = nullptr;
        ring.capacity = 0;
        // The old array is already freed, so a negative capacity throws with data null and
        // capacity 0.
        if (capacity < 0) throw std::bad_alloc();
        ring.data = new T[static_cast<std::size_t>(capacity)];
        ring.capacity = capacity;
    }
    ring.count = 0;
    ring.read_index = 0;
    ring.write_index = 0;
}

template <typename T>
void ring_write(RingBuffer<T>& ring, const T* source, int32_t n) {
    std::lock_guard<std::mutex> lock(ring.mutex);
    write_unlocked(ring, source, n);
}

template <typename T>
void ring_push(RingBuffer<T>& ring, T value) {
    std::lock_guard<std::mutex> lock(ring.mutex);
    write_unlocked(ring, &value, 1);
}

template <typename T>
void ring_fill(RingBuffer<T>& ring, T value, int32_t n) {
    std::lock_guard<std::mutex> lock(ring.mutex);
    fill_unlocked(ring, value, n);
}

template <typename T>
void ring_append_from(RingBuffer<T>& destination, const RingBuffer<T>& source, int32_t offset, int32_t n) {
    std::lock_guard<std::mutex> lock(destination.mutex);
    // Only the destination is locked; the source is read without taking its mutex.
    ring_append_range(destination, source, offset, n);
}

template <typename T>
void ring_append_range(RingBuffer<T>& destination, const RingBuffer<T>& source, int32_t offset, int32_t n) {
    // Nothing to do for an empty source, a zero request or an offset at or past the newest sample.
    if (source.count <= 0 || n == 0 || offset >= source.count) return;
    // Clipped to what the source holds after offset: count 10, offset 7 and n 5 copy 3 samples.
    n = std::min(n, source.count - offset);
    if (n <= 0) return;
    const int32_t first_slot = source.slot(offset);
    grow_if_needed(destination, n);
    // The source splits into at most two runs; together with the wrap of the
    // destination that makes at most three block copies.
    const int32_t first_run = std::min(n, source.capacity - first_slot);
    copy_to_write_end(destination, source.data + first_slot, first_run);
    if (first_run < n) copy_to_write_end(destination, source.data, n - first_run);
    destination.count += n;
}

template <typename T>
void ring_consume(RingBuffer<T>& ring, int32_t n) {
    std::lock_guard<std::mutex> lock(ring.mutex);
    if (n < 1) return;
    // Consuming everything rewinds both indices to 0, so later writes start at the array's start.
    if (n >= ring.count) {
        ring.count = 0;
        ring.read_index = 0;
        ring.write_index = 0;
        return;
    }
    // Here n < count <= capacity, so slot(n) is valid; write_index stays where it is.
    ring.read_index = ring.slot(n);
    ring.count -= n;
}

template <typename T>
void ring_clear(RingBuffer<T>& ring) {
    std::lock_guard<std::mutex> lock(ring.mutex);
    ring.count = 0;
    ring.read_index = 0;
    ring.write_index = 0;
}

template <typename T>
void ring_truncate(RingBuffer<T>& ring, int32_t n) {
    std::lock_guard<std::mutex> lock(ring.mutex);
    if (n >= ring.count) return;
    ring.write_index = ring.slot(n);  // n < count <= capacity
    ring.count = n;
}

template <typename T>
void ring_release(RingBuffer<T>& ring) {
    std::lock_guard<std::mutex> lock(ring.mutex);
    delete[] ring.data;
    ring.data = nullptr;
}

template <typename T>
void ring_grow(RingBuffer<T>& ring, int32_t needed) {
    // Doubles from 16, or from twice the current capacity, until needed fits: capacity 0 and
    // needed 40 give 16, 32, then 64.
    int64_t capacity = ring.capacity <= 0 ? 16 : 2 * static_cast<int64_t>(ring.capacity);
    while (capacity < needed) capacity *= 2;
    if (capacity > INT32_MAX) throw std::bad_alloc();
    T* grown = new T[static_cast<std::size_t>(capacity)];
    // Samples from read_index up to the array's end go first and the wrapped rest follows, so the
    // new array holds them oldest first from slot 0.
    const int32_t first_run = std::min(ring.count, ring.capacity - ring.read_index);
    if (ring.count > 0) {
        std::memcpy(grown, ring.data + ring.read_index, sizeof(T) * first_run);
        std::memcpy(grown + first_run, ring.data, sizeof(T) * (ring.count - first_run));
    }
    // The old array is freed only after the copy; if new[] throws, the ring is unchanged.
    delete[] ring.data;
    ring.data = grown;
    ring.capacity = static_cast<int32_t>(capacity);
    ring.read_index = 0;
    ring.write_index = ring.count == ring.capacity ? 0 : ring.count;
}

template <typename T>
void ring_divide_by(RingBuffer<T>& numerator, const RingBuffer<T>& denominator, int32_t n) {
    int32_t p = 0;
    // Each pass stops where either ring reaches its array's end, so both pointers stay contiguous;
    // p is a logical position in both rings.
    while (p < n) {
        const int32_t a = numerator.slot(p);
        const int32_t b = denominator.slot(p);
        const int32_t run = std::min({n - p, numerator.capacity - a, denominator.capacity - b});
        T* __restrict num = numerator.data + a;
        const T* __restrict den = denominator.data + b;
        for (int32_t i = 0; i < run; ++i) num[i] = num[i] / den[i];
        p += run;
    }
}

// Adds frame value i onto logical position i, up to the array's end and then from slot 0; count
// and indices do not change.
template <typename T>
void ring_add_frame(RingBuffer<T>& ring, const AlignedBuffer<T>& frame) {
    const int32_t n = frame.length;
    if (n <= 0) return;
    const int32_t first_run = std::min(n, ring.capacity - ring.read_index);
    T* __restrict head = ring.data + ring.read_index;
    const T* __restrict values = frame.data;
    for (int32_t i = 0; i < first_run; ++i) head[i] += values[i];
    T* __restrict tail = ring.data;
    for (int32_t i = first_run; i < n; ++i) tail[i - first_run] += values[i];
}

template <typename T>
void ring_copy_out(AlignedBuffer<T>& destination, const RingBuffer<T>& ring) {
    // destination must already have room for count floats; its length is set even when the ring is
    // empty.
    destination.length = ring.count;
    if (ring.count <= 0) return;
    const int32_t first_run = std::min(ring.count, ring.capacity - ring.read_index);
    std::memcpy(destination.data, ring.data + ring.read_index, sizeof(T) * first_run);
    std::memcpy(destination.data + first_run, ring.data, sizeof(T) * (ring.count - first_run));
}

// Only float is instantiated, matching the header's extern declarations that keep other units from
// instantiating these templates.
template void ring_reset<float>(RingBuffer<float>&, int32_t);
template void ring_write<float>(RingBuffer<float>&, const float*, int32_t);
template void ring_push<float>(RingBuffer<float>&, float);
template void ring_fill<float>(RingBuffer<float>&, float, int32_t);
template void ring_append_from<float>(RingBuffer<float>&, const RingBuffer<float>&, int32_t, int32_t);
template void ring_consume<float>(RingBuffer<float>&, int32_t);
template void ring_clear<float>(RingBuffer<float>&);
template void ring_truncate<float>(RingBuffer<float>&, int32_t);
template void ring_release<float>(RingBuffer<float>&);
template void ring_append_range<float>(RingBuffer<float>&, const RingBuffer<float>&, int32_t, int32_t);
template void ring_grow<float>(RingBuffer<float>&, int32_t);
template void ring_divide_by<float>(RingBuffer<float>&, const RingBuffer<float>&, int32_t);
template void ring_add_frame<float>(RingBuffer<float>&, const AlignedBuffer<float>&);
template void ring_copy_out<float>(AlignedBuffer<float>&, const RingBuffer<float>&);

}  // namespace sdk
