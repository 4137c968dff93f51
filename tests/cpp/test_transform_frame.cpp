#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "dftkit/fft_plan.hpp"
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

// An amount so large that the float angles overflow still turns each bin by
// some angle: magnitudes kept, no bin not a number.
TEST(RandomisePhase, HugeAmountsTurnBinsInsteadOfSpoilingThem) {
    for (const float amount : {1e38f, INFINITY}) {
        sdk::TransformEngine engine;
        AlignedBuffer<ComplexFloat> spectrum;
        fill(spectrum, std::vector<float>(65, 1.0f));
        sdk::randomise_phase(engine, spectrum, 12800.0f, 1000.0f, 3000.0f, amount);
        int32_t rotated = 0;
        for (int32_t i = 0; i < 65; ++i) {
            EXPECT_NEAR(std::hypot(spectrum[i].re, spectrum[i].im), 1.0f, 1e-5f) << amount << " bin " << i;
            rotated += spectrum[i].im != 0.0f;
        }
        EXPECT_GE(rotated, 50) << amount;
    }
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

// The resampler reads every input sample j from int(D - 2) to int(D + 2)
// around the read position D. Just below a power of two, D + 2 rounds up to
// the next integer and the span holds six samples: these factors put such a
// position inside the first frame's inner segment at 16 kHz.
TEST(TransformFrame, ResamplingReadsTheWholeKernelSpan) {
    for (const float r : {1.00002122f, 1.01200771f, 1.01217949f}) {
        sdk::TransformEngine engine;
        sdk::TransformParams params;
        params.rate = 16000.0f;
        engine.configure(params);
        engine.psf = r;
        engine.esp = false;
        const int32_t w = engine.window.length;
        const int32_t n = engine.frame_fft_size;
        AlignedBuffer<float> in, out, before;
        sdk::aligned_buffer_allocate(in, w);
        sdk::aligned_buffer_allocate(out, w);
        sdk::aligned_buffer_allocate(before, w);
        in.length = w;
        for (int32_t i = 0; i < w; ++i) in[i] = std::sin(0.3f * static_cast<float>(i)) + 0.5f * std::cos(1.1f * i);
        engine.process_frame(in, out, engine.frame_info);
        ASSERT_EQ(engine.pitch_factor, r);

        // The frame before resampling: its spectrum low-passed for the upward shift.
        AlignedBuffer<ComplexFloat> spectrum;
        sdk::aligned_buffer_allocate(spectrum, n / 2 + 1);
        dftkit::fft_forward(dftkit::plan_manager_forward_single, in, spectrum, n);
        spectrum.length = n / 2 + 1;
        sdk::spectral_lowpass(spectrum, 16000.0f, static_cast<int32_t>(static_cast<float>(n / 2) / (r * 1.025f)), -0.2f);
        dftkit::fft_backward(dftkit::plan_manager_backward_single, spectrum, before, w);

        const sdk::RaisedCosineTable& kernel = engine.raised_cosine_table;
        const int32_t o = engine.inner_offset;
        const float centre = static_cast<float>(engine.inner_length / 2 + o);
        float d = centre - r * centre;
        int32_t six_taps = 0;
        for (int32_t k = 0; k < o + engine.inner_length; ++k, d += r) {
            if (k < o) continue;
            const int32_t j0 = std::max(static_cast<int32_t>(d - 2.0f), 0);
            const int32_t j1 = std::min(static_cast<int32_t>(d + 2.0f), w - 1);
            six_taps += j1 - j0 == 5;
            float value = 0.0f;
            for (int32_t j = j0; j <= j1; ++j) {
                const float q = std::fabs(d - static_cast<float>(j)) * kernel.scale;
                const int32_t i = static_cast<int32_t>(q);
                value += (kernel.values[i] + (kernel.values[i + 1] - kernel.values[i]) * (q - static_cast<float>(i))) *
                         before[j];
            }
            EXPECT_EQ(engine.previous_output[k - o], value) << "r " << r << " k " << k;
        }
        EXPECT_GT(six_taps, 0) << r;
    }
}

}  // namespace
