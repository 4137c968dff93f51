#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
