#include <gtest/gtest.h>

#include <cstdint>

#include "engine/ola_engine.hpp"
#include "engine/window_sum_floor.hpp"

namespace {

using sdk::count_floored_window_sums;

// The base engine's own count: n samples pushed once into an output ring with
// room for all of them and a hop (push never waits), then flushed.
int64_t engine_count(int32_t winlen, int32_t timestep, int32_t n) {
    sdk::OlaParams params;
    params.rate = 8000.0f;
    params.winlen = winlen;
    params.timestep = timestep;
    sdk::OlaEngine engine;
    engine.configure(params);
    sdk::RingBuffer<float> in;
    sdk::RingBuffer<float> out;
    sdk::ring_reset(in, n);
    sdk::ring_fill(in, 1.0f, n);
    sdk::ring_reset(out, n + timestep);
    EXPECT_EQ(engine.push(in, &out), n);
    engine.flush(-1, &out);
    EXPECT_EQ(out.count, n);
    return engine.nb_imperfect_reconstruction;
}

struct Geometry {
    int32_t winlen, timestep, n;
};

class FlooredCountTable : public ::testing::TestWithParam<Geometry> {};

// Geometries around the floor: frames of about 671,000 samples whose ends fall
// below it, hops as long as the frame or a little shorter (the ends of two
// frames then meet in one sample), signals that end before the first frame's
// last element, between its last element and the next frame's, and beyond.
TEST_P(FlooredCountTable, EqualsTheEnginesCount) {
    const Geometry g = GetParam();
    SCOPED_TRACE(testing::Message() << "winlen " << g.winlen << " timestep " << g.timestep << " n " << g.n);
    EXPECT_EQ(count_floored_window_sums(g.winlen, g.timestep, g.n), engine_count(g.winlen, g.timestep, g.n));
}

INSTANTIATE_TEST_SUITE_P(
    NearTheFloor, FlooredCountTable,
    ::testing::Values(Geometry{670890, 670890, 1000000}, Geometry{670891, 670891, 1000000},
                      Geometry{670891, 670891, 0}, Geometry{670891, 670891, 1}, Geometry{670891, 670891, 335445},
                      Geometry{670891, 670891, 335446}, Geometry{670891, 670891, 335500},
                      Geometry{670891, 670891, 1006336}, Geometry{670891, 670891, 2500001},
                      Geometry{670891, 670890, 1000000}, Geometry{670891, 670887, 1400000},
                      Geometry{670892, 335446, 1000000}, Geometry{700001, 700001, 2100003},
                      Geometry{700002, 699000, 1600000}, Geometry{1000003, 999990, 3000000},
                      Geometry{1000003, 900001, 2500000}, Geometry{441, 441, 5000}, Geometry{2, 2, 7},
                      Geometry{2, 1, 7}));

// Signals that end just before and at the first floored output sample, with
// each sample in one frame (timestep = winlen). The engine centres the first
// frame on element (winlen - 1) / 2 of an odd and an even winlen alike: the
// first floored sample is output sample 335,400 for frames of 670,891 samples
// and 335,368 for frames of 670,892 (winlen / 2 would make it 335,367). Frames
// of 670,899 samples hold values exactly at the floor (elements 229 to 231 and
// 670,667 to 670,669), which are divided by, not floored: 458 of 335,682
// samples fall strictly below it.
INSTANTIATE_TEST_SUITE_P(
    ZoneEdges, FlooredCountTable,
    ::testing::Values(Geometry{670891, 670891, 335400}, Geometry{670891, 670891, 335401},
                      Geometry{670892, 670892, 335368}, Geometry{670892, 670892, 335369},
                      Geometry{670899, 670899, 335682}));

// With no budget for counting one sample at a time, the bounds alone decide:
// the frames derived from 2e10 and 3e10 Hz (whose run takes gigabytes and
// seconds) leave every sample below the floor, and the usual frames none,
// however long the signal.
TEST(WindowSumFloor, BoundsDecideWithoutCounting) {
    EXPECT_EQ(count_floored_window_sums(300000010, 150000005, 1000, 0), 1000);
    EXPECT_EQ(count_floored_window_sums(200000000, 100000000, 1000, 0), 1000);
    EXPECT_EQ(count_floored_window_sums(16777216, 16777216, 16000, 0), 16000);
    EXPECT_EQ(count_floored_window_sums(441, 220, 2000000000, 0), 0);
    EXPECT_EQ(count_floored_window_sums(670890, 670890, 2000000000, 0), 0);
}

// A geometry the bounds cannot decide is counted only within the budget;
// beyond it the answer is left to the engine (-1).
TEST(WindowSumFloor, CountBeyondTheBudgetIsLeftToTheEngine) {
    EXPECT_EQ(count_floored_window_sums(670891, 670891, 1000000, 1000), -1);
    EXPECT_EQ(count_floored_window_sums(670891, 670891, 1000000, 2000000),
              count_floored_window_sums(670891, 670891, 1000000));
}

}  // namespace
