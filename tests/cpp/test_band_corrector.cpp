/*
 * Tests the band corrector, which splits a spectrum into frequency bands and scales each band by
 * the ratio of an input level to an output level. setup takes a window length, FFT size, rate and
 * weighting flag, and builds overlapping base masks, normalised input and output analysis masks,
 * per-band weights, the window and the frame and spectrum buffers. band_magnitude_sums weighs bin
 * magnitudes by each mask to get one level per band. apply_band_gains then scales every bin by the
 * band gains, blended through the base masks. The tests run the calls in that order: setup, then
 * input and output sums, then gains. They also write fields directly to set up exact cases, and
 * check rejected geometry, buffer reuse and release.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "engine/band_corrector.hpp"
#include "engine/loudness_weighting.hpp"

namespace {

using sdk::AlignedBuffer;
using sdk::BandCorrector;
using sdk::BandMaskList;
using sdk::ComplexFloat;

// Smaller than kFft, because setup rejects a window longer than the FFT (600 against 512 below);
// spectra then hold kFft / 2 + 1 = 257 bins.
constexpr int32_t kWindow = 400;
constexpr int32_t kFft = 512;

// Adds in double so that rounding over a few hundred small values stays well inside the 1e-5
// tolerances, and reads exactly mask.length values.
float sum_of(const AlignedBuffer<float>& mask) {
    double sum = 0.0;
    for (int32_t k = 0; k < mask.length; ++k) sum += mask[k];
    return static_cast<float>(sum);
}

// Sum of the base masks of bands 0 ... last at bin k: the low-pass curve of
// the edge above band `last`.
float low_pass_at(const BandCorrector& c, int32_t last, int32_t k) {
    float sum = 0.0f;
    // Masks are held through unique_ptr, so each one is dereferenced before it is indexed.
    for (int32_t b = 0; b <= last; ++b) sum += (*c.base_masks[b])[k];
    return sum;
}

// A reproducible spectrum with energy in every bin.
void fill_spectrum(AlignedBuffer<ComplexFloat>& spectrum, int32_t bins, uint32_t seed) {
    sdk::aligned_buffer_allocate(spectrum, bins);
    spectrum.length = bins;
    for (int32_t j = 0; j < bins; ++j) {
        // A linear congruential step; unsigned arithmetic wraps modulo 2^32, so the sequence
        // depends only on the seed.
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^24 give a value in [0, 1).
        const float a = static_cast<float>(seed >> 8) / 16777216.0f;
        seed = seed * 1664525u + 1013904223u;
        const float b = static_cast<float>(seed >> 8) / 16777216.0f;
        // The imaginary part is at least 0.1, so every bin has a nonzero magnitude and every band
        // sum is positive.
        spectrum[j] = {a - 0.5f, b + 0.1f};
    }
}

// Gives the gain tests an untouched copy to compare against after apply_band_gains changes a
// spectrum in place.
void copy_spectrum(const AlignedBuffer<ComplexFloat>& from, AlignedBuffer<ComplexFloat>& to) {
    sdk::aligned_buffer_allocate(to, from.length);
    to.length = from.length;
    for (int32_t j = 0; j < from.length; ++j) to[j] = from[j];
}

// Each rate lists only the edges below its Nyquist frequency, so weights holds one more entry than
// edges: at 22050 Hz the Nyquist is 11025, which drops the 14000 Hz edge. The lowest band always
// has weight 0.5 and the others 1.
struct RateCase {
    float rate;
    std::vector<float> edges;
    std::vector<float> weights;
};

const std::vector<RateCase>& rate_cases() {
    static const std::vector<RateCase> cases = {
        {8000.0f, {}, {1.0f}},
        {16000.0f, {4000.0f}, {0.5f, 1.0f}},
        {22050.0f, {4000.0f, 8000.0f}, {0.5f, 1.0f, 1.0f}},
        {44100.0f, {4000.0f, 8000.0f, 14000.0f}, {0.5f, 1.0f, 1.0f, 1.0f}},
        {48000.0f, {4000.0f, 8000.0f, 14000.0f}, {0.5f, 1.0f, 1.0f, 1.0f}},
    };
    return cases;
}

TEST(BandCorrectorSetup, BandsWeightsAndEdgesFollowSampleRate) {
    for (const RateCase& c : rate_cases()) {
        SCOPED_TRACE(c.rate);
        BandCorrector corrector;
        corrector.setup(kWindow, kFft, c.rate, false);
        // The band count is taken from the weights, and every per-band container must match it.
        const auto bands = static_cast<int32_t>(c.weights.size());
        ASSERT_EQ(static_cast<int32_t>(corrector.base_masks.size()), bands);
        ASSERT_EQ(static_cast<int32_t>(corrector.input_masks.size()), bands);
        ASSERT_EQ(static_cast<int32_t>(corrector.output_masks.size()), bands);
        ASSERT_EQ(corrector.band_weights.length, bands);
        EXPECT_EQ(corrector.input_band_sums.length, bands);
        EXPECT_EQ(corrector.output_band_sums.length, bands);
        for (int32_t b = 0; b < bands; ++b) EXPECT_EQ(corrector.band_weights[b], c.weights[b]) << b;
        // Each crossover lies at its edge: the low-pass below it passes 0.5 there.
        for (std::size_t j = 0; j < c.edges.size(); ++j) {
            // Example: 512 * 4000 / 48000 = 42.67, so the low-pass must be at least 0.5 at bin 42
            // and at most 0.5 at bin 43, which puts the crossing between those two bins.
            const float edge_bin = kFft * c.edges[j] / c.rate;
            const auto below = static_cast<int32_t>(std::floor(edge_bin));
            EXPECT_GE(low_pass_at(corrector, static_cast<int32_t>(j), below), 0.5f) << c.edges[j];
            EXPECT_LE(low_pass_at(corrector, static_cast<int32_t>(j), below + 1), 0.5f) << c.edges[j];
        }
        // -120 dB is the amplitude 1e-6 that the gain tests add to both sums.
        EXPECT_EQ(corrector.gain_floor_db, -120.0f);
        EXPECT_EQ(corrector.window.length, kWindow);
        // The analysis window is normalised to unit sum rather than unit peak.
        EXPECT_NEAR(sum_of(corrector.window), 1.0f, 1e-5f);
        EXPECT_EQ(corrector.input_frame.length, kWindow);
        EXPECT_EQ(corrector.output_frame.length, kWindow);
        EXPECT_EQ(corrector.input_spectrum.length, kFft / 2 + 1);
        EXPECT_EQ(corrector.output_spectrum.length, kFft / 2 + 1);
    }
}

// Runs check on a corrector set up at every rate, with and without weighting.
template <typename Check>
void for_each_setup(Check check) {
    // Every check runs over all five rates twice, flat and loudness weighted, giving ten setups.
    for (const bool weighting : {false, true}) {
        for (const RateCase& c : rate_cases()) {
            SCOPED_TRACE(testing::Message() << c.rate << (weighting ? " weighted" : " flat"));
            BandCorrector corrector;
            corrector.setup(kWindow, kFft, c.rate, weighting);
            check(corrector, weighting);
        }
    }
}

// The base masks must split each bin's unit weight among the bands without going negative. Each
// analysis mask must sum to one over the bins. With weighting, bin 0 must be zero, because the
// loudness weighting zeroes DC.
TEST(BandCorrectorMasks, BaseMasksAddUpToOneAndAnalysisMasksSumToOne) {
    for_each_setup([](const BandCorrector& corrector, bool weighting) {
        for (int32_t k = 0; k < kFft / 2 + 1; ++k) {
            float total = 0.0f;
            for (const auto& base : corrector.base_masks) {
                EXPECT_GE((*base)[k], -1e-6f);
                total += (*base)[k];
            }
            ASSERT_NEAR(total, 1.0f, 1e-6f) << "bin " << k;
        }
        for (const BandMaskList* list : {&corrector.input_masks, &corrector.output_masks}) {
            for (const auto& mask : *list) {
                EXPECT_EQ(mask->length, kFft / 2 + 1);
                EXPECT_NEAR(sum_of(*mask), 1.0f, 1e-5f);
                if (weighting) {
                    EXPECT_EQ((*mask)[0], 0.0f);
                }
            }
        }
    });
}

TEST(BandCorrectorMasks, SingleBandFlatMaskIsUniform) {
    BandCorrector corrector;
    corrector.setup(kWindow, kFft, 8000.0f, false);
    // At 8000 Hz there are no edges, so the single base mask is all ones; normalising 257 equal
    // values gives 1/257 in each bin.
    const float uniform = 1.0f / (kFft / 2 + 1);
    for (const auto& mask : corrector.input_masks) {
        for (int32_t k = 0; k < mask->length; ++k) ASSERT_NEAR((*mask)[k], uniform, 1e-9f) << k;
    }
}

struct TransitionCase {
    float rate;
    int32_t fft;
    int32_t edge;       // index of the edge
    int32_t centre;     // bin of the edge, M * e / R
    int32_t width_bins; // 0.1 * (distance to the nearer neighbour edge, 0 or R / 2) * M / R
};

TEST(BandCorrectorMasks, LogisticTransitionCentreAndWidth) {
    const TransitionCase cases[] = {
        {16000.0f, 2000, 0, 500, 50},   // 4000 Hz, 400 Hz wide
        {22050.0f, 2205, 0, 400, 40},   // 4000 Hz, 400 Hz wide
        {23000.0f, 2300, 1, 800, 35},   // 8000 Hz, 350 Hz wide (limited by 11500 - 8000)
        {44100.0f, 4410, 2, 1400, 60},  // 14000 Hz, 600 Hz wide (limited by 14000 - 8000)
        {48000.0f, 4800, 0, 400, 40},   // 4000 Hz, 400 Hz wide
        {48000.0f, 4800, 1, 800, 40},   // 8000 Hz, 400 Hz wide
        {48000.0f, 4800, 2, 1400, 60},  // 14000 Hz, 600 Hz wide
    };
    // The logistic 1 / (1 + e^x) evaluated one width above the centre; by symmetry, one width
    // below gives 1 minus this value.
    const float one_width = 1.0f / (1.0f + std::exp(1.0f));
    for (const TransitionCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, M " << c.fft << ", edge " << c.edge);
        BandCorrector corrector;
        // Rate and size are paired so that each centre and width falls on a whole bin: 10 Hz per
        // bin except at 16000 Hz, where 2000 bins give 8 Hz and 4000 Hz lands on bin 500 with a
        // 50-bin width.
        corrector.setup(c.fft / 2, c.fft, c.rate, false);
        EXPECT_NEAR(low_pass_at(corrector, c.edge, c.centre), 0.5f, 1e-6f);
        EXPECT_NEAR(low_pass_at(corrector, c.edge, c.centre + c.width_bins), one_width, 1e-5f);
        EXPECT_NEAR(low_pass_at(corrector, c.edge, c.centre - c.width_bins), 1.0f - one_width, 1e-5f);
    }
}

// Each size puts 4000 Hz exactly on a bin, for example 1000 * 4000 / 20000 = 200. There the two
// masks must be exactly 0.5 each, with no rounding.
TEST(BandCorrectorMasks, SingleEdgeCrossesExactlyHalfAtWholeEdgeBin) {
    const struct {
        float rate;
        int32_t fft;
        int32_t edge_bin;  // M * 4000 / R
    } cases[] = {{16000.0f, 256, 64}, {16000.0f, 1024, 256}, {16000.0f, 4096, 1024},
                 {20000.0f, 1000, 200}, {20000.0f, 2560, 512}, {16000.0f, 2000, 500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, M " << c.fft);
        BandCorrector corrector;
        corrector.setup(c.fft / 2, c.fft, c.rate, false);
        EXPECT_EQ((*corrector.base_masks[0])[c.edge_bin], 0.5f);
        EXPECT_EQ((*corrector.base_masks[1])[c.edge_bin], 0.5f);
    }
}

// Band 0 falls linearly from 1 to 0 across the five bins and band 1 is its complement, so each bin
// sums to 1. Five bins is 8 / 2 + 1, the bin count for M = 8.
BandMaskList hand_base_masks() {
    // M = 8: five bins, two bands.
    BandMaskList base;
    const float low[] = {1.0f, 0.75f, 0.5f, 0.25f, 0.0f};
    for (int b = 0; b < 2; ++b) {
        base.push_back(std::make_unique<AlignedBuffer<float>>());
        sdk::aligned_buffer_allocate(*base.back(), 5);
        base.back()->length = 5;
        for (int32_t k = 0; k < 5; ++k) (*base.back())[k] = b == 0 ? low[k] : 1.0f - low[k];
    }
    return base;
}

// Target bin i reads base bin i * 8 / target using integer division, and each band is then divided
// by its own sum. For target 4, band 0 reads 1, 0.5 and 0, whose sum is 1.5, so it becomes 2/3,
// 1/3 and 0. Band 1 sums to bins - total = 3 - 1.5.
TEST(BandCorrectorMasks, ResamplingPicksBaseBinByIntegerDivisionThenNormalises) {
    const BandMaskList base = hand_base_masks();
    struct {
        int32_t target_fft;
        std::vector<float> band0;  // before normalisation
    } cases[] = {
        {4, {1.0f, 0.5f, 0.0f}},                                        // bins 0, 2, 4
        {8, {1.0f, 0.75f, 0.5f, 0.25f, 0.0f}},                          // identity
        {16, {1.0f, 1.0f, 0.75f, 0.75f, 0.5f, 0.5f, 0.25f, 0.25f, 0.0f}},  // each bin twice
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target_fft);
        BandMaskList out;
        // The call returns the number of bands it produced.
        EXPECT_EQ(sdk::resample_band_masks(base, 8, 2, 8000.0f, c.target_fft, out, false), 2);
        ASSERT_EQ(out.size(), 2u);
        float total = 0.0f;
        for (const float v : c.band0) total += v;
        ASSERT_EQ(out[0]->length, static_cast<int32_t>(c.band0.size()));
        for (std::size_t k = 0; k < c.band0.size(); ++k) {
            EXPECT_FLOAT_EQ((*out[0])[k], c.band0[k] / total) << k;
            EXPECT_NEAR((*out[1])[k], (1.0f - c.band0[k]) / (c.band0.size() - total), 1e-6f) << k;
        }
    }
}

// A mask that sums to zero must come back as zeros, not as the NaN that dividing by its zero sum
// would give.
TEST(BandCorrectorMasks, AllZeroMaskStaysUnnormalised) {
    BandMaskList base;
    base.push_back(std::make_unique<AlignedBuffer<float>>());
    sdk::aligned_buffer_allocate(*base[0], 5);
    base[0]->length = 5;
    for (int32_t k = 0; k < 5; ++k) (*base[0])[k] = 0.0f;
    BandMaskList out;
    sdk::resample_band_masks(base, 8, 1, 8000.0f, 8, out, false);
    for (int32_t k = 0; k < 5; ++k) EXPECT_EQ((*out[0])[k], 0.0f);
}

// A mask of 49 ones-times-two (96 / 2 + 1 bins) is weighted; each bin should be multiplied by
// 10^(-level / 20), where level is the contour value at that bin's frequency, and bin 0 should
// become 0.
TEST(BandCorrectorWeighting, WeightFollowsContourPoints) {
    const auto& db = sdk::loudness_weighting_db();
    // 96 bins per 96000 Hz: bin k lies at k kHz.
    struct {
        int32_t bin;
        float level_db;
    } cases[] = {
        {1, db[301]},   // 1000 Hz is point 301 exactly
        {10, db[401]},  // 10000 Hz is point 401
        {24, db[438]},  // above the last point (23442 Hz): its level
        {48, db[438]},
    };
    AlignedBuffer<float> mask;
    sdk::aligned_buffer_allocate(mask, 49);
    mask.length = 49;
    for (int32_t k = 0; k < 49; ++k) mask[k] = 2.0f;
    // Size 96 at 96000 Hz gives bins spaced 1000 Hz apart.
    sdk::apply_loudness_weighting(mask, 96, 96000.0f);
    EXPECT_EQ(mask[0], 0.0f);
    for (const auto& c : cases) {
        const float expected = 2.0f * std::pow(10.0f, -c.level_db / 20.0f);
        EXPECT_NEAR(mask[c.bin], expected, expected * 1e-5f) << c.bin;
    }
    // Between points the level is interpolated linearly in frequency.
    const float lo = db[370];  // 4897.79 Hz
    const float hi = db[371];  // 5011.87 Hz
    const float level = mask[5];
    // Recovers the dB level that was applied to bin 5 (5000 Hz) by inverting the 2 * 10^(-level /
    // 20) scaling.
    const float expected_level = -20.0f * std::log10(level / 2.0f);
    // Interpolation must keep the level between its two neighbouring contour points; the 1e-3 dB
    // slack allows for float rounding.
    EXPECT_GT(expected_level, std::fmin(lo, hi) - 1e-3f);
    EXPECT_LT(expected_level, std::fmax(lo, hi) + 1e-3f);
}

TEST(BandCorrectorSums, MagnitudeTimesMaskPerBand) {
    AlignedBuffer<ComplexFloat> spectrum;
    sdk::aligned_buffer_allocate(spectrum, 3);
    spectrum.length = 3;
    spectrum[0] = {3.0f, 4.0f};   // |X| = 5
    spectrum[1] = {0.0f, -2.0f};  // 2
    spectrum[2] = {-6.0f, 8.0f};  // 10
    BandMaskList masks = hand_base_masks();  // five values each: longer than the spectrum
    AlignedBuffer<float> sums;
    sdk::aligned_buffer_allocate(sums, 2);
    sums.length = 2;
    sdk::band_magnitude_sums(masks, spectrum, sums);
    EXPECT_FLOAT_EQ(sums[0], 5.0f * 1.0f + 2.0f * 0.75f + 10.0f * 0.5f);
    EXPECT_FLOAT_EQ(sums[1], 5.0f * 0.0f + 2.0f * 0.25f + 10.0f * 0.5f);
}

// Components whose squares overflow a float still give their magnitude:
// |(3e19, 4e19)| = 5e19, not infinity.
TEST(BandCorrectorSums, LoudBinsKeepTheirMagnitude) {
    AlignedBuffer<ComplexFloat> spectrum;
    sdk::aligned_buffer_allocate(spectrum, 3);
    spectrum.length = 3;
    // 3e19 squared is 9e38 and 4e19 squared is 1.6e39; both are above the float maximum of about
    // 3.4e38, so the squares cannot be formed in float.
    spectrum[0] = {3e19f, 4e19f};
    spectrum[1] = {0.0f, -2.0f};
    spectrum[2] = {-6.0f, 8.0f};
    BandMaskList masks = hand_base_masks();
    AlignedBuffer<float> sums;
    sdk::aligned_buffer_allocate(sums, 2);
    sums.length = 2;
    sdk::band_magnitude_sums(masks, spectrum, sums);
    EXPECT_FLOAT_EQ(sums[0], 5e19f * 1.0f + 2.0f * 0.75f + 10.0f * 0.5f);
    // Band 1 has weight 0 at bin 0. If the magnitude had overflowed to infinity, 0 times infinity
    // would make this sum NaN.
    EXPECT_FLOAT_EQ(sums[1], 2.0f * 0.25f + 10.0f * 0.5f);
}

// Compares band_magnitude_sums with a direct double sum using hypot, over band counts from 1 to 9
// and lengths of 1 bin, odd lengths, and lengths either side of 256.
TEST(BandCorrectorSums, AgreeWithDirectSumForAnyBandCountAndLength) {
    for (const int32_t bands : {1, 2, 4, 5, 9}) {
        for (const int32_t bins : {1, 255, 256, 257, 600}) {
            SCOPED_TRACE(testing::Message() << bands << " bands, " << bins << " bins");
            AlignedBuffer<ComplexFloat> spectrum;
            fill_spectrum(spectrum, bins, static_cast<uint32_t>(bands * 1000 + bins));
            BandMaskList masks;
            for (int32_t b = 0; b < bands; ++b) {
                masks.push_back(std::make_unique<AlignedBuffer<float>>());
                sdk::aligned_buffer_allocate(*masks.back(), bins);
                // A repeating pattern of sevenths in [0, 6/7] that differs from band to band, so a
                // mix-up between bands would change the sums.
                for (int32_t j = 0; j < bins; ++j) (*masks.back())[j] = static_cast<float>((j * (b + 3)) % 7) / 7.0f;
            }
            AlignedBuffer<float> sums;
            sdk::aligned_buffer_allocate(sums, bands);
            sdk::band_magnitude_sums(masks, spectrum, sums);
            for (int32_t b = 0; b < bands; ++b) {
                double direct = 0.0;
                for (int32_t j = 0; j < bins; ++j) {
                    direct += std::hypot(double{spectrum[j].re}, double{spectrum[j].im}) * (*masks[b])[j];
                }
                // The tolerance is relative for large sums and absolute, 1e-5, near zero.
                EXPECT_NEAR(sums[b], direct, 1e-5 * (1.0 + direct)) << "band " << b;
            }
        }
    }
}

// Input and output analyses of given spectra, as the frame processing runs them.
void analyse(BandCorrector& c, const AlignedBuffer<ComplexFloat>& in, const AlignedBuffer<ComplexFloat>& out) {
    // The input masks go with the input spectrum and the output masks with the output spectrum;
    // apply_band_gains compares these two sums band by band.
    sdk::band_magnitude_sums(c.input_masks, in, c.input_band_sums);
    sdk::band_magnitude_sums(c.output_masks, out, c.output_band_sums);
}

// With equal spectra the input and output sums agree in every band, each gain is (floor + s) /
// (floor + s) = 1, and every bin must come back unchanged.
TEST(BandCorrectorGains, EqualInputAndOutputLeaveSpectrumUnchanged) {
    for_each_setup([](BandCorrector& corrector, bool) {
        AlignedBuffer<ComplexFloat> spectrum, processed;
        fill_spectrum(spectrum, kFft / 2 + 1, 7);
        copy_spectrum(spectrum, processed);
        analyse(corrector, spectrum, spectrum);
        sdk::apply_band_gains(corrector, processed);
        for (int32_t j = 0; j < spectrum.length; ++j) {
            ASSERT_NEAR(processed[j].re, spectrum[j].re, 1e-6f) << j;
            ASSERT_NEAR(processed[j].im, spectrum[j].im, 1e-6f) << j;
        }
    });
}

TEST(BandCorrectorGains, SingleBandScalesEveryBinByFlooredLevelRatio) {
    // The floor of -120 dB (1e-6) keeps the gain finite for a silent output.
    const struct {
        float input_sum;
        float output_sum;
        float gain;
    } cases[] = {
        {3.0f, 1.5f, (1e-6f + 3.0f) / (1e-6f + 1.5f)},
        {1.0f, 4.0f, (1e-6f + 1.0f) / (1e-6f + 4.0f)},
        {2.0f, 0.0f, 1.0f + 2.0f * 1e6f},
        {0.0f, 0.0f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.input_sum << " / " << c.output_sum);
        BandCorrector corrector;
        // A single band at 8000 Hz has a base mask of all ones, so every bin gets the same gain.
        corrector.setup(kWindow, kFft, 8000.0f, false);
        // The sums are written directly, so the test does not depend on band_magnitude_sums.
        corrector.input_band_sums[0] = c.input_sum;
        corrector.output_band_sums[0] = c.output_sum;
        AlignedBuffer<ComplexFloat> spectrum, original;
        fill_spectrum(spectrum, kFft / 2 + 1, 11);
        copy_spectrum(spectrum, original);
        sdk::apply_band_gains(corrector, spectrum);
        for (int32_t j = 0; j < spectrum.length; ++j) {
            ASSERT_FLOAT_EQ(spectrum[j].re, original[j].re * c.gain) << j;
            ASSERT_FLOAT_EQ(spectrum[j].im, original[j].im * c.gain) << j;
        }
    }
}

TEST(BandCorrectorGains, LowestBandGoesHalfwayOtherBandsFully) {
    // Output twice as loud as the input in every bin: full restoration halves
    // a band, the lowest band's weight 0.5 gives (0.5 + 1) / 2 = 0.75.
    BandCorrector corrector;
    corrector.setup(kWindow, kFft, 48000.0f, false);
    AlignedBuffer<ComplexFloat> input, louder;
    fill_spectrum(input, kFft / 2 + 1, 3);
    copy_spectrum(input, louder);
    for (int32_t j = 0; j < louder.length; ++j) louder[j] = {2.0f * louder[j].re, 2.0f * louder[j].im};
    analyse(corrector, input, louder);
    AlignedBuffer<ComplexFloat> processed;
    copy_spectrum(louder, processed);
    sdk::apply_band_gains(corrector, processed);
    // 48000 / 512 = 93.75 Hz per bin, so bin 1 lies well inside the lowest band and bin 256 lies
    // at Nyquist, inside the top band.
    const int32_t deep_low = 1;                 // ~94 Hz
    const int32_t deep_high = kFft / 2;         // 24000 Hz
    EXPECT_NEAR(processed[deep_low].re / louder[deep_low].re, 0.75f, 1e-4f);
    EXPECT_NEAR(processed[deep_high].re / louder[deep_high].re, 0.5f, 1e-4f);
    // In the 4000 Hz transition the gain blends the two bands' gains.
    const int32_t edge = static_cast<int32_t>(kFft * 4000.0f / 48000.0f);
    const float blended = processed[edge].im / louder[edge].im;
    // The gain must lie strictly between the top band's 0.5 and the lowest band's 0.75, so the
    // 1e-3 margins rule out either band alone.
    EXPECT_GT(blended, 0.5f + 1e-3f);
    EXPECT_LT(blended, 0.75f - 1e-3f);
}

TEST(BandCorrectorGains, ShorterSpectrumReadsBaseMaskAtSameFrequency) {
    // Base masks of five bins (M = 8) and a spectrum of three bins (size 4):
    // bin i reads base bin i * 8 / 4 = 0, 2, 4.
    BandCorrector corrector;
    // The corrector is filled by hand instead of by setup, with two bands of weight 1, so each
    // band gain is its full ratio.
    corrector.base_masks = hand_base_masks();
    for (AlignedBuffer<float>* buffer : {&corrector.band_weights, &corrector.input_band_sums,
                                         &corrector.output_band_sums}) {
        sdk::aligned_buffer_allocate(*buffer, 2);
        buffer->length = 2;
    }
    corrector.band_weights[0] = 1.0f;
    corrector.band_weights[1] = 1.0f;
    // (1e-6 + 4) / (1e-6 + 1) is about 3.999997, within the 1e-5 tolerance of 4.
    corrector.input_band_sums[0] = 4.0f;  // band 0 gain 4
    corrector.output_band_sums[0] = 1.0f;
    corrector.input_band_sums[1] = 1.0f;  // band 1 gain 1
    corrector.output_band_sums[1] = 1.0f;
    AlignedBuffer<ComplexFloat> spectrum;
    sdk::aligned_buffer_allocate(spectrum, 3);
    spectrum.length = 3;
    for (int32_t j = 0; j < 3; ++j) spectrum[j] = {1.0f, 1.0f};
    sdk::apply_band_gains(corrector, spectrum);
    EXPECT_NEAR(spectrum[0].re, 4.0f, 1e-5f);                // base bin 0: all band 0
    // Base bin 2 holds 0.5 in each band, so the gain is 0.5 * 4 + 0.5 * 1 = 2.5.
    EXPECT_NEAR(spectrum[1].re, 0.5f * 4.0f + 0.5f, 1e-5f);  // base bin 2: half and half
    EXPECT_NEAR(spectrum[2].im, 1.0f, 1e-5f);                // base bin 4: all band 1
}

TEST(BandCorrectorLifecycle, RepeatedSetupKeepsBuffersAndReleaseEmptiesAll) {
    BandCorrector corrector;
    corrector.setup(kWindow, kFft, 48000.0f, true);
    // Keeps the data pointers so that a second setup with the same window and FFT sizes can be
    // shown to reuse the buffers rather than reallocate them.
    const float* window = corrector.window.data;
    const ComplexFloat* spectrum = corrector.input_spectrum.data;
    // A new rate changes the band count (two bands at 16000 Hz) while the sizes stay the same.
    corrector.setup(kWindow, kFft, 16000.0f, true);
    EXPECT_EQ(corrector.window.data, window);
    EXPECT_EQ(corrector.input_spectrum.data, spectrum);
    EXPECT_EQ(corrector.base_masks.size(), 2u);
    EXPECT_EQ(corrector.band_weights.length, 2);

    // release_masks empties the three mask lists; release then frees every buffer and leaves
    // capacity 0. Calling release twice must be harmless.
    corrector.release_masks();
    EXPECT_TRUE(corrector.input_masks.empty());
    EXPECT_TRUE(corrector.output_masks.empty());
    EXPECT_TRUE(corrector.base_masks.empty());
    corrector.release();
    corrector.release();
    for (const AlignedBuffer<float>* buffer :
         {&corrector.window, &corrector.input_frame, &corrector.output_frame, &corrector.band_weights,
          &corrector.input_band_sums, &corrector.output_band_sums}) {
        EXPECT_EQ(buffer->data, nullptr);
        EXPECT_EQ(buffer->capacity, 0);
    }
    EXPECT_EQ(corrector.input_spectrum.data, nullptr);
    EXPECT_EQ(corrector.output_spectrum.data, nullptr);

    // A corrector that holds no masks leaves a spectrum as it is.
    AlignedBuffer<ComplexFloat> untouched;
    fill_spectrum(untouched, 5, 1);
    const ComplexFloat first = untouched[0];
    // With no masks left, apply_band_gains must leave the spectrum as it is.
    sdk::apply_band_gains(corrector, untouched);
    EXPECT_EQ(untouched[0].re, first.re);
}

TEST(BandCorrectorSetup, RejectsUnusableGeometry) {
    struct {
        int32_t window;
        int32_t fft;
        float rate;
    } cases[] = {{0, 512, 16000.0f},  {1, 512, 16000.0f}, {-4, 512, 16000.0f}, {400, 1, 16000.0f},     {600, 512, 16000.0f},
                 {400, 512, 0.0f},    {400, 512, -8000.0f}, {400, 512, NAN},        {400, 512, INFINITY}};
    for (const auto& c : cases) {
        BandCorrector corrector;
        EXPECT_THROW(corrector.setup(c.window, c.fft, c.rate, false), std::invalid_argument)
            << c.window << " " << c.fft << " " << c.rate;
    }
}

TEST(BandCorrectorMasks, RejectsEdgesWithoutRoomForATransition) {
    const std::vector<std::vector<float>> bad_edges = {
        {0.0f}, {-100.0f}, {4000.0f, 4000.0f}, {8000.0f, 4000.0f}, {8000.0f}, {9000.0f}, {NAN},
    };
    for (const auto& edges : bad_edges) {
        BandMaskList in, out, base;
        EXPECT_THROW(sdk::build_crossover_masks(edges, 16000.0f, 512, in, 512, out, base, false),
                     std::invalid_argument)
            << edges[0];
    }
    BandMaskList in, out, base;
    // An input FFT size of 0 is rejected even with no edges.
    EXPECT_THROW(sdk::build_crossover_masks({}, 16000.0f, 0, in, 512, out, base, false), std::invalid_argument);
    // Asks for three bands from only two base masks.
    EXPECT_THROW(sdk::resample_band_masks(hand_base_masks(), 8, 3, 8000.0f, 8, out, false), std::invalid_argument);
}

}  // namespace
