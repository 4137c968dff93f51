// Throughput of the transform engine over 5 s of a 44.1 kHz harmonic voice:
// the default transform (alignment and band correction per frame), a pitch
// shift with envelope preservation (F0, envelope and resampling per frame),
// and a playback-rate change, against the plain overlap-add engine at the
// same hop as the reference.
#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <vector>

#include "engine/ola_engine.hpp"
#include "engine/transform_engine.hpp"

namespace {

constexpr float kRate = 44100.0f;
constexpr int32_t kSeconds = 5;
constexpr int32_t kSamples = static_cast<int32_t>(kRate) * kSeconds;

std::vector<float> voice(int32_t n) {
    std::vector<float> values(static_cast<size_t>(n), 0.0f);
    const double f0 = 160.0;
    for (int32_t k = 1; k * f0 < 0.45 * kRate; ++k) {
        const double w = 2.0 * 3.141592653589793 * k * f0 / kRate;
        for (int32_t i = 0; i < n; ++i) values[i] += static_cast<float>(0.1 / k * std::sin(w * i + k));
    }
    return values;
}

struct Signal {
    sdk::RingBuffer<float> in;
    sdk::RingBuffer<float> out;
    Signal() {
        const std::vector<float> x = voice(kSamples);
        sdk::ring_reset(in, kSamples);
        sdk::ring_write(in, x.data(), kSamples);
        sdk::ring_reset(out, 2 * kSamples);
    }
};

void report(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kSamples);
    state.counters["realtime_factor"] =
        benchmark::Counter(static_cast<double>(kSeconds), benchmark::Counter::kIsIterationInvariantRate);
}

void run_transform(benchmark::State& state, const std::function<void(sdk::TransformEngine&)>& set) {
    Signal signal;
    sdk::TransformParams params;
    params.rate = kRate;
    sdk::TransformEngine engine;
    engine.configure(params);
    set(engine);
    for (auto _ : state) {
        engine.reset();
        set(engine);
        sdk::ring_clear(signal.out);
        engine.push(signal.in, &signal.out);
        engine.flush(-1, &signal.out);
        benchmark::DoNotOptimize(signal.out.data);
    }
    report(state);
}

void BM_TransformDefaults(benchmark::State& state) {
    run_transform(state, [](sdk::TransformEngine&) {});
}
BENCHMARK(BM_TransformDefaults)->Unit(benchmark::kMillisecond);

void BM_TransformPitchShift(benchmark::State& state) {
    run_transform(state, [](sdk::TransformEngine& e) { e.psf = 1.5f; });
}
BENCHMARK(BM_TransformPitchShift)->Unit(benchmark::kMillisecond);

// Three semitones up with the envelope preserved ("esp", the default).
void BM_TransformThreeSemitonesUp(benchmark::State& state) {
    run_transform(state, [](sdk::TransformEngine& e) { e.psf = std::pow(2.0f, 3.0f / 12.0f); });
}
BENCHMARK(BM_TransformThreeSemitonesUp)->Unit(benchmark::kMillisecond);

// Five semitones down with "esp": adds the top-band limiting and the
// down-shift low-pass.
void BM_TransformFiveSemitonesDown(benchmark::State& state) {
    run_transform(state, [](sdk::TransformEngine& e) { e.psf = std::pow(2.0f, -5.0f / 12.0f); });
}
BENCHMARK(BM_TransformFiveSemitonesDown)->Unit(benchmark::kMillisecond);

void BM_TransformPlaybackRate(benchmark::State& state) {
    run_transform(state, [](sdk::TransformEngine& e) { e.push_rate_breakpoint(0.8f); });
}
BENCHMARK(BM_TransformPlaybackRate)->Unit(benchmark::kMillisecond);

// Reference: the plain overlap-add engine at the transform's hop, frames of
// 10 ms.
void BM_ReferenceOlaEngine(benchmark::State& state) {
    Signal signal;
    sdk::OlaParams params;
    params.rate = kRate;
    sdk::OlaEngine engine;
    engine.configure(params);
    for (auto _ : state) {
        engine.reset();
        sdk::ring_clear(signal.out);
        engine.push(signal.in, &signal.out);
        engine.flush(-1, &signal.out);
        benchmark::DoNotOptimize(signal.out.data);
    }
    report(state);
}
BENCHMARK(BM_ReferenceOlaEngine)->Unit(benchmark::kMillisecond);

}  // namespace
