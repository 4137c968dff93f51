/*
 * Tests the overlap-add engine. push moves samples from a caller ring into input_ring; each full
 * window of winlen samples, one timestep hop after the last, becomes a frame handed to the virtual
 * process_frame. The frames are summed into overlap_ring and window_sum_ring, and the output goes
 * to a caller ring after a start skip. flush pads and drains the tail, and process_block,
 * process_all and push_and_flush wrap push and flush. Test subclasses override process_frame,
 * flush, should_synthesize and should_advance to record frames, fix target_length or change the
 * schedule. A replacement global operator new counts allocations while a flag is set.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "engine/ola_engine.hpp"

namespace sdk_test {
// Read by the replacement operator new; tests set the flag around the calls whose allocations they
// count.
std::atomic<bool> counting_allocations{false};
std::atomic<long> allocation_count{0};
}  // namespace sdk_test

using sdk_test::allocation_count;
using sdk_test::counting_allocations;

// Counts each allocation while counting is on. A size of 0 is raised to 1 because malloc(0) may
// return null, which would wrongly throw bad_alloc.
void* operator new(std::size_t size) {
    if (counting_allocations.load()) allocation_count.fetch_add(1);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Kept out of line: inlined into a caller, the pairing of this operator new
// with free() looks mismatched to the compiler.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
// The sized form also goes to free, so it matches the malloc in operator new.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using sdk::OlaEngine;
using sdk::OlaFrameInfo;
using sdk::OlaParams;
using sdk::RingBuffer;

// Uniform samples in [-1, 1), the same for the same seed, so failures repeat.
std::vector<float> noise(int32_t n, unsigned seed = 1) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(static_cast<size_t>(n));
    for (float& v : values) v = uniform(generator);
    return values;
}

// Sizes the ring to exactly the values and writes them all, leaving it full.
void load(RingBuffer<float>& ring, const std::vector<float>& values) {
    sdk::ring_reset(ring, static_cast<int32_t>(values.size()));
    sdk::ring_write(ring, values.data(), static_cast<int32_t>(values.size()));
}

// Copies the ring in order from at(0) to at(count - 1) without consuming it.
std::vector<float> contents(const RingBuffer<float>& ring) {
    std::vector<float> values;
    for (int32_t p = 0; p < ring.count; ++p) values.push_back(ring.at(p));
    return values;
}

// Every other field keeps its default, which configure resolves from the rate.
OlaParams params_at(float rate) {
    OlaParams params;
    params.rate = rate;
    return params;
}

// Configures the engine with the geometry derived from the rate.
OlaParams configure_at(OlaEngine& engine, float rate, int32_t extra_latency = 0, int32_t extra_flush = 0,
                       int32_t max_block = -1) {
    // configure fills in the derived winlen and timestep, which callers read back from the
    // returned copy.
    OlaParams params = params_at(rate);
    params.extra_latency = extra_latency;
    params.extra_flush = extra_flush;
    params.max_block = max_block;
    engine.configure(params);
    return params;
}

// Output sample i must reproduce input sample i + shift (zero past the input's end).
void expect_reproduces(const std::vector<float>& output, const std::vector<float>& input, int32_t shift = 0) {
    // Stops after five reported mismatches so a shifted output does not flood the log; the
    // tolerance is 1e-6.
    int32_t mismatches = 0;
    for (size_t i = 0; i < output.size() && mismatches < 5; ++i) {
        const size_t source = i + static_cast<size_t>(shift);
        const float expected = source < input.size() ? input[source] : 0.0f;
        if (std::fabs(output[i] - expected) > 1e-6f) {
            ADD_FAILURE() << "output " << i << " is " << output[i] << ", expected " << expected;
            ++mismatches;
        }
    }
}

// The whole input pushed once into an output ring of the given size, then flushed.
std::vector<float> push_then_flush(OlaEngine& engine, const std::vector<float>& input, int32_t output_slots) {
    // The push must accept the whole input in one call, so output_slots must hold all output;
    // flush with -1 has no sample limit.
    RingBuffer<float> in;
    RingBuffer<float> out;
    load(in, input);
    sdk::ring_reset(out, output_slots);
    EXPECT_EQ(engine.push(in, &out), static_cast<int32_t>(input.size()));
    engine.flush(-1, &out);
    return contents(out);
}

// Records the frame descriptions it is handed and can return empty frames.
class RecordingEngine : public OlaEngine {
public:
    // Copies of every frame description, kept even for frames that are later made empty.
    std::vector<OlaFrameInfo> frames;
    bool empty_frames = false;

    // Records before calling the base, then empties the frame if asked, so the engine sees a frame
    // of length 0.
    void process_frame(const sdk::AlignedBuffer<float>& in, sdk::AlignedBuffer<float>& out,
                       const OlaFrameInfo& info) override {
        frames.push_back(info);
        OlaEngine::process_frame(in, out, info);
        if (empty_frames) out.length = 0;
    }
};

// Fixes the output length at flush, as a time-stretching engine does.
class TargetEngine : public OlaEngine {
public:
    int64_t target = 0;
    // target_length is set only on the first flush call, since flush may be called repeatedly and
    // must not be moved once started.
    int32_t flush(int32_t max_samples, RingBuffer<float>* out) override {
        if (!frame_info.flush_started) target_length = target;
        return OlaEngine::flush(max_samples, out);
    }
};

// Answers the scheduling questions by a fixed pattern, as a time-stretching
// engine does: repeating frames lengthens the output, skipping shortens it.
class ScheduleEngine : public RecordingEngine {
public:
    // questions is shared by both hooks and counts only the calls that alternate.
    bool repeat_each_frame = false;
    bool skip_every_other = false;
    int32_t questions = 0;

    // When skipping, this alternates true, false, ..., so every other frame is synthesised;
    // otherwise it always answers true without counting.
    bool should_synthesize(const OlaFrameInfo&) override { return !skip_every_other || questions++ % 2 == 0; }
    // When repeating, the first call (questions 0) refuses to advance and the second allows it, so
    // each input position is synthesised twice.
    bool should_advance(const OlaFrameInfo&) override { return !repeat_each_frame || questions++ % 2 == 1; }
};

TEST(OlaEngine, SchedulingAnswersRepeatOrSkipFrames) {
    for (bool repeat : {true, false}) {
        SCOPED_TRACE(repeat ? "repeat each frame" : "skip every other frame");
        ScheduleEngine engine;
        configure_at(engine, 44100);
        engine.repeat_each_frame = repeat;
        engine.skip_every_other = !repeat;
        // A constant comes out unchanged whatever the schedule, away from the
        // zeros before and after the input.
        const std::vector<float> input(4400, 0.5f);
        const std::vector<float> output = push_then_flush(engine, input, 10000);
        ASSERT_FALSE(engine.frames.empty());
        for (size_t k = 0; k < engine.frames.size(); ++k) {
            SCOPED_TRACE(k);
            // When repeating, frames 2k and 2k + 1 share input hop k; when skipping, only
            // synthesised frames reach process_frame, so recorded frame k sits at hop 2k.
            const int64_t hops_in = repeat ? static_cast<int64_t>(k / 2) : 2 * static_cast<int64_t>(k);
            EXPECT_EQ(engine.frames[k].input_position, 220 * hops_in);
            EXPECT_EQ(engine.frames[k].output_position, 220 * static_cast<int64_t>(k));
        }
        EXPECT_EQ(static_cast<int64_t>(output.size()), engine.output_produced);
        // Pre-roll and input make 21 hops; each is synthesised twice, or
        // every other one once; the skip drops the first 220 samples.
        EXPECT_EQ(output.size(), repeat ? 42u * 220 - 220 : 11u * 220 - 220);
        // 441 samples at each end are left out, where the zeros before and after the input mix in.
        for (size_t i = 441; i + 441 < output.size(); ++i) ASSERT_NEAR(output[i], 0.5f, 1e-6f) << i;
    }
}

TEST(OlaEngine, ReconstructsInputExactlyAtEveryRateAndLength) {
    OlaEngine engine;  // reconfigured for every rate
    for (float rate : {16000.0f, 22050.0f, 44100.0f, 48000.0f}) {
        const OlaParams params = configure_at(engine, rate);
        const int32_t winlen = params.winlen;
        const int32_t hop = params.timestep;
        // Lengths from empty through just under and at a window, to several hops, with odd
        // remainders.
        for (int32_t n : {0, 1, 2, winlen / 3, winlen - 1, winlen, hop * 7, hop * 7 + 1, hop * 20 - 3, 12345}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << n << " samples");
            engine.reset();
            const std::vector<float> input = noise(n, static_cast<unsigned>(n));
            // An output ring of exactly n slots leaves no room to spare, so any extra or missing
            // sample shows.
            const std::vector<float> output = push_then_flush(engine, input, n);
            ASSERT_EQ(output.size(), input.size());
            expect_reproduces(output, input);
            EXPECT_EQ(engine.nb_output_buffer_overflows, 0);
            EXPECT_EQ(engine.nb_imperfect_reconstruction, 0);
            EXPECT_TRUE(engine.frame_info.finished);
            EXPECT_EQ(engine.input_offered, n);
        }
    }
}

// In every row winlen is rate / 100 and timestep is half of it, rounded down. Without a large
// max_block the slots equal 2 * (winlen + timestep), e.g. 2 * (441 + 220) = 1322; max_block 1000
// and 1100 both expect 2200.
TEST(OlaEngine, DerivesGeometryFromRateAndSizesOutputRing) {
    struct Case {
        float rate;
        int32_t max_block, winlen, timestep, output_slots;
    };
    const Case cases[] = {
        {44100, -1, 441, 220, 1322}, {48000, 0, 480, 240, 1440}, {16000, -1, 160, 80, 480},
        {22050, -1, 220, 110, 660},  {44100, 1000, 441, 220, 2200}, {44100, 1100, 441, 220, 2200},
        {44100, 500, 441, 220, 1322},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, max_block " << c.max_block);
        OlaParams asked = params_at(c.rate);
        asked.max_block = c.max_block;
        // ola_geometry gives the geometry without configuring, and must match what configure sets
        // up.
        const sdk::OlaGeometry geometry = sdk::ola_geometry(asked);  // what configure will set up
        EXPECT_EQ(geometry.winlen, c.winlen);
        EXPECT_EQ(geometry.timestep, c.timestep);
        EXPECT_EQ(geometry.output_slots, c.output_slots);
        OlaEngine engine;
        const OlaParams params = configure_at(engine, c.rate, 0, 0, c.max_block);
        EXPECT_EQ(params.winlen, c.winlen);
        EXPECT_EQ(params.timestep, c.timestep);
        EXPECT_EQ(engine.latency(), c.winlen);
        EXPECT_EQ(engine.timestep, c.timestep);
        EXPECT_EQ(engine.window.length, c.winlen);
        EXPECT_EQ(engine.output_ring.capacity, c.output_slots);
        // Input capacity is the output slots rounded down to whole hops, e.g. 1322 - 1322 % 220 =
        // 1320.
        EXPECT_EQ(engine.input_capacity(), c.output_slots - c.output_slots % c.timestep);
    }
}

TEST(OlaEngine, FramePositionsAt44100) {
    RecordingEngine engine;
    configure_at(engine, 44100);
    // The skip starts at (winlen - 1) / 2 = 220 plus extra_latency, as the 22050 Hz reset test
    // confirms with 109 + 30.
    EXPECT_EQ(engine.skip_remaining, 220);
    EXPECT_EQ(engine.input_ring.count, 220);  // the pre-roll

    const std::vector<float> input = noise(1101);
    RingBuffer<float> in;
    RingBuffer<float> out;
    sdk::ring_reset(out, 2000);
    const auto push_range = [&](int32_t from, int32_t to) {
        load(in, std::vector<float>(input.begin() + from, input.begin() + to));
        EXPECT_EQ(engine.push(in, &out), to - from);
    };

    push_range(0, 220);
    EXPECT_TRUE(engine.frames.empty());
    // 220 pre-roll samples plus 221 input samples fill the first 441-sample window.
    push_range(220, 221);  // completes the first frame; its whole hop is skipped
    ASSERT_EQ(engine.frames.size(), 1u);
    EXPECT_EQ(out.count, 0);
    EXPECT_EQ(engine.skip_remaining, 0);
    push_range(221, 440);
    EXPECT_EQ(out.count, 0);
    // 661 buffered samples complete the window one hop later.
    push_range(440, 441);  // the second frame yields output 0 ... 219
    ASSERT_EQ(out.count, 220);
    expect_reproduces(contents(out), input);
    push_range(441, 1101);
    // 1101 + 220 = 1321 = 441 + 4 * 220, so five frames.
    ASSERT_EQ(engine.frames.size(), 5u);

    for (size_t k = 0; k < engine.frames.size(); ++k) {
        SCOPED_TRACE(k);
        const OlaFrameInfo& info = engine.frames[k];
        EXPECT_EQ(info.input_position, 220 * static_cast<int64_t>(k));
        EXPECT_EQ(info.output_position, 220 * static_cast<int64_t>(k));
        EXPECT_EQ(info.first_frame, k == 0);
        // Still set while the step that uses up the skip and the next one run.
        EXPECT_EQ(info.skipping, k < 2);
        EXPECT_FALSE(info.last_frame);
    }
    // Five hops have been read (1100), but the first hop's 220 output samples were skipped,
    // leaving 880.
    EXPECT_EQ(engine.input_position, 1100);
    EXPECT_EQ(engine.output_produced, 880);
}

// The output is the input delayed by extra_latency with extra_flush zeros appended, never shorter
// than 0; latency 5000 or 5010 against 5000 samples leaves nothing.
TEST(OlaEngine, ExtraLatencyDropsAndExtraFlushAddsSamples) {
    struct Case {
        int32_t latency, flush, n;
    };
    const Case cases[] = {
        {0, 0, 5000}, {100, 0, 5000}, {0, 300, 5000}, {57, 1234, 5000}, {1000, 50, 5000},
        {5010, 0, 5000}, {5000, 0, 5000}, {0, 7, 0}, {3, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "latency " << c.latency << " flush " << c.flush << " n " << c.n);
        OlaEngine engine;
        configure_at(engine, 44100, c.latency, c.flush);
        EXPECT_EQ(engine.skip_remaining, 220 + c.latency);
        const std::vector<float> input = noise(c.n);
        // One slot beyond the largest output, so no case can overflow.
        const std::vector<float> output = push_then_flush(engine, input, c.n + c.flush + 1);
        EXPECT_EQ(static_cast<int32_t>(output.size()), std::max(0, c.n + c.flush - c.latency));
        expect_reproduces(output, input, c.latency);
        EXPECT_EQ(engine.nb_output_buffer_overflows, 0);
    }
}

// Flush runs the remaining samples in whole hops; only a remainder that is
// not a multiple of the hop cuts (and marks) the final frame.
TEST(OlaEngine, FlushMarksOnlyACutFinalFrameAsLast) {
    for (int32_t n : {220, 440, 441, 1000, 1100, 1319}) {
        SCOPED_TRACE(n);
        RecordingEngine engine;
        configure_at(engine, 44100);
        RingBuffer<float> in;
        RingBuffer<float> out;
        load(in, noise(n));
        sdk::ring_reset(out, n);
        engine.push(in, &out);
        const int32_t remaining = engine.input_ring.count;
        const size_t frames_before = engine.frames.size();
        engine.flush(-1, &out);
        EXPECT_EQ(out.count, n);
        const size_t flushed = engine.frames.size() - frames_before;
        // The remaining samples are run in hops of 220, rounded up.
        EXPECT_EQ(flushed, static_cast<size_t>((remaining + 219) / 220));
        const bool cut = remaining % 220 != 0;
        for (size_t k = frames_before; k < engine.frames.size(); ++k) {
            const bool final_frame = k + 1 == engine.frames.size();
            EXPECT_EQ(engine.frames[k].last_frame, cut && final_frame) << "frame " << k;
        }
        EXPECT_TRUE(engine.frame_info.padded);
        EXPECT_EQ(engine.input_ring.count, 0);
    }
}

TEST(OlaEngine, FlushWithMaxSamplesContinuesWhereItStopped) {
    OlaEngine engine;
    // The 3000-sample extra flush makes the total 5000, enough to need several calls of 500.
    configure_at(engine, 44100, 0, 3000);
    const std::vector<float> input = noise(2000);
    RingBuffer<float> in;
    RingBuffer<float> out;
    load(in, input);
    sdk::ring_reset(out, 6000);
    engine.push(in, &out);
    int32_t calls = 0;
    while (!engine.frame_info.finished) {
        const int32_t before = out.count;
        engine.flush(500, &out);
        // A call may finish the hop it started, so it can run up to one hop of 220 past the limit.
        EXPECT_LE(out.count - before, 500 + 220);
        // Guards against a flush that never finishes.
        ASSERT_LT(++calls, 100);
    }
    EXPECT_GT(calls, 3);
    ASSERT_EQ(out.count, 5000);
    expect_reproduces(contents(out), input);
}

// The target is either set before the push, which then stops output at it, or fixed when flush
// starts, which then pads or cuts the tail to meet it.
TEST(OlaEngine, TargetLengthEndsOutputExactlyOnTarget) {
    const std::vector<float> input = noise(3000);
    struct Case {
        int64_t target;
        bool set_before_push;  // otherwise fixed when flush starts
        int32_t pushed;
    };
    // Pushing 3000 samples produces 2640 before the flush; pushing 100 or 300
    // leaves the start skip pending when flush begins.
    const Case cases[] = {
        {2640, false, 3000}, {2700, false, 3000}, {2777, false, 3000}, {2999, false, 3000},
        {3000, false, 3000}, {100, false, 100},   {250, false, 300},   {1, true, 3000},
        {219, true, 3000},   {220, true, 3000},   {1000, true, 3000},  {2999, true, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "target " << c.target << (c.set_before_push ? " before push" : "")
                                        << ", " << c.pushed << " pushed");
        TargetEngine engine;
        configure_at(engine, 44100);
        engine.target = c.target;
        if (c.set_before_push) engine.target_length = c.target;
        RingBuffer<float> in;
        RingBuffer<float> out;
        load(in, std::vector<float>(input.begin(), input.begin() + c.pushed));
        sdk::ring_reset(out, 4000);
        EXPECT_EQ(engine.push(in, &out), c.pushed);
        // Output never overshoots the target, even before flush.
        EXPECT_LE(engine.output_produced, c.target);
        engine.flush(-1, &out);
        EXPECT_EQ(engine.output_produced, c.target);
        EXPECT_EQ(out.count, c.target);
        EXPECT_TRUE(engine.frame_info.finished);
        expect_reproduces(contents(out), input);
    }
}

// push takes fewer samples than offered when the output ring lacks room; the loop consumes only
// what was taken and offers the rest again.
TEST(OlaEngine, BackPressureLosesAndRepeatsNothing) {
    OlaEngine engine;
    configure_at(engine, 44100);
    const std::vector<float> input = noise(20000);
    RingBuffer<float> pending;
    RingBuffer<float> out;
    load(pending, input);
    // 760 slots hold three hops of 220 (660) but not four.
    sdk::ring_reset(out, 3 * 220 + 100);  // room for three hops
    std::vector<float> collected;
    int32_t short_pushes = 0;
    while (pending.count > 0) {
        const int32_t offered = pending.count;
        const int32_t taken = engine.push(pending, &out);
        if (taken < offered) ++short_pushes;
        EXPECT_LE(out.count, out.capacity);
        for (float v : contents(out)) collected.push_back(v);
        sdk::ring_clear(out);
        sdk::ring_consume(pending, taken);  // offer the rest again
    }
    EXPECT_GT(short_pushes, 10);
    EXPECT_EQ(engine.input_offered, 20000);
    RingBuffer<float> tail;
    sdk::ring_reset(tail, 1000);
    engine.flush(-1, &tail);
    for (float v : contents(tail)) collected.push_back(v);
    ASSERT_EQ(collected.size(), input.size());
    expect_reproduces(collected, input);
    EXPECT_EQ(engine.nb_output_buffer_overflows, 0);
}

// Flush does not wait for room: what does not fit is counted and dropped, and
// later output stays in place.
TEST(OlaEngine, FlushCountsOverflowsAndKeepsLaterOutputInPlace) {
    OlaEngine engine;
    configure_at(engine, 44100);
    RingBuffer<float> in;
    RingBuffer<float> out;
    const std::vector<float> input = noise(1000);
    load(in, input);
    sdk::ring_reset(out, 1000);
    engine.push(in, &out);
    // 1000 input samples plus the pre-roll make enough frames for three hops of output (660)
    // before the flush.
    ASSERT_EQ(engine.output_produced, 660);
    // Leave 150 slots: the flush's hop of 220 (output 660 ... 879) does not fit,
    // its final hop of 120 (output 880 ... 999) does.
    sdk::ring_fill(out, 0.0f, out.capacity - out.count - 150);
    engine.flush(-1, &out);
    EXPECT_EQ(engine.nb_output_buffer_overflows, 1);
    EXPECT_EQ(engine.output_produced, 1000);
    // 850 filled slots plus the final hop of 120 make 970; the dropped hop still advances
    // output_produced, so the tail keeps its position.
    ASSERT_EQ(out.count, 970);
    const std::vector<float> output = contents(out);
    const std::vector<float> tail(output.begin() + 850, output.end());
    expect_reproduces(tail, std::vector<float>(input.begin() + 880, input.end()));
}

// Frames that do not overlap leave each sample with the weight of one window;
// at the ends of a frame this long that weight is below 2^-22, so those samples
// are divided by 1 and come out multiplied by their weight.
TEST(OlaEngine, WindowSumFloorLeavesWindowWeightAtTheEndsOfLongFrames) {
    // timestep equals winlen, so frames do not overlap and each sample's summed window weight is a
    // single window value.
    const int32_t winlen = 700000;
    OlaEngine engine;
    OlaParams params = params_at(44100);
    params.winlen = winlen;
    params.timestep = winlen;
    engine.configure(params);
    const std::vector<float> input(2 * static_cast<size_t>(winlen), 1.0f);
    // The 2.3841858e-7 floor below is 2^-22.
    const std::vector<float> output = push_then_flush(engine, input, 3 * winlen);
    ASSERT_EQ(output.size(), input.size());
    int32_t floored = 0;
    for (size_t i = 0; i < output.size(); ++i) {
        // Output sample i lies at this element of its frame.
        const float weight = engine.window[static_cast<int32_t>((i + (winlen - 1) / 2) % winlen)];
        if (weight < 2.3841858e-7f) {
            ++floored;
            ASSERT_EQ(output[i], weight) << i;
        } else {
            ASSERT_NEAR(output[i], 1.0f, 1e-6f) << i;
        }
    }
    EXPECT_GT(floored, 0);
    // Each floored sample is counted once as an imperfect reconstruction.
    EXPECT_EQ(engine.nb_imperfect_reconstruction, floored);
}

TEST(OlaEngine, PushAfterFlushHasStartedChangesNothing) {
    for (bool finish : {true, false}) {
        SCOPED_TRACE(finish ? "finished" : "flush cut short");
        OlaEngine engine;
        // The extra flush of 5000 keeps a 300-sample flush from finishing.
        configure_at(engine, 44100, 0, 5000);
        RingBuffer<float> in;
        RingBuffer<float> out;
        load(in, noise(1000));
        sdk::ring_reset(out, 20000);
        engine.push(in, &out);
        engine.flush(finish ? -1 : 300, &out);
        EXPECT_EQ(engine.frame_info.finished, finish);
        const int32_t count = out.count;
        const int64_t position = engine.input_position;
        const int32_t buffered = engine.input_ring.count;
        // After flush starts, push accepts nothing and changes no state, whether or not the flush
        // has finished.
        EXPECT_EQ(engine.push(in, &out), 0);
        EXPECT_EQ(engine.input_offered, 1000);
        EXPECT_EQ(engine.input_position, position);
        EXPECT_EQ(engine.input_ring.count, buffered);
        EXPECT_EQ(out.count, count);
    }
}

// reset must restore every piece of stream state, so a second run with the same input matches bit
// for bit.
TEST(OlaEngine, ResetStartsAnIdenticalStream) {
    OlaEngine engine;
    configure_at(engine, 22050, 30);
    const std::vector<float> input = noise(4000);
    const std::vector<float> first = push_then_flush(engine, input, 4000);
    engine.reset();
    EXPECT_FALSE(engine.frame_info.finished);
    EXPECT_TRUE(engine.frame_info.first_frame);
    EXPECT_TRUE(engine.frame_info.skipping);
    // At 22050 Hz the skip is (220 - 1) / 2 = 109 plus the extra latency of 30, and start_delay
    // equals winlen.
    EXPECT_EQ(engine.skip_remaining, 109 + 30);
    EXPECT_EQ(engine.target_length, -1);
    EXPECT_EQ(engine.start_delay, 220);
    EXPECT_EQ(push_then_flush(engine, input, 4000), first);
}

// Block processing emits exactly as many samples as it is given: the input
// delayed by latency() samples, zeros first.
TEST(OlaEngine, ProcessBlockDelaysInputByLatency) {
    for (float rate : {16000.0f, 44100.0f}) {
        SCOPED_TRACE(rate);
        OlaEngine engine;
        // max_block 1000 covers the largest block in the cycle below.
        configure_at(engine, rate, 0, 0, 1000);
        const int32_t latency = engine.latency();
        const std::vector<float> input = noise(20000);
        const int32_t blocks[] = {1, 7, 64, 300, 1000, 2, 441, 999};
        std::vector<float> output;
        RingBuffer<float> in;
        RingBuffer<float> out;
        sdk::ring_reset(in, 1000);
        sdk::ring_reset(out, 1000);
        int32_t fill = 0;
        for (size_t position = 0, k = 0; position < input.size(); ++k) {
            // Block sizes cycle through eight values, cut short at the end of the input.
            const int32_t n = std::min<int32_t>(blocks[k % 8], static_cast<int32_t>(input.size() - position));
            sdk::ring_clear(in);
            sdk::ring_write(in, input.data() + position, n);
            position += static_cast<size_t>(n);
            fill = engine.process_block(in, out);
            // Each block must emit exactly as many samples as it was given.
            ASSERT_EQ(out.count, n);
            for (float v : contents(out)) output.push_back(v);
            sdk::ring_clear(out);
        }
        // process_block returns the fill that the engine also keeps as min_output_fill.
        EXPECT_EQ(fill, engine.min_output_fill);
        ASSERT_EQ(output.size(), input.size());
        for (int32_t i = 0; i < latency; ++i) ASSERT_EQ(output[static_cast<size_t>(i)], 0.0f) << i;
        expect_reproduces(std::vector<float>(output.begin() + latency, output.end()), input);
        EXPECT_EQ(engine.nb_output_buffer_overflows, 0);

        // Once the delay is used up, an empty block drains what is buffered.
        sdk::ring_clear(in);
        const int32_t buffered = engine.output_ring.count;
        engine.process_block(in, out);
        EXPECT_EQ(out.count, buffered);
        EXPECT_EQ(engine.output_ring.count, 0);
    }
}

// process_all runs the whole input in blocks and then flushes; out.grow lets the output ring
// enlarge as needed.
TEST(OlaEngine, ProcessAllReproducesInputForAnyBlock) {
    const std::vector<float> input = noise(10000);
    // Blocks above max_block meet back-pressure inside a block, and flushes of
    // a long extra flush in large blocks exceed the output ring: nothing may
    // be lost either way.
    for (int32_t block : {1, 100, 220, 1000, 4096, 10000, 20000}) {
        SCOPED_TRACE(block);
        OlaEngine engine;
        configure_at(engine, 44100, 0, 9000, 1000);
        RingBuffer<float> in;
        RingBuffer<float> out;
        load(in, input);
        out.grow = true;
        engine.process_all(in, out, block);
        // 10000 input samples plus the 9000-sample extra flush.
        ASSERT_EQ(out.count, 19000);
        expect_reproduces(contents(out), input);
        EXPECT_EQ(engine.nb_output_buffer_overflows, 0);
        EXPECT_TRUE(engine.frame_info.finished);
        // process_all reads the input ring without consuming it.
        EXPECT_EQ(contents(in), input);
    }
}

TEST(OlaEngine, ProcessAllKeepsOutputThatFlushMakesAfterTheSkip) {
    // Flushed in blocks shorter than the skip still pending, the first calls
    // make no output at all; the rest of the signal must still come out.
    struct Case {
        int32_t length, extra_latency;
    };
    for (const Case c : {Case{10, 0}, Case{220, 0}, Case{3000, 2500}}) {
        for (int32_t block : {1, 100}) {
            SCOPED_TRACE(testing::Message() << "length " << c.length << " latency " << c.extra_latency
                                            << " block " << block);
            OlaEngine engine;
            configure_at(engine, 44100, c.extra_latency);
            const std::vector<float> input = noise(c.length);
            RingBuffer<float> in;
            RingBuffer<float> out;
            load(in, input);
            out.grow = true;
            engine.process_all(in, out, block);
            // Output is the input minus its first extra_latency samples, e.g. 3000 - 2500 = 500.
            ASSERT_EQ(out.count, c.length - c.extra_latency);
            expect_reproduces(contents(out), input, c.extra_latency);
            EXPECT_TRUE(engine.frame_info.finished);
        }
    }
}

TEST(OlaEngine, PushAndFlushIntoOwnOutputRing) {
    OlaEngine engine;
    configure_at(engine, 16000, 0, 0, 700);
    const std::vector<float> input = noise(700);
    RingBuffer<float> in;
    load(in, input);
    // A null output sends results into the engine's own output_ring, which here holds all 700
    // samples.
    engine.push_and_flush(in, nullptr);
    ASSERT_EQ(engine.output_ring.count, 700);
    expect_reproduces(contents(engine.output_ring), input);
}

// A frame returned empty adds nothing to overlap_ring, window_sum_ring or the output, yet its hop
// still advances input_position.
TEST(OlaEngine, EmptyFrameProducesNothingAndLeavesAccumulatorsAlone) {
    RecordingEngine engine;
    configure_at(engine, 44100);
    RingBuffer<float> in;
    RingBuffer<float> out;
    sdk::ring_reset(out, 5000);
    load(in, noise(1000));
    engine.push(in, &out);

    const std::vector<float> overlap = contents(engine.overlap_ring);
    const std::vector<float> sums = contents(engine.window_sum_ring);
    const int32_t output_count = out.count;
    const int64_t produced = engine.output_produced;
    const int64_t position = engine.input_position;
    engine.empty_frames = true;
    load(in, noise(440, 2));  // two more frames
    EXPECT_EQ(engine.push(in, &out), 440);
    EXPECT_EQ(contents(engine.overlap_ring), overlap);
    EXPECT_EQ(contents(engine.window_sum_ring), sums);
    EXPECT_EQ(out.count, output_count);
    EXPECT_EQ(engine.output_produced, produced);
    EXPECT_EQ(engine.input_position, position + 440);

    // From the start of a stream: the skip is not used up either.
    engine.reset();
    load(in, noise(2000));
    engine.push(in, &out);
    engine.flush(-1, &out);
    EXPECT_EQ(engine.skip_remaining, 220);
    EXPECT_EQ(engine.output_produced, 0);
    // 2000 input samples plus the 220 pre-roll make 2220, rounded up to eleven hops of 220.
    EXPECT_EQ(engine.input_position, 2420);  // eleven hops cover pre-roll and input
    EXPECT_TRUE(engine.frame_info.finished);
}

TEST(OlaEngine, RejectsTransformReturningMoreThanAFrame) {
    class LongFrameEngine : public OlaEngine {
        void process_frame(const sdk::AlignedBuffer<float>& in, sdk::AlignedBuffer<float>& out,
                           const OlaFrameInfo& info) override {
            OlaEngine::process_frame(in, out, info);
            // One sample longer than the frame; push must refuse it with std::length_error.
            out.length = in.length + 1;
        }
    };
    LongFrameEngine engine;
    configure_at(engine, 16000);
    RingBuffer<float> in;
    RingBuffer<float> out;
    load(in, noise(500));
    sdk::ring_reset(out, 500);
    EXPECT_THROW(engine.push(in, &out), std::length_error);
}

// Each bad configuration must throw std::invalid_argument with the given message and leave params
// unchanged. The messages show timestep derived as rate / 200 (199 Hz gives 0.995) and output
// rings sized past the int32 range. process_all rejects block sizes below 1.
TEST(OlaEngine, RejectsGeometryItCannotRun) {
    struct Case {
        float rate;
        int32_t winlen, timestep, max_block, extra_latency, extra_flush;
        const char* message;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {44100, 0, 1, -1, 0, 0, "winlen must be at least 1, got 0"},
        {44100, 10, 0, -1, 0, 0, "timestep must be at least 1, got 0"},
        {44100, 10, 11, -1, 0, 0, "timestep 11 must not exceed winlen 10"},
        {44100, -1, 500, -1, 0, 0, "timestep 500 must not exceed winlen 441 (derived from rate 44100 Hz)"},
        {199, -1, -1, -1, 0, 0, "cannot derive timestep from rate 199 Hz (0.995 samples)"},
        {nan, -1, 10, -1, 0, 0, "cannot derive winlen from rate nan Hz"},
        {-8000, 10, -1, -1, 0, 0, "cannot derive timestep from rate -8000 Hz (-40 samples)"},
        {44100, -1, 1, 2147483647, 0, 0,
         "winlen 441 (derived from rate 44100 Hz) and timestep 1 with max_block 2147483647 need an output ring of "
         "4294967296 slots"},
        {44100, 1 << 30, 1 << 30, -1, 0, 0, "winlen 1073741824 and timestep 1073741824 need an output ring"},
        {16000, 1 << 30, -1, -1, 0, 0,
         "winlen 1073741824 and timestep 80 (derived from rate 16000 Hz) need an output ring of 2147483808 slots"},
        {1e11f, -1, -1, -1, 0, 0,
         "winlen 999999979 and timestep 499999989 (both derived from rate 1e+11 Hz) need an output ring of "
         "2999999936 slots"},
        {44100, -1, -1, -1, -1000, 0, "extra_latency must not be negative (got -1000)"},
        {44100, -1, -1, -1, 0, -1, "extra_flush must not be negative (got -1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        OlaParams params = params_at(c.rate);
        params.winlen = c.winlen;
        params.timestep = c.timestep;
        params.max_block = c.max_block;
        params.extra_latency = c.extra_latency;
        params.extra_flush = c.extra_flush;
        OlaEngine engine;
        try {
            engine.configure(params);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        // configure writes derived values back only on success.
        EXPECT_EQ(params.winlen, c.winlen);  // nothing written back
        EXPECT_EQ(params.timestep, c.timestep);
    }

    OlaEngine engine;
    configure_at(engine, 44100);
    RingBuffer<float> in;
    RingBuffer<float> out;
    load(in, noise(10));
    for (int32_t block : {0, -5}) {
        try {
            engine.process_all(in, out, block);
            ADD_FAILURE() << "accepted block " << block;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), "block must be at least 1 (got " + std::to_string(block) + ")");
        }
    }
}

// Every timestep from 1 to winlen for windows of 1 to 3 samples must still reproduce the input
// exactly.
TEST(OlaEngine, SmallestGeometryWorks) {
    for (int32_t winlen : {1, 2, 3}) {
        for (int32_t timestep = 1; timestep <= winlen; ++timestep) {
            SCOPED_TRACE(testing::Message() << "winlen " << winlen << " timestep " << timestep);
            OlaParams params = params_at(8000);
            params.winlen = winlen;
            params.timestep = timestep;
            OlaEngine engine;
            engine.configure(params);
            const std::vector<float> input = noise(50);
            const std::vector<float> output = push_then_flush(engine, input, 50);
            ASSERT_EQ(output.size(), input.size());
            expect_reproduces(output, input);
        }
    }
}

// Ring and engine setup happen before counting starts; counting covers push, flush, reset and a
// second push, none of which may allocate.
TEST(OlaEngine, StreamingAllocatesNothing) {
    OlaEngine engine;
    configure_at(engine, 44100);
    RingBuffer<float> in;
    RingBuffer<float> out;
    load(in, noise(44100));
    sdk::ring_reset(out, 44100);
    allocation_count = 0;
    counting_allocations = true;
    engine.push(in, &out);
    engine.flush(-1, &out);
    const int32_t first_stream = out.count;
    sdk::ring_clear(out);
    engine.reset();
    engine.push(in, &out);
    counting_allocations = false;
    EXPECT_EQ(allocation_count.load(), 0);
    EXPECT_EQ(first_stream, 44100);
    EXPECT_GT(out.count, 0);
}

}  // namespace
