#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/f0_core.hpp"

namespace {

using sdk::AlignedBuffer;
using sdk::ComplexFloat;
using sdk::F0Core;
using sdk::F0CoreParams;

constexpr float kRate = 16000.0f;
constexpr int32_t kFftSize = 2048;
constexpr float kBinHz = kRate / kFftSize;  // 7.8125 Hz
constexpr int32_t kTablePerBin = 8;

// A main lobe that is a parabola in dB (-6 dB one bin off centre), so that the
// core's parabolic refinement recovers off-bin peaks exactly.
float lobe_db(float bins_off_centre) { return -6.0f * bins_off_centre * bins_off_centre; }

struct Partial {
    float hz;
    float amp;
};

// The window table and spectra of a synthetic analysis window with that lobe.
class SyntheticSpectra {
public:
    AlignedBuffer<float> window_db;
    float window_db_scale = kTablePerBin / kBinHz;
    AlignedBuffer<ComplexFloat> spectrum;

    SyntheticSpectra() {
        const int32_t entries = 4 * kTablePerBin + 1;
        sdk::aligned_buffer_allocate(window_db, entries);
        window_db.length = entries;
        for (int32_t q = 0; q < entries; ++q) window_db[q] = lobe_db(static_cast<float>(q) / kTablePerBin);
        sdk::aligned_buffer_allocate(spectrum, kFftSize / 2 + 1);
        spectrum.length = kFftSize / 2 + 1;
    }

    // Each partial spreads over the bins within 2.5 bins of its centre; the rest is 0.
    AlignedBuffer<ComplexFloat>& of(const std::vector<Partial>& partials) {
        for (int32_t k = 0; k < spectrum.length; ++k) spectrum[k] = {0.0f, 0.0f};
        for (const Partial& partial : partials) {
            const float centre = partial.hz / kBinHz;
            for (int32_t k = static_cast<int32_t>(centre) - 2; k <= static_cast<int32_t>(centre) + 3; ++k) {
                const float off = std::fabs(static_cast<float>(k) - centre);
                if (k < 0 || k >= spectrum.length || off > 2.5f) continue;
                spectrum[k].re += partial.amp * std::pow(10.0f, lobe_db(off) / 20.0f);
            }
        }
        return spectrum;
    }

