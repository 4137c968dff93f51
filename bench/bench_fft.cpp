// The FFT plan layer against bare FFTW executes of the same size, in one run.
// The bare plans use the layer's planning rigour (FFTW_ESTIMATE) on their own
// aligned arrays; the layer adds the copies in and out, the Perm conversion,
// the inverse scaling and its locks.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <mutex>
#include <random>
#include <vector>

#include "dftkit/fft_plan.hpp"

namespace {

using dftkit::AlignedBuffer;
using dftkit::ComplexFloat;

// The fixed seed gives the same sequence on every call, so two buffers of one size hold identical
// values, and the cross-correlation below therefore correlates a signal with itself.
void fill_random(float* values, int32_t n) {
    std::mt19937 generator(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (int32_t i = 0; i < n; ++i) {
        values[i] = uniform(generator);
    }
}

void random_buffer(AlignedBuffer<float>& buffer, int32_t n) {
    sdk::aligned_buffer_allocate(buffer, n);
    fill_random(buffer.data, n);
    buffer.length = n;
}

// Counts samples rather than transforms, so the reported rate is samples per second and can be
// compared across sizes.
void set_items(benchmark::State& state, int32_t n) {
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_LayerForward(benchmark::State& state) {
    const auto n = static_cast<int32_t>(state.range(0));
    AlignedBuffer<float> in;
    AlignedBuffer<ComplexFloat> out;
    random_buffer(in, n);
    // An r2c output holds N/2 + 1 complex bins.
    sdk::aligned_buffer_allocate(out, n / 2 + 1);
    for (auto _ : state) {
        dftkit::fft_forward(dftkit::plan_manager_forward_single, in, out, n);
        benchmark::DoNotOptimize(out.data);
    }
    set_items(state, n);
}

void BM_LayerBackward(benchmark::State& state) {
    const auto n = static_cast<int32_t>(state.range(0));
    AlignedBuffer<float> signal;
    AlignedBuffer<ComplexFloat> spectrum;
    AlignedBuffer<float> out;
    random_buffer(signal, n);
    sdk::aligned_buffer_allocate(spectrum, n / 2 + 1);
    sdk::aligned_buffer_allocate(out, n);
    // The spectrum is computed once, outside the timed loop, and every backward call reads that
    // same spectrum.
    dftkit::fft_forward(dftkit::plan_manager_forward_single, signal, spectrum, n);
    for (auto _ : state) {
        dftkit::fft_backward(dftkit::plan_manager_backward_single, spectrum, out, -1);
        benchmark::DoNotOptimize(out.data);
    }
    set_items(state, n);
}

void BM_LayerCrossCorrelate(benchmark::State& state) {
    const auto n = static_cast<int32_t>(state.range(0));
    AlignedBuffer<float> x;
    AlignedBuffer<float> y;
    AlignedBuffer<float> out;
    random_buffer(x, n);
    random_buffer(y, n);
    sdk::aligned_buffer_allocate(out, n);
    auto& manager = dftkit::plan_manager_forward_single;
    for (auto _ : state) {
        // The manager's mutex is held for both the lookup and the call, matching how plans from
        // this manager are used elsewhere. Taking the lock is part of the timed work.
        std::lock_guard<std::mutex> guard(manager.mutex);
        dftkit::fft_cross_correlate(*dftkit::lookup_plan(manager, n), x, y, out, n);
        benchmark::DoNotOptimize(out.data);
    }
    set_items(state, n);
}

// Bare FFTW plans of one size on their own arrays.
struct BarePlans {
    // real holds n floats and spectrum holds n/2 + 1 complex values, both allocated through FFTW.
    float* real;
    fftwf_complex* spectrum;
    fftwf_plan forward;
    fftwf_plan inverse;

    // The arrays are declared before the plans, so they are allocated before planning. Swapping
    // the field order would hand null arrays to the planner.
    explicit BarePlans(int32_t n)
        : real(fftwf_alloc_real(n)),
          spectrum(fftwf_alloc_complex(n / 2 + 1)),
          forward(fftwf_plan_dft_r2c_1d(n, real, spectrum, FFTW_ESTIMATE)),
          inverse(fftwf_plan_dft_c2r_1d(n, spectrum, real, FFTW_ESTIMATE)) {
        // Filled after planning. FFTW_ESTIMATE does not touch the arrays, so the order here is not
        // forced by the planner.
        fill_random(real, n);
    }
    // Each plan is destroyed before the arrays it refers to are freed.
    ~BarePlans() {
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
        fftwf_free(real);
        fftwf_free(spectrum);
    }
};

void BM_BareR2c(benchmark::State& state) {
    const auto n = static_cast<int32_t>(state.range(0));
    BarePlans bare(n);
    for (auto _ : state) {
        // An out-of-place r2c leaves its input intact, so every iteration transforms the same
        // random data.
        fftwf_execute(bare.forward);
        benchmark::DoNotOptimize(bare.spectrum);
    }
    set_items(state, n);
}

// c2r overwrites its input; a zero spectrum stays zero, so the timing sees
// neither growth nor denormals.
void BM_BareC2r(benchmark::State& state) {
    const auto n = static_cast<int32_t>(state.range(0));
    BarePlans bare(n);
    // n + 2 floats make up the n/2 + 1 complex bins: for example, n = 256 gives 129 bins, or 258
    // floats.
    std::fill(&bare.spectrum[0][0], &bare.spectrum[0][0] + n + 2, 0.0f);
    for (auto _ : state) {
        fftwf_execute(bare.inverse);
        benchmark::DoNotOptimize(bare.real);
    }
    set_items(state, n);
}

// The transforms a cross-correlation needs: two r2c and one c2r.
void BM_BareCorrelationTransforms(benchmark::State& state) {
    const auto n = static_cast<int32_t>(state.range(0));
    BarePlans bare(n);
    // Only second's inverse plan is used, and its spectrum is zeroed for the same reason as in
    // BM_BareC2r.
    BarePlans second(n);
    std::fill(&second.spectrum[0][0], &second.spectrum[0][0] + n + 2, 0.0f);
    for (auto _ : state) {
        fftwf_execute(bare.forward);
        // The second forward transform re-runs the same plan on the same array, standing in for
        // the transform of the second input.
        fftwf_execute(bare.forward);
        fftwf_execute(second.inverse);
        benchmark::DoNotOptimize(bare.spectrum);
        benchmark::DoNotOptimize(second.real);
    }
    set_items(state, n);
}

void sizes(benchmark::internal::Benchmark* bench) {
    // Powers of four from 256 to 16384, with each size registered as its own run.
    for (int64_t n : {256, 1024, 4096, 16384}) {
        bench->Arg(n);
    }
}

}  // namespace

// Each layer benchmark is registered next to its bare counterpart, so the two appear side by side
// in the output.
BENCHMARK(BM_LayerForward)->Apply(sizes);
BENCHMARK(BM_BareR2c)->Apply(sizes);
BENCHMARK(BM_LayerBackward)->Apply(sizes);
BENCHMARK(BM_BareC2r)->Apply(sizes);
BENCHMARK(BM_LayerCrossCorrelate)->Apply(sizes);
BENCHMARK(BM_BareCorrelationTransforms)->Apply(sizes);
