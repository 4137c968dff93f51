/*
 * Caches real-FFT plans of power-of-two sizes and runs transforms through them. Each manager,
 * bound to one direction, maps a size to a plan it owns; get_or_create_plan and lookup_plan find
 * or build one, and create_plan prepares the platform once and sizes the plan through plan_resize,
 * which allocates the input, output and aux buffers and the spec and work memory. The
 * manager-level transforms hold the manager mutex while finding the plan and the plan mutex around
 * the library call, zero-pad input into in_buffer and convert between the library's Perm or
 * complex layout and the caller's buffers.
 */
#include "dftkit/fft_plan.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace dftkit {
namespace {

const char* const kBackwardPlanMessage = "A backward IDFT FFTPlan cannot compute the forward DFT";
const char* const kForwardPlanMessage = "A forward DFT FFTPlan cannot compute the backward IDFT";

// The platform is prepared once per process, before the first plan. Plans of
// different managers may be built concurrently, so a plain flag would race.
std::once_flag platform_init_flag;

// Takes int64 so a size derived from a bin count is range-checked before narrowing; n & (n - 1) is
// zero only for powers of two, e.g. 64 passes while 48 (48 & 47 = 32) is refused.
void check_plan_size(int64_t n) {
    if (n < 2 || n > std::numeric_limits<int32_t>::max() || (n & (n - 1)) != 0) {
        throw std::invalid_argument("FFT size must be a power of two of at least 2, got " + std::to_string(n));
    }
}

// The exponent of a power-of-two n: 1024 stops the loop at 10.
int plan_order(int32_t n) {
    int order = 0;
    while ((int32_t{1} << order) < n) {
        ++order;
    }
    return order;
}

// Sets size to -1 so the next plan_resize rebuilds whatever size it asks for.
template <typename Plan>
void release_plan_memory(Plan& plan) {
    fftp_fft_release_spec(plan.spec);
    plan.spec = nullptr;
    for (void* block : {static_cast<void*>(plan.in_buffer), static_cast<void*>(plan.out_buffer),
                        static_cast<void*>(plan.aux_buffer), static_cast<void*>(plan.spec_memory),
                        static_cast<void*>(plan.work_buffer)}) {
        fftp_free(block);
    }
    plan.in_buffer = nullptr;
    plan.out_buffer = nullptr;
    plan.aux_buffer = nullptr;
    plan.spec_memory = nullptr;
    plan.work_buffer = nullptr;
    plan.size = -1;
}

// Deleter for the init scratch, so plan_resize frees it on every exit, including the bad_alloc
// throw.
struct BlockRelease {
    void operator()(uint8_t* block) const { fftp_free(block); }
};

// An input longer than the plan cannot be zero-padded, so it is refused rather than truncated.
void check_input_length(const AlignedBuffer<float>& in, int32_t n) {
    if (in.length < 0 || in.length > n) {
        throw std::invalid_argument("FFT input of " + std::to_string(in.length) + " samples does not fit size " +
                                    std::to_string(n));
    }
}

template <typename T>
void check_capacity(const AlignedBuffer<T>& out, int32_t needed) {
    if (out.capacity < needed) {
        throw std::invalid_argument("FFT output capacity " + std::to_string(out.capacity) + " is below " +
                                    std::to_string(needed));
    }
}

// count -1 means all n samples; otherwise 0 <= count <= n.
int32_t resolve_count(int32_t count, int32_t n) {
    if (count == -1) {
        return n;
    }
    if (count < 0 || count > n) {
        throw std::invalid_argument("FFT output count " + std::to_string(count) + " outside 0.." +
                                    std::to_string(n));
    }
    return count;
}

// N := 2L - 2 for a half spectrum of L bins.
int32_t size_from_bins(int32_t bins) {
    // Computed in 64 bits: 513 bins give N = 1024, while one bin gives 0 and is refused by
    // check_plan_size.
    const int64_t n = 2 * static_cast<int64_t>(bins) - 2;
    check_plan_size(n);
    return static_cast<int32_t>(n);
}

// Copies in into the plan's in_buffer, zero-padded to the plan's size.
void load_zero_padded(FFTPlanSingle& plan, const AlignedBuffer<float>& in) {
    check_input_length(in, plan.size);
    if (in.length > 0) {
        std::memcpy(plan.in_buffer, in.data, sizeof(float) * in.length);
    }
    // With a full-length input the memset covers zero bytes.
    std::memset(plan.in_buffer + in.length, 0, sizeof(float) * (plan.size - in.length));
}

void copy_out(const FFTPlanSingle& plan, AlignedBuffer<float>& out, int32_t count) {
    check_capacity(out, count);
    if (count > 0) {
        std::memcpy(out.data, plan.out_buffer, sizeof(float) * count);
    }
    out.length = count;
}

FFTPlanSingle& plan_in_direction(FFTPlanManagerSingle& manager, int32_t n, bool forward) {
    FFTPlanSingle& plan = *lookup_plan(manager, n);
    if (plan.forward != forward) {
        throw std::runtime_error(forward ? kBackwardPlanMessage : kForwardPlanMessage);
    }
    // A plan found under n whose size differs, such as -1 after a rebuild here failed, is rebuilt
    // before use.
    if (plan.size != n) {
        plan.plan_resize(n);
    }
    return plan;
}

// Runs the forward transform of in (zero-padded) into the plan's out_buffer,
// which then holds the Perm spectrum.
FFTPlanSingle& forward_into_perm(FFTPlanManagerSingle& manager, const AlignedBuffer<float>& in, int32_t n) {
    // Runs under the caller's manager lock: lookup_plan may create a plan without taking it.
    FFTPlanSingle& plan = plan_in_direction(manager, n, true);
    load_zero_padded(plan, in);
    plan.run_forward(plan.in_buffer, plan.out_buffer);
    return plan;
}

// |a + ib| rounded once to single precision: the squares and their sum are
// exact or correctly rounded in double, so this matches hypotf for finite
// values without its out-of-line call. As hypotf, an infinite part gives
// infinity even when the other part is NaN.
float magnitude(float re, float im) {
    if (std::isinf(re) || std::isinf(im)) {
        return std::numeric_limits<float>::infinity();
    }
    const double a = re;
    const double b = im;
    return static_cast<float>(std::sqrt(a * a + b * b));
}

template <typename Plan>
Plan* create_plan(FFTPlanManager<Plan>& manager, int32_t n) {
    // The plan is inserted only after plan_resize returns, so a throw there destroys it and leaves
    // the manager's map unchanged.
    auto plan = std::make_unique<Plan>();
    plan->forward = manager.forward;
    // The platform is initialised before the first allocation of any plan.
    std::call_once(platform_init_flag, fftp_init);
    plan->Plan::plan_resize(n);
    Plan* created = plan.get();
    manager.plans.emplace(n, std::move(plan));
    return created;
}

}  // namespace

