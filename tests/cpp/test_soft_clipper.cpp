/*
 * Checks that soft_clip leaves samples up to a knee unchanged and bends larger ones toward a
 * ceiling, working on rings whose samples wrap past the end of their storage. The tests check
 * exact values at known inputs, a curve that rises with slope at most 1 and stays under the
 * ceiling, empty and NaN rings left alone, and a hard clip when the knee is not below the ceiling.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "foundations/soft_clipper.hpp"

namespace {

constexpr float kCeiling = 0.9921875f;

// A ring whose samples wrap around the end of its storage.
void fill_wrapped(sdk::RingBuffer<float>& ring, const std::vector<float>& samples) {
    sdk::ring_reset(ring, static_cast<int32_t>(samples.size()) + 3);
    sdk::ring_fill(ring, 0.0f, 5);
    sdk::ring_consume(ring, 4);
    sdk::ring_write(ring, samples.data(), static_cast<int32_t>(samples.size()));
    sdk::ring_consume(ring, 1);
}

TEST(SoftClipper, TransferCurveAtKnownPointsOverAWrappedRing) {
    struct Case {
        float in;
        float out;
        float tolerance;
    };
    const Case cases[] = {
        {0.0f, 0.0f, 0.0f},       {0.3f, 0.3f, 0.0f},         {0.5f, 0.5f, 0.0f},
        {-0.5f, -0.5f, 0.0f},     {0.6f, 0.59338f, 1e-5f},    {0.8f, 0.74318f, 1e-5f},
        {1.0f, 0.84980f, 1e-5f},  {-1.0f, -0.84980f, 1e-5f},  {1.5f, 0.97564f, 1e-5f},
        {1.9765625f, kCeiling, 0.0f}, {2.5f, kCeiling, 0.0f}, {-7.0f, -kCeiling, 0.0f},
        {INFINITY, kCeiling, 0.0f},
    };
    std::vector<float> samples;
    for (const Case& c : cases) samples.push_back(c.in);
    sdk::RingBuffer<float> ring;
    fill_wrapped(ring, samples);
    ASSERT_GT(ring.read_index + ring.count, ring.capacity);

    sdk::soft_clip(ring, 0.5f, kCeiling);
    ASSERT_EQ(ring.count, static_cast<int32_t>(samples.size()));
    for (size_t j = 0; j < samples.size(); ++j) {
        SCOPED_TRACE(cases[j].in);
        EXPECT_NEAR(ring.at(static_cast<int32_t>(j)), cases[j].out, cases[j].tolerance);
    }
}

TEST(SoftClipper, CurveIsContinuousMonotoneAndBounded) {
    std::vector<float> samples;
    for (float v = 0.0f; v < 2.5f; v += 0.001f) samples.push_back(v);
    sdk::RingBuffer<float> ring;
    fill_wrapped(ring, samples);
    sdk::soft_clip(ring, 0.5f, kCeiling);
    for (int32_t j = 1; j < ring.count; ++j) {
        EXPECT_GE(ring.at(j), ring.at(j - 1)) << samples[j];
        // Inputs rise by 0.001 per sample, so an output step above 0.001, plus 0.1% for rounding,
        // would mean a slope above 1.
        EXPECT_LE(ring.at(j) - ring.at(j - 1), 0.001f * 1.001f) << samples[j];  // slope at most 1
        EXPECT_LE(ring.at(j), kCeiling);
    }
}

TEST(SoftClipper, NanAndEmptyRingsAreLeftAlone) {
    sdk::RingBuffer<float> ring;
    sdk::ring_reset(ring, 4);
    sdk::soft_clip(ring, 0.5f, kCeiling);
    EXPECT_EQ(ring.count, 0);

    sdk::ring_push(ring, NAN);
    sdk::soft_clip(ring, 0.5f, kCeiling);
    EXPECT_TRUE(std::isnan(ring.at(0)));
}

TEST(SoftClipper, KneeAtOrAboveTheCeilingClipsHard) {
    for (float knee : {kCeiling, 1.5f}) {
        SCOPED_TRACE(knee);
        sdk::RingBuffer<float> ring;
        // 0.99 lies under kCeiling, so it passes unchanged even with knee 1.5; only ±1.2 are cut
        // to the ceiling.
        fill_wrapped(ring, {0.2f, 0.99f, 1.2f, -1.2f, -0.7f});
        sdk::soft_clip(ring, knee, kCeiling);
        const float expected[] = {0.2f, 0.99f, kCeiling, -kCeiling, -0.7f};
        for (int32_t j = 0; j < 5; ++j) EXPECT_EQ(ring.at(j), expected[j]);
    }
}

}  // namespace
