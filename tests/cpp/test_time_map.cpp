#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/rate_schedule.hpp"
#include "engine/time_map.hpp"

namespace {

using sdk::AlignedBuffer;

struct Curve {
    std::string name;
    std::vector<float> times;
    std::vector<float> amounts;
};

void fill(AlignedBuffer<float>& buffer, const std::vector<float>& values) {
    sdk::aligned_buffer_allocate(buffer, static_cast<int32_t>(values.size()));
    buffer.length = static_cast<int32_t>(values.size());
    for (size_t i = 0; i < values.size(); ++i) buffer[static_cast<int32_t>(i)] = values[i];
}

// A dense curve that crosses 0 s, with amounts from a strong compression to a
// strong stretch.
Curve random_curve() {
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> step(0.001f, 0.2f), amount(-40.0f, 9.0f);
    Curve curve{"200 random points across 0 s", {-3.0f}, {amount(generator)}};
    for (int i = 1; i < 200; ++i) {
        curve.times.push_back(curve.times.back() + step(generator));
        curve.amounts.push_back(amount(generator));
    }
    return curve;
}

std::vector<Curve> curves() {
    return {
        {"one point", {0.0f}, {1.0f}},
        {"first point after 0 s", {2.0f, 3.0f}, {1.0f, -3.0f}},
        {"wholly before 0 s", {-2.0f, -1.0f}, {-0.5f, 1.0f}},
        {"ramp across 0 s", {-1.0f, 1.0f, 2.0f}, {0.0f, 1.0f, -0.5f}},
        // The point far before 0 s gives the reciprocal at 0 s a share that a
        // fraction rounded to 1 would lose.
        {"far first point", {-1e16f, 1.0f}, {-1e15f, 3.0f}},
        {"far first point, far last point", {-1e16f, 1e16f}, {-1e16f, 1e16f}},
        {"reciprocal falling to 1e-17 of itself", {0.0f, 1.0f}, {-1e17f, 0.0f}},
        {"stretch of 1e6 turning to a compression", {0.0f, 1.0f, 1.001f}, {1e6f, 1e6f, -3.0f}},
        {"near-equal neighbours", {0.0f, 10.0f}, {10.0f, 10.00012f}},
        random_curve(),
    };
}

// Input times from 0 s to 5 s, and points just after each breakpoint.
std::vector<double> probe_times(const Curve& curve) {
    std::vector<double> xs;
    for (int i = 0; i <= 500; ++i) xs.push_back(i * 0.01);
    for (float t : curve.times) {
        if (t > 0.0f && t < 5.0f) xs.push_back(t + 1e-7);
    }
    return xs;
}

// Each case's curve in the engine's buffers, and its map.
class TimeMapCurves : public ::testing::TestWithParam<Curve> {
protected:
    void SetUp() override {
        fill(times, GetParam().times);
        fill(amounts, GetParam().amounts);
        sdk::time_map_build(map, times, amounts);
    }

