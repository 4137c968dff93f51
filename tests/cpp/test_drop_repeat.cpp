#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/drop_repeat.hpp"

namespace {

// The frames that a constant amount synthesises among the first `frames`,
// asking the questions as the overlap-add loop does: only the stream's first
// frame carries the first-frame flag.
std::vector<int> synthesised_frames(double amount, int frames) {
    double accumulator = 0.0;
    std::vector<int> synthesised;
    for (int frame = 0; frame < frames;) {
        if (sdk::drop_repeat_synthesize(accumulator, amount, frame == 0)) synthesised.push_back(frame);
        if (sdk::drop_repeat_advance(accumulator, amount)) ++frame;
    }
    return synthesised;
}

// A compression by c synthesises the first frame and then about every c-th
// frame, whatever c is: synthesis step j shows input frame j c to within a
// frame, with no lag that grows with c.
TEST(DropRepeat, CompressionSynthesisesTheFirstFrameThenEveryCth) {
    for (double c : {1.25, 2.0, 2.5, 3.0, 7.3, 30.0, 100.0}) {
        const std::vector<int> frames = synthesised_frames(-(c - 1.0), static_cast<int>(40 * c));
        ASSERT_GE(frames.size(), 40u) << c;
        for (size_t j = 0; j < frames.size(); ++j) {
            EXPECT_LT(std::fabs(frames[j] - j * c), 1.0) << "c " << c << " step " << j;
        }
    }
}

// Up to a compression by 2 the first frame is synthesised anyway: rate 2
// keeps every other frame from the first, a milder one drops fewer.
TEST(DropRepeat, MildCompressionKeepsItsPattern) {
    EXPECT_EQ(synthesised_frames(-1.0, 8), (std::vector<int>{0, 2, 4, 6}));
    EXPECT_EQ(synthesised_frames(-0.5, 6), (std::vector<int>{0, 1, 3, 4}));
}

// A lengthening amount repeats frames and ignores the first-frame flag.
TEST(DropRepeat, StretchRepeatsFrames) {
    EXPECT_EQ(synthesised_frames(1.0, 4), (std::vector<int>{0, 1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(synthesised_frames(0.0, 3), (std::vector<int>{0, 1, 2}));
}

// The run of skipped frames found at once is the run that asking frame by
// frame finds, up to the limit: near thresholds, for amounts far beyond the
// limit, and for amounts that never skip or never stop skipping.
TEST(DropRepeat, SkipRunIsWhatAskingFrameByFrameGives) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double accumulator : {-1.0, -0.37, 0.0, 0.999999, 5.5}) {
        for (double amount : {0.5, 0.0, -0.5, -1.0, -2.5, -99.99, -1e5 + 0.1, -3e6, -inf, nan}) {
            for (double limit : {0.0, 3.0, 1e5, 2e6}) {
                double asked = accumulator;
                double skipped = 0.0;
                while (skipped < limit && !sdk::drop_repeat_synthesize(asked, amount, false)) skipped += 1.0;
                EXPECT_EQ(sdk::drop_repeat_skip_run(accumulator, amount, limit), skipped)
                    << "accumulator " << accumulator << " amount " << amount << " limit " << limit;
            }
        }
    }
}

}  // namespace
