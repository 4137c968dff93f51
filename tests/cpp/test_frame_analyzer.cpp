#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "analysis/frame_analyzer.hpp"

namespace {

using sdk::AlignedBuffer;
using sdk::AnalysisFrameInfo;
using sdk::F0Params;
using sdk::RingBuffer;

struct Frame {
    int64_t position;
    AnalysisFrameInfo info;
    std::vector<float> samples;
};

// Records every frame it is handed.
class RecordingAnalyzer : public sdk::FrameAnalyzer {
public:
    std::vector<Frame> frames;

    void analyze_frame(const AlignedBuffer<float>& frame, AnalysisFrameInfo& info, int64_t position) override {
        frames.push_back({position, info, std::vector<float>(frame.data, frame.data + frame.length)});
    }
};

F0Params params(float rate, int32_t winlen, int32_t timestep, bool at_t0, int32_t extra_latency = 0,
                int32_t extra_flush = 0) {
    return F0Params{rate, winlen, timestep, at_t0, extra_latency, extra_flush, 27.5f, 3520.0f};
}

// Samples 1, 2, 3, ... so that every frame shows which input samples it holds.
void fill_ramp(RingBuffer<float>& ring, int32_t n, int32_t first = 1) {
    sdk::ring_reset(ring, n);
    for (int32_t i = 0; i < n; ++i) sdk::ring_push(ring, static_cast<float>(first + i));
}

void push_pieces(sdk::FrameAnalyzer& analyzer, int32_t n, const std::vector<int32_t>& pieces) {
    int32_t done = 0;
    for (size_t i = 0; done < n; ++i) {
        const int32_t size = std::min(pieces[i % pieces.size()], n - done);
        RingBuffer<float> piece;
        fill_ramp(piece, size, done + 1);
        EXPECT_EQ(analyzer.push(piece), size);
        done += size;
    }
}

void expect_same_frames(const std::vector<Frame>& a, const std::vector<Frame>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].position, b[i].position);
        EXPECT_EQ(a[i].info.first_frame, b[i].info.first_frame);
        EXPECT_EQ(a[i].info.steady, b[i].info.steady);
        EXPECT_EQ(a[i].info.skipping, b[i].info.skipping);
        EXPECT_EQ(a[i].samples, b[i].samples) << "frame " << i;
    }
}

struct FramingCase {
    int32_t winlen;
    int32_t timestep;
    bool at_t0;
    int32_t samples;
    int32_t expected_frames;
};

class FrameAnalyzerFraming : public ::testing::TestWithParam<FramingCase> {};

