#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "foundations/window_functions.hpp"

namespace {

enum class Kind { Hann, Blackman, Hamming };

// The window of n points with a guard value on either side, to show that
// exactly the n values are written.
std::vector<float> window(Kind kind, int32_t n, bool normalise) {
    const float guard = 123.0f;
    std::vector<float> values(static_cast<size_t>(std::max(n, 0)) + 2, guard);
    float* first = values.data() + 1;
    if (kind == Kind::Hann) sdk::hann_window(first, n, normalise);
    if (kind == Kind::Blackman) sdk::blackman_window(first, n, normalise);
    if (kind == Kind::Hamming) sdk::hamming_window(first, n);
    EXPECT_EQ(values.front(), guard);
    EXPECT_EQ(values.back(), guard);
    return std::vector<float>(values.begin() + 1, values.end() - 1);
}

float from_bits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

TEST(WindowFunctions, KnownValues) {
    struct Case {
        const char* name;
        Kind kind;
        bool normalise;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"hann 5", Kind::Hann, false, {0.0f, 0.5f, 1.0f, 0.5f, 0.0f}},
        {"hann 5 normalised", Kind::Hann, true, {0.0f, 0.25f, 0.5f, 0.25f, 0.0f}},
        {"hann 2", Kind::Hann, false, {0.0f, 0.0f}},
        {"blackman 5", Kind::Blackman, false, {1.4901161e-08f, 0.34000003f, 1.0f, 0.34000003f, 1.4901161e-08f}},
        {"hamming 2", Kind::Hamming, true, {0.5f, 0.5f}},
        {"hamming 5", Kind::Hamming, true, {0.038461529f, 0.24038462f, 0.44230771f, 0.24038462f, 0.038461529f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> values = window(c.kind, static_cast<int32_t>(c.expected.size()), c.normalise);
        for (size_t i = 0; i < values.size(); ++i) EXPECT_FLOAT_EQ(values[i], c.expected[i]) << "index " << i;
    }
}

TEST(WindowFunctions, BlackmanEndValuesAreExactlyTwoToMinus26) {
    const float end = std::ldexp(1.0f, -26);
    for (int32_t n : {2, 3, 5, 64, 441, 1024, 1764, 4097}) {
        SCOPED_TRACE(n);
        const std::vector<float> values = window(Kind::Blackman, n, false);
        EXPECT_EQ(values.front(), end);
        EXPECT_EQ(values.back(), end);
    }
}

// With n = 3 every cosine is exactly 1 or -1, so the values follow from the
// coefficients' bits alone: this pins the Hamming constants to the singles
// nearest 25/46 and 21/46 (not 0.54 and 0.46).
TEST(WindowFunctions, HammingCoefficientsAreTheSinglesNearest25And21Over46) {
    const float a0 = from_bits(0x3F0B2164u);
    const float a1 = from_bits(0x3EE9BD38u);
    EXPECT_EQ(a0, static_cast<float>(25.0 / 46.0));
    EXPECT_EQ(a1, static_cast<float>(21.0 / 46.0));
    const float end = a0 - a1;
    const float middle = a0 + a1;
    const float sum = (end + middle) + end;
    const std::vector<float> values = window(Kind::Hamming, 3, true);
    EXPECT_EQ(values[0], end / sum);
    EXPECT_EQ(values[1], middle / sum);
    EXPECT_EQ(values[2], end / sum);
}

// The windows computed the plain way: each angle formed in double and narrowed
// to float, a float cosine, a float combination with the float coefficients, a
// float running sum in index order and a float division by that sum.
std::vector<float> reference_window(Kind kind, int32_t n, bool normalise) {
    const auto angle = [n](int32_t i, double multiple) {
        return static_cast<float>(static_cast<double>(i) * multiple / static_cast<double>(n - 1));
    };
    std::vector<float> values(static_cast<size_t>(n));
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        const float c = std::cos(angle(i, 6.283185307179586));
        float v = 0.0f;
        if (kind == Kind::Hann) v = 0.5f - 0.5f * c;
        if (kind == Kind::Blackman)
            v = (from_bits(0x3ED70A3Eu) - 0.5f * c) + from_bits(0x3DA3D70Au) * std::cos(angle(i, 12.566370614359172));
        if (kind == Kind::Hamming) v = from_bits(0x3F0B2164u) - from_bits(0x3EE9BD38u) * c;
        values[static_cast<size_t>(i)] = v;
        sum += v;
    }
    if (normalise)
        for (float& v : values) v = v / sum;
    return values;
}

// Bit for bit at realistic lengths, odd and even: a float angle, a double
// running sum or a multiplication by 1/S each move some values by an ulp.
TEST(WindowFunctions, ValuesMatchTheSinglePrecisionFormulasBitForBit) {
    struct Case {
        Kind kind;
        int32_t n;
        bool normalise;
    };
    const Case cases[] = {
        {Kind::Hann, 441, false},      {Kind::Hann, 1764, true},     {Kind::Blackman, 1024, false},
        {Kind::Blackman, 2205, true},  {Kind::Hamming, 441, true},   {Kind::Hamming, 2048, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind) << " n " << c.n << " normalise "
                                        << c.normalise);
        const std::vector<float> values = window(c.kind, c.n, c.normalise);
        const std::vector<float> expected = reference_window(c.kind, c.n, c.normalise);
        ASSERT_EQ(values.size(), expected.size());
        size_t differing = 0;
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i] == expected[i]) continue;
            if (differing++ == 0) ADD_FAILURE() << "first difference at index " << i;
        }
        EXPECT_EQ(differing, 0u);
    }
}

