/*
 * Tests the loudness weighting curve, given as two parallel arrays of frequency and level with
 * kLoudnessWeightingPoints entries. Point 0 is a 0 Hz entry whose level turns any gain 10^(-dB/20)
 * into zero. From point 1 on, the frequency rises by a hundredth of a decade per point, starting
 * at 1 Hz.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/loudness_weighting.hpp"

namespace {

// One quoted row, found at index point in both arrays.
struct CurveRow {
    int32_t point;
    float hz;
    float db;
    float db_tolerance;  // half a unit of the last quoted digit
};

// Rows of the 50-phon contour as quoted to seven significant digits.
constexpr CurveRow kQuotedRows[] = {
    {1, 1.0f, 153.1788f, 5e-5f},        {101, 10.0f, 121.5652f, 5e-5f},     {201, 100.0f, 71.60947f, 5e-6f},
    {301, 1000.0f, 50.01103f, 5e-6f},   {401, 10000.0f, 63.77982f, 5e-6f},  {421, 15848.9f, 48.20422f, 5e-6f},
    {438, 23442.3f, 216.8944f, 5e-5f},
};

TEST(LoudnessWeightingCurve, PinsQuotedContourRows) {
    const auto& hz = sdk::loudness_weighting_hz();
    const auto& db = sdk::loudness_weighting_db();
    for (const CurveRow& row : kQuotedRows) {
        SCOPED_TRACE(row.point);
        EXPECT_NEAR(hz[row.point], row.hz, row.hz * 1e-5f);
        EXPECT_NEAR(db[row.point], row.db, row.db_tolerance);
    }
}

TEST(LoudnessWeightingCurve, ZeroHertzPointSilencesAndAxisIsLogarithmic) {
    const auto& hz = sdk::loudness_weighting_hz();
    const auto& db = sdk::loudness_weighting_db();
    EXPECT_EQ(hz[0], 0.0f);
    EXPECT_EQ(db[0], 1000000.0f);
    // 10^(-1e6 * 0.05) underflows to zero in float, so the 0 Hz point removes all gain.
    EXPECT_EQ(std::pow(10.0f, -db[0] * 0.05f), 0.0f);
    for (int32_t k = 1; k < sdk::kLoudnessWeightingPoints; ++k) {
        ASSERT_GT(hz[k], hz[k - 1]) << k;
        // Point k lies at 10^((k - 1) / 100), e.g. point 301 at 10^3 = 1000 Hz, as in the quoted
        // rows.
        ASSERT_FLOAT_EQ(hz[k], static_cast<float>(std::pow(10.0, (k - 1) / 100.0))) << k;
        ASSERT_TRUE(std::isfinite(db[k])) << k;
    }
}

}  // namespace
