/*
 * Tests the shared lookup tables (decibel-to-gain, cosine, sine and clipper curve) and the
 * raised-cosine table that is built at run time, all read through lookup_table_read. Each table
 * carries count, x_first, x_last, step, scale and values, and the tests pin the values that
 * building by repeated step additions actually reaches. Reads are checked inside the range, just
 * below the first point (linear extrapolation), a full step or more below it (the first value) and
 * past the last point (the last value). The raised-cosine table can be rebuilt in place and must
 * be handed to lookup_table_release to drop its values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "foundations/lookup_table.hpp"

namespace {

// Expected shape of one named table, compared field by field against the table it points to.
struct TableShape {
    const char* name;
    const sdk::LookupTable* table;
    float x_first;
    float x_last;
    float scale;
    int32_t count;
};

// x_last is where repeated float additions of step end, not x_first + (count - 1) * step exactly,
// so it is pinned to a tolerance; scale is close to 1 / step, e.g. 1 / 0.2502085 ≈ 3.9967 and 1 /
// 0.005 = 200.
TEST(LookupTableProcessTables, ShapesAreThoseTheAccumulatedBuildReaches) {
    const TableShape shapes[] = {
        {"db2lin", &sdk::db2lin_table, -300.0f, 0.0030071f, 3.9966264f, 1200},
        {"cos", &sdk::cos_table, 0.0f, 6.2831922f, 158.99562f, 1000},
        {"sin", &sdk::sin_table, 0.0f, 6.2831922f, 158.99562f, 1000},
        {"clipper", &sdk::clipper_curve_table, 0.0f, 3.0f, 200.0f, 601},
    };
    for (const TableShape& s : shapes) {
        SCOPED_TRACE(s.name);
        ASSERT_NE(s.table->values, nullptr);
        EXPECT_EQ(s.table->count, s.count);
        EXPECT_EQ(s.table->x_first, s.x_first);
        // The absolute 1e-7 keeps the tolerance usable for db2lin, whose x_last of about 0.003
        // makes the relative part tiny.
        EXPECT_NEAR(s.table->x_last, s.x_last, 2e-6f * std::fabs(s.x_last) + 1e-7f);
        EXPECT_NEAR(s.table->scale, s.scale, 2e-6f * s.scale);
    }
    EXPECT_FLOAT_EQ(sdk::db2lin_table.step, 0.2502085f);
    EXPECT_FLOAT_EQ(sdk::cos_table.step, 0.0062894751f);
    EXPECT_EQ(sdk::clipper_curve_table.step, 0.005f);
    // The last cosine point lies at about 6.2832, just past 2π, and rounds to exactly 1 like the
    // first.
    EXPECT_EQ(sdk::cos_table.values[999], 1.0f);
    EXPECT_EQ(sdk::cos_table.values[0], 1.0f);
    EXPECT_EQ(sdk::sin_table.values[0], 0.0f);
}

TEST(LookupTableProcessTables, Db2linReadsGainsAndExtrapolatesJustBelowTheFirstPoint) {
    struct Case {
        float db;
        float gain;
        float tolerance;
    };
    // The last point sits at about 0.003 dB, so its gain 10^(0.003 / 20) is about 1.000346 rather
    // than 1.
    const float last = sdk::db2lin_table.values[1199];
    const Case cases[] = {
        {0.0f, 1.0000031f, 2e-7f},
        {-6.0f, 0.50119f, 1e-5f},
        {-300.0f, 1e-15f, 1e-21f},
        {-300.1f, 9.883e-16f, 1e-19f},     // extrapolated below the first point
        {-300.2502f, 1e-15f, 1e-21f},      // a step below: the first value
        {-1000.0f, 1e-15f, 1e-21f},
        {0.004f, last, 0.0f},              // past the last point: the last value
        {50.0f, last, 0.0f},
    };
    EXPECT_NEAR(last, 1.000346f, 1e-6f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db);
        EXPECT_NEAR(sdk::lookup_table_read(sdk::db2lin_table, c.db), c.gain, c.tolerance);
    }
    // One full step or more below x_first clamps to values[0] exactly; less than a step below
    // extrapolates, as -300.1 gives 9.883e-16 below the first value of 1e-15.
    EXPECT_EQ(sdk::lookup_table_read(sdk::db2lin_table, -300.2502f), sdk::db2lin_table.values[0]);
}

TEST(LookupTableProcessTables, CosineAndSineReadsFollowTheFunctions) {
    // The step of 0.0137 does not divide the grid, so reads fall between points as well as near
    // them.
    for (float x = 0.0f; x < 6.28f; x += 0.0137f) {
        EXPECT_NEAR(sdk::lookup_table_read(sdk::cos_table, x), std::cos(x), 2e-5f) << x;
        EXPECT_NEAR(sdk::lookup_table_read(sdk::sin_table, x), std::sin(x), 2e-5f) << x;
    }
}

TEST(LookupTableProcessTables, ClipperCurveConstants) {
    const float* v = sdk::clipper_curve_table.values;
    // 1 - (1 - 0.005 k / 3)^3 in double, rounded to single.
    EXPECT_EQ(v[0], 0.0f);
    // For example k = 100 gives 1 - (5/6)^3 = 91/216 ≈ 0.4212963, and k = 300 gives 1 - 0.5^3 =
    // 0.875 exactly.
    EXPECT_EQ(v[1], 0.004991671f);
    EXPECT_EQ(v[2], 0.009966704f);
    EXPECT_EQ(v[100], 0.4212963f);
    EXPECT_EQ(v[300], 0.875f);
    EXPECT_EQ(v[500], 0.9953704f);
    EXPECT_EQ(v[598], 0.99999994f);
    EXPECT_EQ(v[599], 1.0f);
    EXPECT_EQ(v[600], 1.0f);
    // The curve must never fall from one point to the next.
    for (int k = 1; k <= 600; ++k) EXPECT_GE(v[k], v[k - 1]) << k;
}

TEST(LookupTableRaisedCosine, KernelValuesAndPole) {
    sdk::RaisedCosineTable table;
    // beta 0.25 puts the pole at x = 2: x = 2 is not on the accumulated grid,
    // so the kernel is evaluated by its formula next to the pole.
    sdk::build_raised_cosine_table(table, 0.25f);
    // 240 points span 0 to about 6, so step ≈ 6 / 239 ≈ 0.0251 and scale ≈ 239 / 6 ≈ 39.833.
    EXPECT_EQ(table.taps, 5);
    EXPECT_EQ(table.beta, 0.25f);
    EXPECT_EQ(table.count, 240);
    EXPECT_NEAR(table.x_last, 5.9999886f, 1e-6f);
    EXPECT_NEAR(table.scale, 39.833408f, 1e-4f);
    EXPECT_EQ(table.values[0], 1.0f);
    for (int k = 1; k < 240; ++k) {
        const double x = k * (6.0 / 239.0);
        // The reference formula divides by 1 - 0.25 x^2, which vanishes at x = 2, so grid points
        // within 0.05 of the pole are not compared.
        if (std::fabs(x - 2.0) < 0.05) continue;
        const double pi = 3.141592653589793;
        const double expected = std::sin(pi * x) / (pi * x) * std::cos(pi * 0.25 * x) / (1.0 - 0.25 * x * x);
        EXPECT_NEAR(table.values[k], expected, 2e-4) << k;
    }
    // Building again replaces the values; beta 0 gives the plain sinc.
    sdk::build_raised_cosine_table(table, 0.0f);
    // With beta 0 the kernel at 0.5 is sin(π/2) / (π/2) = 2/π.
    EXPECT_NEAR(sdk::lookup_table_read(table, 0.5f), 2.0f / 3.1415927f, 1e-4f);
    sdk::lookup_table_release(table);
    // Release leaves values null, so the table no longer points at freed memory.
    EXPECT_EQ(table.values, nullptr);
}

TEST(LookupTableRaisedCosine, PoleOnTheGridTakesTheLimit) {
    // The first grid point x = step is the pole when beta = 1 / (2 step).
    sdk::RaisedCosineTable probe;
    // A probe built with beta 0 only supplies the grid step.
    sdk::build_raised_cosine_table(probe, 0.0f);
    const float step = probe.step;
    const float beta = 1.0f / (2.0f * step);
    // The float round trip from beta back to step must be exact, or the pole would miss grid point
    // 1.
    ASSERT_EQ(1.0f / (2.0f * beta), step);
    sdk::RaisedCosineTable table;
    sdk::build_raised_cosine_table(table, beta);
    const float s = std::sin(3.1415927f * step) / (3.1415927f * step);
    // At the pole the raised-cosine factor tends to π/4, so point 1 must equal π/4 times the sinc
    // value there, bit for bit, and must not be infinite or NaN.
    EXPECT_EQ(table.values[1], 0.7853982f * s);
    EXPECT_TRUE(std::isfinite(table.values[1]));
}

}  // namespace