// The Hamming window is each point divided by the running sum of the points,
// which others compute without the window (the window-sum floor check).
TEST(WindowFunctions, HammingWindowIsEachPointOverTheRunningSum) {
    for (int32_t n : {2, 3, 441, 2048, 670891}) {
        SCOPED_TRACE(n);
        const std::vector<float> values = window(Kind::Hamming, n, true);
        const float sum = sdk::hamming_sum(n);
        for (int32_t i = 0; i < n; ++i) ASSERT_EQ(values[static_cast<size_t>(i)], sdk::hamming_point(i, n) / sum) << i;
    }
}

// No point exceeds a0 + a1, which rounds to 1, so a running sum that reaches
// 2^24 stays there: the sum of every point equals the sum that stops there.
TEST(WindowFunctions, HammingSumStopsWhereMorePointsCannotChangeIt) {
    EXPECT_EQ(from_bits(0x3F0B2164u) + from_bits(0x3EE9BD38u), 1.0f);
    const int32_t n = 33554433;  // the running sum reaches 2^24 at point 24062154
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) sum += sdk::hamming_point(i, n);
    EXPECT_EQ(sum, 16777216.0f);
    EXPECT_EQ(sdk::hamming_sum(n), sum);
}

TEST(WindowFunctions, NormalisedWindowsSumToOne) {
    for (Kind kind : {Kind::Hann, Kind::Blackman, Kind::Hamming}) {
        for (int32_t n : {3, 160, 441, 2048}) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << " n " << n);
            const std::vector<float> values = window(kind, n, true);
            double sum = 0.0;
            for (float v : values) sum += v;
            EXPECT_NEAR(sum, 1.0, 1e-5);
            EXPECT_FLOAT_EQ(values[static_cast<size_t>(n / 4)], values[static_cast<size_t>(n - 1 - n / 4)]);
        }
    }
}

TEST(WindowFunctions, DegenerateLengths) {
    for (Kind kind : {Kind::Hann, Kind::Blackman, Kind::Hamming}) {
        SCOPED_TRACE(static_cast<int>(kind));
        EXPECT_TRUE(window(kind, 0, true).empty());   // the guards stay untouched
        EXPECT_TRUE(window(kind, -4, true).empty());
        EXPECT_TRUE(std::isnan(window(kind, 1, false)[0]));
    }
    // A Hann window of 2 points sums to 0: normalising divides 0 by 0.
    for (float v : window(Kind::Hann, 2, true)) EXPECT_TRUE(std::isnan(v));
}

TEST(WindowFunctions, WindowToDb) {
    sdk::AlignedBuffer<float> magnitudes;
    sdk::aligned_buffer_allocate(magnitudes, 513);
    magnitudes.length = 513;
    for (int32_t i = 0; i < 513; ++i) magnitudes[i] = 1.0f;
    magnitudes[1] = 10.0f;
    magnitudes[2] = -0.1f;
    magnitudes[3] = 0.0f;
    sdk::AlignedBuffer<float> out;
    float bins_per_hertz = 0.0f;
    sdk::window_to_db(16000.0f, magnitudes, &bins_per_hertz, out);
    EXPECT_FLOAT_EQ(bins_per_hertz, 0.064f);
    ASSERT_EQ(out.length, 513);
    EXPECT_EQ(out.capacity, 513);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[1], 20.0f);
    EXPECT_FLOAT_EQ(out[2], -20.0f);
    EXPECT_EQ(out[3], -std::numeric_limits<float>::infinity());

    // Same length again: the output keeps its storage.
    const float* storage = out.data;
    sdk::window_to_db(16000.0f, magnitudes, &bins_per_hertz, out);
    EXPECT_EQ(out.data, storage);
    EXPECT_EQ(out.length, 513);
}

}  // namespace
