/*
 * Exercises the sdk ring buffer of floats through its free functions, always judging the result by
 * reading the held samples oldest first through at(p) and by the read_index, write_index and count
 * fields. The helpers build rings whose oldest sample sits at a chosen slot, so one case can be
 * repeated at every wrap position. Each test checks where the indices land after a write, consume,
 * truncate, grow or copy, and that source rings and unread slots are left untouched. Growth,
 * overflow and the largest 32-bit capacity are covered at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <numeric>
#include <vector>

#include "foundations/ring_buffer.hpp"

namespace {

using sdk::RingBuffer;

// Walks positions 0 to count - 1, so the vector lists the samples in FIFO order whatever slot the
// oldest one sits in.
std::vector<float> contents(const RingBuffer<float>& ring) {
    std::vector<float> values;
    for (int32_t p = 0; p < ring.count; ++p) values.push_back(ring.at(p));
    return values;
}

// Consecutive values from start, e.g. ramp(3, 1) gives 1, 2, 3, which makes any reordering or lost
// sample show up in a comparison.
std::vector<float> ramp(int32_t n, float start) {
    std::vector<float> values(static_cast<size_t>(n));
    std::iota(values.begin(), values.end(), start);
    return values;
}

// A ring of the given capacity, empty, whose indices both sit at start.
void reset_at(RingBuffer<float>& ring, int32_t capacity, int32_t start) {
    // Reset runs first because it puts both indices at zero; overwriting them afterwards places
    // the empty ring anywhere in the array.
    sdk::ring_reset(ring, capacity);
    ring.read_index = start;
    ring.write_index = start;
}

// A ring holding values with its oldest sample at slot start.
void fill_at(RingBuffer<float>& ring, int32_t capacity, int32_t start, const std::vector<float>& values) {
    reset_at(ring, capacity, start);
    sdk::ring_write(ring, values.data(), static_cast<int32_t>(values.size()));
}

// A reset to the current capacity reuses the array and only empties the ring; a reset to a new
// capacity gives a ring that holds exactly that many samples.
TEST(RingBuffer, ResetKeepsStorageOfSameCapacityAndReplacesOther) {
    RingBuffer<float> ring;
    sdk::ring_reset(ring, 8);
    const float* storage = ring.data;
    fill_at(ring, 8, 3, ramp(6, 1));
    sdk::ring_reset(ring, 8);
    EXPECT_EQ(ring.data, storage);
    EXPECT_EQ(ring.capacity, 8);
    EXPECT_EQ(ring.count, 0);
    EXPECT_EQ(ring.read_index, 0);
    EXPECT_EQ(ring.write_index, 0);
    // The full write of 12 proves the new capacity is really usable, not only recorded in the
    // field.
    sdk::ring_reset(ring, 12);
    EXPECT_EQ(ring.capacity, 12);
    EXPECT_EQ(ring.count, 0);
    sdk::ring_write(ring, ramp(12, 0).data(), 12);
    EXPECT_EQ(contents(ring), ramp(12, 0));
}

TEST(RingBuffer, AppendWrapsAtTheEndOfTheArray) {
    struct Case {
        int32_t start, n, write_index;
    };
    // Each write_index is (start + n) % 8, and a ring written to full ends with write_index equal
    // to read_index.
    const Case cases[] = {
        {5, 3, 0},  // exactly up to the end
        {5, 5, 2},  // past the end: split, write_index at the overshoot
        {0, 8, 0},  // whole ring from slot 0: full, indices equal
        {2, 4, 6},  // no wrap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " n " << c.n);
        const std::vector<float> values = ramp(c.n, 10);
        // Bulk write, one push per sample and fill with a constant must all move the indices the
        // same way.
        for (int way = 0; way < 3; ++way) {
            RingBuffer<float> ring;
            reset_at(ring, 8, c.start);
            if (way == 0) sdk::ring_write(ring, values.data(), c.n);
            if (way == 1) {
                for (float v : values) sdk::ring_push(ring, v);
            }
            if (way == 2) sdk::ring_fill(ring, 10.0f, c.n);
            EXPECT_EQ(ring.write_index, c.write_index);
            EXPECT_EQ(ring.read_index, c.start);
            EXPECT_EQ(ring.count, c.n);
            EXPECT_EQ(contents(ring), way == 2 ? std::vector<float>(c.n, 10.0f) : values);
        }
    }
}

// Zero and negative counts are both no-ops for write and fill; write_index stays at (6 + 3) % 8 =
// 1.
TEST(RingBuffer, WriteOfNothingChangesNothing) {
    RingBuffer<float> ring;
    fill_at(ring, 8, 6, ramp(3, 1));
    const float value = 9;
    sdk::ring_write(ring, &value, 0);
    sdk::ring_write(ring, &value, -2);
    sdk::ring_fill(ring, value, 0);
    sdk::ring_fill(ring, value, -1);
    EXPECT_EQ(contents(ring), ramp(3, 1));
    EXPECT_EQ(ring.write_index, 1);
}

// Negative or zero counts drop nothing, and a count of count or more empties the ring. For n = 2
// the read index moves from 6 past the end to (6 + 2) % 8 = 0.
TEST(RingBuffer, ConsumeDropsOldestOrEmptiesToIndexZero) {
    struct Case {
        int32_t n, count, read_index;
    };
    // Ring of capacity 8 holding 5 samples from slot 6.
    const Case cases[] = {
        {-3, 5, 6}, {0, 5, 6}, {1, 4, 7}, {2, 3, 0}, {4, 1, 2}, {5, 0, 0}, {9, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n);
        RingBuffer<float> ring;
        fill_at(ring, 8, 6, ramp(5, 1));
        sdk::ring_consume(ring, c.n);
        EXPECT_EQ(ring.count, c.count);
        EXPECT_EQ(ring.read_index, c.read_index);
        // Emptying puts both indices back at slot 0 rather than where the last read ended.
        if (c.count == 0) {
            EXPECT_EQ(ring.write_index, 0);
        } else {
            EXPECT_EQ(ring.write_index, 3);
            // Dropping n of the samples 1 to 5 leaves 1 + n onwards, and 1 + n equals 6 - count
            // because count is 5 - n.
            EXPECT_EQ(contents(ring), ramp(c.count, static_cast<float>(6 - c.count)));
        }
    }
}

// Truncation keeps the oldest keep samples, and a keep above the capacity (9) leaves all 8 in
// place.
TEST(RingBuffer, TruncateKeepsTheOldestAndLaterAppendsFollowThem) {
    // Full and wrapped: the newest samples sit before the oldest in the array.
    for (int32_t keep : {0, 2, 5, 8, 9}) {
        RingBuffer<float> ring;
        fill_at(ring, 8, 6, ramp(8, 0.0f));
        sdk::ring_truncate(ring, keep);
        std::vector<float> expected = ramp(std::min(keep, 8), 0.0f);
        EXPECT_EQ(contents(ring), expected) << keep;
        if (keep >= 8) continue;
        // The push must land right after the last kept sample, so truncation has to pull
        // write_index back to read_index + keep.
        sdk::ring_push(ring, 100.0f);
        expected.push_back(100.0f);
        EXPECT_EQ(contents(ring), expected) << keep;
    }
}

// Unlike a reset, clear never touches the allocation; it only zeroes the count and both indices.
TEST(RingBuffer, ClearEmptiesAndKeepsStorage) {
    RingBuffer<float> ring;
    fill_at(ring, 8, 5, ramp(6, 1));
    const float* storage = ring.data;
    sdk::ring_clear(ring);
    EXPECT_EQ(ring.count, 0);
    EXPECT_EQ(ring.read_index, 0);
    EXPECT_EQ(ring.write_index, 0);
    EXPECT_EQ(ring.data, storage);
}

// Every placement of source and destination in their arrays, every offset
// and length: the destination gains exactly the clipped range of the source,
// in order, and the source never changes.
TEST(RingBuffer, AppendRangeCopiesClippedRangeAcrossBothWraps) {
    // Capacity 7 with 5 plus 2 samples lets a full copy fill the destination exactly, and every
    // start slot makes either ring wrap at a different point.
    const int32_t capacity = 7;
    const std::vector<float> source_values = ramp(5, 1);
    const std::vector<float> destination_values = ramp(2, 100);
    for (int32_t source_start = 0; source_start < capacity; ++source_start) {
        for (int32_t destination_start = 0; destination_start < capacity; ++destination_start) {
            for (int32_t offset = 0; offset <= 6; ++offset) {
                for (int32_t n = -1; n <= 7; ++n) {
                    SCOPED_TRACE(testing::Message() << "source at " << source_start << " destination at "
                                                    << destination_start << " offset " << offset << " n " << n);
                    RingBuffer<float> source;
                    RingBuffer<float> destination;
                    fill_at(source, capacity, source_start, source_values);
                    fill_at(destination, capacity, destination_start, destination_values);
                    sdk::ring_append_range(destination, source, offset, n);

                    std::vector<float> expected = destination_values;
                    // Offsets past the 5 held samples make available zero or negative, and n of -1
                    // or 0 also appends nothing, so the expected contents stay at the two
                    // destination values.
                    const int32_t available = 5 - offset;
                    for (int32_t i = 0; i < std::min(n, available); ++i) expected.push_back(source_values[offset + i]);
                    EXPECT_EQ(contents(destination), expected);
                    // The destination's write index advances by the number of samples actually
                    // appended, modulo the capacity.
                    EXPECT_EQ(destination.write_index,
                              (destination_start + static_cast<int32_t>(expected.size())) % capacity);
                    EXPECT_EQ(contents(source), source_values);
                    EXPECT_EQ(source.read_index, source_start);
                    EXPECT_EQ(source.count, 5);
                }
            }
        }
    }
}

// An empty source gives no samples for any offset or length, so the destination's write index
// stays at 1 + 2 = 3.
TEST(RingBuffer, AppendRangeFromEmptySourceAppendsNothing) {
    RingBuffer<float> source;
    RingBuffer<float> destination;
    sdk::ring_reset(source, 4);
    fill_at(destination, 4, 1, ramp(2, 1));
    sdk::ring_append_range(destination, source, 0, 3);
    EXPECT_EQ(contents(destination), ramp(2, 1));
    EXPECT_EQ(destination.write_index, 3);
}

// The source's mutex is held by this thread for the whole call, and re-locking a std::mutex from
// the thread that already holds it is undefined, so the call must read the source without locking
// it.
TEST(RingBuffer, AppendFromTakesDestinationLockOnly) {
    RingBuffer<float> source;
    RingBuffer<float> destination;
    fill_at(source, 6, 4, ramp(5, 1));
    sdk::ring_reset(destination, 6);
    std::lock_guard<std::mutex> source_held(source.mutex);  // the source is read without its lock
    sdk::ring_append_from(destination, source, 1, 3);
    // Offset 1 and length 3 take the second to fourth samples, 2, 3 and 4.
    EXPECT_EQ(contents(destination), ramp(3, 2));
    // A successful try_lock shows the destination lock was released before the call returned.
    EXPECT_TRUE(destination.mutex.try_lock());
    destination.mutex.unlock();
}

// With read_index equal to write_index, the loop must add into all five slots once, starting at
// the oldest, and not stop at once because the two indices match.
TEST(RingBuffer, AddFrameOnFullRingAddsIntoEverySlotOnceFromOldest) {
    for (int32_t start = 0; start < 5; ++start) {
        SCOPED_TRACE(testing::Message() << "start " << start);
        RingBuffer<float> ring;
        fill_at(ring, 5, start, {1, 2, 3, 4, 5});
        EXPECT_EQ(ring.read_index, ring.write_index);
        sdk::AlignedBuffer<float> frame;
        sdk::aligned_buffer_allocate(frame, 5);
        frame.length = 5;
        for (int32_t i = 0; i < 5; ++i) frame[i] = 10.0f * static_cast<float>(i + 1);
        sdk::ring_add_frame(ring, frame);
        // Frame element i is added to the i-th oldest sample, e.g. 3 + 30 = 33, whatever the start
        // slot.
        EXPECT_EQ(contents(ring), (std::vector<float>{11, 22, 33, 44, 55}));
        EXPECT_EQ(ring.count, 5);
        EXPECT_EQ(ring.read_index, start);

        frame.length = 0;  // an empty frame does nothing
        sdk::ring_add_frame(ring, frame);
        EXPECT_EQ(contents(ring), (std::vector<float>{11, 22, 33, 44, 55}));
    }
}

// Only the first n numerator samples are divided, pairing them by FIFO position with the
// denominator's; the denominator is never changed.
TEST(RingBuffer, DivideByHandlesWrapInEitherRing) {
    const int32_t capacity = 6;
    for (int32_t numerator_start = 0; numerator_start < capacity; ++numerator_start) {
        for (int32_t denominator_start = 0; denominator_start < capacity; ++denominator_start) {
            for (int32_t n = 0; n <= capacity; ++n) {
                SCOPED_TRACE(testing::Message() << "numerator at " << numerator_start << " denominator at "
                                                << denominator_start << " n " << n);
                RingBuffer<float> numerator;
                RingBuffer<float> denominator;
                fill_at(numerator, capacity, numerator_start, {12, 24, 36, 48, 60, 72});
                fill_at(denominator, capacity, denominator_start, {2, 3, 4, 5, 6, 8});
                sdk::ring_divide_by(numerator, denominator, n);
                // 12 / 2 = 6, 24 / 3 = 8, 36 / 4 = 9, 48 / 5 = 9.6, 60 / 6 = 10 and 72 / 8 = 9;
                // the copy then restores the undivided tail past n.
                std::vector<float> expected = {6, 8, 9, 9.6f, 10, 9};
                const std::vector<float> untouched = {12, 24, 36, 48, 60, 72};
                std::copy(untouched.begin() + n, untouched.end(), expected.begin() + n);
                EXPECT_EQ(contents(numerator), expected);
                EXPECT_EQ(contents(denominator), (std::vector<float>{2, 3, 4, 5, 6, 8}));
                EXPECT_EQ(numerator.read_index, numerator_start);
            }
        }
    }
}

// Seven samples from slot 5 wrap after three slots, yet the copy must come out oldest first, and
// the ring keeps its contents.
TEST(RingBuffer, CopyOutOfWrappedRingIsInFifoOrder) {
    RingBuffer<float> ring;
    fill_at(ring, 8, 5, ramp(7, 1));
    sdk::AlignedBuffer<float> destination;
    sdk::aligned_buffer_allocate(destination, 8);
    sdk::ring_copy_out(destination, ring);
    // The destination's length is set to the number of samples copied.
    ASSERT_EQ(destination.length, 7);
    EXPECT_EQ(std::vector<float>(destination.data, destination.data + 7), ramp(7, 1));
    EXPECT_EQ(contents(ring), ramp(7, 1));

    sdk::ring_clear(ring);
    // Copying an empty ring still sets the destination's length, here to 0.
    sdk::ring_copy_out(destination, ring);
    EXPECT_EQ(destination.length, 0);
}

// A push into an unallocated growing ring allocates 16 slots.
TEST(RingBuffer, GrowingRingDoublesFromSixteenAndKeepsOrder) {
    RingBuffer<float> ring;
    ring.grow = true;
    sdk::ring_push(ring, 7.0f);
    EXPECT_EQ(ring.capacity, 16);
    EXPECT_EQ(contents(ring), std::vector<float>{7.0f});

    // 10 samples that wrap in a ring of 16, then 100 more.
    RingBuffer<float> wrapped;
    fill_at(wrapped, 16, 12, ramp(10, 1));
    wrapped.grow = true;
    // 10 held plus 100 new needs 110 slots, so the capacity doubles 16, 32, 64, 128.
    sdk::ring_write(wrapped, ramp(100, 11).data(), 100);
    EXPECT_EQ(wrapped.capacity, 128);
    // Growth unwraps the samples, moving the oldest to slot 0 so write_index equals the count,
    // 110.
    EXPECT_EQ(wrapped.read_index, 0);
    EXPECT_EQ(wrapped.write_index, 110);
    EXPECT_EQ(contents(wrapped), ramp(110, 1));

    // Growing exactly to the needed size leaves the ring full with write_index 0.
    RingBuffer<float> exact;
    fill_at(exact, 16, 3, ramp(16, 1));
    // Growing a full ring to twice its size unwraps it into the first 16 slots and leaves
    // write_index at 16.
    sdk::ring_grow(exact, 32);
    EXPECT_EQ(exact.capacity, 32);
    EXPECT_EQ(exact.write_index, 16);
    EXPECT_EQ(contents(exact), ramp(16, 1));

    // Appending from another ring grows the destination too.
    RingBuffer<float> destination;
    destination.grow = true;
    // The destination starts unallocated, so growth from nothing also reaches 128 for 110 samples.
    sdk::ring_append_range(destination, wrapped, 0, 110);
    EXPECT_EQ(destination.capacity, 128);
    EXPECT_EQ(contents(destination), ramp(110, 1));
}

TEST(RingBuffer, GrowingPastTheLargestCapacityThrowsBadAllocAndKeepsTheRing) {
    RingBuffer<float> ring;
    fill_at(ring, 16, 12, ramp(10, 1));
    ring.grow = true;
    const float value = 0.0f;
    // 10 held + this many appended is more than a 32-bit count can hold; the
    // samples are never read because the ring cannot take them.
    const int32_t n = INT32_MAX - 5;
    // Both the bulk write and the fill must reject the size before writing, since 10 + n exceeds
    // INT32_MAX.
    EXPECT_THROW(sdk::ring_write(ring, &value, n), std::bad_alloc);
    EXPECT_THROW(sdk::ring_fill(ring, value, n), std::bad_alloc);
    // After the throw the capacity and samples are unchanged.
    EXPECT_EQ(ring.capacity, 16);
    EXPECT_EQ(contents(ring), ramp(10, 1));
}

// Slot positions must be computed without overflowing 32 bits: p = 5 here is read_index + 5 =
// INT32_MAX + 3, which wraps to slot 3, holding 3.
TEST(RingBuffer, PositionsPastTheEndOfTheLargestArrayWrapToItsStart) {
    // A ring of 2^31 - 1 slots whose oldest sample sits 2 slots before the end:
    // read_index + p passes 2^31 - 1. Only slots at the start of the array are
    // read, so a small array stands in for the storage.
    std::vector<float> storage = ramp(16, 0);
    RingBuffer<float> ring;
    ring.capacity = INT32_MAX;
    ring.data = storage.data();
    ring.read_index = INT32_MAX - 2;
    ring.write_index = 8;
    ring.count = 10;
    EXPECT_EQ(ring.at(5), 3.0f);

    RingBuffer<float> destination;
    sdk::ring_reset(destination, 4);
    // Offset 5 and length 4 read slots 3 to 6 after the wrap, giving 3, 4, 5 and 6.
    sdk::ring_append_range(destination, ring, 5, 4);
    EXPECT_EQ(contents(destination), ramp(4, 3));

    sdk::ring_consume(ring, 4);  // past the end of the array
    // (INT32_MAX - 2 + 4) minus a capacity of INT32_MAX leaves the read index at 2.
    EXPECT_EQ(ring.read_index, 2);
    EXPECT_EQ(ring.count, 6);
    ring.data = nullptr;  // not this ring's to free
}

// A negative capacity throws std::bad_alloc, and by then the earlier 4-slot array is gone.
TEST(RingBuffer, ResetToNegativeCapacityThrowsBadAlloc) {
    RingBuffer<float> ring;
    sdk::ring_reset(ring, 4);
    EXPECT_THROW(sdk::ring_reset(ring, -1), std::bad_alloc);
    EXPECT_EQ(ring.data, nullptr);
}

// Release frees only the array; capacity and count keep their values.
TEST(RingBuffer, ReleaseFreesStorageAndKeepsCounts) {
    RingBuffer<float> ring;
    fill_at(ring, 8, 0, ramp(3, 1));
    sdk::ring_release(ring);
    EXPECT_EQ(ring.data, nullptr);
    EXPECT_EQ(ring.capacity, 8);
    EXPECT_EQ(ring.count, 3);
}

}  // namespace
