// The FFT plan layer: process-wide plan managers, one per direction and
// precision, each caching one real-FFT plan per power-of-two size, and the
// transforms on the system's containers.
//
// Spectra are complex half spectra of N/2 + 1 bins; inside a plan they are kept
// in the packed "Perm" layout (Re X0, Re X(N/2), Re X1, Im X1, ...). The forward
// transform is unscaled; the inverse is divided by N.
//
// Locking: a manager's mutex is taken before a plan's mutex, never the reverse.
// fft_forward, fft_forward_magnitude and fft_backward take the manager's mutex
// themselves; callers of fft_backward_real and fft_cross_correlate hold it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "dftkit/fft_platform.hpp"
#include "foundations/aligned_buffer.hpp"

namespace dftkit {

using sdk::AlignedBuffer;
using sdk::ComplexFloat;

class FFTPlan {
public:
    bool forward = false;
    int32_t size = -1;

    virtual ~FFTPlan() = default;
    virtual void plan_resize(int32_t n) = 0;
};

// A real-FFT plan over the platform FFT library, parameterised by the sample
// type, the library's transform record, the value type and the five
// library functions it calls.
template <typename Sample, typename Spec, typename Value, Value* (*Malloc)(int),
          void (*GetSize)(int, int, int, int*, int*, int*),
          void (*Init)(Spec**, int, int, int, uint8_t*, uint8_t*),
          void (*Forward)(const Value*, Value*, const Spec*, uint8_t*),
          void (*Inverse)(const Value*, Value*, const Spec*, uint8_t*)>
class FFTPlanIPPTemplate : public FFTPlan {
public:
    Spec* spec = nullptr;
    uint8_t* spec_memory = nullptr;
    uint8_t* work_buffer = nullptr;
    Sample* in_buffer = nullptr;
    Sample* out_buffer = nullptr;
    Sample* aux_buffer = nullptr;
    std::mutex mutex;

    ~FFTPlanIPPTemplate() override;
    void plan_resize(int32_t n) override;

    // Runs the library's transforms under the plan's mutex.
    void run_forward(const Sample* source, Sample* destination);
    void run_inverse(const Sample* source, Sample* destination);
};

using FFTPlanSingle = FFTPlanIPPTemplate<float, FFTSpec_R_32f, float, fftp_malloc_32f, fftp_fft_get_size_r_32f,
                                         fftp_fft_init_r_32f, fftp_fft_fwd_rtoperm_32f, fftp_fft_inv_permtor_32f>;
using FFTPlanDouble = FFTPlanIPPTemplate<double, FFTSpec_R_64f, double, fftp_malloc_64f, fftp_fft_get_size_r_64f,
                                         fftp_fft_init_r_64f, fftp_fft_fwd_rtoperm_64f, fftp_fft_inv_permtor_64f>;

template <typename Plan>
class FFTPlanManager {
public:
    bool forward;
    std::map<int32_t, std::unique_ptr<Plan>> plans;
    std::mutex mutex;

    explicit FFTPlanManager(bool is_forward) : forward(is_forward) {}
    virtual ~FFTPlanManager();
};

using FFTPlanManagerSingle = FFTPlanManager<FFTPlanSingle>;
using FFTPlanManagerDouble = FFTPlanManager<FFTPlanDouble>;

// The process-wide managers, built at library load in this order.
extern FFTPlanManagerSingle plan_manager_forward_single;
extern FFTPlanManagerSingle plan_manager_backward_single;
extern FFTPlanManagerDouble plan_manager_forward_double;
extern FFTPlanManagerDouble plan_manager_backward_double;

// The manager's plan of size n, created when absent; takes the manager's mutex
// only when lock is true.
FFTPlanSingle* get_or_create_plan(FFTPlanManagerSingle& manager, int32_t n, bool lock);
// The cached plan of size n; on a miss creates it without locking.
FFTPlanSingle* lookup_plan(FFTPlanManagerSingle& manager, int32_t n);

// out := complex half spectrum of in zero-padded to n points.
void fft_forward(FFTPlanManagerSingle& manager, const AlignedBuffer<float>& in, AlignedBuffer<ComplexFloat>& out,
                 int32_t n);
// out := magnitude half spectrum of in zero-padded to n points.
void fft_forward_magnitude(FFTPlanManagerSingle& manager, const AlignedBuffer<float>& in, AlignedBuffer<float>& out,
                           int32_t n);
// N := 2L - 2 for L input bins; out := first count samples of the inverse
// (count -1 means N).
void fft_backward(FFTPlanManagerSingle& manager, const AlignedBuffer<ComplexFloat>& in, AlignedBuffer<float>& out,
                  int32_t count);
// As fft_backward for a half spectrum with all imaginary parts 0; the caller
// holds the manager's mutex.
void fft_backward_real(FFTPlanSingle& plan, const AlignedBuffer<float>& in, AlignedBuffer<float>& out,
                       int32_t count);
// out := first count values of c(k) = sum_n x((n + k) mod N) y(n); the caller
// holds the manager's mutex.
void fft_cross_correlate(FFTPlanSingle& plan, const AlignedBuffer<float>& x, const AlignedBuffer<float>& y,
                         AlignedBuffer<float>& out, int32_t count);

}  // namespace dftkit
