#include "foundations/window_functions.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sdk {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kFourPi = 12.566370614359172;

float bits_to_float(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The coefficients by their exact single-precision bits.
const float kBlackmanA0 = bits_to_float(0x3ED70A3Eu);  // 0.42000002
const float kBlackmanA2 = bits_to_float(0x3DA3D70Au);  // 0.08
const float kHammingA0 = bits_to_float(0x3F0B2164u);   // 0.54347825, nearest 25/46
const float kHammingA1 = bits_to_float(0x3EE9BD38u);   // 0.45652175, nearest 21/46

// i * multiple / (n - 1) in double, then narrowed to single precision.
float angle(int32_t i, int32_t n, double multiple) {
    return static_cast<float>(static_cast<double>(i) * multiple / static_cast<double>(n - 1));
}

void divide_by(float* values, int32_t n, float sum) {
    for (int32_t i = 0; i < n; ++i) values[i] = values[i] / sum;
}

// Every point is at most a0 + a1, which rounds to exactly 1 in single
// precision. A running sum below 2^24 (where its spacing is at most 1) plus at
// most 1 cannot round past 2^24, and from 2^24 on (spacing 2) adding at most 1
// rounds back to 2^24 (a tie goes to its even significand): once the sum
// reaches 2^24 it stays there.
constexpr float kSaturatedSum = 16777216.0f;  // 2^24

// Half the width of the central points that hamming_sum sums first: 2^25
// points around the centre, the whole window for n up to 2^25.
constexpr int32_t kCentralHalfWidth = 16777216;

// The running sum of the n-point window's points first to last - 1 in index
// order, stopped where it reaches 2^24.
float hamming_running_sum(int32_t first, int32_t last, int32_t n) {
    float sum = 0.0f;
    for (int32_t i = first; i < last && sum < kSaturatedSum; ++i) sum += hamming_point(i, n);
    return sum;
}

}  // namespace

void hann_window(float* values, int32_t n, bool normalise) {
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        values[i] = 0.5f - 0.5f * std::cos(angle(i, n, kTwoPi));
        sum += values[i];
    }
    if (normalise) divide_by(values, n, sum);
}

void blackman_window(float* values, int32_t n, bool normalise) {
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        const float theta = angle(i, n, kTwoPi);
        const float phi = angle(i, n, kFourPi);
        values[i] = (kBlackmanA0 - 0.5f * std::cos(theta)) + kBlackmanA2 * std::cos(phi);
        sum += values[i];
    }
    if (normalise) divide_by(values, n, sum);
}

void hamming_window(float* values, int32_t n) {
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        values[i] = hamming_point(i, n);
        sum += values[i];
    }
    divide_by(values, n, sum);
}

float hamming_point(int32_t i, int32_t n) { return kHammingA0 - kHammingA1 * std::cos(angle(i, n, kTwoPi)); }

float hamming_sum(int32_t n) {
    // A running sum of the central points alone is never above the running
    // sum of all n: every point is positive, and a correctly rounded fl(s + p)
    // never decreases when s or p grows, nor falls below s, so leaving points
    // out can only lower it. Once the central points carry it to 2^24, all n
    // points do too, and the sum stays there. Near the centre the points are
    // close to 1: about 2^24 of them reach 2^24, where a sum from point 0 of
    // a frame of 9 * 10^8 samples needs 2.2 * 10^8 points.
    const int32_t first = std::max(0, n / 2 - kCentralHalfWidth);
    const int32_t last = std::min(n, n / 2 + kCentralHalfWidth);
    const float central = hamming_running_sum(first, last, n);
    if (central == kSaturatedSum || (first == 0 && last == n)) return central;
    return hamming_running_sum(0, n, n);
}

void window_to_db(float sample_rate, const AlignedBuffer<float>& magnitudes, float* bins_per_hertz,
                  AlignedBuffer<float>& out) {
    const int32_t length = magnitudes.length;
    *bins_per_hertz = static_cast<float>(2 * length - 2) / sample_rate;
    aligned_buffer_allocate(out, length);
    out.length = length;
    for (int32_t i = 0; i < length; ++i) out[i] = 20.0f * std::log10(std::fabs(magnitudes[i]));
}

}  // namespace sdk