template <typename Sample, typename Spec, typename Value, Value* (*Malloc)(int),
          void (*GetSize)(int, int, int, int*, int*, int*),
          void (*Init)(Spec**, int, int, int, uint8_t*, uint8_t*),
          void (*Forward)(const Value*, Value*, const Spec*, uint8_t*),
          void (*Inverse)(const Value*, Value*, const Spec*, uint8_t*)>
FFTPlanIPPTemplate<Sample, Spec, Value, Malloc, GetSize, Init, Forward, Inverse>::~FFTPlanIPPTemplate() {
    // Releasing under the plan mutex keeps the memory in place until a transform holding that
    // mutex finishes.
    std::lock_guard<std::mutex> guard(mutex);
    release_plan_memory(*this);
}

// Rebuilds every block for size n. On failure the plan keeps no half-built
// state: its size stays -1 and its blocks are released by the destructor.
template <typename Sample, typename Spec, typename Value, Value* (*Malloc)(int),
          void (*GetSize)(int, int, int, int*, int*, int*),
          void (*Init)(Spec**, int, int, int, uint8_t*, uint8_t*),
          void (*Forward)(const Value*, Value*, const Spec*, uint8_t*),
          void (*Inverse)(const Value*, Value*, const Spec*, uint8_t*)>
void FFTPlanIPPTemplate<Sample, Spec, Value, Malloc, GetSize, Init, Forward, Inverse>::plan_resize(int32_t n) {
    if (n == size) {
        return;
    }
    // Checked before the lock and release, so a bad size leaves the current plan intact.
    check_plan_size(n);
    std::lock_guard<std::mutex> guard(mutex);
    release_plan_memory(*this);
    const int order = plan_order(n);
    in_buffer = Malloc(n);
    out_buffer = Malloc(n);
    aux_buffer = Malloc(n);
    int spec_size = 0;
    int init_size = 0;
    int work_size = 0;
    GetSize(order, kFftDivInvByN, kAlgHintNone, &spec_size, &init_size, &work_size);
    std::unique_ptr<uint8_t, BlockRelease> init_scratch(fftp_malloc_8u(init_size));
    spec_memory = fftp_malloc_8u(spec_size);
    work_buffer = fftp_malloc_8u(work_size);
    // All allocations are tested together; on any null the plan keeps size -1 and the blocks that
    // did succeed wait for the next release.
    if (!in_buffer || !out_buffer || !aux_buffer || !init_scratch || !spec_memory || !work_buffer) {
        throw std::bad_alloc();
    }
    Init(&spec, order, kFftDivInvByN, kAlgHintNone, spec_memory, init_scratch.get());
    // size is set only after Init, so it names a size only for a fully built plan.
    size = n;
}

