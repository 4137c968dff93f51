// The platform FFT layer the plan layer is written against: once-per-process
// initialisation, a version record, aligned allocation, and single- and
// double-precision real FFTs in the packed Perm layout (forward unscaled,
// inverse divided by N when initialised with kFftDivInvByN). Backed by FFTW.
#pragma once

#include <cstdint>

namespace dftkit {

// Flag asking for the inverse transform to be divided by N.
constexpr int kFftDivInvByN = 2;
// No algorithm hint.
constexpr int kAlgHintNone = 0;

struct FFTSpec_R_32f;  // opaque specification of a single-precision real FFT
struct FFTSpec_R_64f;  // opaque specification of a double-precision real FFT

struct LibraryVersion {
    const char* name;
    const char* version;
};

void fftp_init();
const LibraryVersion* fftp_get_lib_version();

float* fftp_malloc_32f(int n);
double* fftp_malloc_64f(int n);
uint8_t* fftp_malloc_8u(int n);
void fftp_free(void* block);

void fftp_fft_get_size_r_32f(int order, int flag, int hint, int* spec_size, int* init_size, int* work_size);
void fftp_fft_init_r_32f(FFTSpec_R_32f** spec, int order, int flag, int hint, uint8_t* spec_memory,
                         uint8_t* init_scratch);
void fftp_fft_fwd_rtoperm_32f(const float* source, float* destination, const FFTSpec_R_32f* spec, uint8_t* work);
void fftp_fft_inv_permtor_32f(const float* source, float* destination, const FFTSpec_R_32f* spec, uint8_t* work);

void fftp_fft_get_size_r_64f(int order, int flag, int hint, int* spec_size, int* init_size, int* work_size);
void fftp_fft_init_r_64f(FFTSpec_R_64f** spec, int order, int flag, int hint, uint8_t* spec_memory,
                         uint8_t* init_scratch);
void fftp_fft_fwd_rtoperm_64f(const double* source, double* destination, const FFTSpec_R_64f* spec,
                              uint8_t* work);
void fftp_fft_inv_permtor_64f(const double* source, double* destination, const FFTSpec_R_64f* spec,
                              uint8_t* work);

}  // namespace dftkit
