#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundations/fast_math.hpp"

namespace {

// Distance in units in the last place between two finite floats of one sign.
int64_t ulps_apart(float a, float b) {
    int32_t ia;
    int32_t ib;
    std::memcpy(&ia, &a, sizeof ia);
    std::memcpy(&ib, &b, sizeof ib);
    if ((ia < 0) != (ib < 0)) return (a == b) ? 0 : INT64_MAX;
    return std::llabs(static_cast<int64_t>(ia) - static_cast<int64_t>(ib));
}

TEST(FastMath, LogStaysWithinTwoUlpOfTheLibrary) {
    int64_t worst = 0;
    // Every 613th float from 2^-21 (the estimator's floor) to the largest float.
    const int32_t first = 0x35000000;  // 2^-21
    const int32_t last = 0x7f7fffff;   // the largest float
    for (int32_t bits = first; bits <= last - 613; bits += 613) {
        float x;
        std::memcpy(&x, &bits, sizeof x);
        worst = std::max(worst, ulps_apart(sdk::fast_log(x), std::log(x)));
    }
    EXPECT_LE(worst, 2);
    EXPECT_EQ(sdk::fast_log(1.0f), 0.0f);
}

TEST(FastMath, ExpStaysWithinTwoUlpOfTheLibraryAndSaturates) {
    int64_t worst = 0;
    for (float x = -80.0f; x <= 88.72f; x += 0.000731f) {
        worst = std::max(worst, ulps_apart(sdk::fast_exp(x), std::exp(x)));
    }
    EXPECT_LE(worst, 2);
    EXPECT_EQ(sdk::fast_exp(0.0f), 1.0f);
    EXPECT_GT(sdk::fast_exp(88.7f), 1e38f);
    EXPECT_TRUE(std::isfinite(sdk::fast_exp(88.72f)));
    EXPECT_EQ(sdk::fast_exp(88.73f), INFINITY);
    EXPECT_EQ(sdk::fast_exp(1000.0f), INFINITY);
    EXPECT_EQ(sdk::fast_exp(NAN), sdk::fast_exp(-80.0f));
}

TEST(FastMath, ComplexMagnitudesMatchTheLibraryHypot) {
    // An odd count exercises the tail after the pairs.
    const int32_t n = 1001;
    std::vector<sdk::ComplexFloat> bins(n);
    uint32_t seed = 7;
    const auto next = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<int32_t>(seed)) * 1e-6f;
    };
    for (sdk::ComplexFloat& b : bins) b = {next(), next()};
    bins[3] = {3e30f, -4e30f};  // squares beyond single precision
    bins[4] = {1e-30f, 0.0f};
    bins[5] = {-0.0f, 0.0f};
    std::vector<float> out(n);
    sdk::complex_magnitudes_as_hypot(bins.data(), out.data(), n);
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], std::hypot(bins[i].re, bins[i].im)) << i;
}

}  // namespace
