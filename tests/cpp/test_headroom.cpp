#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundations/headroom.hpp"

namespace {

using sdk::RingBuffer;

// The shift brings a peak within full scale by the least power of two, and a
// peak within full scale is left alone.
TEST(Headroom, ShiftBringsThePeakWithinFullScale) {
    struct Case {
        float peak;
        int32_t shift;
    };
    for (const Case& c : {Case{0.0f, 0}, Case{0.3f, 0}, Case{1.0f, 0}, Case{std::nextafter(1.0f, 2.0f), 1},
                          Case{2.0f, 1}, Case{2.5f, 2}, Case{32768.0f, 15}, Case{1e19f, 64},
                          Case{std::numeric_limits<float>::max(), 128}}) {
        EXPECT_EQ(sdk::headroom_shift(c.peak), c.shift) << c.peak;
        const float scaled = std::ldexp(c.peak, -c.shift);
        EXPECT_LE(scaled, 1.0f) << c.peak;
        if (c.shift > 0) {
            EXPECT_GT(scaled, 0.5f) << c.peak;
        }
    }
}

// The peak passes over samples that are not finite; scaling reaches both runs
// of a ring that wraps.
TEST(Headroom, PeakAndScaleCoverTheWholeRing) {
    RingBuffer<float> ring;
    sdk::ring_reset(ring, 4);
    for (float v : {9.0f, 9.0f, 9.0f}) sdk::ring_push(ring, v);
    sdk::ring_consume(ring, 3);
    for (float v : {-3.0f, std::numeric_limits<float>::infinity(), std::nanf(""), 0.5f}) sdk::ring_push(ring, v);
    EXPECT_EQ(sdk::ring_peak(ring), 3.0f);
    sdk::ring_scale_by_power_of_two(ring, -2);
    EXPECT_EQ(ring.at(0), -0.75f);
    EXPECT_EQ(ring.at(3), 0.125f);
    EXPECT_EQ(sdk::ring_peak(ring), 0.75f);
    // Down to within full scale and back up from the top of the float range.
    const float largest = std::numeric_limits<float>::max();
    sdk::ring_clear(ring);
    sdk::ring_push(ring, largest);
    sdk::ring_scale_by_power_of_two(ring, -128);
    EXPECT_LT(ring.at(0), 1.0f);
    sdk::ring_scale_by_power_of_two(ring, 128);
    EXPECT_EQ(ring.at(0), largest);
}

}  // namespace
