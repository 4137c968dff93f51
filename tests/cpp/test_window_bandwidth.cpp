/*
 * Tests of sdk::window_bandwidth on Hann, Blackman and Hamming windows at 16 kHz. Each window is
 * zero-padded, transformed into the caller's work buffer, and the main-lobe width comes back in
 * hertz. The tests check widths against known values and check the half spectrum left in the work
 * buffer. They also check that an all-zero window yields NaN, and that an empty window, a short
 * work buffer or an unpaddable length throws std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "analysis/window_bandwidth.hpp"
#include "foundations/window_functions.hpp"

namespace {

enum class Shape { kHann, kBlackman, kHamming };

// Hann and Blackman are built unnormalised, with the flag set to false; the Hamming call takes no
// such flag.
void fill_window(sdk::AlignedBuffer<float>& window, Shape shape, int32_t length) {
    sdk::aligned_buffer_allocate(window, length);
    window.length = length;
    if (shape == Shape::kHann) sdk::hann_window(window.data, length, false);
    if (shape == Shape::kBlackman) sdk::blackman_window(window.data, length, false);
    if (shape == Shape::kHamming) sdk::hamming_window(window.data, length);
}

TEST(WindowBandwidth, MainLobeWidthsAt16kHz) {
    struct Case {
        const char* name;
        Shape shape;
        int32_t length;
        float hertz;
    };
    const Case cases[] = {
        {"hann 320", Shape::kHann, 320, 100.2f},
        {"blackman 320", Shape::kBlackman, 320, 115.1f},
        {"hamming 320", Shape::kHamming, 320, 90.1f},
        {"hann 1024", Shape::kHann, 1024, 31.2f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sdk::AlignedBuffer<float> window;
        fill_window(window, c.shape, c.length);
        sdk::AlignedBuffer<sdk::ComplexFloat> work;
        // 8193 bins fit the largest case: 1024 points pad to 16384, whose half spectrum has 16384
        // / 2 + 1 = 8193 bins.
        sdk::aligned_buffer_allocate(work, 8193);
        EXPECT_NEAR(sdk::window_bandwidth(window, 16000.0f, work), c.hertz, 0.05f);
        // The work buffer keeps the half spectrum: DC is the window's sum.
        const int32_t padded = c.length == 1024 ? 16384 : 8192;
        EXPECT_EQ(work.length, padded / 2 + 1);
        float sum = 0.0f;
        for (int32_t i = 0; i < c.length; ++i) sum += window[i];
        EXPECT_NEAR(work[0].re, sum, 1e-4f * sum);
    }
}

TEST(WindowBandwidth, PaddingFollowsTheNextPowerOfTwo) {
    // 320 and 512 points both pad to 8192: 4097 bins fit exactly.
    for (int32_t length : {320, 512}) {
        sdk::AlignedBuffer<float> window;
        fill_window(window, Shape::kHann, length);
        sdk::AlignedBuffer<sdk::ComplexFloat> work;
        // 4097 = 8192 / 2 + 1 is exactly the half spectrum for both lengths; one bin fewer is
        // rejected in the next test.
        sdk::aligned_buffer_allocate(work, 4097);
        // For 320 points the expectation is 2 * 16000 / 320 = 100 Hz, within 1% of the 100.2 Hz
        // case above.
        const float width = sdk::window_bandwidth(window, 16000.0f, work);
        EXPECT_EQ(work.length, 4097);
        // The -6 dB width of a Hann window is about 2 bins of its own length.
        EXPECT_NEAR(width, 2.0f * 16000.0f / static_cast<float>(length), 0.01f * width) << length;
    }
}

TEST(WindowBandwidth, ZerosGiveNanAndBadBuffersAreRejected) {
    sdk::AlignedBuffer<float> window;
    sdk::aligned_buffer_allocate(window, 320);
    window.length = 320;
    for (int32_t i = 0; i < 320; ++i) window[i] = 0.0f;
    sdk::AlignedBuffer<sdk::ComplexFloat> work;
    sdk::aligned_buffer_allocate(work, 4097);
    EXPECT_TRUE(std::isnan(sdk::window_bandwidth(window, 16000.0f, work)));

    sdk::AlignedBuffer<sdk::ComplexFloat> small;
    sdk::aligned_buffer_allocate(small, 4096);
    // 4096 bins is one short of the 4097 that a 320-point window's 8192-point padding needs.
    EXPECT_THROW(sdk::window_bandwidth(window, 16000.0f, small), std::invalid_argument);
    sdk::AlignedBuffer<float> empty;
    EXPECT_THROW(sdk::window_bandwidth(empty, 16000.0f, work), std::invalid_argument);
}

TEST(WindowBandwidth, WindowsTooLongToPadAreRejectedAndLeaveTheWorkBuffer) {
    // Past 2^26 points the padded size 16 * 2^ceil(log2 L) leaves 32 bits. Only
    // the length is read before the rejection, so no storage is needed.
    for (int32_t length : {(1 << 26) + 64, 1 << 27, INT32_MAX}) {
        SCOPED_TRACE(length);
        sdk::AlignedBuffer<float> window;
        window.length = length;
        sdk::AlignedBuffer<sdk::ComplexFloat> work;
        sdk::aligned_buffer_allocate(work, 4097);
        // 7 marks the buffer, so an unchanged length shows that the rejection came before anything
        // was written.
        work.length = 7;
        EXPECT_THROW(sdk::window_bandwidth(window, 16000.0f, work), std::invalid_argument);
        EXPECT_EQ(work.length, 7);
    }
}

}  // namespace
