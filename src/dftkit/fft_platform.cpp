// FFTW behind the platform FFT interface.
//
// A transform record holds an r2c plan and a c2r plan of one size, both made
// out-of-place on the initialisation scratch (memory from fftp_malloc_8u, so
// aligned exactly as every other block this layer hands out) and then executed
// on the caller's arrays through FFTW's new-array functions. FFTW requires the
// new arrays to share the planning arrays' alignment; a source or destination
// that does not is staged through the work block, so the transforms never
// allocate.
//
// Work block layout for N points: the complex half spectrum (N + 2 values),
// then, at the next 64-byte boundary, N real values of staging.
//
// FFTW's r2c output is interleaved (Re X0, 0, Re X1, Im X1, ..., Re X(N/2), 0);
// Perm is the same run with Re X(N/2) moved into position 1, so the conversion
// both ways is one block copy plus the two end bins.
#include "dftkit/fft_platform.hpp"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

namespace dftkit {
namespace {

// Planning rigour: FFTW_ESTIMATE. It plans in microseconds without touching the
// arrays and always picks the same algorithm, so results are reproducible from
// run to run; FFTW_MEASURE costs tens of milliseconds per size at first use and
// may pick a different algorithm (different rounding) each run.
constexpr unsigned kPlannerFlags = FFTW_ESTIMATE;

constexpr int kMaxOrder = 27;
constexpr std::size_t kStagingAlignment = 64;

// FFTW's planner keeps global state; every planning and plan destruction call
// goes through this one mutex. Never destroyed, so plans released by static
// destructors at exit can still take it.
std::mutex& planner_mutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::atomic<int> init_calls{0};

template <typename T>
struct Fftw;

template <>
struct Fftw<float> {
    using Plan = fftwf_plan;
    using Complex = fftwf_complex;
    static Plan plan_r2c(int n, float* in, Complex* out) {
        return fftwf_plan_dft_r2c_1d(n, in, out, kPlannerFlags | FFTW_PRESERVE_INPUT);
    }
    static Plan plan_c2r(int n, Complex* in, float* out) {
        return fftwf_plan_dft_c2r_1d(n, in, out, kPlannerFlags | FFTW_DESTROY_INPUT);
    }
    static void execute_r2c(Plan plan, float* in, Complex* out) { fftwf_execute_dft_r2c(plan, in, out); }
    static void execute_c2r(Plan plan, Complex* in, float* out) { fftwf_execute_dft_c2r(plan, in, out); }
    static void destroy(Plan plan) { fftwf_destroy_plan(plan); }
    static int alignment_of(const float* p) { return fftwf_alignment_of(const_cast<float*>(p)); }
};

template <>
struct Fftw<double> {
    using Plan = fftw_plan;
    using Complex = fftw_complex;
    static Plan plan_r2c(int n, double* in, Complex* out) {
        return fftw_plan_dft_r2c_1d(n, in, out, kPlannerFlags | FFTW_PRESERVE_INPUT);
    }
    static Plan plan_c2r(int n, Complex* in, double* out) {
        return fftw_plan_dft_c2r_1d(n, in, out, kPlannerFlags | FFTW_DESTROY_INPUT);
    }
    static void execute_r2c(Plan plan, double* in, Complex* out) { fftw_execute_dft_r2c(plan, in, out); }
    static void execute_c2r(Plan plan, Complex* in, double* out) { fftw_execute_dft_c2r(plan, in, out); }
    static void destroy(Plan plan) { fftw_destroy_plan(plan); }
    static int alignment_of(const double* p) { return fftw_alignment_of(const_cast<double*>(p)); }
};

template <typename T>
struct RealSpec {
    typename Fftw<T>::Plan forward;
    typename Fftw<T>::Plan inverse;
    int n;
    T inverse_scale;
};

std::size_t round_up(std::size_t bytes, std::size_t alignment) {
    return (bytes + alignment - 1) / alignment * alignment;
}

template <typename T>
std::size_t spectrum_bytes(int n) {
    return round_up((static_cast<std::size_t>(n) + 2) * sizeof(T), kStagingAlignment);
}

template <typename T>
T* spectrum_staging(uint8_t* block) {
    return reinterpret_cast<T*>(block);
}

template <typename T>
T* real_staging(uint8_t* block, int n) {
    return reinterpret_cast<T*>(block + spectrum_bytes<T>(n));
}

template <typename T>
typename Fftw<T>::Complex* as_complex(T* values) {
    return reinterpret_cast<typename Fftw<T>::Complex*>(values);
}

int checked_int(std::size_t bytes) {
    if (bytes > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::invalid_argument("FFT size too large for the platform FFT layer");
    }
    return static_cast<int>(bytes);
}

void check_order_and_flag(int order, int flag) {
    if (order < 1 || order > kMaxOrder) {
        throw std::invalid_argument("FFT order must be between 1 and " + std::to_string(kMaxOrder) + ", got " +
                                    std::to_string(order));
    }
    if (flag != kFftDivInvByN) {
        throw std::invalid_argument("Unsupported FFT scaling flag " + std::to_string(flag));
    }
}

// The algorithm hint is accepted and ignored: FFTW picks its own algorithm.
template <typename T, typename Spec>
void get_size(int order, int flag, int* spec_size, int* init_size, int* work_size) {
    check_order_and_flag(order, flag);
    const int n = 1 << order;
    *spec_size = checked_int(sizeof(Spec));
    *init_size = checked_int(2 * spectrum_bytes<T>(n));
    *work_size = checked_int(spectrum_bytes<T>(n) + static_cast<std::size_t>(n) * sizeof(T));
}

template <typename T, typename Spec>
void init(Spec** spec, int order, int flag, uint8_t* spec_memory, uint8_t* init_scratch) {
    check_order_and_flag(order, flag);
    const int n = 1 << order;
    T* real = reinterpret_cast<T*>(init_scratch + spectrum_bytes<T>(n));
    auto* spectrum = as_complex(spectrum_staging<T>(init_scratch));
    Spec* built = new (spec_memory) Spec{};
    built->n = n;
    built->inverse_scale = T(1) / static_cast<T>(n);
    {
        std::lock_guard<std::mutex> guard(planner_mutex());
        built->forward = Fftw<T>::plan_r2c(n, real, spectrum);
        built->inverse = Fftw<T>::plan_c2r(n, spectrum, real);
    }
    *spec = built;
    if (!built->forward || !built->inverse) {
        throw std::runtime_error("FFTW could not plan a real FFT of size " + std::to_string(n));
    }
}

template <typename T, typename Spec>
void release_spec(Spec* spec) {
    if (!spec) {
        return;
    }
    std::lock_guard<std::mutex> guard(planner_mutex());
    if (spec->forward) {
        Fftw<T>::destroy(spec->forward);
    }
    if (spec->inverse) {
        Fftw<T>::destroy(spec->inverse);
    }
    spec->forward = nullptr;
    spec->inverse = nullptr;
}

// Unscaled forward transform of n reals into Perm.
template <typename T, typename Spec>
void forward_to_perm(const T* source, T* destination, const Spec* spec, uint8_t* work) {
    const int n = spec->n;
    T* spectrum = spectrum_staging<T>(work);
    T* input = const_cast<T*>(source);  // r2c planned with FFTW_PRESERVE_INPUT
    if (Fftw<T>::alignment_of(source) != 0) {
        input = real_staging<T>(work, n);
        std::memcpy(input, source, sizeof(T) * n);
    }
    Fftw<T>::execute_r2c(spec->forward, input, as_complex(spectrum));
    destination[0] = spectrum[0];
    destination[1] = spectrum[n];
    std::memcpy(destination + 2, spectrum + 2, sizeof(T) * (n - 2));
}

// Unscaled forward transform of n reals into the interleaved half spectrum,
// written in place when the destination has the planning alignment.
template <typename T, typename Spec>
void forward_to_complex(const T* source, T* destination, const Spec* spec, uint8_t* work) {
    const int n = spec->n;
    T* input = const_cast<T*>(source);  // r2c planned with FFTW_PRESERVE_INPUT
    if (Fftw<T>::alignment_of(source) != 0) {
        input = real_staging<T>(work, n);
        std::memcpy(input, source, sizeof(T) * n);
    }
    if (Fftw<T>::alignment_of(destination) == 0) {
        Fftw<T>::execute_r2c(spec->forward, input, as_complex(destination));
        return;
    }
    T* spectrum = spectrum_staging<T>(work);
    Fftw<T>::execute_r2c(spec->forward, input, as_complex(spectrum));
    std::memcpy(destination, spectrum, sizeof(T) * (n + 2));
}

// Runs the inverse plan on the scaled spectrum in the work block.
template <typename T, typename Spec>
void inverse_from_staging(T* destination, const Spec* spec, uint8_t* work) {
    const int n = spec->n;
    T* spectrum = spectrum_staging<T>(work);
    if (Fftw<T>::alignment_of(destination) == 0) {
        Fftw<T>::execute_c2r(spec->inverse, as_complex(spectrum), destination);
        return;
    }
    T* output = real_staging<T>(work, n);
    Fftw<T>::execute_c2r(spec->inverse, as_complex(spectrum), output);
    std::memcpy(destination, output, sizeof(T) * n);
}

// Inverse transform of an interleaved half spectrum, divided by n; the scale
// is applied while the spectrum is staged, as for Perm.
template <typename T, typename Spec>
void inverse_from_complex(const T* source, T* destination, const Spec* spec, uint8_t* work) {
    const int n = spec->n;
    const T scale = spec->inverse_scale;
    T* spectrum = spectrum_staging<T>(work);
    for (int i = 0; i < n + 2; ++i) {
        spectrum[i] = source[i] * scale;
    }
    spectrum[1] = 0;
    spectrum[n + 1] = 0;
    inverse_from_staging(destination, spec, work);
}

// Inverse transform of a Perm spectrum, divided by n. The scale is applied to
// the spectrum while it is unpacked (exact: 1/n is a power of two).
template <typename T, typename Spec>
void inverse_from_perm(const T* source, T* destination, const Spec* spec, uint8_t* work) {
    const int n = spec->n;
    const T scale = spec->inverse_scale;
    T* spectrum = spectrum_staging<T>(work);
    spectrum[0] = source[0] * scale;
    spectrum[1] = 0;
    for (int i = 2; i < n; ++i) {
        spectrum[i] = source[i] * scale;
    }
    spectrum[n] = source[1] * scale;
    spectrum[n + 1] = 0;
    inverse_from_staging(destination, spec, work);
}

LibraryVersion make_version() {
    static const std::string prefix = "fftw-";
    const char* text = fftwf_version;
    if (std::strncmp(text, prefix.c_str(), prefix.size()) == 0) {
        text += prefix.size();
    }
    return LibraryVersion{"FFTW", text};
}

void* allocate(int n, std::size_t element_size) {
    if (n <= 0) {
        return nullptr;
    }
    return fftwf_malloc(static_cast<std::size_t>(n) * element_size);
}

}  // namespace

struct FFTSpec_R_32f : RealSpec<float> {};
struct FFTSpec_R_64f : RealSpec<double> {};

void fftp_init() {
    init_calls.fetch_add(1, std::memory_order_relaxed);
}

int fftp_init_count() {
    return init_calls.load(std::memory_order_relaxed);
}

const LibraryVersion* fftp_get_lib_version() {
    static const LibraryVersion version = make_version();
    return &version;
}

float* fftp_malloc_32f(int n) {
    return static_cast<float*>(allocate(n, sizeof(float)));
}

double* fftp_malloc_64f(int n) {
    return static_cast<double*>(allocate(n, sizeof(double)));
}

uint8_t* fftp_malloc_8u(int n) {
    return static_cast<uint8_t*>(allocate(n, 1));
}

void fftp_free(void* block) {
    if (block) {
        fftwf_free(block);
    }
}

void fftp_fft_get_size_r_32f(int order, int flag, int /*hint*/, int* spec_size, int* init_size, int* work_size) {
    get_size<float, FFTSpec_R_32f>(order, flag, spec_size, init_size, work_size);
}

void fftp_fft_init_r_32f(FFTSpec_R_32f** spec, int order, int flag, int /*hint*/, uint8_t* spec_memory,
                         uint8_t* init_scratch) {
    init<float>(spec, order, flag, spec_memory, init_scratch);
}

void fftp_fft_fwd_rtoperm_32f(const float* source, float* destination, const FFTSpec_R_32f* spec, uint8_t* work) {
    forward_to_perm(source, destination, spec, work);
}

void fftp_fft_inv_permtor_32f(const float* source, float* destination, const FFTSpec_R_32f* spec, uint8_t* work) {
    inverse_from_perm(source, destination, spec, work);
}

void fftp_fft_fwd_rtocomplex_32f(const float* source, float* destination, const FFTSpec_R_32f* spec,
                                 uint8_t* work) {
    forward_to_complex(source, destination, spec, work);
}

void fftp_fft_inv_complextor_32f(const float* source, float* destination, const FFTSpec_R_32f* spec,
                                 uint8_t* work) {
    inverse_from_complex(source, destination, spec, work);
}

void fftp_fft_release_spec(FFTSpec_R_32f* spec) {
    release_spec<float>(spec);
}

void fftp_fft_get_size_r_64f(int order, int flag, int /*hint*/, int* spec_size, int* init_size, int* work_size) {
    get_size<double, FFTSpec_R_64f>(order, flag, spec_size, init_size, work_size);
}

void fftp_fft_init_r_64f(FFTSpec_R_64f** spec, int order, int flag, int /*hint*/, uint8_t* spec_memory,
                         uint8_t* init_scratch) {
    init<double>(spec, order, flag, spec_memory, init_scratch);
}

void fftp_fft_fwd_rtoperm_64f(const double* source, double* destination, const FFTSpec_R_64f* spec,
                              uint8_t* work) {
    forward_to_perm(source, destination, spec, work);
}

void fftp_fft_inv_permtor_64f(const double* source, double* destination, const FFTSpec_R_64f* spec,
                              uint8_t* work) {
    inverse_from_perm(source, destination, spec, work);
}

void fftp_fft_release_spec(FFTSpec_R_64f* spec) {
    release_spec<double>(spec);
}

}  // namespace dftkit
