// Spectral envelope of one frame by iterated cepstral smoothing: a smooth
// log-magnitude curve raised pass by pass until it rides on the spectral peaks.
#pragma once

#include <cstdint>

#include "foundations/aligned_buffer.hpp"

namespace sdk {

// Creation record of an EnvelopeEstimator, filled by its owner.
struct EnvelopeParams {
    float rate = 0.0f;     // sample rate in Hz
    int32_t fft_size = 0;  // N, a power of two: the estimator receives N/2 + 1 bins
    int32_t order = 0;     // default (largest) cepstral order; rewritten by create when order_f0 > 0
    float order_f0 = 0.0f;  // Hz; when positive the default order is ceil(rate / (2 order_f0))
    float es_dcny_window_bandwidth = 3872.0f;  // Hz; sets the averaging window at DC and Nyquist
};

class EnvelopeEstimator {
public:
    float rate = 0.0f;
    int32_t fft_size = 0;        // N
    int32_t decimated_size = 0;  // M = N / decimation
    int32_t order = 0;           // default cepstral order
    float f0 = -1.0f;            // Hz; sets the order of the next frame; 0 or below: no F0
    int32_t decimation = 4;
    AlignedBuffer<float> magnitude;      // N/2 + 1 magnitudes computed by estimate
    AlignedBuffer<float> frame_lifter;   // L + 1 lifter weights of the current frame
    AlignedBuffer<float> lifter;         // order + 1 values: half Blackman window, 1 down to 0
    AlignedBuffer<float> edge_kernel;    // b + 1 averaging weights for DC and Nyquist
    AlignedBuffer<float> edge_fade;      // f + 1 cross-fade weights; empty: edge treatment off
    int32_t es_it_max = 5;               // most smoothing passes per frame
    AlignedBuffer<float> cepstrum;       // L + 1 accumulated liftered cepstral coefficients
    AlignedBuffer<float> log_spectrum;   // N/2 + 1 log magnitudes after the edge treatment
    AlignedBuffer<float> target;         // M/2 + 1: decimated log spectrum to cover
    AlignedBuffer<float> raised;         // M/2 + 1: log spectrum smoothed by each pass
    AlignedBuffer<float> pass_cepstrum;  // cepstrum of raised in the current pass
    AlignedBuffer<ComplexFloat> smooth_spectrum;  // forward transform of cepstrum
    AlignedBuffer<float> smoothed;       // M/2 + 1: smoothed log envelope of the last pass
    AlignedBuffer<float> log_envelope;   // N/2 + 1: log envelope at full resolution
    float stop_threshold = 0.0f;         // ln(10^0.1): 2 dB of magnitude

    // A new estimator; the owner calls release and then deletes it. Rewrites
    // params.order when params.order_f0 > 0. Throws std::invalid_argument for a
    // transform size that is not a power of two of at least 8, a rate that is not
    // positive and finite, a negative or oversized order, or an edge bandwidth so
    // large that its window would not fit in memory.
    static EnvelopeEstimator* create(EnvelopeParams& params);

    // envelope := envelope of the half spectrum (N/2 + 1 bins), as N/2 + 1
    // linear magnitudes. The magnitudes are kept in `magnitude`.
    void estimate(const AlignedBuffer<ComplexFloat>& spectrum, AlignedBuffer<float>& envelope);

    // envelope := envelope of N/2 + 1 magnitudes; the envelope's capacity must
    // be at least N/2 + 1. Allocates nothing.
    void estimate_from_magnitude(const AlignedBuffer<float>& magnitudes, AlignedBuffer<float>& envelope);

    // Frees every buffer; the object stays.
    void release();

private:
    EnvelopeEstimator() = default;
};

}  // namespace sdk