    AlignedBuffer<float> times, amounts;
    sdk::TimeMap map;
};

// Read backwards, the map gives the input time whose stretch integral is the
// output time, to within a few rounding steps of either, also near 0 s for
// curves that begin far before it and across reciprocals 1e30 apart.
TEST_P(TimeMapCurves, InverseOfTheStretchIntegral) {
    const Curve& curve = GetParam();
    for (double x : probe_times(curve)) {
        const double tau = sdk::stretch_time_integral(times, amounts, x);
        const double back = sdk::time_map_input_at(map, tau);
        // A rounding step of tau moves the input time by the reciprocal's share.
        const double tau_step = std::nextafter(tau, INFINITY) - tau;
        const double tolerance = 1e-9 * std::max(1.0, x) + 4.0 * tau_step * sdk::time_map_reciprocal_at(map, x);
        EXPECT_NEAR(back, x, tolerance) << curve.name << ", x " << x << ", tau " << tau;
    }
}

// The knots are the breakpoints and input time 0; each one's output time is
// the stretch integral up to it (minus the integral from it to 0 before 0 s).
TEST_P(TimeMapCurves, KnotsCarryTheIntegral) {
    const Curve& curve = GetParam();
    bool zero_is_breakpoint = false;
    for (float t : curve.times) zero_is_breakpoint = zero_is_breakpoint || t == 0.0f;
    ASSERT_EQ(map.input_times.length, static_cast<int32_t>(curve.times.size()) + (zero_is_breakpoint ? 0 : 1));
    for (int32_t k = 0; k < map.input_times.length; ++k) {
        const double x = map.input_times[k];
        if (k > 0) {
            EXPECT_LT(map.input_times[k - 1], x) << curve.name;
            EXPECT_LT(map.output_times[k - 1], map.output_times[k]) << curve.name;
        }
        if (x == 0.0) {
            EXPECT_EQ(map.output_times[k], 0.0) << curve.name;
        }
        if (x > 0.0 && x < 1e6) {
            const double expected = sdk::stretch_time_integral(times, amounts, x);
            EXPECT_NEAR(map.output_times[k], expected, 1e-12 * std::max(1.0, std::fabs(expected))) << curve.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Curves, TimeMapCurves, ::testing::ValuesIn(curves()));

// Before the first knot and after the last the end factors hold; at input time
// 0 a curve that reaches it from far before takes the reciprocal interpolated
// from the nearer end.
TEST(TimeMap, EndsAndTheReciprocalAtZero) {
    AlignedBuffer<float> times, amounts;
    fill(times, {1.0f, 2.0f});
    fill(amounts, {1.0f, -1.0f});  // factor 2, then 1/2
    sdk::TimeMap map;
    sdk::time_map_build(map, times, amounts);
    EXPECT_DOUBLE_EQ(sdk::time_map_input_at(map, 1.0), 0.5);     // head: factor 2 from 0 s
    EXPECT_DOUBLE_EQ(sdk::time_map_input_at(map, -1.0), -0.5);   // and before it
    const double last = map.output_times[map.output_times.length - 1];
    EXPECT_DOUBLE_EQ(sdk::time_map_input_at(map, last + 1.0), 4.0);  // tail: factor 1/2 after 2 s
    EXPECT_DOUBLE_EQ(sdk::time_map_reciprocal_at(map, 0.0), 0.5);
    EXPECT_DOUBLE_EQ(sdk::time_map_reciprocal_at(map, 1.5), 1.25);
    EXPECT_DOUBLE_EQ(sdk::time_map_reciprocal_at(map, 7.0), 2.0);

    fill(times, {-1e16f, 1.0f});
    fill(amounts, {-1e15f, 3.0f});
    sdk::time_map_build(map, times, amounts);
    // 0.25 + (1e15 - 0.25) / (1e16 + 1), to the precision of the float times
    EXPECT_NEAR(sdk::time_map_reciprocal_at(map, 0.0), 0.35, 1e-8);
    // Before 0 s on the same piece, measured from its nearer knot: the
    // reciprocal runs linearly from r(-0.5 s) down to r(0), so input time
    // -0.5 s lies at -ln(r(-0.5) / r(0)) / slope output seconds.
    const double far = sdk::amount_reciprocal(-1e15f);
    const double slope = (far - 0.25) / (1.0 - static_cast<double>(-1e16f));
    const double r0 = 0.25 + slope;
    const double tau = -std::log((r0 + 0.5 * slope) / r0) / slope;
    EXPECT_NEAR(sdk::time_map_input_at(map, tau), -0.5, 1e-9);
}

// Many breakpoints before 0 s: each one's output time follows from its
// neighbour's, and the ones at and after 0 s are as precise as for a curve
// without them.
TEST(TimeMap, ManyBreakpointsBeforeZero) {
    std::vector<float> t, a;
    std::mt19937 generator(3);
    std::uniform_real_distribution<float> amount(-2.0f, 2.0f);
    for (int i = 0; i < 100000; ++i) {
        t.push_back(-1000.0f + i * 0.01f);
        a.push_back(amount(generator));
    }
    t.push_back(0.5f);
    a.push_back(1.0f);
    AlignedBuffer<float> times, amounts;
    fill(times, t);
    fill(amounts, a);
    sdk::TimeMap map;
    sdk::time_map_build(map, times, amounts);
    for (double x : {0.1, 0.5, 2.0}) {
        EXPECT_NEAR(sdk::time_map_input_at(map, sdk::stretch_time_integral(times, amounts, x)), x, 1e-12);
    }
}

// The least and greatest amount over an input span: the breakpoints around
// it, the one at or before its start and the one at or after its end included.
TEST(CurveAmountRange, BreakpointsAroundTheSpan) {
    AlignedBuffer<float> times, amounts;
    fill(times, {0.0f, 1.0f, 2.0f, 3.0f});
    fill(amounts, {0.5f, 0.5f, -2.0f, 4.0f});
    struct Case {
        double from, to;
        float least, greatest;
    };
    for (const Case& c : {Case{-5.0, -1.0, 0.5f, 0.5f},   // before the first breakpoint
                          Case{0.2, 0.9, 0.5f, 0.5f},     // within a held segment
                          Case{0.0, 1.0, 0.5f, 0.5f},     // exactly over it
                          Case{0.5, 1.0, 0.5f, 0.5f},     // ending on its last point
                          Case{0.5, 1.01, -2.0f, 0.5f},   // reaching into the next segment
                          Case{1.0, 1.5, -2.0f, 0.5f},    // from a breakpoint on
                          Case{1.5, 2.5, -2.0f, 4.0f},    // across a breakpoint
                          Case{3.0, 9.0, 4.0f, 4.0f},     // from the last breakpoint on
                          Case{-1.0, 9.0, -2.0f, 4.0f}}) {
        const sdk::AmountRange range = sdk::curve_amount_range(times, amounts, c.from, c.to);
        EXPECT_EQ(range.least, c.least) << c.from << " to " << c.to;
        EXPECT_EQ(range.greatest, c.greatest) << c.from << " to " << c.to;
    }
}

}  // namespace
