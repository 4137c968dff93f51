#include "engine/frame_alignment.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "dftkit/fft_plan.hpp"
#include "engine/transform_engine.hpp"

namespace sdk {

namespace {

constexpr float kSilenceEnergy = 2.3841858e-7f;  // 2^-22

// Index of the strongest correlation: lag 0, then lags 1 .. e - 1, then lags
// -(e + 1) .. -1; a later index wins only when strictly greater.
int32_t correlation_peak(const AlignedBuffer<float>& c, int32_t e) {
    const int32_t n = c.length;
    int32_t best = 0;
    const int32_t positive_end = std::min(e, n);
    for (int32_t k = 1; k < positive_end; ++k) {
        if (c[k] > c[best]) best = k;
    }
    for (int32_t k = std::max(n - e - 1, 1); k < n; ++k) {
        if (c[k] > c[best]) best = k;
    }
    return best;
}

// Whether the energy of the buffer (accumulated as buffer_energy does) is not
// below the threshold. The running sum of squares never decreases, so the scan
// stops as soon as it gets there: same answer as comparing buffer_energy. A NaN
// sample makes the sum NaN, which is not below the threshold either.
bool energy_reaches(const AlignedBuffer<float>& buffer, float threshold) {
    float sum = 0.0f;
    for (int32_t i = 0; i < buffer.length; ++i) {
        sum += buffer[i] * buffer[i];
        if (sum >= threshold) return true;
    }
    return !(sum < threshold);
}

}  // namespace

float buffer_energy(const AlignedBuffer<float>& buffer) {
    float sum = 0.0f;
    for (int32_t i = 0; i < buffer.length; ++i) sum += buffer[i] * buffer[i];
    return sum;
}

float find_alignment_lag(TransformEngine& engine, const AlignedBuffer<float>& resampled_frame,
                         const AlignedBuffer<float>& previous_output) {
    const int32_t L = engine.inner_length;
    const int32_t start = engine.inner_offset - engine.timestep;
    const int32_t e = engine.max_alignment_lag;
    const int32_t ni = engine.inner_fft_size;
    AlignedBuffer<float>& segment = engine.overlap_segment;
    segment.length = L;
    std::copy(resampled_frame.data + start, resampled_frame.data + start + L, segment.data);

    if (!energy_reaches(previous_output, kSilenceEnergy) || !energy_reaches(segment, kSilenceEnergy)) return 0.0f;

    AlignedBuffer<float>& c = engine.correlation;
    {
        std::lock_guard<std::mutex> lock(dftkit::plan_manager_forward_single.mutex);
        dftkit::FFTPlanSingle* plan = dftkit::lookup_plan(dftkit::plan_manager_forward_single, ni);
        dftkit::fft_cross_correlate(*plan, segment, previous_output, c, ni);
    }
    c.length = ni;

    const int32_t n = c.length;
    const int32_t b = correlation_peak(c, e);
    float lag = static_cast<float>(b) > static_cast<float>(n / 2) ? static_cast<float>(b - n) : static_cast<float>(b);
    const float h = c[b == 0 ? n - 1 : b - 1];
    const float l = c[b];
    const float m = c[b == n - 1 ? 0 : b + 1];
    bool failed = false;
    if (l > h && l > m) {
        // The parabola through the three values refines the peak; when they are
        // so large that the refinement overflows (twice the peak beyond the
        // float range), the whole-sample peak stands.
        const float a = ((m + h) - 2.0f * l) * 0.5f;
        const float refined = lag - (l - h + a) / (2.0f * a);
        if (std::isfinite(refined)) lag = refined;
    } else {
        failed = true;
    }
    const float limit = static_cast<float>(e);
    if (lag > limit) {
        lag = limit;
        failed = true;
    }
    engine.sync_nb += 1;
    if (lag < -limit) {
        lag = -limit;
        failed = true;
    }
    if (failed) engine.sync_nb_failed += 1;
    return lag;
}

}  // namespace sdk
