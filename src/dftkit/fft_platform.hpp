// The platform FFT layer the plan layer is written against: once-per-process
// initialisation, a version record, aligned allocation, and single- and
// double-precision real FFTs in the packed Perm layout (forward unscaled,
// inverse divided by N when initialised with kFftDivInvByN). Backed by FFTW.
//
// A transform record is built inside caller-provided memory (its size comes from
// the size query) and holds the library's forward and inverse plans for one
// size; fftp_fft_release_spec destroys those plans before the memory goes.
// The transforms allocate nothing: they stage through the caller's work block.
// Every planning and plan-destruction call is serialised process-wide, since
// FFTW's planner is not thread-safe; executing plans needs no lock.
#pragma once

#include <cstdint>

namespace dftkit {

// Flag asking for the inverse transform to be divided by N (the only scaling
// supported).
constexpr int kFftDivInvByN = 2;
// No algorithm hint.
constexpr int kAlgHintNone = 0;

struct FFTSpec_R_32f;  // opaque transform record of a single-precision real FFT
struct FFTSpec_R_64f;  // opaque transform record of a double-precision real FFT

struct LibraryVersion {
    const char* name;
    const char* version;
};

// Prepares the library; idempotent, meant to run once before the first plan.
void fftp_init();
// How many times fftp_init has run in this process.
int fftp_init_count();
// Name "FFTW" and the library's own version text without its "fftw-" prefix.
const LibraryVersion* fftp_get_lib_version();

// Storage aligned as the library's plans expect; null when n <= 0 or on
// failure. Released with fftp_free (null is ignored).
float* fftp_malloc_32f(int n);
double* fftp_malloc_64f(int n);
uint8_t* fftp_malloc_8u(int n);
void fftp_free(void* block);

// Byte sizes of the transform record, of the initialisation scratch and of the
// work block for a transform of 2^order points. Throws std::invalid_argument
// for an order outside 1..30 or an unsupported flag.
void fftp_fft_get_size_r_32f(int order, int flag, int hint, int* spec_size, int* init_size, int* work_size);
// Builds the transform record inside spec_memory and stores its address in *spec.
// Throws std::runtime_error when the library cannot plan.
void fftp_fft_init_r_32f(FFTSpec_R_32f** spec, int order, int flag, int hint, uint8_t* spec_memory,
                         uint8_t* init_scratch);
void fftp_fft_fwd_rtoperm_32f(const float* source, float* destination, const FFTSpec_R_32f* spec, uint8_t* work);
void fftp_fft_inv_permtor_32f(const float* source, float* destination, const FFTSpec_R_32f* spec, uint8_t* work);
// The same transforms on the interleaved half spectrum (Re X0, Im X0, ...,
// Re X(N/2), Im X(N/2); N + 2 values) instead of Perm, which saves the
// conversion passes: the forward transform writes the N + 2 values (the two
// imaginary parts of DC and Nyquist 0), the inverse reads them (those two
// imaginary parts ignored) and writes N samples divided by N. Results are those
// of the Perm versions bit for bit.
void fftp_fft_fwd_rtocomplex_32f(const float* source, float* destination, const FFTSpec_R_32f* spec, uint8_t* work);
void fftp_fft_inv_complextor_32f(const float* source, float* destination, const FFTSpec_R_32f* spec, uint8_t* work);
// Destroys the library plans held by the transform record (null is ignored);
// the record's memory stays with its owner.
void fftp_fft_release_spec(FFTSpec_R_32f* spec);

void fftp_fft_get_size_r_64f(int order, int flag, int hint, int* spec_size, int* init_size, int* work_size);
void fftp_fft_init_r_64f(FFTSpec_R_64f** spec, int order, int flag, int hint, uint8_t* spec_memory,
                         uint8_t* init_scratch);
void fftp_fft_fwd_rtoperm_64f(const double* source, double* destination, const FFTSpec_R_64f* spec,
                              uint8_t* work);
void fftp_fft_inv_permtor_64f(const double* source, double* destination, const FFTSpec_R_64f* spec,
                              uint8_t* work);
void fftp_fft_release_spec(FFTSpec_R_64f* spec);

}  // namespace dftkit