    AlignedBuffer<ComplexFloat>& flat(float level) {
        for (int32_t k = 0; k < spectrum.length; ++k) spectrum[k] = {level, 0.0f};
        return spectrum;
    }
};

std::unique_ptr<F0Core> make_core(float f0_min = 50.0f, float f0_max = 1000.0f) {
    return F0Core::create(F0CoreParams{kRate, kFftSize, f0_min, f0_max});
}

struct Estimate {
    float f0;
    float voicing;
};

Estimate run(F0Core& core, SyntheticSpectra& s, const AlignedBuffer<ComplexFloat>& spectrum) {
    Estimate e{-1.0f, -1.0f};
    core.estimate(spectrum, s.window_db_scale, s.window_db, &e.f0, &e.voicing);
    return e;
}

std::vector<Partial> harmonic_series(float f0, int32_t count) {
    std::vector<Partial> partials;
    for (int32_t h = 1; h <= count; ++h) partials.push_back({f0 * h, 1.0f / h});
    return partials;
}

TEST(F0Core, HarmonicSeriesGivesItsRefinedFundamental) {
    for (float f0 : {103.7f, 203.3f, 331.0f}) {
        SyntheticSpectra s;
        auto core = make_core();
        // Partials below int(4000 / f0) * f0: divisor 1 explains them all.
        const int32_t count = static_cast<int32_t>(4000.0f / f0) - 1;
        const Estimate e = run(*core, s, s.of(harmonic_series(f0, count)));
        EXPECT_NEAR(e.f0, f0, 0.01f) << f0;
        EXPECT_NEAR(e.voicing, 1.0f, 1e-5f) << f0;
        EXPECT_EQ(core->candidate_ring.count, 0) << f0;
        EXPECT_EQ(core->peak_freqs.length, count) << f0;
    }
}

// Bin 13 (101.6 Hz) is the band maximum, but the refined peak lies at 12.7
// bins (99.2 Hz), below f0_min: no divisor scores and the result is f0_min.
TEST(F0Core, VoicedF0IsClampedToTheRange) {
    SyntheticSpectra s;
    auto core = make_core(100.0f, 1000.0f);
    const Estimate e = run(*core, s, s.of({{12.7f * kBinHz, 1.0f}, {25.4f * kBinHz, 0.5f}}));
    EXPECT_EQ(e.f0, 100.0f);
    EXPECT_GT(e.voicing, 0.99f);
}

struct UnvoicedCase {
    const char* what;
    std::vector<Partial> partials;  // empty: a flat spectrum at flat_level
    float flat_level;
    float f0_min;
    float f0_max;
};

TEST(F0Core, UnvoicedFramesGiveZeroAndEmptyTheHistory) {
    const UnvoicedCase cases[] = {
        {"zeros", {}, 0.0f, 50.0f, 1000.0f},
        {"flat spectrum", {}, 0.5f, 50.0f, 1000.0f},
        // f0_min 100 Hz truncates to bin 12 (93.75 Hz); a falling spectrum peaks there.
        {"maximum below f0_min on the first band bin", {{85.0f, 1.0f}}, 0.0f, 100.0f, 1000.0f},
        // The band holds the single bin 12: maximum equals minimum.
        {"one-bin band", {{93.75f, 1.0f}}, 0.0f, 94.0f, 101.0f},
        // Non-finite spectra, with the band starting exactly on bin 4 (31.25 Hz).
        {"NaN spectrum", {}, std::numeric_limits<float>::quiet_NaN(), 31.25f, 1000.0f},
        {"infinite spectrum", {}, std::numeric_limits<float>::infinity(), 31.25f, 1000.0f},
    };
    for (const UnvoicedCase& c : cases) {
        SyntheticSpectra s;
        auto core = make_core(c.f0_min, c.f0_max);
        ring_push(core->f0_history, 150.0f);
        const Estimate e = run(*core, s, c.partials.empty() ? s.flat(c.flat_level) : s.of(c.partials));
        EXPECT_EQ(e.f0, 0.0f) << c.what;
        EXPECT_EQ(e.voicing, 0.0f) << c.what;
        EXPECT_EQ(core->f0_history.count, 0) << c.what;
    }
}

TEST(F0Core, VoicingMayBeOmitted) {
    SyntheticSpectra s;
    auto core = make_core();
    float f0 = -1.0f;
    core->estimate(s.of(harmonic_series(200.0f, 5)), s.window_db_scale, s.window_db, &f0, nullptr);
    EXPECT_NEAR(f0, 200.0f, 0.01f);
}

// Bins above about 1.8e19 overflow when squared: a loud frame still gives the
// estimate of the same frame at a normal level.
TEST(F0Core, LoudSpectraGiveTheEstimateOfQuietOnes) {
    for (float gain : {1e20f, 1e30f, 1e36f}) {
        SyntheticSpectra s;
        auto core = make_core();
        std::vector<Partial> partials = harmonic_series(200.0f, 5);
        for (Partial& partial : partials) partial.amp *= gain;
        const Estimate e = run(*core, s, s.of(partials));
        EXPECT_NEAR(e.f0, 200.0f, 0.01f) << gain;
        EXPECT_NEAR(e.voicing, 1.0f, 1e-4f) << gain;
    }
}

// A local maximum 64 dB or more below the band maximum is no peak; a little
// less than 64 dB below it is one.
TEST(F0Core, PeaksLieLessThan64DbBelowTheBandMaximum) {
    const struct {
        float db_down;
        int32_t peaks;
    } cases[] = {{64.01f, 1}, {70.0f, 1}, {63.99f, 2}, {40.0f, 2}};
    for (const auto& c : cases) {
        SyntheticSpectra s;
        auto core = make_core();
        const Estimate e = run(*core, s, s.of({{312.5f, 1.0f}, {1015.625f, std::pow(10.0f, -c.db_down / 20.0f)}}));
        EXPECT_NEAR(e.f0, 312.5f, 0.01f) << c.db_down;
        EXPECT_EQ(core->peak_freqs.length, c.peaks) << c.db_down;
    }
}

// A narrow spike (neighbours 30 dB down) does not have the window's shape: it
// adds to the total amplitude but is not kept, so the voicing drops to the
// share of the window-shaped peaks.
TEST(F0Core, MisshapenPeaksCountInTheTotalButAreNotKept) {
    SyntheticSpectra s;
    auto core = make_core();
    AlignedBuffer<ComplexFloat>& spectrum = s.of({{200.0f, 1.0f}});
    const float spike_db[] = {-60.0f, -30.0f, 0.0f, -30.0f, -60.0f};
    for (int32_t d = 0; d < 5; ++d) spectrum[98 + d].re = 0.5f * std::pow(10.0f, spike_db[d] / 20.0f);
    const Estimate e = run(*core, s, spectrum);
    EXPECT_NEAR(e.f0, 200.0f, 0.01f);
    EXPECT_NEAR(e.voicing, 1.0f / 1.5f, 1e-4f);
    EXPECT_EQ(core->peak_freqs.length, 1);
}

// Divisor 1 of o = 312.5 Hz: its second harmonic (625 Hz) takes the unused
// peak closest to it within 12.5 %; the peak it does not take explains nothing.
TEST(F0Core, EachHarmonicTakesTheClosestPeakWithinTheLimit) {
    const struct {
        const char* what;
        std::vector<Partial> near_second;
        float expected_score;
    } cases[] = {
        {"the closer peak above wins", {{575.0f, 0.2f}, {643.75f, 0.5f}}, 1.5f / 1.7f},
        {"the closer peak below wins", {{612.5f, 0.2f}, {675.0f, 0.5f}}, 1.2f / 1.7f},
        {"12 % off matches", {{700.0f, 0.5f}}, 1.0f},
        {"13 % off does not", {{706.25f, 0.5f}}, 1.0f / 1.5f},
    };
    for (const auto& c : cases) {
        SyntheticSpectra s;
        auto core = make_core();
        std::vector<Partial> partials = {{312.5f, 1.0f}};
        partials.insert(partials.end(), c.near_second.begin(), c.near_second.end());
        run(*core, s, s.of(partials));
        EXPECT_NEAR(core->scores[1], c.expected_score, 1e-4f) << c.what;
    }
}

// A lower candidate replaces the best only when more than 2 dB better.
TEST(F0Core, CandidateRuleNeedsMoreThanTwoDb) {
    const struct {
        float candidate_db;
        float best_db;
        bool wins;
    } cases[] = {
        {-18.0f, -20.0f, false},
        {-17.99f, -20.0f, true},
        {0.0f, -2.0f, false},
        {-10.0f, -std::numeric_limits<float>::infinity(), true},
        {-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sdk::beats_best_candidate(c.candidate_db, c.best_db), c.wins) << c.candidate_db << " " << c.best_db;
    }
}

// Two peaks: the strongest at o = 312.5 Hz and one at o / 2. Divisor 1 explains
// the strong one only, divisor 2 both: o / 2 wins when the weak peak lifts the
// score by more than 2 dB.
TEST(F0Core, SubHarmonicWinsOnlyBeyondTwoDb) {
    const struct {
        float half_amp;
        float expected;
    } cases[] = {
        {0.5f, 156.25f},   // divisor 1 scores 1 / 1.5: 3.5 dB below divisor 2
        {0.30f, 156.25f},  // 1 / 1.3: 2.28 dB
        {0.24f, 312.5f},   // 1 / 1.24: 1.87 dB
        {0.05f, 312.5f},
    };
    for (const auto& c : cases) {
        SyntheticSpectra s;
        auto core = make_core();
        const Estimate e = run(*core, s, s.of({{156.25f, c.half_amp}, {312.5f, 1.0f}}));
        EXPECT_NEAR(e.f0, c.expected, 0.01f) << c.half_amp;
    }
}

TEST(F0Core, CandidatesBelowF0MinNeverWin) {
    SyntheticSpectra s;
    // o / 2 = 156.25 Hz would win, but lies below f0_min.
    auto core = make_core(160.0f, 1000.0f);
    const Estimate e = run(*core, s, s.of({{156.25f, 0.5f}, {312.5f, 1.0f}}));
    EXPECT_NEAR(e.f0, 312.5f, 0.01f);
    EXPECT_EQ(core->scores[2], 0.0f);
}

// History-steered choice. S1 yields o / 2 (candidates [o/2]); S2 has winners
// o / 2 and then o / 4 (candidates [o/2, o/4], raw o / 4) and returns the one
// closest to the median reference of the history.
enum class Step { kS1, kS2, kSilence, kReset };

TEST(F0Core, MedianHistorySteersTheChoiceAmongCandidates) {
    const std::vector<Partial> s1 = {{156.25f, 0.6f}, {312.5f, 1.0f}};
    const std::vector<Partial> s2 = {{78.125f, 0.6f}, {156.25f, 0.6f}, {312.5f, 1.0f}};
    const struct {
        const char* what;
        std::vector<Step> steps;
        float expected;
    } cases[] = {
        {"fresh core: reference is the frame's own value", {Step::kS2}, 78.125f},
        {"median of three", {Step::kS1, Step::kS1, Step::kS2}, 156.25f},
        {"unvoiced frame empties the history", {Step::kS1, Step::kS1, Step::kSilence, Step::kS2}, 78.125f},
        {"second voiced frame uses the larger of two", {Step::kSilence, Step::kS1, Step::kS2}, 156.25f},
        {"reset empties the history", {Step::kS1, Step::kS1, Step::kReset, Step::kS2}, 78.125f},
    };
    for (const auto& c : cases) {
        SyntheticSpectra s;
        auto core = make_core();
        Estimate e{};
        for (Step step : c.steps) {
            if (step == Step::kReset) core->reset();
            if (step == Step::kS1) e = run(*core, s, s.of(s1));
            if (step == Step::kS2) e = run(*core, s, s.of(s2));
            if (step == Step::kSilence) e = run(*core, s, s.flat(0.0f));
        }
        EXPECT_NEAR(e.f0, c.expected, 0.01f) << c.what;
    }
}

TEST(F0Core, HistoryKeepsTheLatestThreeClampedValues) {
    SyntheticSpectra s;
    auto core = make_core();
    for (float f0 : {100.0f, 120.0f, 140.0f, 160.0f}) run(*core, s, s.of(harmonic_series(f0, 3)));
    ASSERT_EQ(core->f0_history.count, 3);
    EXPECT_NEAR(core->f0_history.at(0), 120.0f, 0.01f);
    EXPECT_NEAR(core->f0_history.at(1), 140.0f, 0.01f);
    EXPECT_NEAR(core->f0_history.at(2), 160.0f, 0.01f);
}

TEST(F0Core, RejectsParametersItCannotRun) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        F0CoreParams params;
        const char* what;
    } cases[] = {
        {{kRate, 16, 50.0f, 1000.0f}, "N below 32"},
        {{kRate, kFftSize, 100.0f, 100.0f}, "f0_min equal to f0_max"},
        {{kRate, kFftSize, 200.0f, 100.0f}, "f0_min above f0_max"},
        {{kRate, kFftSize, 0.0f, 100.0f}, "f0_min 0"},
        {{kRate, kFftSize, -5.0f, 100.0f}, "negative f0_min"},
        {{kRate, kFftSize, nan, 100.0f}, "NaN f0_min"},
        {{kRate, kFftSize, inf, inf}, "infinite f0_min"},
        {{kRate, kFftSize, 50.0f, nan}, "NaN f0_max"},
        {{nan, kFftSize, 50.0f, 100.0f}, "NaN rate"},
        {{0.0f, kFftSize, 50.0f, 100.0f}, "rate 0"},
    };
    for (const auto& c : cases) EXPECT_THROW(F0Core::create(c.params), std::invalid_argument) << c.what;
}

