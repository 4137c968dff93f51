/*
 * Tests the envelope estimator, which turns a magnitude spectrum into a smooth curve that rides on
 * its peaks. create validates the settings. It rewrites the order from order_f0 when that gives a
 * usable order, and builds the lifter, an edge kernel and an edge fade. Each estimate floors the
 * log magnitudes, copies bin 1 into DC, and blends the two ends of the spectrum towards
 * kernel-weighted levels. It then takes a maximum every four bins, smooths that through a liftered
 * cepstrum whose order follows f0, repeats passes towards the target until they cover it or stall,
 * and interpolates back to full resolution. reference_single_pass repeats one such pass in double
 * precision.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "analysis/envelope_estimator.hpp"
#include "dftkit/fft_plan.hpp"
#include "foundations/window_functions.hpp"

namespace {

using sdk::AlignedBuffer;
using sdk::EnvelopeEstimator;
using sdk::EnvelopeParams;

constexpr double kPi = 3.141592653589793;
// Estimates clamp magnitudes to this floor before taking logs, so a zero input comes back as this
// value.
constexpr float kMagnitudeFloor = 4.76837158203125e-7f;  // 2^-21

// Lets EstimatorPtr free both the buffers (through release) and the object itself (through
// delete).
struct Release {
    void operator()(EnvelopeEstimator* e) const {
        e->release();
        delete e;
    }
};
using EstimatorPtr = std::unique_ptr<EnvelopeEstimator, Release>;

EstimatorPtr make_estimator(float rate, int32_t fft_size, int32_t order, float bandwidth = 3872.0f) {
    EnvelopeParams params;
    params.rate = rate;
    params.fft_size = fft_size;
    params.order = order;
    params.es_dcny_window_bandwidth = bandwidth;
    return EstimatorPtr(EnvelopeEstimator::create(params));
}

// The buffer is heap-allocated with its length set, and the caller takes ownership.
AlignedBuffer<float>* new_buffer(int32_t length) {
    auto* buffer = new AlignedBuffer<float>;
    sdk::aligned_buffer_allocate(*buffer, length);
    buffer->length = length;
    return buffer;
}

std::unique_ptr<AlignedBuffer<float>> constant_magnitudes(int32_t bins, float value) {
    std::unique_ptr<AlignedBuffer<float>> m(new_buffer(bins));
    for (int32_t i = 0; i < bins; ++i) (*m)[i] = value;
    return m;
}

// A spectrum with a comb of peaks on a sloping floor: something for the
// passes to raise the curve towards.
std::unique_ptr<AlignedBuffer<float>> comb_magnitudes(int32_t bins, int32_t spacing) {
    std::unique_ptr<AlignedBuffer<float>> m(new_buffer(bins));
    for (int32_t i = 0; i < bins; ++i) {
        const double slope = std::exp(-3.0 * i / bins);
        const double phase = static_cast<double>(i % spacing) / spacing;
        const double peak = std::exp(-40.0 * (phase - 0.5) * (phase - 0.5));
        (*m)[i] = static_cast<float>(slope * (0.01 + peak) * (1.0 + 0.3 * std::sin(0.37 * i)));
    }
    return m;
}

// The output is allocated at the input's length, and the estimate must report exactly that length.
// Copying into a vector allows whole envelopes to be compared with EXPECT_EQ.
std::vector<float> run(EnvelopeEstimator& e, const AlignedBuffer<float>& magnitudes) {
    AlignedBuffer<float> envelope;
    sdk::aligned_buffer_allocate(envelope, magnitudes.length);
    e.estimate_from_magnitude(magnitudes, envelope);
    EXPECT_EQ(envelope.length, magnitudes.length);
    return std::vector<float>(envelope.data, envelope.data + envelope.length);
}

TEST(EnvelopeEstimatorCreate, RejectsSettingsWithoutADefinedResult) {
    struct Case {
        const char* name;
        float rate;
        int32_t fft_size;
        int32_t order;
        float bandwidth;
    };
    const Case cases[] = {
        {"size not a power of two", 44100.0f, 1000, 40, 3872.0f},
        {"size below 8", 44100.0f, 4, 1, 3872.0f},
        {"size 0", 44100.0f, 0, 40, 3872.0f},
        {"rate 0", 0.0f, 1024, 40, 3872.0f},
        {"rate negative", -8000.0f, 1024, 40, 3872.0f},
        {"rate NaN", NAN, 1024, 40, 3872.0f},
        {"rate infinite", INFINITY, 1024, 40, 3872.0f},
        {"order negative", 44100.0f, 1024, -1, 3872.0f},
        {"edge bandwidth huge", 44100.0f, 1024, 40, 1e30f},
        {"rate too small for the fade", 1e-6f, 1024, 40, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvelopeParams params;
        params.rate = c.rate;
        params.fft_size = c.fft_size;
        params.order = c.order;
        params.es_dcny_window_bandwidth = c.bandwidth;
        EXPECT_THROW(EnvelopeEstimator::create(params), std::invalid_argument);
    }
}

TEST(EnvelopeEstimatorCreate, OrderFromOrderF0RewritesTheRecord) {
    struct Case {
        float order_f0;
        int32_t order;
    };
    // ceil(44100 / 2 / 100) = 221; an F0 whose order overflows keeps the record's order.
    const Case cases[] = {{100.0f, 221}, {0.0f, 300}, {-5.0f, 300}, {1e-38f, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order_f0);
        EnvelopeParams params;
        params.rate = 44100.0f;
        params.fft_size = 1024;
        params.order = 300;
        params.order_f0 = c.order_f0;
        EstimatorPtr e(EnvelopeEstimator::create(params));
        // create takes the record by reference and writes the chosen order back into it.
        EXPECT_EQ(params.order, c.order);
        EXPECT_EQ(e->order, c.order);
        EXPECT_EQ(e->lifter.length, c.order + 1);
        EXPECT_EQ(e->lifter[0], 1.0f);
        // A half Blackman window ends at 0.42 - 0.5 + 0.08 = 0, so the last lifter coefficient
        // vanishes.
        EXPECT_NEAR(e->lifter[c.order], 0.0f, 1e-6f);
        // -1 is the initial f0 value, which the frame-order tests treat as no F0.
        EXPECT_EQ(e->f0, -1.0f);
        EXPECT_EQ(e->es_it_max, 5);
        // 1024 / 4 = 256: the log spectrum is decimated by four.
        EXPECT_EQ(e->decimated_size, 256);
        EXPECT_NEAR(e->stop_threshold, 0.2302585f, 1e-6f);
    }
}

TEST(EnvelopeEstimatorCreate, EdgeKernelSumsToSlightlyMoreThanOne) {
    EstimatorPtr e = make_estimator(44100.0f, 4096, 400);
    // b = trunc(4096 * 1.1 * 3872 / 44100) = 395, f = trunc(4096 * 55 / 44100) = 5.
    ASSERT_EQ(e->edge_kernel.length, 396);
    ASSERT_EQ(e->edge_fade.length, 6);
    float tail = 0.0f;
    // The reference divides the kernel by the sum of entries 1 to b, so the entries after the
    // first sum to 1 and the whole kernel sums to 1 + kernel[0].
    for (int32_t j = 1; j < e->edge_kernel.length; ++j) tail += e->edge_kernel[j];
    EXPECT_NEAR(tail, 1.0f, 1e-5f);
    EXPECT_GT(e->edge_kernel[0], 0.0f);
    // kernel[0] is 1 over that sum; the sum is roughly 0.42 * 395 (about 166), which puts
    // kernel[0] below 0.01.
    EXPECT_LT(e->edge_kernel[0], 0.01f);
    // The fade and the lifter are both half Blackman windows, and both start at 1.
    EXPECT_EQ(e->edge_fade[0], e->lifter[0]);
    EXPECT_NEAR(e->edge_fade[5], 0.0f, 1e-6f);
}

// 512 * 55 / 44100 = 0.64 truncates to 0; 4096 * 1.1 * 1 / 44100 truncates to 0, and 4096 * 1.1 *
// 10 / 44100 = 1.02 truncates to 1; a negative bandwidth gives a negative b. None of these reaches
// 2, so the edges are left as they are.
TEST(EnvelopeEstimatorEstimate, FlatSpectrumComesBackFlatWithoutEdgeTreatment) {
    // 512 * 55 / 44100 < 2 turns the edge treatment off; a 1 Hz edge bandwidth
    // (b < 1) and b = 1 (about 10 Hz) do too, whatever the fade.
    struct Case {
        const char* name;
        int32_t fft_size;
        float bandwidth;
    };
    const Case cases[] = {{"no fade", 512, 3872.0f}, {"b below 1", 4096, 1.0f}, {"b of 1", 4096, 10.0f},
                          {"negative bandwidth", 4096, -100.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EstimatorPtr e = make_estimator(44100.0f, c.fft_size, 60, c.bandwidth);
        const int32_t bins = c.fft_size / 2 + 1;
        for (float value : {0.25f, 3.0f, 0.0f}) {
            // A zero input is floored to kMagnitudeFloor. A constant log spectrum has only a
            // zero-order cepstral term, which the lifter passes with weight 1, so the output stays
            // flat.
            const float expected = value > 0.0f ? value : kMagnitudeFloor;
            const std::vector<float> out = run(*e, *constant_magnitudes(bins, value));
            for (int32_t i = 0; i < bins; ++i) ASSERT_NEAR(out[i], expected, 2e-5f * expected) << i;
        }
    }
}

// Near each edge the kernel-weighted sum of a constant is value * (1 + kernel[0]), which is
// slightly above value, so the faded bins rise a little. Bin 1024 is far from both edges.
TEST(EnvelopeEstimatorEstimate, EdgeTreatmentRaisesTheEdgesSlightly) {
    EstimatorPtr e = make_estimator(44100.0f, 4096, 400);
    const float value = 0.25f;
    const std::vector<float> out = run(*e, *constant_magnitudes(2049, value));
    for (int32_t i : {0, 1, 2048}) {
        EXPECT_GT(out[i], value * 1.0001f) << i;
        EXPECT_LT(out[i], value * 1.02f) << i;
    }
    EXPECT_NEAR(out[1024], value, 1e-5f);
}

TEST(EnvelopeEstimatorEstimate, DcBinIsIgnoredAndCopiesBinOne) {
    EstimatorPtr e = make_estimator(44100.0f, 1024, 60);
    std::unique_ptr<AlignedBuffer<float>> m = comb_magnitudes(513, 9);
    const std::vector<float> before = run(*e, *m);
    // The DC input is never read, because bin 1 is copied into it; even NaN must leave the
    // envelope bit for bit the same.
    for (float dc : {0.0f, 1e6f, NAN}) {
        (*m)[0] = dc;
        EXPECT_EQ(run(*e, *m), before) << dc;
    }
    EXPECT_EQ(before[0], before[1]);
}

// Without a usable F0 the frame order is the configured order, capped at 128 for size 1024, which
// is half of the decimated size 256. A usable F0 sets the order, still within both caps and never
// below 1.
TEST(EnvelopeEstimatorEstimate, FrameOrderFollowsF0) {
    struct Case {
        const char* name;
        int32_t fft_size;
        int32_t order;
        float f0;
        int32_t frame_order;
    };
    const Case cases[] = {
        {"no F0", 4096, 400, -1.0f, 400},
        {"no F0, capped at M/2", 1024, 400, -1.0f, 128},
        {"F0 zero", 1024, 400, 0.0f, 128},
        {"200 Hz", 4096, 400, 200.0f, 193},
        {"200 Hz capped by the order", 4096, 150, 200.0f, 150},
        {"200 Hz capped at M/2", 1024, 400, 200.0f, 128},
        {"F0 above the rate gives 1", 4096, 400, 50000.0f, 1},
        {"F0 whose order overflows", 4096, 400, 1e-30f, 400},
        {"order 0 gives 1", 4096, 0, -1.0f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EstimatorPtr e = make_estimator(44100.0f, c.fft_size, c.order);
        e->f0 = c.f0;
        const std::vector<float> out = run(*e, *comb_magnitudes(c.fft_size / 2 + 1, 19));
        // The frame lifter holds frame order + 1 coefficients.
        EXPECT_EQ(e->frame_lifter.length - 1, c.frame_order);
        EXPECT_EQ(e->frame_lifter[0], 1.0f);
        for (float v : out) ASSERT_TRUE(std::isfinite(v) && v > 0.0f);
    }
}

// The used estimator first processes frames with other F0s and content. Matching a fresh estimator
// exactly shows that no buffer carries state from one frame into the next.
TEST(EnvelopeEstimatorEstimate, FramesAreIndependentApartFromF0) {
    // A frame after others of another order and content gives what a fresh
    // estimator gives.
    std::unique_ptr<AlignedBuffer<float>> first = comb_magnitudes(1025, 7);
    std::unique_ptr<AlignedBuffer<float>> second = comb_magnitudes(1025, 23);
    EstimatorPtr used = make_estimator(44100.0f, 2048, 300);
    for (float f0 : {150.0f, 600.0f}) {
        used->f0 = f0;
        run(*used, *first);
    }
    for (float f0 : {-1.0f, 150.0f}) {
        SCOPED_TRACE(f0);
        EstimatorPtr fresh = make_estimator(44100.0f, 2048, 300);
        fresh->f0 = f0;
        used->f0 = f0;
        EXPECT_EQ(run(*used, *second), run(*fresh, *second));
    }
}

// The unnormalised half Blackman window of 2m + 1 points, in double.
std::vector<double> half_blackman(int32_t m) {
    std::vector<double> w(m + 1);
    // w[0] = 1 and w[m] = 0.
    for (int32_t j = 0; j <= m; ++j) w[j] = 0.42 + 0.5 * std::cos(kPi * j / m) + 0.08 * std::cos(2.0 * kPi * j / m);
    return w;
}

// Fades log_spectrum[at(j)], j = 0..f, towards ln(sum_j exp(log_spectrum[at(j)]) kernel[j]).
template <typename Index>
void reference_edge(std::vector<double>& log_spectrum, const std::vector<double>& kernel,
                    const std::vector<double>& fade, Index at) {
    // Kernel and fade are cut to the spectrum's own bins, so a kernel wider than the spectrum
    // reads only bins 0 to half.
    const int32_t half = static_cast<int32_t>(log_spectrum.size()) - 1;
    double sum = 0.0;
    for (int32_t j = 0; j < static_cast<int32_t>(kernel.size()) && j <= half; ++j) {
        sum += std::exp(log_spectrum[at(j)]) * kernel[j];
    }
    for (int32_t j = 0; j < static_cast<int32_t>(fade.size()) && j <= half; ++j) {
        // The blend is done in the log domain: the fade weight moves each bin from its own log
        // value towards the log of the kernel-weighted linear sum.
        log_spectrum[at(j)] = (1.0 - fade[j]) * log_spectrum[at(j)] + fade[j] * std::log(sum);
    }
}

struct Setting {
    const char* name;
    float rate;
    int32_t fft_size;
    int32_t order;
    float bandwidth;
};

// One pass made by direct sums in double precision: edge treatment, the
// decimated log spectrum, its one-sided cepstrum liftered to `order`
// coefficients (the frame order when there is no F0 and order <= M/4), and the
// smoothed curve back at full resolution.
std::vector<double> reference_single_pass(const AlignedBuffer<float>& magnitudes, const Setting& s) {
    const int32_t half = s.fft_size / 2;
    const int32_t m = s.fft_size / 4;
    std::vector<double> log_spectrum(half + 1);
    for (int32_t i = 1; i <= half; ++i) log_spectrum[i] = std::log(std::max<double>(magnitudes[i], kMagnitudeFloor));
    // The DC bin is replaced by bin 1 before any other step, as the estimator does.
    log_spectrum[0] = log_spectrum[1];

    // These products are in float and truncated, as the estimator's own b and f are, so the edge
    // decision matches at the boundaries.
    const auto b = static_cast<int32_t>(s.fft_size * 1.1f * s.bandwidth / s.rate);
    const auto f = static_cast<int32_t>(s.fft_size * 55.0f / s.rate);
    if (b >= 2 && f >= 2) {
        std::vector<double> kernel = half_blackman(b);
        double tail = 0.0;
        for (int32_t j = 1; j <= b; ++j) tail += kernel[j];
        for (double& w : kernel) w /= tail;
        const std::vector<double> fade = half_blackman(f);
        // The DC edge goes first, so a kernel wider than the spectrum sums, at the Nyquist edge,
        // values that the DC fade has already changed.
        reference_edge(log_spectrum, kernel, fade, [](int32_t j) { return j; });
        reference_edge(log_spectrum, kernel, fade, [half](int32_t j) { return half - j; });
    }

    std::vector<double> target(m / 2 + 1);
    for (int32_t k = 0; k <= m / 2; ++k) {
        double peak = -1e300;
        // Target k is the maximum over bins 4k - 4 to 4k + 3, clipped to the spectrum, giving m /
        // 2 + 1 targets with m = M / 4.
        for (int32_t j = std::max(0, 4 * k - 4); j <= std::min(4 * k + 3, half); ++j) peak = std::max(peak, log_spectrum[j]);
        target[k] = peak;
    }
    const std::vector<double> lifter = half_blackman(s.order);
    std::vector<double> smoothed(m / 2 + 1, 0.0);
    for (int32_t q = 0; q <= s.order; ++q) {
        // This is the cosine transform of the even extension: the end points are counted once and
        // interior points twice, divided by m, and interior coefficients are doubled to make the
        // cepstrum one-sided.
        double c = target[0] + ((q % 2) ? -1.0 : 1.0) * target[m / 2];
        for (int32_t k = 1; k < m / 2; ++k) c += 2.0 * target[k] * std::cos(2.0 * kPi * q * k / m);
        c /= m;
        if (q > 0 && q < m / 2) c *= 2.0;
        // Each liftered coefficient adds its cosine back onto the decimated grid.
        for (int32_t k = 0; k <= m / 2; ++k) smoothed[k] += lifter[q] * c * std::cos(2.0 * kPi * q * k / m);
    }
    std::vector<double> envelope(half + 1);
    for (int32_t i = 1; i <= half; ++i) {
        // Full bin i sits at i / 4 on the decimated grid. k is clamped so that k + 1 stays in
        // range: for i = half = 2m, k = m / 2 - 1 and t = 1, which reads smoothed[m / 2].
        const int32_t k = std::min(i / 4, m / 2 - 1);
        const double t = i / 4.0 - k;
        envelope[i] = std::max(std::exp((1.0 - t) * smoothed[k] + t * smoothed[k + 1]), 1.1920928955078125e-7);
    }
    envelope[0] = envelope[1];
    return envelope;
}

// At 4000 Hz and size 256, bandwidth 500 gives b = 35 and f = 3. Bandwidth 3872 gives b = 272,
// more than the 128 bins available. At 44100 Hz, f = 0, so there is no edge treatment.
TEST(EnvelopeEstimatorEstimate, OnePassIsTheLifteredCepstralSmoothing) {
    const Setting settings[] = {
        {"no edge treatment", 44100.0f, 256, 20, 3872.0f},
        {"edge treatment", 4000.0f, 256, 20, 500.0f},
        // The kernel reaches past the opposite edge, over bins the DC fade changed.
        {"kernel wider than the spectrum", 4000.0f, 256, 20, 3872.0f},
    };
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.name);
        EstimatorPtr e = make_estimator(s.rate, s.fft_size, s.order, s.bandwidth);
        std::unique_ptr<AlignedBuffer<float>> m = comb_magnitudes(s.fft_size / 2 + 1, 11);
        const std::vector<double> expected = reference_single_pass(*m, s);
        // es_it_max below 1 still makes the one pass.
        for (int32_t limit : {1, 0, -3}) {
            SCOPED_TRACE(limit);
            e->es_it_max = limit;
            const std::vector<float> out = run(*e, *m);
            for (int32_t i = 0; i <= s.fft_size / 2; ++i) ASSERT_NEAR(out[i], expected[i], 1e-4 * expected[i]) << i;
        }
    }
}

TEST(EnvelopeEstimatorEstimate, PassesStopOnCoverageOrStall) {
    EstimatorPtr e = make_estimator(44100.0f, 1024, 100);
    std::unique_ptr<AlignedBuffer<float>> m = comb_magnitudes(513, 14);
    // For each pass limit: the envelope and the overshoot of the last pass made.
    std::vector<std::vector<float>> envelopes;
    std::vector<float> overshoots;
    for (int32_t limit = 1; limit <= 30; ++limit) {
        e->es_it_max = limit;
        envelopes.push_back(run(*e, *m));
        float g = 0.0f;
        // The overshoot is the largest amount by which the target rises above the smoothed curve
        // after the last pass.
        for (int32_t k = 0; k < e->target.length; ++k) g = std::max(g, e->target[k] - e->smoothed[k]);
        overshoots.push_back(g);
    }
    // The first pass overshoots: the second pass is made (the stall rule does not
    // apply to the first pass) and lowers the overshoot.
    ASSERT_GE(overshoots[0], e->stop_threshold);
    EXPECT_NE(envelopes[1], envelopes[0]);
    EXPECT_LT(overshoots[1], overshoots[0]);
    // The loop stops at the first pass that covers the target to within the
    // threshold or improves on the previous one by less than 0.01; a higher
    // limit then changes nothing.
    size_t stop = 0;
    // The loop finds the pass where the estimator should stop. It walks on while the overshoot is
    // still at or above the threshold and, past the first pass, still improved by at least 0.01;
    // each of those steps must change the envelope.
    while (stop + 1 < overshoots.size() && overshoots[stop] >= e->stop_threshold &&
           (stop == 0 || overshoots[stop - 1] - overshoots[stop] >= 0.01f)) {
        EXPECT_NE(envelopes[stop + 1], envelopes[stop]) << stop;
        ++stop;
    }
    ASSERT_LT(stop + 1, overshoots.size());
    // Every limit from the stopping pass upwards must give exactly the same envelope, so no
    // further pass was made.
    for (size_t limit = stop; limit < envelopes.size(); ++limit) EXPECT_EQ(envelopes[limit], envelopes[stop]) << limit;
}

// A formant-shaped amplitude envelope in linear magnitude.
double formants(double hz) {
    // Four bell-shaped peaks of the form gain / (1 + ((hz - centre) / width)^2) on a 0.02 floor.
    const double centres[] = {700.0, 1220.0, 2600.0, 3500.0};
    const double widths[] = {300.0, 400.0, 600.0, 800.0};
    const double gains[] = {1.0, 0.6, 0.25, 0.15};
    double a = 0.02;
    for (int j = 0; j < 4; ++j) a += gains[j] / (1.0 + std::pow((hz - centres[j]) / widths[j], 2.0));
    return a;
}

TEST(EnvelopeEstimatorQuality, RidesOnTheHarmonicPeaksOfAVoicedFrame) {
    const float rate = 44100.0f;
    const int32_t n = 4096;
    const double f0 = 200.0;
    AlignedBuffer<float> frame;
    sdk::aligned_buffer_allocate(frame, n);
    frame.length = n;
    std::vector<float> window(n);
    sdk::hann_window(window.data(), n, false);
    // trunc(22050 / 200) - 1 = 109 harmonics, all below Nyquist.
    const int harmonics = static_cast<int>(rate / 2 / f0) - 1;
    for (int32_t t = 0; t < n; ++t) {
        double x = 0.0;
        // A phase that grows with the square of the harmonic number keeps the harmonics from
        // lining up into one large peak.
        for (int h = 1; h <= harmonics; ++h) x += formants(h * f0) * std::cos(2.0 * kPi * h * f0 * t / rate + 0.7 * h * h);
        frame[t] = static_cast<float>(x) * window[t];
    }
    AlignedBuffer<sdk::ComplexFloat> spectrum;
    sdk::aligned_buffer_allocate(spectrum, n / 2 + 1);
    dftkit::fft_forward(dftkit::plan_manager_forward_single, frame, spectrum, n);

    EstimatorPtr e = make_estimator(rate, n, 400);
    e->f0 = static_cast<float>(f0);
    AlignedBuffer<float> envelope;
    sdk::aligned_buffer_allocate(envelope, n / 2 + 1);
    // The valleys of this clean spectrum lie some 100 dB under its peaks: the
    // default five passes leave the curve up to about 4.4 dB under a peak; left
    // to run, the passes stop by themselves after about ten, within 2 dB.
    struct Case {
        int32_t passes;
        double peak_db;
    };
    for (const Case& c : {Case{5, 5.0}, Case{40, 2.0}}) {
        SCOPED_TRACE(c.passes);
        e->es_it_max = c.passes;
        // estimate takes the complex spectrum, and e->magnitude holds the magnitudes it used,
        // which are the reference for the comparisons below.
        e->estimate(spectrum, envelope);
        // With f0 = 200 Hz and order 400 the frame order is 193, as in the 200 Hz case of
        // FrameOrderFollowsF0.
        ASSERT_EQ(e->frame_lifter.length, 194);
        const double bin_hz = rate / n;
        for (int h = 1; h <= harmonics; ++h) {
            // The harmonic's peak bin, and the valley halfway to the next harmonic.
            int32_t peak = static_cast<int32_t>(std::lround(h * f0 / bin_hz));
            // The peak of the windowed spectrum may lie one bin to either side of the rounded
            // harmonic bin, so the largest of the three is taken.
            for (int32_t j : {peak - 1, peak + 1}) {
                if (e->magnitude[j] > e->magnitude[peak]) peak = j;
            }
            const double gap_db = 20.0 * std::log10(envelope[peak] / e->magnitude[peak]);
            EXPECT_LT(std::fabs(gap_db), c.peak_db) << "harmonic " << h;
            const int32_t valley = static_cast<int32_t>(std::lround((h + 0.5) * f0 / bin_hz));
            // Between harmonics the envelope must stay above the spectrum's valley.
            EXPECT_GT(envelope[valley], e->magnitude[valley]) << "valley after harmonic " << h;
        }
    }
}

TEST(EnvelopeEstimatorLifecycle, ReleaseEmptiesEveryBuffer) {
    EstimatorPtr e = make_estimator(44100.0f, 1024, 60);
    run(*e, *comb_magnitudes(513, 9));
    // The deleter calls release again when e goes out of scope, so a second release on emptied
    // buffers must be harmless.
    e->release();
    for (const AlignedBuffer<float>* b : {&e->magnitude, &e->frame_lifter, &e->lifter, &e->edge_kernel, &e->edge_fade,
                                          &e->cepstrum, &e->log_spectrum, &e->target, &e->raised, &e->pass_cepstrum,
                                          &e->smoothed, &e->log_envelope}) {
        EXPECT_EQ(b->capacity, 0);
        EXPECT_EQ(b->data, nullptr);
    }
    EXPECT_EQ(e->smooth_spectrum.capacity, 0);
}

TEST(EnvelopeEstimatorEstimate, RejectsBuffersOfTheWrongSize) {
    EstimatorPtr e = make_estimator(44100.0f, 1024, 60);
    std::unique_ptr<AlignedBuffer<float>> short_input = constant_magnitudes(512, 1.0f);
    AlignedBuffer<float> envelope;
    sdk::aligned_buffer_allocate(envelope, 513);
    // 512 magnitudes against an estimator built for 1024 points, which expects 513 bins.
    EXPECT_THROW(e->estimate_from_magnitude(*short_input, envelope), std::invalid_argument);
    AlignedBuffer<float> small;
    sdk::aligned_buffer_allocate(small, 512);
    // An output buffer with capacity 512 cannot hold the 513 bins.
    EXPECT_THROW(e->estimate_from_magnitude(*constant_magnitudes(513, 1.0f), small), std::invalid_argument);
}

}  // namespace
