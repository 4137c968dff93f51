#include "engine/window_sum_floor.hpp"

#include <algorithm>

#include "foundations/window_functions.hpp"

namespace sdk {

namespace {

constexpr double kRounding = 1.0 / 16777216.0;  // 2^-24: relative error of one single-precision rounding
// Terms beyond this many are left out of the bounds below, which stay valid.
constexpr int64_t kBoundTerms = int64_t{1} << 20;

// The normalised Hamming window one value at a time, as hamming_window computes it.
struct HammingValues {
    int32_t length;
    float sum;
    float operator()(int32_t j) const { return hamming_point(j, length) / sum; }
};

// Output sample i lies at position i + pre of the input with its pre-roll;
// the frame k covers the positions k * timestep to k * timestep + winlen - 1.
struct Positions {
    int32_t winlen;
    int32_t timestep;
    int64_t first;  // pre: output sample 0
    int64_t end;    // pre + n: one past the last output sample
};

// The window values at j, j - timestep, ... down to 0, summed in the order the
// frames add them: the window sum at a position that the first frame holding
// it holds at element j (each later one holds it timestep lower).
float window_sum_from(const HammingValues& window, int32_t j, int32_t timestep) {
    float sum = 0.0f;
    for (; j >= 0; j -= timestep) sum += window(j);
    return sum;
}

// Every position from pre on lies in at least this many frames: a position p
// below winlen - 1 lies in the p / timestep + 1 frames from frame 0 on, one
// from winlen - 1 on in at least winlen / timestep frames, never fewer.
int64_t fewest_terms(const Positions& p) { return (p.winlen - 1) / 2 / p.timestep + 1; }

int64_t most_terms(const Positions& p) { return (p.winlen - 1) / p.timestep + 1; }

// A single-precision running sum of k positive terms each at least v is at
// least k v (1 - 2^-24)^(k - 1), and more terms never lower it: no window
// sum can fall below the floor when this bound clears it. Each window value
// is at least the end value (point 0, where the cosine is 1), the division
// keeping the order.
bool no_sum_below_floor(const Positions& p, const HammingValues& window) {
    const double k = static_cast<double>(std::min(fewest_terms(p), kBoundTerms));
    return k * window(0) * (1.0 - k * kRounding) >= kWindowSumFloor;
}

// Every point is at most 1 (a0 + a1 rounds to 1), so every value is at most
// 1 / sum, and k such terms sum to at most k / sum (1 + 2^-24)^(k - 1) <
// k / sum (1 + 2 k 2^-24) while k 2^-24 <= 1: every window sum falls below the
// floor when this bound does.
bool every_sum_below_floor(const Positions& p, const HammingValues& window) {
    const int64_t terms = most_terms(p);
    if (terms > kBoundTerms) return false;
    const double k = static_cast<double>(terms);
    return k * (1.0f / window.sum) * (1.0 + 2.0 * k * kRounding) < kWindowSumFloor;
}

// A position p below winlen - 1 lies in frame 0 at element p, a set of terms
// of its own: these positions are summed one by one.
int64_t start_count(const Positions& p) {
    return std::max<int64_t>(0, std::min<int64_t>(p.end, p.winlen - 1) - p.first);
}

// From winlen - 1 on, the first frame holding a position holds it at the
// largest element below winlen with the position's remainder modulo timestep:
// positions with equal remainders have equal window sums.
int64_t steady_first(const Positions& p) { return std::max<int64_t>(p.first, p.winlen - 1); }

int64_t steady_count(const Positions& p) { return std::max<int64_t>(0, p.end - steady_first(p)); }

// Window values the exact count computes, at most.
int64_t exact_count_work(const Positions& p) {
    const int64_t start = start_count(p) * ((p.winlen - 2) / p.timestep + 1);
    const int64_t remainders = std::min<int64_t>(steady_count(p), p.timestep);
    return start + std::min<int64_t>(p.winlen, remainders * most_terms(p));
}

int64_t floored_start_count(const Positions& p, const HammingValues& window) {
    int64_t floored = 0;
    const int64_t end = p.first + start_count(p);
    for (int64_t position = p.first; position < end; ++position) {
        if (window_sum_from(window, static_cast<int32_t>(position), p.timestep) < kWindowSumFloor) ++floored;
    }
    return floored;
}

// Each remainder once, at the first steady position that has it, counted for
// every position that shares it.
int64_t floored_steady_count(const Positions& p, const HammingValues& window) {
    int64_t floored = 0;
    const int64_t first = steady_first(p);
    const int64_t remainders = std::min<int64_t>(steady_count(p), p.timestep);
    for (int64_t position = first; position < first + remainders; ++position) {
        const int32_t r = static_cast<int32_t>(position % p.timestep);
        const int32_t top = r + (p.winlen - 1 - r) / p.timestep * p.timestep;
        if (window_sum_from(window, top, p.timestep) >= kWindowSumFloor) continue;
        floored += (p.end - 1 - position) / p.timestep + 1;
    }
    return floored;
}

}  // namespace

int64_t count_floored_window_sums(int32_t winlen, int32_t timestep, int64_t n, int64_t budget) {
    if (n <= 0) return 0;
    const int64_t pre = (winlen - 1) / 2;
    const Positions positions{winlen, timestep, pre, pre + n};
    // The sum costs at most as much as the window that configure computes
    // anyway, and far less for long windows.
    const HammingValues window{winlen, hamming_sum(winlen)};
    if (no_sum_below_floor(positions, window)) return 0;
    if (every_sum_below_floor(positions, window)) return n;
    if (exact_count_work(positions) > budget) return -1;
    return floored_start_count(positions, window) + floored_steady_count(positions, window);
}

}  // namespace sdk