// A table scale that overflowed to infinity (a sample rate near zero) reads the
// table at 0 times infinity for a bin on the peak's centre: that reads entry 0
// instead of an index converted from NaN.
TEST(F0Core, InfiniteTableScaleStillReadsInsideTheTable) {
    SyntheticSpectra s;
    auto core = make_core();
    float f0 = -1.0f;
    core->estimate(s.of({{26.0f * kBinHz, 1.0f}}), std::numeric_limits<float>::infinity(), s.window_db, &f0, nullptr);
    EXPECT_EQ(f0, 26.0f * kBinHz);
}

TEST(F0Core, InfiniteF0MaxSearchesUpToTheTopBin) {
    SyntheticSpectra s;
    auto core = F0Core::create(F0CoreParams{kRate, kFftSize, 50.0f, std::numeric_limits<float>::infinity()});
    const Estimate e = run(*core, s, s.of(harmonic_series(250.0f, 8)));
    EXPECT_NEAR(e.f0, 250.0f, 0.01f);
}

TEST(F0Core, RejectsASpectrumShorterThanTheBins) {
    SyntheticSpectra s;
    auto core = make_core();
    AlignedBuffer<ComplexFloat> short_spectrum;
    sdk::aligned_buffer_allocate(short_spectrum, kFftSize / 2);
    short_spectrum.length = kFftSize / 2;
    float f0 = 0.0f;
    EXPECT_THROW(core->estimate(short_spectrum, s.window_db_scale, s.window_db, &f0, nullptr), std::invalid_argument);
}

}  // namespace
