/*
 * Checks the dftkit transform layer against an O(N^2) DFT computed in double, and against itself,
 * using single-precision plans cached per size in the forward and backward plan managers. Helpers
 * copy std::vector data into sdk-allocated AlignedBuffer objects and read back only the first
 * length elements, so each test sees the length that the transform reports. Manager-level calls
 * (fft_forward, fft_forward_magnitude, fft_backward) are made without a lock. Plan-level calls
 * (fft_backward_real, fft_cross_correlate, run_forward, run_inverse) are wrapped in the manager's
 * mutex together with the plan lookup. Further tests cover size and direction errors, plan reuse
 * under threads, the packed output of the double plan and misaligned arrays.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dftkit/fft_plan.hpp"

namespace {

using dftkit::AlignedBuffer;
using dftkit::ComplexFloat;
using Spectrum = std::vector<std::complex<double>>;

// Allocates the larger of capacity and the value count, then sets length to the count only, so the
// buffer can hold more room than it reports.
void load(AlignedBuffer<float>& buffer, const std::vector<float>& values, int32_t capacity = 0) {
    const auto count = static_cast<int32_t>(values.size());
    sdk::aligned_buffer_allocate(buffer, std::max(capacity, count));
    std::copy(values.begin(), values.end(), buffer.data);
    buffer.length = count;
}

// Narrows each double bin to a float pair and allocates exactly one slot per bin.
void load(AlignedBuffer<ComplexFloat>& buffer, const Spectrum& values) {
    sdk::aligned_buffer_allocate(buffer, static_cast<int32_t>(values.size()));
    for (std::size_t k = 0; k < values.size(); ++k) {
        buffer.data[k] = ComplexFloat{static_cast<float>(values[k].real()), static_cast<float>(values[k].imag())};
    }
    buffer.length = static_cast<int32_t>(values.size());
}

// Copies only the first length elements, so a result shows the output length the transform set and
// not the allocated capacity.
std::vector<float> values_of(const AlignedBuffer<float>& buffer) {
    return std::vector<float>(buffer.data, buffer.data + buffer.length);
}

Spectrum values_of(const AlignedBuffer<ComplexFloat>& buffer) {
    Spectrum values;
    for (int32_t k = 0; k < buffer.length; ++k) {
        values.emplace_back(buffer.data[k].re, buffer.data[k].im);
    }
    return values;
}

// Gives a fixed signal for each seed, uniform in [-1, 1), so failures can be reproduced.
std::vector<float> random_signal(int32_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> signal(n);
    for (float& value : signal) {
        value = uniform(generator);
    }
    return signal;
}

// e^{-2 pi i m/n} for m = 0..n-1.
Spectrum twiddles(int32_t n) {
    Spectrum table(n);
    for (int32_t m = 0; m < n; ++m) {
        // Unit vector at angle -2*pi*m/n. For example, n = 8 and m = 2 give -i.
        table[m] = std::polar(1.0, -2.0 * M_PI * m / n);
    }
    return table;
}

// Bins 0..n/2 of the unscaled DFT of x zero-padded to n points, in double.
Spectrum naive_half_spectrum(const std::vector<float>& x, int32_t n) {
    const Spectrum table = twiddles(n);
    Spectrum spectrum(n / 2 + 1);
    for (int32_t k = 0; k <= n / 2; ++k) {
        std::complex<double> sum = 0.0;
        for (std::size_t j = 0; j < x.size(); ++j) {
            // The exponent j*k is reduced mod n because the twiddles repeat with period n. For
            // example, n = 8, j = 3 and k = 5 use table[7]. Samples past the end of x count as
            // zero, which gives the zero-padding.
            sum += static_cast<double>(x[j]) * table[(j * k) % n];
        }
        spectrum[k] = sum;
    }
    return spectrum;
}

// x(t) = (1/n) sum_k X(k) e^{+2 pi i kt/n} over the full Hermitian spectrum
// whose half is given; the imaginary parts of the DC and Nyquist bins do not
// contribute to a real signal.
std::vector<double> naive_inverse(const Spectrum& half, int32_t n) {
    const Spectrum table = twiddles(n);
    std::vector<double> signal(n);
    for (int32_t t = 0; t < n; ++t) {
        // The Nyquist twiddle e^{i*pi*t} is (-1)^t. Only the real parts of bins 0 and n/2 are
        // used, which is the behaviour IgnoresImaginaryPartsOfDcAndNyquist expects from
        // fft_backward.
        double sum = half[0].real() + half[n / 2].real() * ((t % 2) ? -1.0 : 1.0);
        for (int32_t k = 1; k < n / 2; ++k) {
            // Each inner bin k stands for itself and its conjugate mirror n - k. Conjugating the
            // forward twiddle gives e^{+2 pi i kt/n}, and twice the real part sums both terms. The
            // product k*t is formed in 64 bits before the reduction.
            sum += 2.0 * (half[k] * std::conj(table[(static_cast<int64_t>(k) * t) % n])).real();
        }
        // The 1/n scale means the layer's backward transform must also normalise for the
        // round-trip tests to pass.
        signal[t] = sum / n;
    }
    return signal;
}

// Euclidean norm accumulated in double. Its square is the signal energy used by the concurrency
// test.
double norm2(const std::vector<float>& values) {
    double sum = 0.0;
    for (float value : values) {
        sum += static_cast<double>(value) * value;
    }
    return std::sqrt(sum);
}

void expect_spectrum_near(const Spectrum& actual, const Spectrum& expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_NEAR(actual[k].real(), expected[k].real(), tolerance) << "bin " << k;
        EXPECT_NEAR(actual[k].imag(), expected[k].imag(), tolerance) << "bin " << k;
    }
}

template <typename A, typename B>
void expect_values_near(const A& actual, const B& expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "index " << i;
    }
}

// Room is given for exactly n/2 + 1 bins. The input may be shorter than n and is then zero-padded,
// as the "three samples" and "empty input" cases show. An input longer than n throws.
Spectrum forward(const std::vector<float>& input, int32_t n) {
    AlignedBuffer<float> in;
    AlignedBuffer<ComplexFloat> out;
    load(in, input);
    sdk::aligned_buffer_allocate(out, n / 2 + 1);
    dftkit::fft_forward(dftkit::plan_manager_forward_single, in, out, n);
    return values_of(out);
}

// Room is given for n = 2*bins - 2 samples. A count of -1 returns all n samples, a positive count
// returns that many leading samples, 0 returns none and a count above n throws.
std::vector<float> backward(const Spectrum& half, int32_t count) {
    AlignedBuffer<ComplexFloat> in;
    AlignedBuffer<float> out;
    load(in, half);
    sdk::aligned_buffer_allocate(out, 2 * static_cast<int32_t>(half.size()) - 2);
    dftkit::fft_backward(dftkit::plan_manager_backward_single, in, out, count);
    return values_of(out);
}

std::vector<float> impulse(int32_t n, int32_t at) {
    std::vector<float> signal(n, 0.0f);
    signal[at] = 1.0f;
    return signal;
}

std::vector<float> alternating(int32_t n) {
    std::vector<float> signal(n);
    for (int32_t i = 0; i < n; ++i) {
        signal[i] = (i % 2) ? -1.0f : 1.0f;
    }
    return signal;
}

struct ForwardCase {
    const char* name;
    std::vector<float> input;
    int32_t n;
    Spectrum expected;
};

TEST(FftForward, KnownSpectra) {
    // Five bins are the half spectrum of an 8-point transform (0..n/2).
    const Spectrum zeros(5, 0.0);
    Spectrum dc_only = zeros;
    dc_only[0] = 8.0;
    Spectrum nyquist_only = zeros;
    nyquist_only[4] = 8.0;
    // Expected values by hand: an impulse at 0 gives 1 in every bin; eight ones give 8 at DC;
    // +1/-1 alternation gives 8 at Nyquist. For {3, 1} at n = 2, DC is 3 + 1 = 4 and Nyquist is 3
    // - 1 = 2.
    const std::vector<ForwardCase> cases = {
        {"impulse", impulse(8, 0), 8, Spectrum(5, 1.0)},
        {"ones", std::vector<float>(8, 1.0f), 8, dc_only},
        {"alternating", alternating(8), 8, nyquist_only},
        {"three samples zero-padded", {1.0f, 2.0f, 3.0f}, 8, naive_half_spectrum({1.0f, 2.0f, 3.0f}, 8)},
        {"empty input", {}, 8, zeros},
        {"size two", {3.0f, 1.0f}, 2, {4.0, 2.0}},
    };
    for (const ForwardCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Spectrum spectrum = forward(c.input, c.n);
        expect_spectrum_near(spectrum, c.expected, 1e-5);
        // For real input, the DC and Nyquist bins must have an imaginary part of exactly zero, not
        // just a small one.
        EXPECT_EQ(spectrum.front().imag(), 0.0);
        EXPECT_EQ(spectrum.back().imag(), 0.0);
    }
}

TEST(FftForward, MagnitudeIsAbsoluteSpectrum) {
    // The two-sample case checks the smallest size: |0.5 - 2| = 1.5 at DC and |0.5 + 2| = 2.5 at
    // Nyquist.
    const std::vector<std::vector<float>> inputs = {alternating(8), random_signal(64, 7), {0.5f, -2.0f}};
    for (const std::vector<float>& input : inputs) {
        const auto n = static_cast<int32_t>(input.size());
        AlignedBuffer<float> in;
        AlignedBuffer<float> out;
        load(in, input);
        sdk::aligned_buffer_allocate(out, n / 2 + 1);
        dftkit::fft_forward_magnitude(dftkit::plan_manager_forward_single, in, out, n);
        const Spectrum expected = naive_half_spectrum(input, n);
        // The magnitude output must report n/2 + 1 values, one per half-spectrum bin.
        ASSERT_EQ(out.length, n / 2 + 1);
        for (int32_t k = 0; k < out.length; ++k) {
            EXPECT_GE(out.data[k], 0.0f);
            EXPECT_NEAR(out.data[k], std::abs(expected[k]), 1e-5) << "n " << n << " bin " << k;
        }
    }
}

// As hypot: a bin with an infinite part has an infinite magnitude, even when
// its other part is NaN (inf - inf inside the transform).
TEST(FftForward, MagnitudeOfInfiniteBinIsInfinite) {
    const float inf = std::numeric_limits<float>::infinity();
    AlignedBuffer<float> in;
    AlignedBuffer<ComplexFloat> spectrum;
    AlignedBuffer<float> out;
    // Infinities at samples 1 and 3 meet with opposite-sign real parts in bin 1, where inf - inf
    // gives the NaN that the next assertion requires.
    load(in, {0.0f, inf, 0.0f, inf, 0.0f, 0.0f, 0.0f, 0.0f});
    sdk::aligned_buffer_allocate(spectrum, 5);
    sdk::aligned_buffer_allocate(out, 5);
    dftkit::fft_forward(dftkit::plan_manager_forward_single, in, spectrum, 8);
    ASSERT_TRUE(std::isnan(spectrum.data[1].re) || std::isnan(spectrum.data[1].im));
    dftkit::fft_forward_magnitude(dftkit::plan_manager_forward_single, in, out, 8);
    for (int32_t k = 0; k < 5; ++k) {
        const ComplexFloat bin = spectrum.data[k];
        // A bin is infinite in magnitude exactly when a part is infinite, and NaN only when no
        // part is infinite but one part is NaN.
        EXPECT_EQ(std::isinf(out.data[k]), std::isinf(bin.re) || std::isinf(bin.im)) << "bin " << k;
        EXPECT_EQ(std::isnan(out.data[k]), !std::isinf(out.data[k]) && (std::isnan(bin.re) || std::isnan(bin.im)))
            << "bin " << k;
        // Written as "not below zero" so that a NaN magnitude also passes, while a negative value
        // fails.
        EXPECT_FALSE(out.data[k] < 0.0f) << "bin " << k;
    }
}

TEST(FftBackward, InvertsForward) {
    const std::vector<float> signal = random_signal(16, 11);
    const Spectrum spectrum = forward(signal, 16);
    // The counts -1, 3 and 0 cover the whole signal, a prefix and an empty result from the same
    // spectrum.
    expect_values_near(backward(spectrum, -1), signal, 1e-6);
    expect_values_near(backward(spectrum, 3), std::vector<float>(signal.begin(), signal.begin() + 3), 1e-6);
    EXPECT_TRUE(backward(spectrum, 0).empty());
}

TEST(FftBackward, IgnoresImaginaryPartsOfDcAndNyquist) {
    Spectrum spectrum = forward(random_signal(32, 5), 32);
    const std::vector<float> clean = backward(spectrum, -1);
    spectrum.front().imag(3.5);
    spectrum.back().imag(-7.0);
    // Exact equality, not a tolerance: the changed imaginary parts must not affect any bit of the
    // output.
    EXPECT_EQ(backward(spectrum, -1), clean);
}

TEST(FftBackward, RealSpectrumMatchesComplexOneWithZeroImaginaryParts) {
    struct Case {
        std::vector<float> bins;
        std::vector<double> expected;
    };
    const std::vector<float> random_bins = random_signal(17, 3);
    Spectrum as_complex(random_bins.begin(), random_bins.end());
    const std::vector<Case> cases = {
        {std::vector<float>(5, 1.0f), {1, 0, 0, 0, 0, 0, 0, 0}},
        {random_bins, naive_inverse(as_complex, 32)},
    };
    for (const Case& c : cases) {
        const auto n = static_cast<int32_t>(c.expected.size());
        AlignedBuffer<float> in;
        AlignedBuffer<float> out;
        load(in, c.bins);
        sdk::aligned_buffer_allocate(out, n);
        // fft_backward_real takes a plan rather than a manager, so the test holds the manager's
        // mutex across both the lookup and the transform.
        std::lock_guard<std::mutex> guard(dftkit::plan_manager_backward_single.mutex);
        dftkit::FFTPlanSingle* plan = dftkit::lookup_plan(dftkit::plan_manager_backward_single, n);
        dftkit::fft_backward_real(*plan, in, out, -1);
        expect_values_near(values_of(out), c.expected, 1e-6);
    }
}

// Correlates two impulses; the peak lies at k where x(n + k) meets y(n).
TEST(FftCrossCorrelate, LagConventionBothWays) {
    struct Case {
        int32_t x_at;
        int32_t y_at;
        int32_t peak;
    };
    // out[k] sums x[(j + k) % n] * y[j]. With y at 0 the peak is at x's position, k = 2. With x at
    // 0 and y at 2, (2 + k) % 8 = 0 gives k = 6. Equal positions give lag 0.
    const std::vector<Case> cases = {{2, 0, 2}, {0, 2, 6}, {5, 5, 0}};
    for (const Case& c : cases) {
        AlignedBuffer<float> x;
        AlignedBuffer<float> y;
        AlignedBuffer<float> out;
        load(x, impulse(8, c.x_at));
        load(y, impulse(8, c.y_at));
        sdk::aligned_buffer_allocate(out, 8);
        {
            std::lock_guard<std::mutex> guard(dftkit::plan_manager_forward_single.mutex);
            dftkit::FFTPlanSingle* plan = dftkit::lookup_plan(dftkit::plan_manager_forward_single, 8);
            dftkit::fft_cross_correlate(*plan, x, y, out, 8);
        }
        expect_values_near(values_of(out), impulse(8, c.peak), 1e-6);
    }
}

TEST(FftCrossCorrelate, MatchesCircularDefinition) {
    const int32_t n = 64;
    const std::vector<float> x = random_signal(n, 21);
    const std::vector<float> y = random_signal(40, 22);  // zero-padded to n
    AlignedBuffer<float> xs;
    AlignedBuffer<float> ys;
    AlignedBuffer<float> out;
    load(xs, x);
    load(ys, y);
    sdk::aligned_buffer_allocate(out, n);
    {
        std::lock_guard<std::mutex> guard(dftkit::plan_manager_forward_single.mutex);
        // The last argument 10 limits the output to lags 0..9. y has 40 samples and counts as zero
        // up to n = 64, which is why expected only sums over y.size().
        dftkit::fft_cross_correlate(*dftkit::lookup_plan(dftkit::plan_manager_forward_single, n), xs, ys, out, 10);
    }
    std::vector<double> expected(10, 0.0);
    for (int32_t k = 0; k < 10; ++k) {
        for (std::size_t j = 0; j < y.size(); ++j) {
            expected[k] += static_cast<double>(x[(j + k) % n]) * y[j];
        }
    }
    expect_values_near(values_of(out), expected, 1e-5);
}

TEST(FftPlanLayer, WrongDirectionThrowsAndKeepsThePlan) {
    struct Case {
        const char* name;
        dftkit::FFTPlanManagerSingle& manager;
        int32_t n;
        const char* message;
    };
    // Each case calls a manager of the wrong direction with its own power-of-two size, so the
    // failing call meets a size that no earlier call in the test has used. The checks afterwards
    // show that the plan stays registered.
    const std::vector<Case> cases = {
        {"forward", dftkit::plan_manager_backward_single, 1 << 9, "A backward IDFT FFTPlan cannot compute the forward DFT"},
        {"magnitude", dftkit::plan_manager_backward_single, 1 << 10,
         "A backward IDFT FFTPlan cannot compute the forward DFT"},
        {"backward", dftkit::plan_manager_forward_single, 1 << 11, "A forward DFT FFTPlan cannot compute the backward IDFT"},
        {"backward real", dftkit::plan_manager_forward_single, 1 << 12,
         "A forward DFT FFTPlan cannot compute the backward IDFT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AlignedBuffer<float> real_in;
        AlignedBuffer<float> real_out;
        AlignedBuffer<ComplexFloat> complex_in;
        AlignedBuffer<ComplexFloat> complex_out;
        // The n/2 + 1 values serve both as a short real signal zero-padded to n and as real bins
        // for the backward real call.
        load(real_in, std::vector<float>(c.n / 2 + 1, 1.0f));
        load(complex_in, Spectrum(c.n / 2 + 1, 1.0));
        sdk::aligned_buffer_allocate(real_out, c.n);
        sdk::aligned_buffer_allocate(complex_out, c.n);
        const std::string name = c.name;
        try {
            if (name == "forward") {
                dftkit::fft_forward(c.manager, real_in, complex_out, c.n);
            } else if (name == "magnitude") {
                dftkit::fft_forward_magnitude(c.manager, real_in, real_out, c.n);
            } else if (name == "backward") {
                dftkit::fft_backward(c.manager, complex_in, real_out, -1);
            } else {
                // The guard's scope ends when the throw leaves the else branch, so the mutex is
                // already free by the try_lock check below.
                std::lock_guard<std::mutex> guard(c.manager.mutex);
                dftkit::fft_backward_real(*dftkit::lookup_plan(c.manager, c.n), real_in, real_out, -1);
            }
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        // A rejected call must leave both output lengths at 0, as they were after allocation.
        EXPECT_EQ(real_out.length, 0);
        EXPECT_EQ(complex_out.length, 0);
        // Plans are keyed by size, and the entry still describes an n-point plan after the
        // failure.
        ASSERT_EQ(c.manager.plans.count(c.n), 1u);
        EXPECT_EQ(c.manager.plans.at(c.n)->size, c.n);
        // The manager's mutex was released on the way out.
        EXPECT_TRUE(c.manager.mutex.try_lock());
        c.manager.mutex.unlock();
    }
}

TEST(FftPlanLayer, OnePlanPerSizeAndOneInitialisation) {
    for (auto* manager : {&dftkit::plan_manager_forward_single, &dftkit::plan_manager_backward_single}) {
        // A second request for the same size returns the same pointer. lookup_plan finds it, and
        // the plan's forward flag matches its manager's.
        dftkit::FFTPlanSingle* first = dftkit::get_or_create_plan(*manager, 128, true);
        EXPECT_EQ(dftkit::get_or_create_plan(*manager, 128, true), first);
        EXPECT_EQ(dftkit::lookup_plan(*manager, 128), first);
        EXPECT_EQ(first->size, 128);
        EXPECT_EQ(first->forward, manager->forward);
        EXPECT_NE(dftkit::get_or_create_plan(*manager, 256, true), first);
    }
    // Across every plan created so far, the layer's one-time initialisation has run once. No
    // single-plan operation has filled the double managers.
    EXPECT_EQ(dftkit::fftp_init_count(), 1);
    EXPECT_TRUE(dftkit::plan_manager_forward_double.plans.empty());
    EXPECT_TRUE(dftkit::plan_manager_backward_double.plans.empty());
}

TEST(FftPlanLayer, RejectsSizesOutsideTheContract) {
    // The rejected sizes are zero, one, an odd size, a non-power-of-two even size and a negative
    // size. The count check shows that a failed creation leaves no entry behind.
    for (int32_t n : {0, 1, 3, 12, -8}) {
        EXPECT_THROW(dftkit::get_or_create_plan(dftkit::plan_manager_forward_single, n, true), std::invalid_argument)
            << n;
        EXPECT_EQ(dftkit::plan_manager_forward_single.plans.count(n), 0u) << n;
    }
    AlignedBuffer<float> too_long;
    AlignedBuffer<ComplexFloat> out;
    load(too_long, std::vector<float>(9, 1.0f));
    sdk::aligned_buffer_allocate(out, 5);
    // Nine samples cannot fit an 8-point transform. A single bin would imply n = 0. Five bins
    // imply n = 8, so a count of 9 is too many.
    EXPECT_THROW(dftkit::fft_forward(dftkit::plan_manager_forward_single, too_long, out, 8), std::invalid_argument);
    AlignedBuffer<ComplexFloat> one_bin;
    AlignedBuffer<float> samples;
    load(one_bin, Spectrum(1, 1.0));
    sdk::aligned_buffer_allocate(samples, 8);
    EXPECT_THROW(dftkit::fft_backward(dftkit::plan_manager_backward_single, one_bin, samples, -1),
                 std::invalid_argument);
    EXPECT_TRUE(backward(Spectrum(5, 1.0), -1).size() == 8u);
    EXPECT_THROW(backward(Spectrum(5, 1.0), 9), std::invalid_argument);
}

// Random signals against an O(N^2) DFT in double, every power of two up to
// 16384; the error bound scales with sqrt(N) * eps * |x|.
TEST(FftPlanLayer, MatchesNaiveDftForEverySize) {
    for (int32_t n = 2; n <= 16384; n *= 2) {
        SCOPED_TRACE(n);
        const std::vector<float> signal = random_signal(n, static_cast<unsigned>(n));
        const double eps = std::numeric_limits<float>::epsilon();
        // Example: for n = 1024, norm2 is about sqrt(1024/3), roughly 18.5, and eps is about
        // 1.19e-7, so the tolerance is about 2*32*1.19e-7*18.5, roughly 1.4e-4. The inverse check
        // divides this by sqrt(n), giving about 4.4e-6.
        const double tolerance = 2.0 * std::sqrt(static_cast<double>(n)) * eps * norm2(signal);
        const Spectrum expected = naive_half_spectrum(signal, n);
        expect_spectrum_near(forward(signal, n), expected, tolerance);

        // naive_inverse of the exact spectrum recovers the signal in double, so the backward check
        // compares the layer with near-exact samples.
        const std::vector<double> inverse = naive_inverse(expected, n);
        expect_values_near(backward(expected, -1), inverse, tolerance / std::sqrt(static_cast<double>(n)));
    }
}

// Several threads share the managers, creating plans of new sizes and
// transforming concurrently; every result is checked.
TEST(FftPlanLayer, ConcurrentUseThroughTheSameManagers) {
    const std::vector<int32_t> sizes = {64, 1024, 32768, 65536};
    // Each worker writes only its own failures slot, so the counters need no lock. A round counts
    // at most one failure for the correlation and one for the restored samples.
    auto worker = [&sizes](unsigned seed, int* failures) {
        for (int round = 0; round < 8; ++round) {
            for (int32_t n : sizes) {
                const std::vector<float> signal = random_signal(n, seed + round);
                AlignedBuffer<float> in;
                AlignedBuffer<ComplexFloat> spectrum;
                AlignedBuffer<float> restored;
                AlignedBuffer<float> correlation;
                load(in, signal);
                sdk::aligned_buffer_allocate(spectrum, n / 2 + 1);
                sdk::aligned_buffer_allocate(restored, n);
                // With a count of 1, only lag 0 is produced, and for a signal correlated with
                // itself that lag equals the energy sum of x squared.
                sdk::aligned_buffer_allocate(correlation, 1);
                dftkit::fft_forward(dftkit::plan_manager_forward_single, in, spectrum, n);
                dftkit::fft_backward(dftkit::plan_manager_backward_single, spectrum, restored, -1);
                {
                    std::lock_guard<std::mutex> guard(dftkit::plan_manager_forward_single.mutex);
                    dftkit::FFTPlanSingle* plan = dftkit::lookup_plan(dftkit::plan_manager_forward_single, n);
                    dftkit::fft_cross_correlate(*plan, in, in, correlation, 1);
                }
                const double energy = norm2(signal) * norm2(signal);
                // The energy check is relative, 1e-4 of the energy, because the sum grows with n
                // up to 65536.
                if (std::abs(correlation.data[0] - energy) > 1e-4 * energy) {
                    ++*failures;
                }
                for (int32_t i = 0; i < n; ++i) {
                    if (std::abs(restored.data[i] - signal[i]) > 1e-5f) {
                        ++*failures;
                        break;
                    }
                }
            }
        }
    };
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < failures.size(); ++t) {
        // Seeds 0, 100, 200 and 300 give each thread different signals. The pointer reaches a
        // distinct element that the vector keeps in place because it is never resized.
        threads.emplace_back(worker, 100 * t, &failures[t]);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int count : failures) {
        EXPECT_EQ(count, 0);
    }
    for (int32_t n : sizes) {
        // The threads raced to create the same sizes, yet each size must end up with exactly one
        // plan.
        EXPECT_EQ(dftkit::plan_manager_forward_single.plans.count(n), 1u);
    }
}

// The double-precision plan is never created by the layer's operations, but
// the instance must still transform correctly.
TEST(FftPlanLayer, DoublePlanRoundTripsThroughPerm) {
    const int32_t n = 32;
    dftkit::FFTPlanDouble plan;
    plan.plan_resize(n);
    ASSERT_EQ(plan.size, n);
    const std::vector<float> signal = random_signal(n, 9);
    std::copy(signal.begin(), signal.end(), plan.in_buffer);
    // run_forward packs n doubles: DC real at index 0, Nyquist real at index 1, then the real and
    // imaginary parts of bins 1..n/2-1 at indices 2k and 2k + 1.
    plan.run_forward(plan.in_buffer, plan.out_buffer);
    const Spectrum expected = naive_half_spectrum(signal, n);
    EXPECT_NEAR(plan.out_buffer[0], expected[0].real(), 1e-12);
    EXPECT_NEAR(plan.out_buffer[1], expected[n / 2].real(), 1e-12);
    for (int32_t k = 1; k < n / 2; ++k) {
        EXPECT_NEAR(plan.out_buffer[2 * k], expected[k].real(), 1e-12) << k;
        EXPECT_NEAR(plan.out_buffer[2 * k + 1], expected[k].imag(), 1e-12) << k;
    }
    // The inverse from the packed layout into aux_buffer must return the original samples, so it
    // includes the 1/n scale.
    plan.run_inverse(plan.out_buffer, plan.aux_buffer);
    expect_values_near(std::vector<double>(plan.aux_buffer, plan.aux_buffer + n), signal, 1e-12);
}

// Arrays not aligned like the plan's own are staged by the platform layer and
// give the same results.
TEST(FftPlatform, MisalignedArraysGiveTheSameResult) {
    const int32_t n = 64;
    // The plan is obtained before the guard is taken. The guard then covers the direct use of the
    // plan's shared buffers.
    dftkit::FFTPlanSingle* plan = dftkit::get_or_create_plan(dftkit::plan_manager_forward_single, n, true);
    std::lock_guard<std::mutex> guard(dftkit::plan_manager_forward_single.mutex);
    const std::vector<float> signal = random_signal(n, 4);
    std::copy(signal.begin(), signal.end(), plan->in_buffer);
    plan->run_forward(plan->in_buffer, plan->out_buffer);
    const std::vector<float> aligned_spectrum(plan->out_buffer, plan->out_buffer + n);

    // source starts one float past the vector's data and destination starts n + 2 floats past it.
    // The two n-float ranges do not overlap and fit in 2n + 2 floats.
    std::vector<float> storage(2 * n + 2);
    float* source = storage.data() + 1;
    float* destination = storage.data() + n + 2;
    std::copy(signal.begin(), signal.end(), source);
    plan->run_forward(source, destination);
    // Exact equality: the staged path must give the same bits as the plan's own buffers.
    EXPECT_EQ(std::vector<float>(destination, destination + n), aligned_spectrum);

    // The inverse writes over the misaligned source with the aligned spectrum, and the restored
    // samples must match the signal within 1e-6.
    plan->run_inverse(plan->out_buffer, source);
    expect_values_near(std::vector<float>(source, source + n), signal, 1e-6);
}

}  // namespace
