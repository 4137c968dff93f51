/*
 * Tests the transform engine through its public set-up, streaming and per-frame calls. voice
 * builds a harmonic test signal, to_ring and from_ring move it into and out of ring buffers, and
 * run drives configure, an optional setter, push and flush in that order. The tests cover the
 * geometry derived from the sample rate, construction defaults and the statistics JSON,
 * near-identity output under default settings, repeatable runs, output lengths fixed by
 * playback-rate and stretch schedules, pitch-factor rules, record files written by
 * RecordingTransformEngine, and runs that allocate nothing once the FFT plans exist.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "engine/drop_repeat.hpp"
#include "engine/recording_transform_engine.hpp"
#include "engine/time_map.hpp"
#include "engine/transform_engine.hpp"

namespace {

using sdk::AlignedBuffer;
using sdk::RingBuffer;

constexpr double kPi = 3.141592653589793;

// A voiced test signal: harmonics of f0 with 1/k amplitudes under a
// two-formant envelope, with a 10 ms fade-in.
std::vector<float> voice(float rate, float f0, int32_t n) {
    std::vector<float> x(static_cast<size_t>(n), 0.0f);
    // Harmonics stop below 0.45 of the rate, so at 16 kHz and 180 Hz there are 40 of them.
    const int32_t harmonics = static_cast<int32_t>(0.45 * rate / f0);
    for (int32_t k = 1; k <= harmonics; ++k) {
        const double f = k * static_cast<double>(f0);
        // Two Gaussian bumps near 700 Hz and 1800 Hz lift the amplitudes of nearby harmonics by up
        // to 4 and 3 times.
        const double formants = 1.0 + 3.0 * std::exp(-std::pow((f - 700.0) / 250.0, 2)) +
                                2.0 * std::exp(-std::pow((f - 1800.0) / 300.0, 2));
        const double amplitude = 0.08 * formants / k;
        // Each harmonic's phase is offset by k radians.
        for (int32_t i = 0; i < n; ++i) x[i] += static_cast<float>(amplitude * std::sin(2.0 * kPi * f * i / rate + k));
    }
    // The ramp is 1% of the rate in samples (160 at 16 kHz), scaling sample i by i / fade.
    const int32_t fade = static_cast<int32_t>(rate * 0.01f);
    for (int32_t i = 0; i < std::min(fade, n); ++i) x[i] *= static_cast<float>(i) / fade;
    return x;
}

void to_ring(const std::vector<float>& x, RingBuffer<float>& ring) {
    // The ring's capacity is exactly the signal length. An empty signal skips the write and leaves
    // an empty ring.
    sdk::ring_reset(ring, static_cast<int32_t>(x.size()));
    if (!x.empty()) sdk::ring_write(ring, x.data(), static_cast<int32_t>(x.size()));
}

std::vector<float> from_ring(const RingBuffer<float>& ring) {
    std::vector<float> x(static_cast<size_t>(ring.count));
    // at(i) counts from the oldest stored sample, so the vector keeps the ring's logical order
    // whatever the storage layout.
    for (int32_t i = 0; i < ring.count; ++i) x[i] = ring.at(i);
    return x;
}

using Setter = std::function<void(sdk::TransformEngine&)>;

// Sets an engine up at the rate, applies the setter, pushes the whole signal
// into an output ring of output_length slots and flushes.
std::vector<float> run(sdk::TransformEngine& engine, sdk::TransformParams& params, const std::vector<float>& x,
                       int32_t output_length, const Setter& set = {}) {
    // The setter runs after configure, so its changes are applied on top of the configured engine,
    // before any sample is pushed.
    engine.configure(params);
    if (set) set(engine);
    RingBuffer<float> in, out;
    to_ring(x, in);
    // Output longer than output_length slots has nowhere to go, so callers size this ring to the
    // length they expect.
    sdk::ring_reset(out, output_length);
    engine.push(in, &out);
    engine.flush(-1, &out);
    return from_ring(out);
}

double snr_db(const std::vector<float>& reference, const std::vector<float>& y, size_t from, size_t to) {
    double signal = 0.0, error = 0.0;
    for (size_t i = from; i < to; ++i) {
        signal += static_cast<double>(reference[i]) * reference[i];
        const double d = static_cast<double>(y[i]) - reference[i];
        error += d * d;
    }
    // The error is floored at 1e-30, so identical signals give a large finite value instead of
    // dividing by zero. An error power 1e-6 of the signal power gives 60 dB.
    return 10.0 * std::log10(signal / std::max(error, 1e-30));
}

// Fields are listed in the order of each Values row below.
struct GeometryCase {
    float rate;
    float psf_max;
    int32_t timestep, inner_length, lag, inner_fft, segment, half, winlen, offset, frame_fft, segment_offset,
        segment_fft, order;
};

class TransformGeometryTable : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(TransformGeometryTable, MatchesTheDecidedSetUp) {
    const GeometryCase& c = GetParam();
    // Passing -1 for the timestep and the inner length lets both be derived from the rate.
    const sdk::TransformGeometry g = sdk::transform_geometry(c.rate, -1, -1, c.psf_max);
    EXPECT_EQ(g.timestep, c.timestep);
    EXPECT_EQ(g.inner_length, c.inner_length);
    EXPECT_EQ(g.max_alignment_lag, c.lag);
    EXPECT_EQ(g.inner_fft_size, c.inner_fft);
    EXPECT_EQ(g.segment_length, c.segment);
    EXPECT_EQ(g.half, c.half);
    EXPECT_EQ(g.winlen, c.winlen);
    EXPECT_EQ(g.inner_offset, c.offset);
    EXPECT_EQ(g.frame_fft_size, c.frame_fft);
    EXPECT_EQ(g.segment_offset, c.segment_offset);
    EXPECT_EQ(g.segment_fft_size, c.segment_fft);
    EXPECT_EQ(g.envelope_order, c.order);
    EXPECT_FLOAT_EQ(g.top_band_spacing, c.rate / 100.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, TransformGeometryTable,
    ::testing::Values(GeometryCase{16000, 2, 80, 320, 128, 512, 742, 595, 1191, 435, 2048, 224, 2048, 80},
                      GeometryCase{22050, 2, 110, 440, 177, 1024, 1023, 820, 1641, 600, 2048, 309, 2048, 111},
                      GeometryCase{44100, 2, 220, 880, 353, 2048, 2046, 1634, 3269, 1194, 4096, 611, 4096, 221},
                      GeometryCase{48000, 2, 240, 960, 384, 2048, 2048, 1779, 3559, 1299, 4096, 755, 4096, 240},
                      GeometryCase{44100, 3, 220, 880, 353, 2048, 2046, 2427, 4855, 1987, 8192, 1404, 4096, 221},
                      GeometryCase{44100, 4, 220, 880, 353, 2048, 2046, 3220, 6441, 2780, 8192, 2197, 4096, 221}));

TEST(TransformGeometry, RejectsInnerWindowBelowTwoHops) {
    try {
        sdk::transform_geometry(16000.0f, -1, 159, 2.0f);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("159"), std::string::npos) << message;
        EXPECT_NE(message.find("80"), std::string::npos) << message;
    }
    EXPECT_EQ(sdk::transform_geometry(16000.0f, -1, 160, 2.0f).inner_length, 160);
    // A zero or NaN rate is refused too.
    EXPECT_THROW(sdk::transform_geometry(0.0f, -1, -1, 2.0f), std::invalid_argument);
    EXPECT_THROW(sdk::transform_geometry(NAN, -1, -1, 2.0f), std::invalid_argument);
}

// An inner window longer than one second of audio (given, or four hops of a
// long timestep) is refused; exactly one second is accepted.
TEST(TransformGeometry, RefusesInnerWindowsAboveOneSecond) {
    // 16000 samples is exactly one second at 16 kHz.
    EXPECT_EQ(sdk::transform_geometry(16000.0f, -1, 16000, 2.0f).inner_length, 16000);
    EXPECT_THROW(sdk::transform_geometry(16000.0f, -1, 16001, 2.0f), std::invalid_argument);
    EXPECT_THROW(sdk::transform_geometry(16000.0f, -1, 1 << 20, 2.0f), std::invalid_argument);
    // A given timestep of 4001 makes the derived inner window four hops long: 16004 samples, just
    // over one second.
    EXPECT_THROW(sdk::transform_geometry(16000.0f, 4001, -1, 2.0f), std::invalid_argument);
}

// A rate so high that the rate-derived lengths leave the 32-bit range is
// refused; just below the limit every size is a consistent positive count.
TEST(TransformGeometry, RefusesRatesWhoseSizesLeaveTheLimits) {
    for (const float rate : {1e12f, 1e20f, 3e38f}) {
        EXPECT_THROW(sdk::transform_geometry(rate, 80, 320, 2.0f), std::invalid_argument) << rate;
    }
    // At 9e7 Hz the segment is 4176000 samples. The checks that follow confirm the FFT sizes still
    // cover the lengths they serve.
    const sdk::TransformGeometry g = sdk::transform_geometry(9e7f, -1, -1, 4.0f);
    EXPECT_EQ(g.segment_length, static_cast<int32_t>(9e7 * 0.0464));
    EXPECT_GE(g.segment_fft_size, 2 * g.segment_length);
    EXPECT_GT(g.inner_fft_size / 2, g.max_alignment_lag + 1);
    EXPECT_GE(g.frame_fft_size, g.winlen);
    EXPECT_GE(g.winlen, 2 * g.inner_length);
}

TEST(TransformEngineRecord, ConstructionValues) {
    auto engine = std::make_unique<sdk::RecordingTransformEngine>();
    // Autotune snaps to these five classes.
    const AlignedBuffer<float>& classes = engine->autotune_scale.classes;
    ASSERT_EQ(classes.length, 5);
    const float expected[] = {0, 4, 7, 10, 12};
    for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(classes[i], expected[i]);
    EXPECT_EQ(engine->esf, 1.0f);
    EXPECT_TRUE(engine->esp);
    EXPECT_TRUE(engine->eq);
    EXPECT_EQ(engine->psf, 1.0f);
    EXPECT_EQ(engine->set_f0, -1.0f);
    EXPECT_EQ(engine->phase_rand_std, -1.0f);
    // The kernel table is unset until the set-up builds it.
    const sdk::RaisedCosineTable& kernel = engine->raised_cosine_table;
    // Every float field of the kernel table starts at -1, and its count, values and taps show it
    // is empty.
    for (float value : {kernel.x_first, kernel.x_last, kernel.scale, kernel.step, kernel.beta}) {
        EXPECT_EQ(value, -1.0f);
    }
    EXPECT_EQ(kernel.count, 0);
    EXPECT_EQ(kernel.values, nullptr);
    EXPECT_EQ(kernel.taps, -1);
    EXPECT_EQ(engine->statistics_json(),
              "{\"ola\":{\"nb_output_buffer_overflows\":0,\"nb_imperfect_reconstruction\":0},\"sync_nb\":0,"
              "\"sync_nb_failed\":0,\"ps_nb\":0,\"ps_nb_over_max\":0,\"ts_nb_missed_skipped\":0,"
              "\"ts_nb_buffer_full\":0}");
    // All eight counters print as 0 here, so this length holds only while each counter has one
    // digit.
    EXPECT_EQ(engine->statistics_json().size(), 179u);
    EXPECT_EQ(engine->record_count, 0);
    EXPECT_EQ(engine->f0_core, nullptr);
    // Deleting an engine that was never set up releases everything.
}

TEST(TransformEngineRecord, StatisticsCarryTheCounters) {
    sdk::TransformEngine engine;
    engine.nb_output_buffer_overflows = 3;
    const std::string text = engine.statistics_json();
    EXPECT_EQ(text.size(), 179u);
    // The opening {"ola":{ is 8 characters, so the first counter starts at offset 8. A one-digit
    // value keeps the total at 179.
    EXPECT_EQ(text.find("\"nb_output_buffer_overflows\":3,"), 8u);
    engine.sync_nb = -12;
    engine.ps_nb = 4567;
    // Counters print signed, so a negative value is written as such.
    EXPECT_NE(engine.statistics_json().find("\"sync_nb\":-12,"), std::string::npos);
    EXPECT_NE(engine.statistics_json().find("\"ps_nb\":4567,"), std::string::npos);
}

class TransformIdentity : public ::testing::TestWithParam<float> {};

TEST_P(TransformIdentity, DefaultsReproduceTheInput) {
    const float rate = GetParam();
    // Half a second of signal.
    const int32_t n = static_cast<int32_t>(rate * 0.5f);
    const std::vector<float> x = voice(rate, 180.0f, n);
    sdk::TransformEngine engine;
    sdk::TransformParams params;
    params.rate = rate;
    const std::vector<float> y = run(engine, params, x, n);
    ASSERT_EQ(static_cast<int32_t>(y.size()), n);
    // The first 50 ms and the last 50 samples are left out of the SNR, so the fade-in and the
    // edges are not measured.
    EXPECT_GE(snr_db(x, y, static_cast<size_t>(rate * 0.05f), static_cast<size_t>(n) - 50), 60.0);
    // Defaults make no pitch shifts and no overflows, yet the alignment step runs at least once.
    EXPECT_EQ(engine.ps_nb, 0);
    EXPECT_GT(engine.sync_nb, 0);
    EXPECT_EQ(engine.nb_output_buffer_overflows, 0);
    EXPECT_EQ(engine.nb_imperfect_reconstruction, 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, TransformIdentity, ::testing::Values(16000.0f, 22050.0f, 44100.0f, 48000.0f));

TEST(TransformEngineRun, ResetMakesRunsRepeatable) {
    const float rate = 16000.0f;
    const std::vector<float> x = voice(rate, 200.0f, 4000);
    const Setter shift_up = [](sdk::TransformEngine& e) {
        e.psf = 1.4f;
        // A phase noise spread of 0.5 is on, so equal outputs from two separate engines show that
        // the noise is drawn the same way each time.
        e.phase_rand_std = 0.5f;
    };
    sdk::TransformEngine first, second;
    sdk::TransformParams p1, p2;
    p1.rate = p2.rate = rate;
    const std::vector<float> a = run(first, p1, x, 4000, shift_up);
    const std::vector<float> b = run(second, p2, x, 4000, shift_up);
    // The vectors must match sample for sample, not just within a tolerance.
    EXPECT_EQ(a, b);
    EXPECT_GT(first.ps_nb, 0);
    EXPECT_EQ(first.ps_nb_over_max, 0);
}

// Work kept from frame to frame for a pitch or warp factor (resampler taps,
// envelope read places) must follow a change of factor: a run after runs with
// other factors matches a run on a fresh engine, bit for bit.
TEST(TransformEngineRun, RunAfterOtherFactorsMatchesAFreshEngine) {
    const float rate = 16000.0f;
    const std::vector<float> x = voice(rate, 180.0f, 4000);
    const auto with = [](float psf, float esf) {
        return Setter([psf, esf](sdk::TransformEngine& e) {
            e.psf = psf;
            e.esf = esf;
        });
    };
    sdk::TransformEngine fresh;
    sdk::TransformParams fresh_params;
    fresh_params.rate = rate;
    // This run goes through configure, while the reused engine only gets reset between its later
    // runs.
    const std::vector<float> expected = run(fresh, fresh_params, x, 4000, with(1.25f, 1.1f));

    sdk::TransformEngine reused;
    sdk::TransformParams params;
    params.rate = rate;
    // This first run leaves behind state tied to pitch 0.8 and warp 1.0.
    run(reused, params, x, 4000, with(0.8f, 1.0f));
    RingBuffer<float> in, out;
    to_ring(x, in);
    sdk::ring_reset(out, 4000);
    for (const Setter& set : {with(1.5f, 0.9f), with(1.25f, 1.1f)}) {
        reused.reset();
        set(reused);
        // The output is cleared on each pass, so only the last pass, at 1.25 and 1.1, is compared.
        sdk::ring_clear(out);
        reused.push(in, &out);
        reused.flush(-1, &out);
    }
    EXPECT_EQ(from_ring(out), expected);
}

TEST(TransformEngineRun, PitchFactorIsLimitedToPsfMax) {
    const float rate = 16000.0f;
    const std::vector<float> x = voice(rate, 200.0f, 3200);
    sdk::TransformEngine engine;
    sdk::TransformParams params;
    params.rate = rate;
    // psf 2.5 is above the default limit, so every shifted frame is cut to 2 and counted as over
    // the maximum.
    run(engine, params, x, 3200, [](sdk::TransformEngine& e) { e.psf = 2.5f; });
    EXPECT_GT(engine.ps_nb, 0);
    EXPECT_EQ(engine.ps_nb_over_max, engine.ps_nb);
    EXPECT_EQ(engine.pitch_factor, 2.0f);
}

struct LengthCase {
    const char* name;
    // A positive value is pushed as a playback-rate breakpoint; zero or below adds none.
    float pbf;           // <= 0: none
    // A stretch amount a gives factor 1 + a when a is not negative, and 1 / (1 - a) when it is. So
    // +0.25 turns 16000 samples into 20000, and -0.25 turns them into 12800.
    float tsfs_amount;   // used when has_tsfs
    bool has_tsfs;
    int32_t n;
    int32_t expected;
};

class TransformLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(TransformLengths, SchedulesFixTheOutputLength) {
    const LengthCase& c = GetParam();
    const float rate = 16000.0f;
    const std::vector<float> x = voice(rate, 150.0f, c.n);
    sdk::TransformEngine engine;
    sdk::TransformParams params;
    params.rate = rate;
    if (c.has_tsfs) {
        AlignedBuffer<float> times, values;
        sdk::aligned_buffer_allocate(times, 1);
        sdk::aligned_buffer_allocate(values, 1);
        times.length = values.length = 1;
        times[0] = 0.0f;
        values[0] = c.tsfs_amount;
        params.set_tsfs(times, values);
    }
    const float pbf = c.pbf;
    // The output ring has 1000 spare slots, so a run that came out too long shows up as a wrong
    // length, not as an overflow.
    const std::vector<float> y = run(engine, params, x, c.expected + 1000, [pbf](sdk::TransformEngine& e) {
        if (pbf > 0.0f) e.push_rate_breakpoint(pbf);
    });
    EXPECT_EQ(static_cast<int32_t>(y.size()), c.expected) << c.name;
    EXPECT_EQ(engine.nb_output_buffer_overflows, 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, TransformLengths,
                         ::testing::Values(LengthCase{"rate 2", 2.0f, 0.0f, false, 16000, 8000},
                                           LengthCase{"rate 0.5", 0.5f, 0.0f, false, 8000, 16000},
                                           LengthCase{"rate 1", 1.0f, 0.0f, false, 8000, 8000},
                                           LengthCase{"stretch +0.25", 0.0f, 0.25f, true, 16000, 20000},
                                           LengthCase{"stretch -0.25", 0.0f, -0.25f, true, 16000, 12800},
                                           LengthCase{"stretch decides over rate", 2.0f, 0.25f, true, 16000,
                                                      20000}));

TEST(TransformSchedules, RateTwoSkipsEveryOtherFrame) {
    sdk::TransformEngine engine;
    sdk::TransformParams params;
    params.rate = 16000.0f;
    engine.configure(params);
    engine.push_rate_breakpoint(2.0f);
    sdk::OlaFrameInfo info;
    std::vector<bool> synthesised;
    for (int32_t frame = 1; frame <= 6; ++frame) {
        // At 16 kHz a hop is 80 samples, so frames are asked about one hop apart.
        info.output_position = frame * 80;
        synthesised.push_back(engine.should_synthesize(info));
        EXPECT_TRUE(engine.should_advance(info));
    }
    // At rate 2 every input frame is consumed, but only every other one is synthesised.
    EXPECT_EQ(synthesised, (std::vector<bool>{true, false, true, false, true, false}));
}

TEST(TransformSchedules, RateHalfRepeatsEveryLaterFrame) {
    sdk::TransformEngine engine;
    sdk::TransformParams params;
    params.rate = 16000.0f;
    engine.configure(params);
    engine.push_rate_breakpoint(0.5f);
    sdk::OlaFrameInfo info;
    std::vector<bool> advanced;
    for (int32_t question = 0; question < 7; ++question) {
        EXPECT_TRUE(engine.should_synthesize(info));
        advanced.push_back(engine.should_advance(info));
    }
    // At rate 0.5 every frame is synthesised, but the input only moves on every other time,
    // starting with the first.
    EXPECT_EQ(advanced, (std::vector<bool>{true, false, true, false, true, false, true}));
}

TEST(TransformSchedules, InputCapacityFollowsTheFactor) {
    sdk::TransformEngine engine;
    sdk::TransformParams params;
    params.rate = 16000.0f;
    engine.configure(params);
    // The output ring holds ten hops.
    sdk::ring_reset(engine.output_ring, 10 * 80);
    EXPECT_EQ(engine.input_capacity(), 800);
    engine.push_rate_breakpoint(0.5f);
    // Factor 0.5 halves the input that fits. Factor 2 does not raise it above the output capacity,
    // and a NaN factor is treated like none.
    EXPECT_EQ(engine.input_capacity(), 400);
    engine.reset();
    engine.push_rate_breakpoint(2.0f);
    EXPECT_EQ(engine.input_capacity(), 800);
    engine.reset();
    engine.push_rate_breakpoint(std::nanf(""));
    EXPECT_EQ(engine.input_capacity(), 800);
}

TEST(TransformSchedules, PitchCurveFollowsTheStretchedTimeAxis) {
    sdk::TransformEngine engine;
    sdk::TransformParams params;
    params.rate = 16000.0f;
    AlignedBuffer<float> tsfs_ts, tsfs_vs, psfs_ts, psfs_vs, f0_ts, f0_vs;
    for (AlignedBuffer<float>* b : {&tsfs_ts, &tsfs_vs, &psfs_ts, &psfs_vs, &f0_ts, &f0_vs}) {
        sdk::aligned_buffer_allocate(*b, 2);
        b->length = 2;
    }
    // Stretch amount 1 over the first second gives factor 2, so input time 1 s lands at output
    // time 2 s.
    tsfs_ts[0] = 0.0f, tsfs_ts[1] = 1.0f, tsfs_vs[0] = 1.0f, tsfs_vs[1] = 1.0f;
    psfs_ts[0] = 5.0f, psfs_ts[1] = 6.0f, psfs_vs[0] = 1.0f, psfs_vs[1] = 1.5f;
    f0_ts[0] = 0.0f, f0_ts[1] = 1.0f, f0_vs[0] = 100.0f, f0_vs[1] = 200.0f;
    params.set_tsfs(tsfs_ts, tsfs_vs);
    params.set_psfs(psfs_ts, psfs_vs);
    params.set_set_f0s(f0_ts, f0_vs);
    engine.configure(params);
    ASSERT_TRUE(sdk::time_series_present(engine.psfs_curve));
    // With this combination the engine keeps no set_f0 curve.
    EXPECT_FALSE(sdk::time_series_present(engine.set_f0s_curve));
    EXPECT_FLOAT_EQ(engine.psfs_times[0], 0.0f);
    // The pitch curve's times are replaced by the output times of the stretch points: 0 s and 2 s.
    // Halfway between them, at output 1 s, the value is the mean 1.25.
    EXPECT_FLOAT_EQ(engine.psfs_times[1], 2.0f);  // output time of the second stretch point
    EXPECT_FLOAT_EQ(sdk::time_series_at(engine.psfs_curve, 1.0, false), 1.25f);

    sdk::TransformParams plain;  // set up again without series: no curve is left over
    plain.rate = 16000.0f;
    engine.configure(plain);
    // A later configure without series must clear all three curves left by the earlier one.
    for (const sdk::TimeSeriesView* curve : {&engine.amount_curve, &engine.psfs_curve, &engine.set_f0s_curve}) {
        EXPECT_FALSE(sdk::time_series_present(*curve));
    }
}

// A series with fewer values than times (or than the stretch curve's points,
// which a pitch curve follows) is refused at set-up instead of read past its end.
TEST(TransformSchedules, SeriesWithoutOneValuePerTimeAreRefused) {
    AlignedBuffer<float> two, three;
    for (AlignedBuffer<float>* b : {&two, &three}) sdk::aligned_buffer_allocate(*b, 3);
    two.length = 2, three.length = 3;
    two[0] = three[0] = 0.0f, two[1] = three[1] = 1.0f, three[2] = 2.0f;
    using Set = void (sdk::TransformParams::*)(const AlignedBuffer<float>&, const AlignedBuffer<float>&);
    struct Case {
        Set first;
        Set second;
        const char* name;
    };
    for (const Case& c : {Case{&sdk::TransformParams::set_tsfs, nullptr, "tsfs"},
                          Case{&sdk::TransformParams::set_psfs, nullptr, "psfs"},
                          Case{&sdk::TransformParams::set_set_f0s, nullptr, "set_f0s"},
                          Case{&sdk::TransformParams::set_psfs, &sdk::TransformParams::set_tsfs, "psfs"}}) {
        sdk::TransformParams params;
        params.rate = 16000.0f;
        (params.*c.first)(three, two);
        if (c.second != nullptr) (params.*c.second)(three, three);  // three stretch points, two psfs values
        sdk::TransformEngine engine;
        try {
            engine.configure(params);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const std::invalid_argument& error) {
            // The message must name the series that was refused.
            EXPECT_NE(std::string(error.what()).find(c.name), std::string::npos) << error.what();
        }
    }
}

// Sets an engine up at 16 kHz with a "tsfs" curve (none when times is empty)
// and a playback rate (none when pbf is 0).
void configure_schedules(sdk::TransformEngine& engine, const std::vector<float>& times,
                         const std::vector<float>& amounts, float pbf = 0.0f) {
    sdk::TransformParams params;
    params.rate = 16000.0f;
    if (!times.empty()) {
        AlignedBuffer<float> t, a;
        for (AlignedBuffer<float>* b : {&t, &a}) {
            sdk::aligned_buffer_allocate(*b, static_cast<int32_t>(times.size()));
            b->length = static_cast<int32_t>(times.size());
        }
        for (size_t i = 0; i < times.size(); ++i) t[i] = times[i], a[i] = amounts[i];
        params.set_tsfs(t, a);
    }
    engine.configure(params);
    if (pbf > 0.0f) engine.push_rate_breakpoint(pbf);
}

TEST(TransformSchedules, TimeMapOfACurveStartingBeforeZeroAgreesWithTheIntegral) {
    sdk::TransformEngine engine;
    configure_schedules(engine, {-1.0f, 1.0f, 2.0f}, {0.0f, 1.0f, -0.5f});
    // Output time 0 is input time 0; the reciprocal runs from 1 at -1 s to 0.5 at 1 s.
    EXPECT_NEAR(engine.time_map_output_times[0], -4.0 * std::log(4.0 / 3.0), 1e-5);
    EXPECT_NEAR(engine.time_map_output_times[1], 4.0 * std::log(1.5), 1e-5);
    EXPECT_NEAR(engine.time_map_output_times[2],
                sdk::stretch_time_integral(engine.time_map_input_times, engine.time_map_amounts, 2.0), 1e-5);

    // A first point far before 0 keeps the points from 0 on where the
    // integral puts them, instead of where a sum from that point would.
    configure_schedules(engine, {-1e16f, 0.0f, 1.0f}, {0.0f, 0.0f, 1.0f});
    // Amount 0 keeps factor 1 up to 0 s, so the far point's output time is its input time. From 0
    // s to 1 s the reciprocal falls from 1 to 0.5, giving 2 ln 2.
    EXPECT_EQ(engine.time_map_output_times[0], -1e16f);
    EXPECT_EQ(engine.time_map_output_times[1], 0.0f);
    EXPECT_NEAR(engine.time_map_output_times[2], 2.0 * std::log(2.0), 1e-6);
}

// Ten minutes and a few odd samples: the input's duration is taken in double
// precision, so the target is n times the stretch factor, rounded, at every
// rate (a single-precision duration is off by several samples here).
TEST(TransformSchedules, LongStreamTargetsAreTheRoundedLength) {
    for (const float rate : {16000.0f, 44100.0f}) {
        // Ten minutes plus 1235 samples.
        const int64_t n = 600 * static_cast<int64_t>(rate) + 1235;
        sdk::TransformEngine rated;
        sdk::TransformParams params;
        params.rate = rate;
        rated.configure(params);
        rated.push_rate_breakpoint(1.25f);
        EXPECT_EQ(rated.target_length_for(n), std::llround(static_cast<double>(n) / 1.25)) << rate;

        AlignedBuffer<float> times, amounts;
        for (AlignedBuffer<float>* b : {&times, &amounts}) {
            sdk::aligned_buffer_allocate(*b, 1);
            b->length = 1;
        }
        times[0] = 0.0f, amounts[0] = 10.0f;
        params.set_tsfs(times, amounts);
        sdk::TransformEngine stretched;
        stretched.configure(params);
        // Amount 10 gives factor 11. Its reciprocal is formed in float and then widened, so the
        // target is n times about 11, rounded.
        const double reciprocal = 1.0f / 11.0f;
        EXPECT_EQ(stretched.target_length_for(n), std::llround(static_cast<double>(n) / reciprocal)) << rate;
    }
}

// Training records: one per synthesised frame after the first, each of
// 2 L + Ni + 1 floats, appended after whatever the file held.
TEST(RecordingTransformEngine, AppendsRecordsToTheFile) {
    const std::string path = ::testing::TempDir() + "transform_records.bin";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        // Four bytes already in the file must survive, so the expected size is 4 plus whole
        // records.
        file << "HEAD";
    }
    const float rate = 16000.0f;
    const std::vector<float> x = voice(rate, 200.0f, 2000);
    sdk::RecordingTransformEngine engine;
    sdk::TransformParams params;
    params.rate = rate;
    run(engine, params, x, 2000, [&path](sdk::TransformEngine& e) {
        static_cast<sdk::RecordingTransformEngine&>(e).record_path = path;
    });
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    const int64_t size = static_cast<int64_t>(file.tellg());
    // Each record is 2 L + Ni + 1 floats of 4 bytes.
    const int64_t record = 4 * (2 * engine.inner_length + engine.inner_fft_size + 1);
    EXPECT_GT(engine.record_count, 0);
    EXPECT_EQ(size, 4 + record * engine.record_count);
    file.seekg(0);
    char head[4];
    file.read(head, 4);
    EXPECT_EQ(std::string(head, 4), "HEAD");
    std::remove(path.c_str());
}

// Record layout: overlap segment, previous output, correlation, lag, as raw
// floats; a frame without a correlation writes nothing.
TEST(RecordingTransformEngine, RecordLayout) {
    const std::string path = ::testing::TempDir() + "transform_record_layout.bin";
    std::remove(path.c_str());
    sdk::RecordingTransformEngine engine;
    AlignedBuffer<float> overlap, previous, correlation, none;
    for (AlignedBuffer<float>* b : {&overlap, &previous, &correlation}) {
        sdk::aligned_buffer_allocate(*b, 3);
        b->length = b == &correlation ? 3 : 2;
    }
    overlap[0] = 1.0f, overlap[1] = 2.0f, previous[0] = 3.0f, previous[1] = 4.0f;
    correlation[0] = 5.0f, correlation[1] = 6.0f, correlation[2] = 7.0f;
    // No path is set yet, so nothing is written and the count stays unchanged.
    engine.on_frame_features(overlap, previous, correlation, -2.5f);  // no path: nothing
    engine.record_path = path;
    // An empty correlation buffer writes nothing either.
    engine.on_frame_features(overlap, previous, none, 9.0f);  // no correlation: nothing
    engine.on_frame_features(overlap, previous, correlation, -2.5f);
    overlap[0] = 10.0f;
    engine.on_frame_features(overlap, previous, correlation, 0.0f);
    EXPECT_EQ(engine.record_count, 2);
    std::ifstream file(path, std::ios::binary);
    // The buffer is read as 32 floats, so extra records would show up, and it is then trimmed to
    // what the file held: two 8-float records.
    std::vector<float> stored(32, -1.0f);
    file.read(reinterpret_cast<char*>(stored.data()), 32 * sizeof(float));
    stored.resize(static_cast<size_t>(file.gcount()) / sizeof(float));
    EXPECT_EQ(stored, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, -2.5f, 10, 2, 3, 4, 5, 6, 7, 0}));
    std::remove(path.c_str());
}

TEST(RecordingTransformEngine, UnwritablePathIsSkippedSilently) {
    const float rate = 16000.0f;
    const std::vector<float> x = voice(rate, 200.0f, 2000);
    sdk::RecordingTransformEngine recording;
    sdk::TransformEngine plain;
    sdk::TransformParams p1, p2;
    p1.rate = p2.rate = rate;
    const std::vector<float> a = run(recording, p1, x, 2000, [](sdk::TransformEngine& e) {
        // The directory does not exist, so every write fails.
        static_cast<sdk::RecordingTransformEngine&>(e).record_path = "/nonexistent-dir/records.bin";
    });
    const std::vector<float> b = run(plain, p2, x, 2000);
    // Output and statistics must equal a plain engine's. record_count still rises, so frames are
    // counted even when the file cannot be written.
    EXPECT_EQ(a, b);
    EXPECT_GT(recording.record_count, 0);
    EXPECT_EQ(recording.statistics_json(), plain.statistics_json());
}

}  // namespace

namespace {

struct PitchCase {
    const char* name;
    float psf;
    float set_f0;
    float f0;
    float voicing;
    float expected;
    int32_t ps_nb;
    int32_t over_max;
};

class FramePitchFactor : public ::testing::TestWithParam<PitchCase> {};

TEST_P(FramePitchFactor, SetF0PsfAndLimit) {
    const PitchCase& c = GetParam();
    sdk::TransformEngine engine;
    engine.psf_max = 2.0f;
    engine.psf = c.psf;
    engine.set_f0 = c.set_f0;
    // The arguments are the frame's f0, its voicing and its time in seconds.
    EXPECT_FLOAT_EQ(engine.frame_pitch_factor(c.f0, c.voicing, 0.0), c.expected) << c.name;
    EXPECT_EQ(engine.ps_nb, c.ps_nb) << c.name;
    EXPECT_EQ(engine.ps_nb_over_max, c.over_max) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FramePitchFactor,
    ::testing::Values(PitchCase{"defaults", 1.0f, -1.0f, -1.0f, -1.0f, 1.0f, 0, 0},
                      PitchCase{"psf at the limit", 2.0f, -1.0f, -1.0f, -1.0f, 2.0f, 1, 0},
                      PitchCase{"psf above the limit", 2.5f, -1.0f, -1.0f, -1.0f, 2.0f, 1, 1},
                      PitchCase{"no lower limit", 0.1f, -1.0f, -1.0f, -1.0f, 0.1f, 1, 0},
                      PitchCase{"set_f0 on a voiced frame", 0.9f, 220.0f, 110.0f, 0.5f, 1.8f, 1, 0},
                      PitchCase{"set_f0 on an unvoiced frame", 1.2f, 220.0f, 0.0f, 0.0f, 1.2f, 1, 0}));

TEST(FramePitchFactor, AutotuneSnapsAndSmooths) {
    sdk::TransformEngine engine;
    engine.psf_max = 2.0f;
    engine.psf_autotune_enable = true;
    // p = 1 semitone above A: nearest class 0, offset -0.8 unsmoothed on the first frame.
    const float first = engine.frame_pitch_factor(440.0f * std::pow(2.0f, 1.0f / 12.0f), 0.9f, 0.10);
    EXPECT_NEAR(first, std::pow(2.0f, -0.8f / 12.0f), 1e-6f);
    // 10 ms later at p = 2: classes 0 and 4 tie, 0 wins; smoothed with c = e^-0.5.
    const float c = std::exp(-0.5f);
    // The first frame's offset is one semitone times -0.8 and the second's is two times -0.8.
    // Blended with c, they give -1.6 * 0.393 - 0.8 * 0.607, which is about -1.115, the state
    // checked below.
    const float offset = -1.6f * (1.0f - c) - 0.8f * c;
    const float second = engine.frame_pitch_factor(440.0f * std::pow(2.0f, 2.0f / 12.0f), 0.9f, 0.11);
    EXPECT_NEAR(second, std::pow(2.0f, offset / 12.0f), 1e-5f);
    EXPECT_NEAR(engine.autotune_previous_offset, -1.115f, 1e-3f);
    // An unvoiced frame is left alone and keeps the smoothing state.
    EXPECT_EQ(engine.frame_pitch_factor(0.0f, 0.0f, 0.12), 1.0f);
    EXPECT_NEAR(engine.autotune_previous_time, 0.11, 1e-12);
}

// A target and A4 whose quotient overflows or underflows a float still snap
// to the pitch class of that quotient (the same as 120 octaves nearer).
TEST(FramePitchFactor, AutotuneOfAnOutOfRangeQuotientSnapsLikeANearerOctave) {
    const float octaves120 = std::ldexp(1.0f, 120);
    const struct {
        float set_f0, a4, near_set_f0;
    } cases[] = {{1e38f, 1e-3f, 1e38f / octaves120}, {1e-30f, 1e20f, 1e-30f * octaves120}};
    for (const auto& c : cases) {
        float r[2];
        for (int32_t i = 0; i < 2; ++i) {
            sdk::TransformEngine engine;
            engine.psf_max = 2.0f;
            engine.psf_autotune_enable = true;
            engine.psf_autotune_amount_coef = 1.0f;
            engine.psf_autotune_snapping_A4 = c.a4;
            // 120 whole octaves keep the pitch class, so the nearer target must snap to the same
            // factor.
            engine.set_f0 = i == 0 ? c.set_f0 : c.near_set_f0;
            r[i] = engine.frame_pitch_factor(150.0f, 0.9f, 0.1);
        }
        EXPECT_TRUE(std::isfinite(r[0])) << c.set_f0;
        EXPECT_NEAR(r[0], r[1], 1e-4f) << c.set_f0;
        // A factor other than 1 shows that snapping ran and was not skipped.
        EXPECT_NE(r[1], 1.0f) << c.set_f0;
    }
}

// Once the FFT plans of its sizes exist, a run allocates nothing, whichever
// frame steps the options switch on.
struct StreamingCase {
    const char* name;
    Setter set;
};

class TransformStreaming : public ::testing::TestWithParam<StreamingCase> {};

TEST_P(TransformStreaming, AllocatesNothingPerFrame) {
    const float rate = 44100.0f;
    const std::vector<float> x = voice(rate, 150.0f, 22050);
    sdk::TransformEngine engine;
    sdk::TransformParams params;
    params.rate = rate;
    engine.configure(params);
    RingBuffer<float> in, out;
    to_ring(x, in);
    // Twice the input length leaves room for the output.
    sdk::ring_reset(out, 2 * static_cast<int32_t>(x.size()));
    const auto stream = [&] {
        engine.reset();
        GetParam().set(engine);
        sdk::ring_clear(out);
        engine.push(in, &out);
        engine.flush(-1, &out);
    };
    stream();  // creates the FFT plans of every size the run uses
    // Only the second run is counted, after the first run has created its plans.
    EXPECT_EQ(sdk_test::allocations_during(stream), 0);
    EXPECT_GT(out.count, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Options, TransformStreaming,
    ::testing::Values(StreamingCase{"defaults", [](sdk::TransformEngine&) {}},
                      StreamingCase{"up3_esp", [](sdk::TransformEngine& e) { e.psf = std::pow(2.0f, 0.25f); }},
                      StreamingCase{"down5_no_esp",
                                    [](sdk::TransformEngine& e) {
                                        e.psf = std::pow(2.0f, -5.0f / 12.0f);
                                        e.esp = false;
                                    }},
                      StreamingCase{"set_f0_autotune",
                                    [](sdk::TransformEngine& e) {
                                        e.set_f0 = 180.0f;
                                        e.psf_autotune_enable = true;
                                    }},
                      StreamingCase{"phase_noise",
                                    [](sdk::TransformEngine& e) {
                                        e.psf = 1.3f;
                                        e.phase_rand_std = 0.5f;
                                    }},
                      StreamingCase{"esf_eq_off",
                                    [](sdk::TransformEngine& e) {
                                        e.esf = 1.2f;
                                        e.eq = false;
                                    }}),
    [](const ::testing::TestParamInfo<StreamingCase>& info) { return std::string(info.param.name); });

}  // namespace
