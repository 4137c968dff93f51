// Cost of one envelope estimate (44.1 kHz, F0 200 Hz, default five passes at
// most) beside one forward real FFT of the same size, the unit the estimate is
// measured in. Run both in one process and divide the times.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "analysis/envelope_estimator.hpp"
#include "dftkit/fft_plan.hpp"
#include "foundations/window_functions.hpp"

namespace {

using sdk::AlignedBuffer;
using sdk::ComplexFloat;

constexpr float kRate = 44100.0f;
constexpr double kPi = 3.141592653589793;

// A Hann-windowed frame of 200 Hz harmonics with a sloping amplitude.
void voiced_frame(AlignedBuffer<float>& frame, int32_t n) {
    sdk::aligned_buffer_allocate(frame, n);
    frame.length = n;
    sdk::hann_window(frame.data, n, false);
    for (int32_t t = 0; t < n; ++t) {
        double x = 0.0;
        for (int h = 1; h < 110; ++h) x += std::cos(2.0 * kPi * 200.0 * h * t / kRate + 0.7 * h * h) / h;
        frame[t] = static_cast<float>(frame[t] * x);
    }
}

// The frame and a buffer for its half spectrum.
struct Frame {
    AlignedBuffer<float> samples;
    AlignedBuffer<ComplexFloat> spectrum;

    explicit Frame(int32_t n) {
        voiced_frame(samples, n);
        sdk::aligned_buffer_allocate(spectrum, n / 2 + 1);
        dftkit::fft_forward(dftkit::plan_manager_forward_single, samples, spectrum, n);
    }
};

void BM_EnvelopeEstimate(benchmark::State& state) {
    const auto n = static_cast<int32_t>(state.range(0));
    Frame frame(n);

    sdk::EnvelopeParams params;
    params.rate = kRate;
    params.fft_size = n;
    params.order_f0 = 60.0f;
    std::unique_ptr<sdk::EnvelopeEstimator> estimator(sdk::EnvelopeEstimator::create(params));
    estimator->f0 = 200.0f;
    AlignedBuffer<float> envelope;
    sdk::aligned_buffer_allocate(envelope, n / 2 + 1);
    for (auto _ : state) {
        estimator->estimate(frame.spectrum, envelope);
        benchmark::DoNotOptimize(envelope.data);
        benchmark::ClobberMemory();
    }
    estimator->release();
}

void BM_FftForward(benchmark::State& state) {
    const auto n = static_cast<int32_t>(state.range(0));
    Frame frame(n);
    for (auto _ : state) {
        dftkit::fft_forward(dftkit::plan_manager_forward_single, frame.samples, frame.spectrum, n);
        benchmark::DoNotOptimize(frame.spectrum.data);
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_FftForward)->Arg(2048)->Arg(4096);
BENCHMARK(BM_EnvelopeEstimate)->Arg(2048)->Arg(4096);