// Frame count, positions and the position convention: the frame at position P
// holds input sample P (1-based value P + 1) at its centre index (winlen - 1) / 2
// with the pre-roll, at index 0 without it.
TEST_P(FrameAnalyzerFraming, CountsPositionsAndContents) {
    const FramingCase c = GetParam();
    RecordingAnalyzer analyzer;
    F0Params p = params(1000.0f, c.winlen, c.timestep, c.at_t0);
    analyzer.configure(p);
    RingBuffer<float> input;
    fill_ramp(input, c.samples);
    EXPECT_EQ(analyzer.push(input), c.samples);
    EXPECT_EQ(input.count, c.samples) << "the caller's ring is not consumed";

    ASSERT_EQ(static_cast<int32_t>(analyzer.frames.size()), c.expected_frames);
    const int32_t pre_roll = c.at_t0 ? (c.winlen - 1) / 2 : 0;
    for (size_t i = 0; i < analyzer.frames.size(); ++i) {
        const Frame& frame = analyzer.frames[i];
        EXPECT_EQ(frame.position, static_cast<int64_t>(i) * c.timestep);
        ASSERT_EQ(static_cast<int32_t>(frame.samples.size()), c.winlen);
        EXPECT_EQ(frame.samples[pre_roll], static_cast<float>(frame.position + 1));
        EXPECT_EQ(frame.info.first_frame, i == 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameAnalyzerFraming,
    ::testing::Values(
        // 881 zeros of pre-roll: the first frame needs 883 samples, then one per 220.
        FramingCase{1764, 220, true, 882, 0}, FramingCase{1764, 220, true, 883, 1},
        FramingCase{1764, 220, true, 883 + 219, 1}, FramingCase{1764, 220, true, 883 + 220, 2},
        FramingCase{1764, 220, true, 44100, 197},
        // Without the pre-roll a frame needs winlen samples; positions are frame starts.
        FramingCase{1764, 220, false, 1763, 0}, FramingCase{1764, 220, false, 1764, 1},
        FramingCase{1764, 220, false, 44100, 193},
        // Even window, hop equal to the window: adjacent blocks.
        FramingCase{8, 8, false, 40, 5}, FramingCase{8, 3, true, 5, 1}, FramingCase{9, 1, true, 20, 16}));

TEST(FrameAnalyzer, OnePushEqualsManyPushes) {
    const int32_t n = 5000;
    RecordingAnalyzer whole;
    F0Params p = params(44100.0f, 1764, 220, true, 300);
    whole.configure(p);
    push_pieces(whole, n, {n});

    for (const std::vector<int32_t>& pieces :
         {std::vector<int32_t>{1}, std::vector<int32_t>{219, 1, 1763, 1764, 7}, std::vector<int32_t>{883, 220}}) {
        RecordingAnalyzer split;
        F0Params q = params(44100.0f, 1764, 220, true, 300);
        split.configure(q);
        push_pieces(split, n, pieces);
        expect_same_frames(whole.frames, split.frames);
    }
}

TEST(FrameAnalyzer, EmptyPushAnalysesNothing) {
    RecordingAnalyzer analyzer;
    F0Params p = params(44100.0f, 1764, 220, true);
    analyzer.configure(p);
    RingBuffer<float> empty;
    EXPECT_EQ(analyzer.push(empty), 0);
    EXPECT_TRUE(analyzer.frames.empty());
}

TEST(FrameAnalyzer, ConfigureAppliesAndWritesBackDefaults) {
    RecordingAnalyzer analyzer;
    F0Params p = params(44100.0f, -1, -1, true);
    analyzer.configure(p);
    EXPECT_EQ(p.winlen, 441);
    EXPECT_EQ(p.timestep, 220);
    EXPECT_EQ(analyzer.window_length(), 441);
    EXPECT_EQ(analyzer.timestep, 220);
    EXPECT_EQ(analyzer.input_ring.count, 220) << "pre-roll zeros";
}

// With extra latency the skip count covers pre-roll plus latency, also after reset.
TEST(FrameAnalyzer, SkippingLastsForPreRollPlusExtraLatency) {
    RecordingAnalyzer analyzer;
    F0Params p = params(44100.0f, 1764, 220, true, 500);
    analyzer.configure(p);
    EXPECT_EQ(analyzer.skip_remaining, 1381);
    for (int round = 0; round < 2; ++round) {
        analyzer.frames.clear();
        push_pieces(analyzer, 883 + 220 * 9, {1000});
        ASSERT_EQ(analyzer.frames.size(), 10u);
        for (const Frame& frame : analyzer.frames) {
            const bool skipping = frame.position < 1381;
            EXPECT_EQ(frame.info.skipping, skipping) << "position " << frame.position;
            EXPECT_EQ(frame.info.steady, !skipping) << "position " << frame.position;
        }
        analyzer.reset();
        EXPECT_EQ(analyzer.skip_remaining, 1381);
        EXPECT_EQ(analyzer.input_position, 0);
    }
}

TEST(FrameAnalyzer, FlushRightAfterConfigureAnalysesOneFrameOfZeros) {
    RecordingAnalyzer analyzer;
    F0Params p = params(44100.0f, 1764, 220, true);
    analyzer.configure(p);
    analyzer.flush();
    ASSERT_EQ(analyzer.frames.size(), 1u);
    const Frame& frame = analyzer.frames[0];
    EXPECT_TRUE(frame.info.last_frame);
    EXPECT_TRUE(frame.info.flushing);
    EXPECT_FALSE(frame.info.steady);
    EXPECT_EQ(frame.position, 0);
    for (float sample : frame.samples) EXPECT_EQ(sample, 0.0f);
}

TEST(FrameAnalyzer, FlushOfAnEmptyRingDoesNothing) {
    RecordingAnalyzer analyzer;
    F0Params p = params(1000.0f, 8, 8, false);
    analyzer.configure(p);
    push_pieces(analyzer, 16, {16});
    ASSERT_EQ(analyzer.frames.size(), 2u);
    analyzer.flush();
    EXPECT_EQ(analyzer.frames.size(), 2u);
}

struct FlushCase {
    int32_t winlen;
    int32_t timestep;
    bool at_t0;
    int32_t samples;
    int32_t extra_flush;
    size_t flush_frames;
};

class FrameAnalyzerFlush : public ::testing::TestWithParam<FlushCase> {};

// Flush steps a hop at a time until what is left of the buffered input plus
// extra_flush fits in half a window plus a hop; that last frame takes all of it
// off the skip count while the position still advances by one hop. Frames hold
// the input where they cover it and zeros beyond.
TEST_P(FrameAnalyzerFlush, FramesCoverBufferedInputPlusExtraFlush) {
    const FlushCase c = GetParam();
    const int32_t latency = 100000;  // large, so the skip count shows what each frame took
    RecordingAnalyzer analyzer;
    F0Params p = params(1000.0f, c.winlen, c.timestep, c.at_t0, latency, c.extra_flush);
    analyzer.configure(p);
    push_pieces(analyzer, c.samples, {c.samples + 1});
    const size_t pushed = analyzer.frames.size();
    const int32_t buffered = analyzer.input_ring.count;
    const int32_t skip_before = analyzer.skip_remaining;

    analyzer.flush();
    ASSERT_EQ(analyzer.frames.size() - pushed, c.flush_frames);
    const int32_t pre_roll = c.at_t0 ? (c.winlen - 1) / 2 : 0;
    for (size_t k = 0; k < c.flush_frames; ++k) {
        const Frame& frame = analyzer.frames[pushed + k];
        SCOPED_TRACE(testing::Message() << "flush frame " << k);
        EXPECT_EQ(frame.position, static_cast<int64_t>(pushed + k) * c.timestep);
        EXPECT_TRUE(frame.info.flushing);
        EXPECT_FALSE(frame.info.steady);
        EXPECT_EQ(frame.info.last_frame, k + 1 == c.flush_frames);
        std::vector<float> expected(static_cast<size_t>(c.winlen), 0.0f);
        for (int32_t j = 0; j < c.winlen; ++j) {
            const int64_t input_index = frame.position - pre_roll + j;
            if (input_index >= 0 && input_index < c.samples) expected[static_cast<size_t>(j)] = input_index + 1.0f;
        }
        EXPECT_EQ(frame.samples, expected);
    }
    EXPECT_EQ(skip_before - analyzer.skip_remaining, buffered + c.extra_flush);
    EXPECT_EQ(analyzer.input_position, static_cast<int64_t>(pushed + c.flush_frames) * c.timestep);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameAnalyzerFlush,
    ::testing::Values(
        // 11 samples, winlen 8, hop 2: pushes give frames at 0 and 2 and leave
        // samples 5..11 buffered. 7 > 8/2 + 2: one hop at 4, then the 5 left go
        // in the last frame at 6.
        FlushCase{8, 2, false, 11, 0, 2},
        // 8 remaining: a hop at 4, then the last frame at 6 takes 6.
        FlushCase{8, 2, false, 11, 1, 2},
        // 13 remaining: hops at 4, 6, 8 and 10, the last frame at 12 is all zeros.
        FlushCase{8, 2, false, 11, 6, 5},
        // extra_flush beyond a window: 27 remaining, eleven hops, then a last frame of 5.
        FlushCase{8, 2, false, 11, 20, 12},
        // 19 frames pushed leave 1701 samples buffered; flush takes hops while
        // more than 882 + 220 remain: three without extra_flush, five with 500.
        FlushCase{1764, 220, true, 5000, 0, 4}, FlushCase{1764, 220, true, 5000, 500, 6},
        // Only the 881 zeros of pre-roll: 881 + 500 needs two hops before the last frame.
        FlushCase{1764, 220, true, 0, 500, 3}));

TEST(FrameAnalyzer, ResetReturnsToTheConfiguredStart) {
    RecordingAnalyzer fresh;
    F0Params p = params(1000.0f, 9, 4, true);
    fresh.configure(p);
    push_pieces(fresh, 30, {30});

    RecordingAnalyzer reused;
    F0Params q = params(1000.0f, 9, 4, true);
    reused.configure(q);
    push_pieces(reused, 17, {17});
    reused.flush();
    reused.reset();
    reused.frames.clear();
    push_pieces(reused, 30, {30});
    expect_same_frames(fresh.frames, reused.frames);
    EXPECT_FALSE(reused.frames.back().info.flushing);
}

struct RejectedCase {
    F0Params params;
    const char* what;
};

TEST(FrameAnalyzer, RejectsConfigurationsThatCannotRun) {
    const RejectedCase cases[] = {
        {params(90.0f, -1, 1, true), "default winlen is 0 below 100 Hz"},
        {params(150.0f, 10, -1, true), "default timestep is 0 below 200 Hz"},
        {params(44100.0f, 0, 1, true), "winlen 0"},
        {params(44100.0f, 10, 0, true), "timestep 0"},
        {params(44100.0f, 10, 11, true), "timestep above winlen"},
        {params(0.0f, 10, 5, true), "rate 0"},
        {params(std::numeric_limits<float>::quiet_NaN(), 10, 5, true), "NaN rate"},
        {params(std::numeric_limits<float>::infinity(), 10, 5, true), "infinite rate"},
        {params(1e30f, -1, 5, true), "default winlen beyond 32 bits"},
        {params(44100.0f, 10, 5, true, -1), "negative extra latency"},
        {params(44100.0f, 10, 5, true, 0, -1), "negative extra flush"},
        {params(44100.0f, 11, 5, true, std::numeric_limits<int32_t>::max() - 4),
         "pre-roll plus extra latency beyond 32 bits"},
    };
    for (const RejectedCase& c : cases) {
        RecordingAnalyzer analyzer;
        F0Params p = c.params;
        EXPECT_THROW(analyzer.configure(p), std::invalid_argument) << c.what;
        EXPECT_FALSE(analyzer.configured()) << c.what;
    }
}

TEST(FrameAnalyzer, PushBeforeConfigureThrowsInsteadOfSpinning) {
    RecordingAnalyzer analyzer;
    RingBuffer<float> input;
    fill_ramp(input, 10);
    EXPECT_THROW(analyzer.push(input), std::logic_error);
    analyzer.flush();
    analyzer.reset();
    EXPECT_TRUE(analyzer.frames.empty());
}

TEST(FrameAnalyzer, RejectsASecondConfiguration) {
    RecordingAnalyzer analyzer;
    F0Params p = params(1000.0f, 8, 2, false);
    analyzer.configure(p);
    F0Params q = params(1000.0f, 16, 4, false);
    EXPECT_THROW(analyzer.configure(q), std::invalid_argument);
    EXPECT_EQ(analyzer.window_length(), 8);
}

}  // namespace
