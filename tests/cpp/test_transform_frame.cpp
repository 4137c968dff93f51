#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/transform_engine.hpp"
#include "engine/transform_frame.hpp"

namespace {

using sdk::AlignedBuffer;
using sdk::ComplexFloat;

void fill(AlignedBuffer<ComplexFloat>& spectrum, const std::vector<float>& magnitudes) {
    sdk::aligned_buffer_allocate(spectrum, static_cast<int32_t>(magnitudes.size()));
    spectrum.length = spectrum.capacity;
    for (int32_t i = 0; i < spectrum.length; ++i) spectrum[i] = {magnitudes[i], 0.0f};
}

TEST(SpectralLowpass, StartsAtTheFirstMinimumAndFallsBySlope) {
    // 9 bins of a size-16 transform at 16 kHz: 1000 Hz per bin.
    AlignedBuffer<ComplexFloat> spectrum;
    fill(spectrum, {1, 1, 1, 3, 2, 1, 4, 4, 4});
    sdk::spectral_lowpass(spectrum, 16000.0f, 3, -0.006f);  // -6 dB per bin from bin 5
    const float expected[] = {1, 1, 1, 3, 2, 1, 4 * 0.501187f, 4 * 0.251189f, 4 * 0.125893f};
    for (int32_t i = 0; i < 9; ++i) EXPECT_NEAR(spectrum[i].re, expected[i], 2e-3f) << i;
}

TEST(SpectralLowpass, PositiveSlopeChangesNothing) {
    AlignedBuffer<ComplexFloat> spectrum;
    fill(spectrum, {5, 4, 3, 2, 1});
    sdk::spectral_lowpass(spectrum, 8000.0f, -3, 0.5f);
    const float expected[] = {5, 4, 3, 2, 1};
    for (int32_t i = 0; i < 5; ++i) EXPECT_NEAR(spectrum[i].re, expected[i], 2e-3f * expected[i]) << i;
}

TEST(RandomisePhase, KeepsMagnitudesAndLeavesDcNyquistAndLowBins) {
    sdk::TransformEngine engine;
    AlignedBuffer<ComplexFloat> spectrum;
    fill(spectrum, std::vector<float>(65, 1.0f));  // size 128 at 12800 Hz: 100 Hz per bin
    sdk::randomise_phase(engine, spectrum, 12800.0f, 1000.0f, 3000.0f, 0.5f);
    for (int32_t i = 0; i < 65; ++i) {
        EXPECT_NEAR(std::hypot(spectrum[i].re, spectrum[i].im), 1.0f, 1e-5f) << i;
        if (i < 10 || i == 64) {
            EXPECT_EQ(spectrum[i].im, 0.0f) << i;
        }
    }
    int32_t rotated = 0;
    for (int32_t i = 10; i < 64; ++i) rotated += spectrum[i].im != 0.0f;
    EXPECT_GE(rotated, 50);
}

TEST(RandomisePhase, NothingForNegativeFrequenciesOrNoAmount) {
    sdk::TransformEngine engine;
    AlignedBuffer<ComplexFloat> spectrum;
    fill(spectrum, std::vector<float>(17, 1.0f));
    sdk::randomise_phase(engine, spectrum, 16000.0f, -1.0f, 3000.0f, 1.0f);
    sdk::randomise_phase(engine, spectrum, 16000.0f, 1000.0f, 3000.0f, 0.0f);
    for (int32_t i = 0; i < 17; ++i) EXPECT_EQ(spectrum[i].im, 0.0f) << i;
}

// The first frame after a reset has no previous output: the resampled frame's
// inner segment, windowed, and zeros elsewhere; no alignment search.
TEST(TransformFrame, FirstFrameIsTheWindowedInnerSegment) {
    sdk::TransformEngine engine;
    sdk::TransformParams params;
    params.rate = 16000.0f;
    engine.configure(params);
    const int32_t w = engine.window.length;
    AlignedBuffer<float> in, out;
    sdk::aligned_buffer_allocate(in, w);
    sdk::aligned_buffer_allocate(out, w);
    in.length = w;
    for (int32_t i = 0; i < w; ++i) in[i] = std::sin(0.05f * static_cast<float>(i));
    engine.process_frame(in, out, engine.frame_info);
    ASSERT_EQ(out.length, w);
    const int32_t o = engine.inner_offset;
    const int32_t l = engine.inner_length;
    for (int32_t i = 0; i < w; ++i) {
        const float expected = (i >= o && i < o + l) ? in[i] * engine.window[i] : 0.0f;
        EXPECT_NEAR(out[i], expected, 1e-5f) << i;
    }
    EXPECT_EQ(engine.sync_nb, 0);
    EXPECT_EQ(engine.previous_output.length, l);
}

}  // namespace
