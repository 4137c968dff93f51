// The per-frame path of F0 estimation at 44.1 kHz with the default geometry
// (winlen 1764, timestep 220, N 4096), on a voiced frame of a 1/k harmonic
// series at 130 Hz, clean (argument 0), with white noise at 20 dB SNR
// (argument 1) and of that noise alone (argument 2): the F0 core alone, the whole frame (window, FFT, core), and
// the estimator over 1 s of signal; the forward FFT of size N alone is the
// reference that the frame cost is compared against.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "analysis/f0_estimator.hpp"
#include "dftkit/fft_plan.hpp"

namespace {

constexpr float kRate = 44100.0f;
constexpr int32_t kSamples = 44100;

enum Content { kClean = 0, kNoisy = 1, kNoiseOnly = 2 };

std::vector<float> voice(int32_t n, int64_t content) {
    std::vector<float> samples(static_cast<size_t>(n), 0.0f);
    double power = 0.0;
    for (int32_t h = 1; h * 130.0 < 8000.0; ++h) {
        const double step = 2.0 * M_PI * h * 130.0 / kRate;
        const double amp = 0.3 / h;
        power += 0.5 * amp * amp;
        for (int32_t i = 0; i < n; ++i) samples[static_cast<size_t>(i)] += static_cast<float>(amp * std::sin(step * i));
    }
    if (content == kClean) return samples;
    if (content == kNoiseOnly) std::fill(samples.begin(), samples.end(), 0.0f);
    std::mt19937 generator(11);
    std::normal_distribution<float> noise(0.0f, static_cast<float>(std::sqrt(power / 100.0)));
    for (float& sample : samples) sample += noise(generator);
    return samples;
}

sdk::F0Params defaults() { return sdk::F0Params{kRate, -1, -1, true, 0, 0, 27.5f, 3520.0f}; }

// An estimator that has analysed one frame of the voice: its spectrum and
// windowed frame hold that frame.
struct PreparedFrame {
    sdk::F0Estimator estimator;
    sdk::AlignedBuffer<float> frame;

    explicit PreparedFrame(int64_t content) {
        sdk::F0Params params = defaults();
        estimator.configure(params);
        const std::vector<float> samples = voice(params.winlen, content);
        sdk::aligned_buffer_allocate(frame, params.winlen);
        frame.length = params.winlen;
        for (int32_t i = 0; i < frame.length; ++i) frame[i] = samples[static_cast<size_t>(i)];
        estimator.analyze_frame(frame, estimator.frame_info, 0);
    }
};

void BM_ForwardFft4096(benchmark::State& state) {
    PreparedFrame prepared(state.range(0));
    sdk::F0Estimator& e = prepared.estimator;
    for (auto _ : state) {
        dftkit::fft_forward(dftkit::plan_manager_forward_single, e.windowed_frame, e.spectrum, e.fft_size);
        benchmark::DoNotOptimize(e.spectrum.data);
    }
}
BENCHMARK(BM_ForwardFft4096)->Arg(kClean);

void BM_F0CoreEstimate(benchmark::State& state) {
    PreparedFrame prepared(state.range(0));
    sdk::F0Estimator& e = prepared.estimator;
    float f0 = 0.0f;
    float voicing = 0.0f;
    for (auto _ : state) {
        e.core->estimate(e.spectrum, e.window_db_scale, e.window_db, &f0, &voicing);
        benchmark::DoNotOptimize(f0);
    }
    state.counters["f0"] = f0;
    state.counters["peaks"] = e.core->peak_freqs.length;
}
BENCHMARK(BM_F0CoreEstimate)->Arg(kClean)->Arg(kNoisy)->Arg(kNoiseOnly);

void BM_F0EstimatorFrame(benchmark::State& state) {
    PreparedFrame prepared(state.range(0));
    sdk::F0Estimator& e = prepared.estimator;
    for (auto _ : state) {
        e.analyze_frame(prepared.frame, e.frame_info, 0);
        if (e.f0s.size() > 4096) {
            e.times.clear();
            e.f0s.clear();
            e.voicings.clear();
        }
    }
}
BENCHMARK(BM_F0EstimatorFrame)->Arg(kClean)->Arg(kNoisy)->Arg(kNoiseOnly);

void BM_F0EstimatorOneSecond(benchmark::State& state) {
    sdk::F0Estimator estimator;
    sdk::F0Params params = defaults();
    estimator.configure(params);
    const std::vector<float> signal = voice(kSamples, state.range(0));
    sdk::RingBuffer<float> input;
    sdk::ring_reset(input, kSamples);
    sdk::ring_write(input, signal.data(), kSamples);
    for (auto _ : state) {
        estimator.reset();
        estimator.push(input);
        benchmark::DoNotOptimize(estimator.f0s.data());
    }
    state.counters["realtime_factor"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_F0EstimatorOneSecond)->Arg(kClean)->Arg(kNoisy)->Arg(kNoiseOnly)->Unit(benchmark::kMillisecond);

}  // namespace
