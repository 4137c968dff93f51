// Which input frame the transform engine synthesises for each output hop
// under a stretch curve, traced from the engine's own scheduling decisions
// and compared with an independent model of the curve's time map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/drop_repeat.hpp"
#include "engine/rate_schedule.hpp"
#include "engine/time_map.hpp"
#include "engine/transform_engine.hpp"
#include "sanitizer_build.hpp"

namespace {

using sdk::AlignedBuffer;

constexpr double kPi = 3.141592653589793;

struct Step {
    int64_t output_position;
    int64_t input_position;
};

// The per-frame processing only windows the frame: the scheduling decisions
// are the engine's own, and a minute of signal runs in milliseconds.
class TracingEngine : public sdk::TransformEngine {
public:
    std::vector<Step> steps;

    void process_frame(const AlignedBuffer<float>& frame_in, AlignedBuffer<float>& frame_out,
                       const sdk::OlaFrameInfo& info) override {
        steps.push_back({info.output_position, info.input_position});
        frame_out.length = frame_in.length;
        for (int32_t i = 0; i < frame_in.length; ++i) frame_out[i] = frame_in[i] * window[i];
    }
};

struct Curve {
    std::string name;
    float rate;
    double seconds;
    std::vector<float> times;
    std::vector<float> amounts;
    float pbf = 0.0f;              // 0: none
    std::vector<float> psfs = {};  // pitch factors at the curve's points (empty: none)
};

void fill(AlignedBuffer<float>& buffer, const std::vector<float>& values) {
    sdk::aligned_buffer_allocate(buffer, static_cast<int32_t>(values.size()));
    buffer.length = static_cast<int32_t>(values.size());
    for (size_t i = 0; i < values.size(); ++i) buffer[static_cast<int32_t>(i)] = values[i];
}

struct Trace {
    int32_t hop = 0;
    int32_t half = 0;  // the frame's centre: input positions count from the pre-roll
    int64_t n = 0;
    int64_t target = 0;
    std::vector<Step> steps;
    std::vector<float> pitch_times;  // output times of the "psfs" values
};

// Pushes n zeros through a tracing engine set up with the curve and flushes.
Trace run_trace(const Curve& curve) {
    sdk::TransformParams params;
    params.rate = curve.rate;
    AlignedBuffer<float> times, amounts, factors;
    if (!curve.times.empty()) {
        fill(times, curve.times);
        fill(amounts, curve.amounts);
        params.set_tsfs(times, amounts);
    }
    if (!curve.psfs.empty()) {
        fill(factors, curve.psfs);
        params.set_psfs(times, factors);
    }
    TracingEngine engine;
    engine.configure(params);
    if (curve.pbf > 0.0f) engine.push_rate_breakpoint(curve.pbf);
    Trace trace;
    trace.n = static_cast<int64_t>(std::llround(curve.seconds * curve.rate));
    trace.hop = engine.timestep;
    trace.half = (engine.window.length - 1) / 2;
    trace.target = engine.target_length_for(trace.n);
    sdk::RingBuffer<float> in, out;
    sdk::ring_reset(in, static_cast<int32_t>(trace.n));
    sdk::ring_fill(in, 0.0f, static_cast<int32_t>(trace.n));
    sdk::ring_reset(out, static_cast<int32_t>(trace.target + trace.hop));
    engine.push(in, &out);
    engine.flush(-1, &out);
    EXPECT_EQ(out.count, trace.target) << curve.name;
    trace.steps = std::move(engine.steps);
    for (int32_t i = 0; i < engine.psfs_times.length; ++i) trace.pitch_times.push_back(engine.psfs_times[i]);
    return trace;
}

// The curve's reciprocal factor at input time x: linear between breakpoints,
// the end values outside them.
double reciprocal(const Curve& curve, double x) {
    const std::vector<float>& t = curve.times;
    const auto r = [&](size_t i) { return static_cast<double>(sdk::amount_reciprocal(curve.amounts[i])); };
    if (x <= t.front()) return r(0);
    if (x >= t.back()) return r(t.size() - 1);
    const size_t i = static_cast<size_t>(std::upper_bound(t.begin(), t.end(), x) - t.begin());
    const double a = t[i - 1], b = t[i];
    return x - a <= b - x ? r(i - 1) + (r(i) - r(i - 1)) * (x - a) / (b - a)
                          : r(i) + (r(i - 1) - r(i)) * (b - x) / (b - a);
}

// The input positions (samples) that the time map puts at the given output
// positions (samples, in increasing order), integrating the reciprocal
// numerically with Simpson's rule in steps of a quarter sample: independent
// of the engine's closed forms. Past `last_input` samples the positions are
// infinite.
std::vector<double> map_positions(const Curve& curve, const std::vector<int64_t>& outputs, double last_input) {
    const double h = 0.25 / curve.rate;
    const auto f = [&](double x) { return 1.0 / reciprocal(curve, x); };
    std::vector<double> inputs;
    double x = 0.0, tau = 0.0;
    double f_low = f(0.0);
    for (int64_t position : outputs) {
        const double wanted = static_cast<double>(position) / curve.rate;
        for (;;) {
            if (x * curve.rate > last_input) break;
            const double f_high = f(x + h);
            const double next = tau + h / 6.0 * (f_low + 4.0 * f(x + 0.5 * h) + f_high);
            if (next >= wanted) {
                const double within = wanted <= tau ? 0.0 : (wanted - tau) / (next - tau);
                inputs.push_back((x + within * h) * curve.rate);
                break;
            }
            x += h;
            tau = next;
            f_low = f_high;
        }
        if (inputs.size() < outputs.size() && x * curve.rate > last_input) inputs.push_back(INFINITY);
    }
    return inputs;
}

// The input positions that the map puts at the trace's synthesised frames.
std::vector<double> expected_positions(const Curve& curve, const Trace& trace) {
    std::vector<int64_t> outputs;
    for (const Step& step : trace.steps) outputs.push_back(step.output_position);
    return map_positions(curve, outputs, static_cast<double>(trace.n));
}

// The unoptimised sanitizer build runs a trace some twenty times slower than
// the Release build: there the long curves run for their first 3 s, which
// take every path of the schedule (held and changing hops, skips, repeats,
// turns, the end of the signal). The Release build runs them at full length,
// where an error that adds up from hop to hop would show.
double trace_seconds(double seconds) { return sdk_test::kAddressSanitizer ? std::min(seconds, 3.0) : seconds; }

// A sine between low and high of 20 points per period, its last point 0.45 s
// before the end at amount 0, as a user shaping the timing of speech might
// draw it.
Curve sine(float rate, double full_seconds, float low, float high, double period) {
    const double seconds = trace_seconds(full_seconds);
    Curve curve{"sine", rate, seconds, {}, {}};
    for (double t = 0.0; t < seconds - 0.45; t += period / 20.0) {
        curve.times.push_back(static_cast<float>(t));
        curve.amounts.push_back(low + (high - low) * static_cast<float>(1.0 + std::sin(2.0 * kPi * t / period)) / 2.0f);
    }
    curve.times.push_back(static_cast<float>(seconds - 0.45));
    curve.amounts.push_back(0.0f);
    curve.name = "sine [" + std::to_string(low) + ", " + std::to_string(high) + "] at " +
                 std::to_string(static_cast<int>(rate)) + " Hz over " + std::to_string(seconds) + " s";
    return curve;
}

// Steps of 1 ms every 150 to 300 ms between amounts in [low, high], from 0 s on.
Curve steps(float rate, double full_seconds, float low, float high, unsigned seed) {
    const double seconds = trace_seconds(full_seconds);
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> amount(low, high), gap(0.15f, 0.3f);
    Curve curve{"steps", rate, seconds, {0.0f}, {amount(generator)}};
    for (float t = 0.001f; t < seconds; t += gap(generator)) {
        curve.times.push_back(t);
        curve.amounts.push_back(curve.amounts.back());
        curve.times.push_back(t + 0.001f);
        curve.amounts.push_back(amount(generator));
    }
    curve.name = "steps [" + std::to_string(low) + ", " + std::to_string(high) + "] at " +
                 std::to_string(static_cast<int>(rate)) + " Hz over " + std::to_string(seconds) + " s";
    return curve;
}

// The same curve with a playback rate (which the curve overrides) and a pitch
// curve on its points.
Curve with_rate_and_pitch(Curve curve) {
    curve.name += " with \"pbf\" 0.8 and \"psfs\"";
    curve.pbf = 0.8f;
    for (size_t i = 0; i < curve.times.size(); ++i) curve.psfs.push_back(i % 2 == 0 ? 1.0f : 1.25f);
    return curve;
}

std::vector<Curve> changing_curves() {
    std::vector<Curve> curves = {
        with_rate_and_pitch(sine(16000.0f, 20.0, -0.5f, 1.0f, 0.4)),
        sine(16000.0f, 60.0, -0.8f, 2.0f, 0.25),
        sine(44100.0f, 30.0, -0.5f, 1.0f, 0.4),
        sine(48000.0f, 10.0, -0.2f, 0.25f, 0.4),
        steps(16000.0f, 60.0, -0.8f, 3.0f, 1),
        steps(8000.0f, 60.0, -0.5f, 1.0f, 2),
        steps(44100.0f, 10.0, -0.3f, 0.5f, 3),
        // One turn each way: the repeats a stretch owes must not carry into
        // the compression after it, nor a compression's lead into a stretch.
        {"stretch 3 turning to compression", 16000.0f, 2.0, {0.2f, 0.201f}, {3.0f, -0.2f}},
        {"stretch 10 turning to compression", 8000.0f, 2.0, {0.2f, 0.201f}, {10.0f, -0.5f}},
        {"compression turning to stretch 5", 16000.0f, 0.9, {0.2f, 0.201f}, {-2.0f, 5.0f}},
        {"compression turning to stretch 10", 48000.0f, 0.9, {0.2f, 0.201f}, {-59.0f, 10.0f}},
        // Curves that begin far before 0 s.
        {"far before 0 s, compressing", 16000.0f, 1.2, {-1e6f, 0.3f}, {0.0f, -9.0f}},
        {"far before 0 s, three points", 44100.0f, 2.0, {-1e6f, 0.5f, 1.5f}, {-3.0f, 2.0f, -0.5f}},
        // Compressions within one output hop, with and without a rate.
        {"compression by 60 within a hop", 16000.0f, 1.0, {0.0f, 0.25f, 0.2815f, 0.2816f}, {0.0f, -59.0f, -59.0f, 0.0f}},
        {"compression by 1000 within a hop", 8000.0f, 3.0, {0.0f, 0.25f, 2.25f, 2.2501f},
         {0.0f, -999.0f, -999.0f, 0.0f}, 0.9f},
    };
    return curves;
}

class FramesOnTheMap : public ::testing::TestWithParam<Curve> {};

// Every synthesised frame is the one nearest to the input position that the
// map puts at its hop, from the first change of the curve to the end of the
// stream, however many times the curve turns: an error does not carry on from
// one decision to the next. Before the first change the accumulator decides,
// as for a curve that never changes: within a hop of the map. The output's
// length is where the map puts the end of the input.
TEST_P(FramesOnTheMap, NearestFrameFromStartToEnd) {
    const Curve& curve = GetParam();
    const Trace trace = run_trace(curve);
    size_t change = 1;
    while (change < curve.amounts.size() && curve.amounts[change] == curve.amounts[0]) ++change;
    const double first_change = curve.times[change - 1] * static_cast<double>(curve.rate);
    // Each frame's distance, in hops, from the input position the map puts at
    // its hop, for the frames whose map position lies within the signal.
    const std::vector<double> expected = expected_positions(curve, trace);
    size_t within = 0;
    for (; within < trace.steps.size() && expected[within] <= static_cast<double>(trace.n); ++within) {
        const double d = (static_cast<double>(trace.steps[within].input_position) - expected[within]) / trace.hop;
        const bool held = expected[within] < first_change;
        ASSERT_LE(std::fabs(d), held ? 1.0 : 0.5 + 1e-3)
            << curve.name << ": frame " << within << " at output " << trace.steps[within].output_position;
    }
    ASSERT_GT(within, 10u) << curve.name;
    const std::vector<double> end = map_positions(curve, {trace.target}, 2.0 * static_cast<double>(trace.n));
    EXPECT_NEAR(end[0], static_cast<double>(trace.n), trace.hop) << curve.name;
    // A pitch value given at a point of the curve applies at the output time
    // where the map puts that point, so it is heard with the input there. The
    // points' output positions increase, so one pass of the model finds them all.
    std::vector<size_t> points;
    std::vector<int64_t> at;
    for (size_t k = 0; k < trace.pitch_times.size(); ++k) {
        const int64_t position = std::llround(static_cast<double>(trace.pitch_times[k]) * curve.rate);
        if (position < 0 || curve.times[k] * curve.rate > trace.n) continue;
        points.push_back(k);
        at.push_back(position);
    }
    const std::vector<double> inputs = map_positions(curve, at, 2.0 * trace.n);
    for (size_t i = 0; i < points.size(); ++i) {
        const size_t k = points[i];
        EXPECT_NEAR(inputs[i], curve.times[k] * curve.rate, 1.0 / sdk::amount_factor(curve.amounts[k])) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Curves, FramesOnTheMap, ::testing::ValuesIn(changing_curves()));

// A curve that only stretches never skips a frame, and one that only
// compresses never repeats one.
TEST(FrameSchedule, StretchOnlyNeverSkipsCompressionOnlyNeverRepeats) {
    Curve stretch{"stretch only", 16000.0f, 3.0, {}, {}};
    Curve compress{"compress only", 16000.0f, 10.0, {}, {}};
    for (int i = 0; i < 20; ++i) {
        const double theta = 7.0 * kPi * i / 19.0;
        stretch.times.push_back(static_cast<float>(2.8 * i / 19.0));
        stretch.amounts.push_back(static_cast<float>(0.01 * (1.0 + std::sin(theta)) / 2.0));
        compress.times.push_back(static_cast<float>(9.0 * i / 19.0));
        compress.amounts.push_back(static_cast<float>(-1.5 * (1.0 + std::sin(theta))));
    }
    const Trace stretched = run_trace(stretch);
    for (size_t i = 1; i < stretched.steps.size(); ++i) {
        ASSERT_LE(stretched.steps[i].input_position - stretched.steps[i - 1].input_position, stretched.hop)
            << "skip before step " << i;
    }
    const Trace compressed = run_trace(compress);
    for (size_t i = 1; i < compressed.steps.size(); ++i) {
        ASSERT_GT(compressed.steps[i].input_position, compressed.steps[i - 1].input_position)
            << "repeat at step " << i;
    }
}

// The two questions asked directly of frames placed off the map: a frame
// more than half a hop behind the map is skipped and one whose successor
// would land more than half a hop past the next hop is repeated, but a
// curve that only stretches around the hop skips nothing and one that only
// compresses repeats nothing, whatever rounding puts a frame a little off.
TEST(FrameSchedule, QuestionsOfFramesOffTheMap) {
    struct Case {
        std::vector<float> amounts;  // at 0 s and 1 s
        bool skips, repeats;
    };
    for (const Case& c : {Case{{-0.5f, 0.5f}, true, true}, Case{{0.2f, 0.6f}, false, true},
                          Case{{-0.6f, -0.2f}, true, false}}) {
        sdk::TransformParams params;
        params.rate = 16000.0f;
        AlignedBuffer<float> times, amounts;
        fill(times, {0.0f, 1.0f});
        fill(amounts, c.amounts);
        params.set_tsfs(times, amounts);
        sdk::TransformEngine engine;
        engine.configure(params);
        const int32_t hop = engine.timestep;
        for (int64_t position = 80 * hop; position < 120 * hop; position += hop) {
            const double here = sdk::time_map_input_at(engine.time_map, position / 16000.0) * 16000.0 / hop;
            const double next = sdk::time_map_input_at(engine.time_map, (position + hop) / 16000.0) * 16000.0 / hop;
            sdk::OlaFrameInfo info;
            info.first_frame = false;
            info.output_position = position;
            info.input_position = static_cast<int64_t>(std::floor(here - 0.5) - 1.0) * hop;  // behind
            EXPECT_EQ(engine.should_synthesize(info), !c.skips) << c.amounts[0] << ", " << position;
            info.input_position = static_cast<int64_t>(std::ceil(next + 0.5)) * hop;  // ahead
            EXPECT_EQ(engine.should_advance(info), !c.repeats) << c.amounts[0] << ", " << position;
        }
    }
}

// The two questions decide at the half hop by the map read in double
// precision: for every output hop on a curve whose reciprocal runs linearly
// from 2 to 0.5, the last frame skipped and the first one kept, the last one
// advanced past and the first one repeated, are those of the map in closed
// form. A frame within a few thousandths of a hop of the threshold tells an
// output time or a hop rate rounded to single precision (at 44.1 kHz with a
// hop of one sample, and at 48 kHz with a hop of 7, neither of which a float
// holds exactly) from exact ones.
TEST(FrameSchedule, QuestionsDecideAtTheHalfHopInDoublePrecision) {
    struct Case {
        float rate;
        int32_t hop;
        float seconds;  // the curve's second point; its first is at 0 s
    };
    for (const Case& c : {Case{44100.0f, 1, 1.0f}, Case{48000.0f, 7, 3.0f}}) {
        sdk::TransformParams params;
        params.rate = c.rate;
        params.timestep = c.hop;
        AlignedBuffer<float> times, amounts;
        fill(times, {0.0f, c.seconds});
        fill(amounts, {-1.0f, 1.0f});  // reciprocals 2 and 0.5
        params.set_tsfs(times, amounts);
        sdk::TransformEngine engine;
        engine.configure(params);
        ASSERT_EQ(engine.timestep, c.hop);
        // The input position in hops that the map puts at output position p:
        // over the curve, tau = ln(1 + s x / r0) / s with s the reciprocal's slope.
        const long double r0 = 2.0L, slope = (0.5L - r0) / c.seconds;
        const long double hops_per_second = static_cast<long double>(c.rate) / c.hop;
        const auto frames_at = [&](int64_t p) {
            const long double tau = static_cast<long double>(p) / c.rate;
            return r0 * std::expm1(slope * tau) / slope * hops_per_second;
        };
        const long double curve_end = c.seconds * hops_per_second;
        int32_t checked = 0;
        for (int64_t p = c.hop; frames_at(p + 2 * c.hop) < curve_end; p += c.hop) {
            sdk::OlaFrameInfo info;
            info.first_frame = false;
            info.output_position = p;
            const long double here = frames_at(p) - 0.5L, next = frames_at(p + c.hop) - 0.5L;
            const auto ask = [&](long double threshold, bool (sdk::TransformEngine::*question)(const sdk::OlaFrameInfo&),
                                 bool at_or_past) {
                // The frames either side of the threshold, unless one of them
                // lies on it to within the engine's own rounding.
                const int64_t k = static_cast<int64_t>(std::ceil(threshold));
                if (k - threshold < 1e-9L || threshold - (k - 1) < 1e-9L) return;
                info.input_position = (k - 1) * c.hop;
                EXPECT_EQ((engine.*question)(info), !at_or_past) << c.rate << " Hz, output " << p << ", frame " << k - 1;
                info.input_position = k * c.hop;
                EXPECT_EQ((engine.*question)(info), at_or_past) << c.rate << " Hz, output " << p << ", frame " << k;
                ++checked;
            };
            // Kept from map - 1/2 on; advanced past up to next map - 1/2.
            ask(here, &sdk::TransformEngine::should_synthesize, true);
            ask(next, &sdk::TransformEngine::should_advance, false);
        }
        EXPECT_GT(checked, 1000) << c.rate << " Hz";
    }
}

// The frames that an accumulator of one amount picks from the start of a
// stream: the first one, then as the two questions answer from 0.
std::vector<int64_t> accumulator_frames(double amount, size_t count) {
    std::vector<int64_t> frames;
    double accumulator = 0.0;
    for (int64_t frame = 0; frames.size() < count;) {
        if (sdk::drop_repeat_synthesize(accumulator, amount, frame == 0)) frames.push_back(frame);
        if (sdk::drop_repeat_advance(accumulator, amount)) ++frame;
    }
    return frames;
}

// Where a curve holds one amount over the whole signal, and for a playback
// rate alone, the frames are those of the accumulator, as they always were.
TEST(FrameSchedule, HeldAmountsKeepTheAccumulator) {
    const std::vector<Curve> held = {
        {"constant -3", 16000.0f, 2.0, {0.0f}, {-3.0f}},
        {"constant 0.25", 16000.0f, 2.0, {0.0f}, {0.25f}},
        {"three points at 0.7", 44100.0f, 2.0, {0.0f, 0.5f, 1.0f}, {0.7f, 0.7f, 0.7f}},
        {"from far before 0 s at -0.5", 16000.0f, 2.0, {-1e6f, 0.5f}, {-0.5f, -0.5f}},
        {"rate 1.25", 16000.0f, 2.0, {}, {}, 1.25f},
        {"rate 0.4", 16000.0f, 2.0, {}, {}, 0.4f},
    };
    for (const Curve& curve : held) {
        const Trace trace = run_trace(curve);
        const float amount = curve.pbf > 0.0f ? sdk::rate_amount(curve.pbf) : curve.amounts[0];
        const std::vector<int64_t> expected = accumulator_frames(amount, trace.steps.size());
        for (size_t i = 0; i < trace.steps.size(); ++i) {
            // Frames of zeros after the signal may be any such frame.
            if (trace.steps[i].input_position >= trace.half + trace.n) break;
            ASSERT_EQ(trace.steps[i].input_position, expected[i] * trace.hop) << curve.name << ", step " << i;
        }
    }
}

// After the signal, the frames of zeros serve every output hop: a compression
// there skips no frame past the first one that lies wholly after the signal,
// and the frames advance by one hop a step from there.
TEST(FrameSchedule, NoFrameIsSkippedAfterTheSignal) {
    const Curve curve{"compression after the signal", 16000.0f, 0.1, {0.0f, 0.12f, 0.1201f}, {0.0f, 0.0f, -1e30f}};
    const Trace trace = run_trace(curve);
    const int64_t after = trace.half + trace.n;  // the first input position of a frame of zeros
    int64_t previous = -1;
    for (const Step& step : trace.steps) {
        if (step.input_position >= after) {
            EXPECT_LE(step.input_position, std::max(previous + trace.hop, after + trace.hop - 1))
                << step.output_position;
        }
        previous = step.input_position;
    }
    EXPECT_GE(previous, after);
}

// A frame whose synthesis gives no output is not asked to be repeated: the
// same question would come back unchanged for ever.
class SilentFramesEngine : public sdk::TransformEngine {
public:
    int64_t calls = 0;

    void process_frame(const AlignedBuffer<float>&, AlignedBuffer<float>& frame_out,
                       const sdk::OlaFrameInfo&) override {
        if (++calls > 100000) throw std::runtime_error("the same frame keeps coming back");
        frame_out.length = 0;
    }
};

TEST(FrameSchedule, FrameWithoutOutputIsNotRepeated) {
    sdk::TransformParams params;
    params.rate = 16000.0f;
    AlignedBuffer<float> times, amounts;
    fill(times, {0.0f, 1.0f});
    fill(amounts, {0.5f, 3.0f});
    params.set_tsfs(times, amounts);
    SilentFramesEngine engine;
    engine.configure(params);
    sdk::RingBuffer<float> in, out;
    sdk::ring_reset(in, 16000);
    sdk::ring_fill(in, 0.0f, 16000);
    sdk::ring_reset(out, 40000);
    EXPECT_EQ(engine.push(in, &out), 16000);
    EXPECT_EQ(out.count, 0);
}

}  // namespace