template <typename Sample, typename Spec, typename Value, Value* (*Malloc)(int),
          void (*GetSize)(int, int, int, int*, int*, int*),
          void (*Init)(Spec**, int, int, int, uint8_t*, uint8_t*),
          void (*Forward)(const Value*, Value*, const Spec*, uint8_t*),
          void (*Inverse)(const Value*, Value*, const Spec*, uint8_t*)>
void FFTPlanIPPTemplate<Sample, Spec, Value, Malloc, GetSize, Init, Forward, Inverse>::run_forward(
    const Sample* source, Sample* destination) {
    // The plan mutex serialises callers sharing this plan's work buffer.
    std::lock_guard<std::mutex> guard(mutex);
    Forward(source, destination, spec, work_buffer);
}

template <typename Sample, typename Spec, typename Value, Value* (*Malloc)(int),
          void (*GetSize)(int, int, int, int*, int*, int*),
          void (*Init)(Spec**, int, int, int, uint8_t*, uint8_t*),
          void (*Forward)(const Value*, Value*, const Spec*, uint8_t*),
          void (*Inverse)(const Value*, Value*, const Spec*, uint8_t*)>
void FFTPlanIPPTemplate<Sample, Spec, Value, Malloc, GetSize, Init, Forward, Inverse>::run_inverse(
    const Sample* source, Sample* destination) {
    std::lock_guard<std::mutex> guard(mutex);
    Inverse(source, destination, spec, work_buffer);
}

// The float and double plan types are instantiated here, so their members' definitions stay in
// this file.
template class FFTPlanIPPTemplate<float, FFTSpec_R_32f, float, fftp_malloc_32f, fftp_fft_get_size_r_32f,
                                  fftp_fft_init_r_32f, fftp_fft_fwd_rtoperm_32f, fftp_fft_inv_permtor_32f>;
template class FFTPlanIPPTemplate<double, FFTSpec_R_64f, double, fftp_malloc_64f, fftp_fft_get_size_r_64f,
                                  fftp_fft_init_r_64f, fftp_fft_fwd_rtoperm_64f, fftp_fft_inv_permtor_64f>;

// Destroys the plans in ascending size order.
template <typename Plan>
FFTPlanManager<Plan>::~FFTPlanManager() {
    std::lock_guard<std::mutex> guard(mutex);
    for (auto& entry : plans) {
        entry.second.reset();
    }
    plans.clear();
}

template class FFTPlanManager<FFTPlanSingle>;
template class FFTPlanManager<FFTPlanDouble>;

// Built in this order at load, destroyed in reverse at exit.
FFTPlanManagerSingle plan_manager_forward_single(true);
FFTPlanManagerSingle plan_manager_backward_single(false);
FFTPlanManagerDouble plan_manager_forward_double(true);
FFTPlanManagerDouble plan_manager_backward_double(false);

// lock is false only when the caller already holds manager.mutex, as in lookup_plan.
FFTPlanSingle* get_or_create_plan(FFTPlanManagerSingle& manager, int32_t n, bool lock) {
    std::unique_lock<std::mutex> guard(manager.mutex, std::defer_lock);
    if (lock) {
        guard.lock();
    }
    if (manager.plans.count(n) != 0) {
        return lookup_plan(manager, n);
    }
    return create_plan(manager, n);
}

// Expects the manager mutex held; a missing size is created through get_or_create_plan without
// locking again.
FFTPlanSingle* lookup_plan(FFTPlanManagerSingle& manager, int32_t n) {
    auto found = manager.plans.find(n);
    if (found != manager.plans.end()) {
        return found->second.get();
    }
    return get_or_create_plan(manager, n, false);
}

void fft_forward(FFTPlanManagerSingle& manager, const AlignedBuffer<float>& in, AlignedBuffer<ComplexFloat>& out,
                 int32_t n) {
    std::lock_guard<std::mutex> guard(manager.mutex);
    FFTPlanSingle& plan = plan_in_direction(manager, n, true);
    const int32_t half = n / 2;
    check_capacity(out, half + 1);
    load_zero_padded(plan, in);
    {
        std::lock_guard<std::mutex> plan_guard(plan.mutex);
        // The library writes the complex half spectrum straight into out, reading it as floats
        // from data[0].re.
        fftp_fft_fwd_rtocomplex_32f(plan.in_buffer, &out.data[0].re, plan.spec, plan.work_buffer);
    }
    // A real input has a real DC and Nyquist bin; their imaginary parts are stored as exact zeros.
    out.data[0].im = 0.0f;
    out.data[half].im = 0.0f;
    out.length = half + 1;
}

