#include <gtest/gtest.h>

#include "foundations/ring_buffer.hpp"

TEST(RingBufferSmoke, WriteAndCopyOut) {
    sdk::RingBuffer<float> ring;
    sdk::ring_reset(ring, 4);
    const float values[] = {1, 2, 3};
    sdk::ring_write(ring, values, 3);
    EXPECT_EQ(ring.count, 3);
}
