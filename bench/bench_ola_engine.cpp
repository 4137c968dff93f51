// Streaming throughput of the overlap-add engine: one push and one flush of
// 10 s of 44.1 kHz noise with the geometry derived from the rate, against a
// plain vector implementation of the same overlap-add as the reference.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/ola_engine.hpp"
#include "foundations/window_functions.hpp"

namespace {

constexpr float kRate = 44100.0f;
constexpr int32_t kSeconds = 10;
constexpr int32_t kSamples = static_cast<int32_t>(kRate) * kSeconds;

std::vector<float> noise(int32_t n) {
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(static_cast<size_t>(n));
    for (float& v : values) v = uniform(generator);
    return values;
}

void report(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kSamples);
    // Seconds of audio per second of processing.
    state.counters["realtime_factor"] =
        benchmark::Counter(static_cast<double>(kSeconds), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_OlaEnginePushFlush(benchmark::State& state) {
    sdk::OlaParams params;
    params.rate = kRate;
    sdk::OlaEngine engine;
    engine.configure(params);
    const std::vector<float> signal = noise(kSamples);
    sdk::RingBuffer<float> in;
    sdk::RingBuffer<float> out;
    sdk::ring_reset(in, kSamples);
    sdk::ring_write(in, signal.data(), kSamples);
    sdk::ring_reset(out, kSamples);
    for (auto _ : state) {
        engine.reset();
        sdk::ring_clear(out);
        engine.push(in, &out);
        engine.flush(-1, &out);
        benchmark::DoNotOptimize(out.data);
    }
    report(state);
}
BENCHMARK(BM_OlaEnginePushFlush)->Unit(benchmark::kMillisecond);

// The same analysis and resynthesis on contiguous vectors: window each frame,
// add it and the window into accumulators, divide the finished hop.
void BM_ReferenceVectorOverlapAdd(benchmark::State& state) {
    const int32_t winlen = 441;
    const int32_t hop = 220;
    const int32_t preroll = (winlen - 1) / 2;
    std::vector<float> window(winlen);
    sdk::hamming_window(window.data(), winlen);
    std::vector<float> padded(static_cast<size_t>(preroll + kSamples + winlen), 0.0f);
    const std::vector<float> signal = noise(kSamples);
    std::copy(signal.begin(), signal.end(), padded.begin() + preroll);
    std::vector<float> accumulator(padded.size() + winlen, 0.0f);
    std::vector<float> window_sum(padded.size() + winlen, 0.0f);
    std::vector<float> out(padded.size(), 0.0f);
    for (auto _ : state) {
        std::fill(accumulator.begin(), accumulator.end(), 0.0f);
        std::fill(window_sum.begin(), window_sum.end(), 0.0f);
        for (int32_t start = 0; start + hop <= preroll + kSamples; start += hop) {
            const float* frame = padded.data() + start;
            float* acc = accumulator.data() + start;
            float* sum = window_sum.data() + start;
            for (int32_t i = 0; i < winlen; ++i) {
                acc[i] += frame[i] * window[i];
                sum[i] += window[i];
            }
            for (int32_t i = 0; i < hop; ++i) out[start + i] = acc[i] / sum[i];
        }
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}
BENCHMARK(BM_ReferenceVectorOverlapAdd)->Unit(benchmark::kMillisecond);

}  // namespace
