/*
 * Tests how configure derives the transform size, the default window length and hop, and a dB
 * table of the window's spectrum, and how push then turns a ring of samples into per-frame times,
 * f0s and voicings. Each test configures a fresh estimator once before pushing; a second configure
 * or an invalid parameter throws std::invalid_argument, and a rejected configure leaves no core
 * behind. Input always comes from fill, and reset is expected to clear both the results and the
 * core's history so that the same input repeats exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "analysis/f0_estimator.hpp"

namespace {

using sdk::F0Estimator;
using sdk::F0Params;
using sdk::RingBuffer;

// The two -1 fields ask configure for a default window length and hop, which it writes back into p
// (16000 Hz gives 640 and 80); the search range is 27.5 to 3520 Hz.
F0Params defaults(float rate) { return F0Params{rate, -1, -1, true, 0, 0, 27.5f, 3520.0f}; }

// The ring is reset to exactly the signal's length before the write, so one push sees the whole
// signal.
void fill(RingBuffer<float>& ring, const std::vector<float>& samples) {
    sdk::ring_reset(ring, static_cast<int32_t>(samples.size()));
    sdk::ring_write(ring, samples.data(), static_cast<int32_t>(samples.size()));
}

// Partials of f0 up to (not including) top_hz, of equal amplitude or with
// amplitude 1/h.
std::vector<float> harmonic_tone(float rate, float f0, float top_hz, int32_t n, bool equal_partials = true) {
    std::vector<float> samples(static_cast<size_t>(n), 0.0f);
    // The partial count follows from the strict bound: f0 200 Hz with top_hz 4000 gives h = 1 to
    // 19, since 20 * 200 is not below 4000.
    for (int32_t h = 1; h * f0 < top_hz; ++h) {
        // The phase step is kept in double so that sin(step * i) stays accurate deep into a long
        // signal.
        const double step = 2.0 * M_PI * h * f0 / rate;
        const float amp = equal_partials ? 0.1f : 0.1f / h;
        for (int32_t i = 0; i < n; ++i) samples[static_cast<size_t>(i)] += amp * static_cast<float>(std::sin(step * i));
    }
    return samples;
}

// 20 log10 |DTFT of the estimator's window at q / (8N) cycles per sample|, in double precision.
double window_level_db(const F0Estimator& estimator, int32_t q) {
    // Direct DTFT sum; entry q of a 4N + 1 table at q / (8N) cycles per sample spans 0 to 0.5
    // cycles per sample.
    double re = 0.0;
    double im = 0.0;
    for (int32_t i = 0; i < estimator.window.length; ++i) {
        const double phase = -2.0 * M_PI * q * i / (8.0 * estimator.fft_size);
        re += estimator.window[i] * std::cos(phase);
        im += estimator.window[i] * std::sin(phase);
    }
    // Not normalised, so matching the table, whose entry 0 is about 0 dB, implies the window's
    // samples sum to about 1.
    return 20.0 * std::log10(std::hypot(re, im));
}

TEST(F0Estimator, TransformSizeIsTwiceTheNextPowerOfTwo) {
    const struct {
        int32_t winlen;
        int32_t fft_size;
    } cases[] = {{9, 32}, {16, 32}, {17, 64}, {640, 2048}, {1024, 2048}, {1025, 4096}, {1764, 4096}};
    for (const auto& c : cases) {
        EXPECT_EQ(F0Estimator::fft_size_for(c.winlen), c.fft_size) << c.winlen;
        F0Estimator estimator;
        F0Params p = defaults(44100.0f);
        p.winlen = c.winlen;
        // A hop of 1 keeps every case valid, since a hop above winlen is rejected and the small
        // windows here are shorter than the default hop.
        p.timestep = 1;
        estimator.configure(p);
        EXPECT_EQ(estimator.fft_size, c.fft_size) << c.winlen;
        EXPECT_EQ(estimator.window_db.length, 4 * c.fft_size + 1) << c.winlen;
        EXPECT_EQ(estimator.spectrum.length, c.fft_size / 2 + 1) << c.winlen;
    }
}

TEST(F0Estimator, DefaultsAreWrittenBackAndTheWindowTableIsUnitAtDc) {
    const struct {
        float rate;
        int32_t winlen;
        int32_t timestep;
        int32_t fft_size;
    } cases[] = {{44100.0f, 1764, 220, 4096}, {16000.0f, 640, 80, 2048}};
    for (const auto& c : cases) {
        F0Estimator estimator;
        F0Params p = defaults(c.rate);
        estimator.configure(p);
        EXPECT_EQ(p.winlen, c.winlen);
        EXPECT_EQ(p.timestep, c.timestep);
        EXPECT_EQ(estimator.fft_size, c.fft_size);
        // The scale turns Hz into table entries: 8 * 2048 / 16000 = 1.024 entries per Hz.
        EXPECT_FLOAT_EQ(estimator.window_db_scale, 8.0f * c.fft_size / c.rate);
        EXPECT_NEAR(estimator.window_db[0], 0.0f, 1e-4f);
        // Entry q is the window's spectrum at q / (8N) cycles per sample.
        for (int32_t q : {1, 4, 8, 16, 24, 40}) {
            EXPECT_NEAR(estimator.window_db[q], window_level_db(estimator, q), 2e-3) << c.rate << " entry " << q;
        }
    }
}

TEST(F0Estimator, SilenceGivesUnvoicedFramesAtTheirTimes) {
    F0Estimator estimator;
    F0Params p = defaults(44100.0f);
    estimator.configure(p);
    RingBuffer<float> input;
    fill(input, std::vector<float>(44100, 0.0f));
    estimator.push(input);
    ASSERT_EQ(estimator.f0s.size(), 197u);
    ASSERT_EQ(estimator.times.size(), 197u);
    ASSERT_EQ(estimator.voicings.size(), 197u);
    for (size_t i = 0; i < estimator.f0s.size(); ++i) {
        // Frame i is stamped at i hops from the start, so the first time is 0 and frame 1 at 44100
        // Hz is at 220 / 44100 s.
        EXPECT_EQ(estimator.times[i], static_cast<float>(220 * i) / 44100.0f);
        EXPECT_EQ(estimator.f0s[i], 0.0f);
        EXPECT_EQ(estimator.voicings[i], 0.0f);
    }
}

TEST(F0Estimator, HarmonicToneGivesItsFundamental) {
    const struct {
        float rate;
        bool equal_partials;
    } cases[] = {{44100.0f, true}, {16000.0f, false}};
    for (const auto& c : cases) {
        F0Estimator estimator;
        F0Params p = defaults(c.rate);
        estimator.configure(p);
        const int32_t n = static_cast<int32_t>(c.rate / 2);
        RingBuffer<float> input;
        fill(input, harmonic_tone(c.rate, 200.0f, 4000.0f, n, c.equal_partials));
        estimator.push(input);
        // Frames wholly inside the tone: centre at least half a window from each end.
        const float half_window = 0.5f * p.winlen / c.rate;
        int32_t checked = 0;
        for (size_t i = 0; i < estimator.f0s.size(); ++i) {
            if (estimator.times[i] < half_window) continue;
            EXPECT_NEAR(estimator.f0s[i], 200.0f, 0.05f) << c.rate << " frame " << i;
            EXPECT_GT(estimator.voicings[i], 0.99f) << c.rate << " frame " << i;
            ++checked;
        }
        // Half a second of tone must leave more than 50 checked frames, so the loop cannot pass by
        // skipping everything.
        EXPECT_GT(checked, 50) << c.rate;
    }
}

TEST(F0Estimator, ResetEmptiesTheResultsAndRestartsTheClock) {
    F0Estimator estimator;
    F0Params p = defaults(16000.0f);
    estimator.configure(p);
    RingBuffer<float> input;
    fill(input, harmonic_tone(16000.0f, 150.0f, 3000.0f, 4000));
    estimator.push(input);
    // The first results are copied so the second push of the same input can be compared exactly
    // after reset.
    const std::vector<float> first_f0s = estimator.f0s;
    ASSERT_FALSE(first_f0s.empty());

    estimator.reset();
    EXPECT_TRUE(estimator.times.empty());
    EXPECT_TRUE(estimator.f0s.empty());
    EXPECT_TRUE(estimator.voicings.empty());
    // The core's f0 history steers later choices among candidates, so it must be empty too for the
    // repeated run to match.
    EXPECT_EQ(estimator.core->f0_history.count, 0);
    estimator.push(input);
    EXPECT_EQ(estimator.times.front(), 0.0f);
    EXPECT_EQ(estimator.f0s, first_f0s);
}

TEST(F0Estimator, RejectsConfigurationsItCannotRun) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        F0Params params;
        const char* what;
    } cases[] = {
        {{44100.0f, 8, 4, true, 0, 0, 27.5f, 3520.0f}, "winlen 8 (N would be 16)"},
        {{44100.0f, 1764, 0, true, 0, 0, 27.5f, 3520.0f}, "timestep 0"},
        {{44100.0f, 1764, 1765, true, 0, 0, 27.5f, 3520.0f}, "timestep above winlen"},
        {{200.0f, -1, -1, true, 0, 0, 27.5f, 90.0f}, "default winlen 8 at 200 Hz"},
        {{100.0f, 20, -1, true, 0, 0, 1.0f, 40.0f}, "default timestep 0 at 100 Hz"},
        {{nan, 1764, 220, true, 0, 0, 27.5f, 3520.0f}, "NaN rate"},
        {{inf, 1764, 220, true, 0, 0, 27.5f, 3520.0f}, "infinite rate"},
        {{44100.0f, 1764, 220, true, 0, 0, 500.0f, 500.0f}, "f0_min equal to f0_max"},
        {{44100.0f, 1764, 220, true, 0, 0, 600.0f, 500.0f}, "f0_min above f0_max"},
        {{44100.0f, 1764, 220, true, 0, 0, 0.0f, 500.0f}, "f0_min 0"},
        {{44100.0f, 1764, 220, true, 0, 0, -1.0f, 500.0f}, "negative f0_min"},
        {{44100.0f, 1764, 220, true, 0, 0, nan, 500.0f}, "NaN f0_min"},
        {{44100.0f, 1764, 220, true, 0, 0, 27.5f, nan}, "NaN f0_max"},
        {{44100.0f, (1 << 22) + 1, 220, true, 0, 0, 27.5f, 3520.0f}, "winlen above 2^22"},
    };
    // A throwing configure must leave no core and report unconfigured, so no half-built state
    // survives.
    for (const auto& c : cases) {
        F0Estimator estimator;
        F0Params p = c.params;
        EXPECT_THROW(estimator.configure(p), std::invalid_argument) << c.what;
        EXPECT_FALSE(estimator.core) << c.what;
        EXPECT_FALSE(estimator.configured()) << c.what;
    }
}

TEST(F0Estimator, RejectsASecondConfiguration) {
    F0Estimator estimator;
    F0Params p = defaults(16000.0f);
    estimator.configure(p);
    F0Params q = defaults(44100.0f);
    EXPECT_THROW(estimator.configure(q), std::invalid_argument);
    // The first configuration stays in effect: 16000 Hz defaults give winlen 640, which rounds up
    // to 1024 and doubles to N = 2048.
    EXPECT_EQ(estimator.fft_size, 2048);
}

}  // namespace
