#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "engine/frame_alignment.hpp"
#include "engine/transform_engine.hpp"

namespace {

using sdk::AlignedBuffer;

// An engine with only the alignment geometry set: L = 64, O = 48, H = 16,
// e = 8, Ni = 128, frame of 160 samples.
struct AlignmentFixture : ::testing::Test {
    static constexpr int32_t kL = 64;
    static constexpr int32_t kO = 48;
    static constexpr int32_t kH = 16;
    static constexpr int32_t kE = 8;
    static constexpr int32_t kNi = 128;
    static constexpr int32_t kW = 160;

    sdk::TransformEngine engine;
    AlignedBuffer<float> frame;
    AlignedBuffer<float> previous;

    void SetUp() override {
        engine.inner_length = kL;
        engine.inner_offset = kO;
        engine.timestep = kH;
        engine.max_alignment_lag = kE;
        engine.inner_fft_size = kNi;
        sdk::aligned_buffer_allocate(engine.overlap_segment, kL);
        sdk::aligned_buffer_allocate(engine.correlation, kNi);
        allocate_zeros(frame, kW);
        allocate_zeros(previous, kL);
    }

    static void allocate_zeros(AlignedBuffer<float>& buffer, int32_t n) {
        sdk::aligned_buffer_allocate(buffer, n);
        buffer.length = n;
        std::fill(buffer.data, buffer.data + n, 0.0f);
    }

    // Frame sample that lines up with previous-output sample i, shifted by d.
    float& frame_at(int32_t i, int32_t d) { return frame[kO - kH + i + d]; }
};

TEST_F(AlignmentFixture, SilenceGivesZeroAndCountsNothing) {
    previous[20] = 1.0f;  // the frame stays silent
    engine.correlation.length = 3;
    EXPECT_EQ(sdk::find_alignment_lag(engine, frame, previous), 0.0f);
    EXPECT_EQ(engine.sync_nb, 0);
    EXPECT_EQ(engine.sync_nb_failed, 0);
    EXPECT_EQ(engine.correlation.length, 3);  // untouched
    EXPECT_EQ(engine.overlap_segment.length, kL);
}

// A NaN sample gives a NaN energy, which is not below the silence gate: the
// search runs on, finds no strict maximum and counts a failed search.
TEST_F(AlignmentFixture, NotANumberPassesTheEnergyGateAndFails) {
    for (const bool in_previous : {true, false}) {
        engine.sync_nb = 0;
        engine.sync_nb_failed = 0;
        std::fill(frame.data, frame.data + kW, 0.0f);
        std::fill(previous.data, previous.data + kL, 0.0f);
        previous[30] = 1.0f;
        frame_at(30, 0) = 1.0f;
        if (in_previous) {
            previous[10] = NAN;  // before any energy
        } else {
            frame_at(10, 0) = NAN;
        }
        EXPECT_EQ(sdk::find_alignment_lag(engine, frame, previous), 0.0f) << in_previous;
        EXPECT_EQ(engine.sync_nb, 1) << in_previous;
        EXPECT_EQ(engine.sync_nb_failed, 1) << in_previous;
    }
}

// An impulse of 1.5e19 correlates to 2.25e38: finite, but twice it is not,
// so the parabolic refinement would give NaN. The whole-sample peak stands.
TEST_F(AlignmentFixture, PeakNearTheFloatLimitGivesTheWholeSampleLag) {
    previous[30] = 1.5e19f;
    frame_at(30, 3) = 1.5e19f;
    EXPECT_EQ(sdk::find_alignment_lag(engine, frame, previous), 3.0f);
    EXPECT_EQ(engine.sync_nb, 1);
    EXPECT_EQ(engine.sync_nb_failed, 0);
}

struct ImpulseCase {
    const char* name;
    std::vector<int32_t> shifts;  // the frame holds the impulse at these shifts
    float expected_lag;
    int32_t expected_failed;
};

class AlignmentImpulses : public AlignmentFixture, public ::testing::WithParamInterface<ImpulseCase> {};

TEST_P(AlignmentImpulses, PeakSearchAndLimits) {
    const ImpulseCase& c = GetParam();
    previous[30] = 1.0f;
    for (int32_t d : c.shifts) frame_at(30, d) = 1.0f;
    EXPECT_FLOAT_EQ(sdk::find_alignment_lag(engine, frame, previous), c.expected_lag) << c.name;
    EXPECT_EQ(engine.sync_nb, 1) << c.name;
    EXPECT_EQ(engine.sync_nb_failed, c.expected_failed) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlignmentImpulses,
    ::testing::Values(ImpulseCase{"same position", {0}, 0.0f, 0}, ImpulseCase{"delayed by 3", {3}, 3.0f, 0},
                      ImpulseCase{"leads by 5", {-5}, -5.0f, 0},
                      ImpulseCase{"positive lags stop at e - 1", {7}, 7.0f, 0},
                      ImpulseCase{"lag -(e + 1) is limited to -e", {-9}, -8.0f, 1},
                      ImpulseCase{"tie: the positive lag wins", {2, -2}, 2.0f, 0}));

// A smooth bump delayed by e: the correlation still rises at lag e - 1, which
// is no strict local maximum, so the whole lag e - 1 comes back as a failure.
TEST_F(AlignmentFixture, PeakBeyondThePositiveRangeGivesTheLastSearchedLag) {
    for (int32_t i = 0; i < kL; ++i) {
        const float bump = std::exp(-0.5f * static_cast<float>((i - 30) * (i - 30)) / 4.0f);
        previous[i] = bump;
        frame_at(i, kE) = bump;
    }
    EXPECT_EQ(sdk::find_alignment_lag(engine, frame, previous), static_cast<float>(kE - 1));
    EXPECT_EQ(engine.sync_nb, 1);
    EXPECT_EQ(engine.sync_nb_failed, 1);
}

TEST_F(AlignmentFixture, NoiseDelayedByThreeSamplesRefinesNearThree) {
    std::mt19937 generator(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    AlignedBuffer<float> burst;
    allocate_zeros(burst, kW);
    for (int32_t i = 0; i < kW; ++i) burst[i] = noise(generator);
    for (int32_t i = 0; i < kL; ++i) previous[i] = burst[40 + i];
    for (int32_t i = 0; i + 3 < kL + 20; ++i) frame_at(i + 3, 0) = burst[40 + i];
    const float lag = sdk::find_alignment_lag(engine, frame, previous);
    EXPECT_NEAR(lag, 3.0f, 0.5f);
    EXPECT_EQ(engine.sync_nb, 1);
    EXPECT_EQ(engine.sync_nb_failed, 0);
    EXPECT_EQ(engine.correlation.length, kNi);
}

TEST(BufferEnergy, SumsSquares) {
    AlignedBuffer<float> buffer;
    sdk::aligned_buffer_allocate(buffer, 4);
    buffer.length = 3;
    buffer[0] = 1.0f;
    buffer[1] = -2.0f;
    buffer[2] = 0.5f;
    buffer[3] = 100.0f;  // beyond the length
    EXPECT_FLOAT_EQ(sdk::buffer_energy(buffer), 5.25f);
}

}  // namespace