void fft_forward_magnitude(FFTPlanManagerSingle& manager, const AlignedBuffer<float>& in, AlignedBuffer<float>& out,
                           int32_t n) {
    std::lock_guard<std::mutex> guard(manager.mutex);
    const FFTPlanSingle& plan = forward_into_perm(manager, in, n);
    const int32_t half = n / 2;
    check_capacity(out, half + 1);
    const float* perm = plan.out_buffer;
    // Perm packs DC real at 0, Nyquist real at 1 and bin k at 2k, 2k + 1; for N = 8 it reads R0,
    // R4, R1, I1, R2, I2, R3, I3.
    out.data[0] = std::fabs(perm[0]);
    out.data[half] = std::fabs(perm[1]);
    for (int32_t k = 1; k < half; ++k) {
        out.data[k] = magnitude(perm[2 * k], perm[2 * k + 1]);
    }
    out.length = half + 1;
}

void fft_backward(FFTPlanManagerSingle& manager, const AlignedBuffer<ComplexFloat>& in, AlignedBuffer<float>& out,
                  int32_t count) {
    std::lock_guard<std::mutex> guard(manager.mutex);
    const int32_t n = size_from_bins(in.length);
    FFTPlanSingle& plan = plan_in_direction(manager, n, false);
    count = resolve_count(count, n);
    check_capacity(out, count);
    {
        std::lock_guard<std::mutex> plan_guard(plan.mutex);
        // The inverse reads the complex half spectrum straight from in.
        fftp_fft_inv_complextor_32f(&in.data[0].re, plan.out_buffer, plan.spec, plan.work_buffer);
    }
    copy_out(plan, out, count);
}

void fft_backward_real(FFTPlanSingle& plan, const AlignedBuffer<float>& in, AlignedBuffer<float>& out,
                       int32_t count) {
    // This call takes the plan directly, without a manager, so direction and size are checked
    // here.
    if (plan.forward) {
        throw std::runtime_error(kForwardPlanMessage);
    }
    const int32_t n = size_from_bins(in.length);
    // The bin count must match the plan exactly: 513 bins fit only a 1024-point plan.
    if (n != plan.size) {
        throw std::invalid_argument("Real half spectrum of " + std::to_string(in.length) +
                                    " bins does not match an FFT plan of size " + std::to_string(plan.size));
    }
    count = resolve_count(count, n);
    check_capacity(out, count);
    const int32_t half = n / 2;
    // The real half spectrum is packed as Perm with zero imaginary parts, so the inverse treats
    // each value as a zero-phase bin.
    float* perm = plan.in_buffer;
    perm[0] = in.data[0];
    perm[1] = in.data[half];
    for (int32_t k = 1; k < half; ++k) {
        perm[2 * k] = in.data[k];
        perm[2 * k + 1] = 0.0f;
    }
    plan.run_inverse(plan.in_buffer, plan.out_buffer);
    copy_out(plan, out, count);
}

void fft_cross_correlate(FFTPlanSingle& plan, const AlignedBuffer<float>& x, const AlignedBuffer<float>& y,
                         AlignedBuffer<float>& out, int32_t count) {
    const int32_t n = plan.size;
    // Rejects a plan left at size -1 by a failed rebuild.
    check_plan_size(n);
    if (count < 0 || count > n) {
        throw std::invalid_argument("Cross-correlation count " + std::to_string(count) + " outside 0.." +
                                    std::to_string(n));
    }
    check_capacity(out, count);
    load_zero_padded(plan, x);
    // X is kept in aux_buffer because in_buffer is reloaded with y next.
    plan.run_forward(plan.in_buffer, plan.aux_buffer);
    load_zero_padded(plan, y);
    plan.run_forward(plan.in_buffer, plan.out_buffer);
    // X · conj(Y) in Perm layout.
    const float* xs = plan.aux_buffer;
    const float* ys = plan.out_buffer;
    float* product = plan.in_buffer;
    // DC and Nyquist are real, so their product is a plain one; for other bins X·conj(Y) has real
    // part xr yr + xi yi and imaginary part xi yr - xr yi.
    product[0] = ys[0] * xs[0];
    product[1] = ys[1] * xs[1];
    for (int32_t i = 2; i < n; i += 2) {
        product[i] = ys[i] * xs[i] + ys[i + 1] * xs[i + 1];
        product[i + 1] = xs[i + 1] * ys[i] - ys[i + 1] * xs[i];
    }
    // The inverse of X·conj(Y) is the circular cross-correlation over n points; the first count
    // lags are copied out.
    plan.run_inverse(plan.in_buffer, plan.out_buffer);
    copy_out(plan, out, count);
}

}  // namespace dftkit
