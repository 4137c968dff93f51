#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <vector>

#include "engine/rate_schedule.hpp"
#include "engine/time_series_view.hpp"
#include "engine/time_map.hpp"

namespace {

using sdk::AlignedBuffer;

void fill(AlignedBuffer<float>& buffer, std::initializer_list<float> values) {
    sdk::aligned_buffer_allocate(buffer, static_cast<int32_t>(values.size()));
    buffer.length = static_cast<int32_t>(values.size());
    int32_t i = 0;
    for (float v : values) buffer[i++] = v;
}

TEST(TimeSeriesView, InterpolatesClampsAndMovesOnlyForward) {
    AlignedBuffer<float> times, values;
    fill(times, {0.0f, 1.0f, 2.0f});
    fill(values, {1.0f, 3.0f, 5.0f});
    sdk::TimeSeriesView view;
    EXPECT_FALSE(sdk::time_series_present(view));
    sdk::time_series_set(view, times, values);
    ASSERT_TRUE(sdk::time_series_present(view));

    struct Step {
        double t;
        bool commit;
        float expected;
        int32_t cursor_after;
    };
    const Step steps[] = {
        {-1.0, true, 1.0f, 0}, {0.5, true, 2.0f, 0}, {1.5, true, 4.0f, 1},
        {0.5, true, 2.0f, 1},  // extrapolates the segment at the cursor
        {2.0, true, 5.0f, 1},  {7.0, true, 5.0f, 1},
    };
    for (const Step& step : steps) {
        EXPECT_FLOAT_EQ(sdk::time_series_at(view, step.t, step.commit), step.expected) << "t=" << step.t;
        EXPECT_EQ(view.cursor, step.cursor_after) << "t=" << step.t;
    }
}

TEST(TimeSeriesView, LookupWithoutCommitKeepsCursor) {
    AlignedBuffer<float> times, values;
    fill(times, {0.0f, 1.0f, 2.0f});
    fill(values, {1.0f, 3.0f, 5.0f});
    sdk::TimeSeriesView view;
    sdk::time_series_set(view, times, values);
    EXPECT_FLOAT_EQ(sdk::time_series_at(view, 1.5, false), 4.0f);
    EXPECT_EQ(view.cursor, 0);
}

TEST(TimeSeriesView, OnePointIsConstant) {
    AlignedBuffer<float> times, values;
    fill(times, {0.3f});
    fill(values, {7.0f});
    sdk::TimeSeriesView view;
    sdk::time_series_set(view, times, values);
    for (double t : {-2.0, 0.0, 0.3, 0.31, 100.0}) EXPECT_FLOAT_EQ(sdk::time_series_at(view, t, true), 7.0f);
}

TEST(SignedAmount, FactorsAndRateAmounts) {
    struct Case {
        float amount;
        float factor;
    };
    for (const Case& c : {Case{0.0f, 1.0f}, Case{1.0f, 2.0f}, Case{-1.0f, 0.5f}, Case{0.25f, 1.25f},
                          Case{-0.25f, 0.8f}}) {
        EXPECT_FLOAT_EQ(sdk::amount_factor(c.amount), c.factor) << c.amount;
        EXPECT_FLOAT_EQ(sdk::amount_reciprocal(c.amount), 1.0f / c.factor) << c.amount;
    }
    EXPECT_FLOAT_EQ(sdk::rate_amount(2.0f), -1.0f);
    EXPECT_FLOAT_EQ(sdk::rate_amount(0.5f), 1.0f);
    EXPECT_FLOAT_EQ(sdk::rate_amount(1.0f), 0.0f);
}

struct StretchCase {
    const char* name;
    std::vector<float> times;
    std::vector<float> amounts;
    double x;
    double expected;
};

class StretchIntegral : public ::testing::TestWithParam<StretchCase> {};

TEST_P(StretchIntegral, MapsInputTimeToOutputTime) {
    const StretchCase& c = GetParam();
    AlignedBuffer<float> times, amounts;
    sdk::aligned_buffer_allocate(times, static_cast<int32_t>(c.times.size()));
    sdk::aligned_buffer_allocate(amounts, static_cast<int32_t>(c.amounts.size()));
    times.length = static_cast<int32_t>(c.times.size());
    amounts.length = static_cast<int32_t>(c.amounts.size());
    for (size_t i = 0; i < c.times.size(); ++i) times[static_cast<int32_t>(i)] = c.times[i];
    for (size_t i = 0; i < c.amounts.size(); ++i) amounts[static_cast<int32_t>(i)] = c.amounts[i];
    EXPECT_NEAR(sdk::stretch_time_integral(times, amounts, c.x), c.expected, 1e-6) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StretchIntegral,
    ::testing::Values(StretchCase{"empty curve", {}, {}, 1.7, 1.7},
                      StretchCase{"x not positive", {0.0f}, {1.0f}, -0.5, -0.5},
                      StretchCase{"amount 1 doubles", {0.0f}, {1.0f}, 3.0, 6.0},
                      StretchCase{"amount -1 halves", {0.0f}, {-1.0f}, 3.0, 1.5},
                      StretchCase{"log segment", {0.0f, 1.0f}, {0.0f, 1.0f}, 1.0, 2.0 * std::log(2.0)},
                      StretchCase{"constant segment", {0.0f, 1.0f}, {0.5f, 0.5f}, 0.5, 0.75},
                      StretchCase{"head before first point", {2.0f}, {1.0f}, 1.0, 2.0},
                      StretchCase{"tail after last point", {0.0f, 1.0f}, {0.0f, -1.0f}, 3.0, std::log(2.0) + 1.0},
                      // A curve that begins before 0 counts from input time 0 on.
                      StretchCase{"constant curve from -1 s", {-1.0f, 1.0f}, {0.0f, 0.0f}, 0.5, 0.5},
                      StretchCase{"log segment across 0", {-1.0f, 1.0f}, {0.0f, 1.0f}, 1.0, 4.0 * std::log(1.5)},
                      StretchCase{"curve wholly before 0", {-2.0f, -1.0f}, {1.0f, 1.0f}, 3.0, 6.0},
                      // A breakpoint exactly at 0 s after one before it: the
                      // segment that ends at 0 s adds nothing, and the ones after
                      // it count. 4 ln(4/3) for the reciprocal falling from 1 at
                      // 0 s to 0.5 at 2 s, ln(2) / 2 + 1/2 for 2 falling to 1 over
                      // the first half second, then 1.
                      StretchCase{"ramp from a breakpoint at 0 s", {-1.0f, 0.0f, 2.0f}, {0.0f, 0.0f, 1.0f}, 1.0,
                                  4.0 * std::log(4.0 / 3.0)},
                      StretchCase{"compression to a breakpoint at 0 s", {-0.5f, 0.0f, 0.5f}, {-1.0f, -1.0f, 0.0f}, 1.0,
                                  0.5 * std::log(2.0) + 0.5},
                      // Far before 0 nothing is integrated and subtracted again.
                      StretchCase{"identity from -1e16 s", {-1e16f, 0.0f}, {0.0f, 0.0f}, 1.0, 1.0},
                      StretchCase{"compression only before 0", {-1.0f, 0.0f}, {-1e16f, 0.0f}, 1.0, 1.0},
                      // The reciprocal falls from 1e17 to 1 over the first second:
                      // ln of their ratio over their difference, where 1 + z is 0.
                      StretchCase{"reciprocal falling to 1e-17 of itself", {0.0f, 1.0f}, {-1e17f, 0.0f}, 2.0, 1.0},
                      // Reciprocals 1/11 and 1/11.00012 differ by less than 1e-6:
                      // still the logarithmic mean, not the plain one (110.0 s).
                      StretchCase{"near-equal neighbours", {0.0f, 10.0f}, {10.0f, 10.00012f}, 10.0,
                                  110.00060074469993},
                      // A first point far before 0 s still gives the reciprocal
                      // at 0 s its share: 0.35 falling to 0.25 over the first
                      // second, 10 ln(1.4) (a fraction from the far end that
                      // rounds to 1 would give 4 s).
                      StretchCase{"far first point", {-1e16f, 1.0f}, {-1e15f, 3.0f}, 1.0, 3.3647223866499796},
                      StretchCase{"far first point, 0.55 to 0.45", {-1e30f, 3.0f}, {-1e29f, 3.0f}, 1.0,
                                  2.0067069546215116},
                      StretchCase{"far first point, 91 to 61", {-1e16f, 3.0f}, {-3e17f, 0.0f}, 1.0,
                                  0.013332855309689104},
                      StretchCase{"far first point, 4 to 3", {-1e30f, 3.0f}, {-1e30f, 0.0f}, 1.0,
                                  0.2876820724517809}));

TEST(RateSchedule, StepLookupAndConsume) {
    sdk::RateSchedule schedule;
    EXPECT_FALSE(schedule.present());
    schedule.push_breakpoint(5.0f, 1.0f);  // the first breakpoint sits at (0, 0)
    EXPECT_FLOAT_EQ(schedule.input_times.front(), 0.0f);
    EXPECT_FLOAT_EQ(schedule.output_times.front(), 0.0f);
    for (double t : {-1.0, 0.0, 3.0}) EXPECT_FLOAT_EQ(schedule.value_at(t, true), 1.0f);

    schedule.push_breakpoint(2.0f, 2.0f);  // T = (2 - 0) / 1 + 0
    EXPECT_FLOAT_EQ(schedule.output_times.back(), 2.0f);
    EXPECT_FLOAT_EQ(schedule.value_at(1.99, true), 1.0f);
    EXPECT_FLOAT_EQ(schedule.value_at(2.0, true), 2.0f);
    EXPECT_EQ(schedule.rates.size(), 2u);  // at or past the last point nothing is dropped
}

TEST(RateSchedule, ConsumeDropsPassedBreakpoints) {
    sdk::RateSchedule schedule;
    schedule.push_breakpoint(0.0f, 1.0f);
    schedule.push_breakpoint(1.0f, 2.0f);  // output 1
    schedule.push_breakpoint(3.0f, 4.0f);  // output 1 + 2 / 2 = 2
    EXPECT_FLOAT_EQ(schedule.value_at(1.5, false), 2.0f);
    EXPECT_EQ(schedule.rates.size(), 3u);
    EXPECT_FLOAT_EQ(schedule.value_at(1.5, true), 2.0f);
    EXPECT_EQ(schedule.rates.size(), 2u);
    EXPECT_EQ(schedule.cursor, 0);
    EXPECT_FLOAT_EQ(schedule.value_at(1.2, true), 2.0f);
    schedule.clear();
    EXPECT_FALSE(schedule.present());
}

}  // namespace
