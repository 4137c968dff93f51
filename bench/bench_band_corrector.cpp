// Per-frame cost of the band corrector at 48000 Hz (four bands) against plain
// per-bin references: the magnitude sums and the gain application.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "engine/band_corrector.hpp"

namespace {

using sdk::AlignedBuffer;
using sdk::BandCorrector;
using sdk::ComplexFloat;

// Holds one corrector set up for 48000 Hz at the benchmark's size and a synthetic half spectrum,
// with both sets of band sums already filled so that the gain benchmarks have input from their
// first iteration.
struct Fixture {
    BandCorrector corrector;
    AlignedBuffer<ComplexFloat> spectrum;

    explicit Fixture(int32_t fft_size) {
        corrector.setup(fft_size, fft_size, 48000.0f, true);
        // A real FFT of size N has N/2 + 1 bins: 1024 gives 513 and 4096 gives 2049.
        const int32_t bins = fft_size / 2 + 1;
        sdk::aligned_buffer_allocate(spectrum, bins);
        spectrum.length = bins;
        // The sine and cosine run at unrelated rates, so the magnitudes vary from bin to bin
        // instead of staying constant.
        for (int32_t j = 0; j < bins; ++j) spectrum[j] = {std::sin(0.1f * j), std::cos(0.37f * j)};
        sdk::band_magnitude_sums(corrector.input_masks, spectrum, corrector.input_band_sums);
        // Both sums come from the same spectrum, so each band's input sum equals its output sum,
        // and with equal sums the reference gain ratio for that band is exactly 1.
        sdk::band_magnitude_sums(corrector.output_masks, spectrum, corrector.output_band_sums);
        // Only band 1 is changed: its output sum grows by 0.01 %, so its ratio drops just below 1.
        corrector.output_band_sums[1] *= 1.0001f;  // keep the gains near 1 so repeats stay finite
    }
};

// Reference: bin by bin, each band's running sum in memory.
void magnitude_sums_reference(const sdk::BandMaskList& masks, const AlignedBuffer<ComplexFloat>& spectrum,
                              AlignedBuffer<float>& result) {
    // result must have room for one entry per band, and each mask must hold at least
    // spectrum.length weights.
    const auto bands = static_cast<int32_t>(masks.size());
    for (int32_t b = 0; b < bands; ++b) result[b] = 0.0f;
    for (int32_t j = 0; j < spectrum.length; ++j) {
        // The magnitude is computed once per bin and then shared by every band, with each band
        // adding it scaled by its mask weight at that bin.
        const float magnitude = std::sqrt(spectrum[j].re * spectrum[j].re + spectrum[j].im * spectrum[j].im);
        for (int32_t b = 0; b < bands; ++b) result[b] += magnitude * (*masks[b])[j];
    }
}

// Reference: bin by bin, every band gain recomputed for each bin.
void band_gains_reference(const BandCorrector& c, AlignedBuffer<ComplexFloat>& spectrum) {
    // Converts decibels to an amplitude, since 0.05 is 1/20: for example, -60 dB gives 10^-3 =
    // 0.001.
    const float floor = std::pow(10.0f, c.gain_floor_db * 0.05f);
    const auto bands = static_cast<int32_t>(c.base_masks.size());
    for (int32_t i = 0; i < spectrum.length; ++i) {
        float gain = 0.0f;
        for (int32_t b = 0; b < bands; ++b) {
            const float w = c.band_weights[b];
            const float out = floor + c.output_band_sums[b];
            // Each band contributes (w·(floor + in) + (1 − w)·out) / out, weighted by its mask at
            // bin i. For example, w = 0.5, floor = 0, in = 2 and out = 4 give (1 + 2) / 4 = 0.75.
            gain += (w * (floor + c.input_band_sums[b]) + (1.0f - w) * out) / out * (*c.base_masks[b])[i];
        }
        // The spectrum is scaled in place, so the gains compound over iterations, which is why the
        // fixture keeps them near 1.
        spectrum[i].re *= gain;
        spectrum[i].im *= gain;
    }
}

void BM_BandMagnitudeSums(benchmark::State& state) {
    Fixture f(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        sdk::band_magnitude_sums(f.corrector.input_masks, f.spectrum, f.corrector.input_band_sums);
        benchmark::DoNotOptimize(f.corrector.input_band_sums.data);
    }
}

void BM_BandMagnitudeSumsReference(benchmark::State& state) {
    Fixture f(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        magnitude_sums_reference(f.corrector.input_masks, f.spectrum, f.corrector.input_band_sums);
        benchmark::DoNotOptimize(f.corrector.input_band_sums.data);
    }
}

// Like the reference, this rewrites f.spectrum on every iteration rather than starting from a
// fresh copy.
void BM_ApplyBandGains(benchmark::State& state) {
    Fixture f(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        sdk::apply_band_gains(f.corrector, f.spectrum);
        benchmark::DoNotOptimize(f.spectrum.data);
    }
}

void BM_ApplyBandGainsReference(benchmark::State& state) {
    Fixture f(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        band_gains_reference(f.corrector, f.spectrum);
        benchmark::DoNotOptimize(f.spectrum.data);
    }
}

BENCHMARK(BM_BandMagnitudeSums)->Arg(1024)->Arg(4096);
BENCHMARK(BM_BandMagnitudeSumsReference)->Arg(1024)->Arg(4096);
BENCHMARK(BM_ApplyBandGains)->Arg(1024)->Arg(4096);
BENCHMARK(BM_ApplyBandGainsReference)->Arg(1024)->Arg(4096);

}  // namespace
