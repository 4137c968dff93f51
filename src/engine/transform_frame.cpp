// The per-frame transform of the transform engine.

#include "engine/transform_frame.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "analysis/envelope_estimator.hpp"
#include "analysis/f0_core.hpp"
#include "dftkit/fft_plan.hpp"
#include "engine/frame_alignment.hpp"
#include "engine/transform_engine.hpp"
#include "foundations/lookup_table.hpp"
#include "foundations/window_functions.hpp"

namespace sdk {

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr double kPi = 3.141592653589793;

float squared_magnitude(const ComplexFloat& x) { return x.re * x.re + x.im * x.im; }

void scale_bin(ComplexFloat& x, float gain) {
    x.re *= gain;
    x.im *= gain;
}

// x := x * (c + i s)
void rotate_bin(ComplexFloat& x, float c, float s) {
    const float re = x.re * c - x.im * s;
    const float im = x.re * s + x.im * c;
    x.re = re;
    x.im = im;
}

// x := x * e^(i theta). An angle beyond the float range (from a huge noise
// amount) is taken as wide_theta, the same angle in double, modulo one turn,
// so that the bin still turns instead of becoming not a number.
void rotate_by_angle(ComplexFloat& x, float theta, double wide_theta) {
    if (std::isfinite(theta)) {
        rotate_bin(x, std::cos(theta), std::sin(theta));
        return;
    }
    const double turn = std::fmod(wide_theta, 2.0 * kPi);
    rotate_bin(x, static_cast<float>(std::cos(turn)), static_cast<float>(std::sin(turn)));
}

// int(x) limited to [lo, hi]; limited before the conversion, so huge values
// and not-a-number stay defined (not a number gives lo).
int32_t bin_index(float x, int32_t lo, int32_t hi) {
    if (!(x >= static_cast<float>(lo))) return lo;
    if (x >= static_cast<float>(hi)) return hi;
    return static_cast<int32_t>(x);
}

// Where a clamped linear read of an envelope of `length` points at the
// fractional point z lands: the lower point and the fraction towards the next,
// or the fraction -1 for a read that takes the point as it is (z at or below
// 0, not a number, or at or above the last point).
void locate_envelope_read(float z, int32_t length, int32_t& index, float& fraction) {
    const int32_t last = length - 1;
    fraction = -1.0f;
    if (!(z > 0.0f)) {
        index = 0;
        return;
    }
    if (z >= static_cast<float>(last)) {
        index = last;
        return;
    }
    index = static_cast<int32_t>(z);
    fraction = z - static_cast<float>(index);
}

// The envelope read that locate_envelope_read placed.
float read_envelope(const float* envelope, int32_t index, float fraction) {
    if (fraction < 0.0f) return envelope[index];
    return (1.0f - fraction) * envelope[index] + fraction * envelope[index + 1];
}

// Limits the bins near the Nyquist frequency to the mean level of a band below
// them, so that a downward shift does not carry a loud top band down.
void limit_top_band(AlignedBuffer<ComplexFloat>& spectrum, float rate, int32_t n, float spacing) {
    const int32_t bins = spectrum.length;
    const float nf = static_cast<float>(n);
    int32_t lo = static_cast<int32_t>((rate * 0.5f - 10.0f * spacing) * nf / rate);
    int32_t hi = static_cast<int32_t>((rate * 0.5f - 2.0f * spacing) * nf / rate);
    lo = std::min(std::max(lo, 0), bins - 1);
    hi = std::min(std::max(hi, 0), bins - 1);
    float sum = 0.0f;
    for (int32_t k = lo; k < hi; ++k) sum += std::hypot(spectrum[k].re, spectrum[k].im);
    const float mean = sum / static_cast<float>(hi - lo);
    for (int32_t k = hi; k < bins; ++k) {
        const float magnitude = std::hypot(spectrum[k].re, spectrum[k].im);
        if (magnitude > 0.0f && magnitude > mean) scale_bin(spectrum[k], mean / magnitude);
    }
}

// Windows L samples with the corrector's window, transforms them with size Ni
// and measures the band sums with the given masks.
void measure_bands(const BandCorrector& corrector, const float* samples, int32_t length, int32_t fft_size,
                   AlignedBuffer<float>& frame, AlignedBuffer<ComplexFloat>& spectrum, const BandMaskList& masks,
                   AlignedBuffer<float>& sums) {
    frame.length = length;
    apply_window(samples, corrector.window.data, frame.data, length);
    dftkit::fft_forward(dftkit::plan_manager_forward_single, frame, spectrum, fft_size);
    band_magnitude_sums(masks, spectrum, sums);
}

// Sum of weights[t] * samples[t] over t below count, in order from 0; a
// nonzero Taps fixes the count at compile time (the sum unrolls) and must
// equal it.
template <int32_t Taps>
float weighted_sum(const float* weights, const float* samples, int32_t count) {
    const int32_t n = Taps > 0 ? Taps : count;
    float value = 0.0f;
    for (int32_t t = 0; t < n; ++t) value += weights[t] * samples[t];
    return value;
}

}  // namespace

void spectral_lowpass(AlignedBuffer<ComplexFloat>& spectrum, float rate, int32_t start_bin, float slope) {
    const int32_t m = 2 * spectrum.length - 2;
    const int32_t end = m / 2 + 1;
    int32_t b = std::max(start_bin, 0);
    while (b + 1 < end && squared_magnitude(spectrum[b]) > squared_magnitude(spectrum[b + 1])) ++b;
    const float db_per_bin = rate * slope / static_cast<float>(m);
    for (int32_t i = b; i < end; ++i) {
        scale_bin(spectrum[i], lookup_table_read(db2lin_table, static_cast<float>(i - b) * db_per_bin));
    }
}

void randomise_phase(TransformEngine& engine, AlignedBuffer<ComplexFloat>& spectrum, float rate, float low,
                     float high, float amount) {
    if (low < 0.0f || high < 0.0f || amount <= 0.0f) return;
    const int32_t bins = spectrum.length;
    const int32_t m = 2 * bins - 2;
    const float mf = static_cast<float>(m);
    const int32_t lo = bin_index(mf * low / rate, 1, bins - 2);
    const int32_t hi = bin_index(mf * high / rate, 1, bins - 2);
    const float sigma = static_cast<float>(static_cast<double>(amount) * kPi);
    const double wide_sigma = std::min(static_cast<double>(amount), static_cast<double>(FLT_MAX)) * kPi;
    const float step = 1.0f / static_cast<float>(hi - lo + 1);
    float ramp = 0.0f;
    for (int32_t k = lo; k < hi; ++k) {
        ramp += step;
        const float z = engine.phase_noise(engine.phase_noise_generator);
        rotate_by_angle(spectrum[k], z * (ramp * sigma), z * (ramp * wide_sigma));
    }
    for (int32_t k = hi; k <= bins - 2; ++k) {
        const float z = engine.phase_noise(engine.phase_noise_generator);
        rotate_by_angle(spectrum[k], z * sigma, z * wide_sigma);
    }
}

float TransformEngine::frame_pitch_factor(float f0, float voicing, double t) {
    float r = 1.0f;
    float target = f0;
    if (set_f0 > 0.0f && f0 > 0.0f && voicing > 0.0f) {
        r = set_f0 / f0;
        target = set_f0;
    }
    if (psf_autotune_enable) {
        if (target == 0.0f) {
            r = 1.0f;
        } else {
            const float ratio = target / psf_autotune_snapping_A4;
            float p = 12.0f * std::log2(ratio);
            if (ratio == 0.0f || std::isinf(ratio)) {
                // The quotient left the float range (an extreme target or A4);
                // in double it does not, and the position stays finite.
                p = static_cast<float>(12.0 * std::log2(static_cast<double>(target) / psf_autotune_snapping_A4));
            }
            if (std::isfinite(p)) {
                while (p < 0.0f) p += 12.0f;
                while (p >= 12.0f) p -= 12.0f;
            }
            float offset = autotune_scale.snapping_offset(p) * psf_autotune_amount_coef;
            if (autotune_first_frame) {
                autotune_first_frame = false;
            } else if (psf_autotune_retune_delay > 0.0f) {
                const float d = static_cast<float>(t - autotune_previous_time) / psf_autotune_retune_delay;
                const float c = std::min(std::max(std::exp(-d), 0.0f), 1.0f);
                offset = (1.0f - c) * offset + c * autotune_previous_offset;
            }
            autotune_previous_offset = offset;
            autotune_previous_time = t;
            r = std::pow(2.0f, offset / 12.0f);
        }
    }
    r = r * psf;
    if (!(r == 1.0f)) {
        ps_nb += 1;
        if (r > psf_max) {
            ps_nb_over_max += 1;
            r = psf_max;
        }
    }
    return r;
}

// The point x = Ns i / N of the envelope that bin i of the frame spectrum lies
// at (the product in single precision, then divided).
float TransformEngine::envelope_point(int32_t bin) const {
    return static_cast<float>(segment_fft_size) * static_cast<float>(bin) / static_cast<float>(frame_fft_size);
}

// Places the unwarped envelope reads (at x) of every bin, the second half of
// the read places; they depend on the set-up alone.
void TransformEngine::build_unwarped_reads() {
    const int32_t bins = frame_fft_size / 2 + 1;
    const int32_t envelope_length = segment_fft_size / 2 + 1;
    for (int32_t i = 0; i < bins; ++i) {
        locate_envelope_read(envelope_point(i), envelope_length, warp_read_index[bins + i],
                             warp_read_fraction[bins + i]);
    }
}

// Places the warped envelope reads (at x w) of every bin, the first half of
// the read places.
void TransformEngine::build_warp_reads(float w) {
    const int32_t bins = frame_fft_size / 2 + 1;
    const int32_t envelope_length = segment_fft_size / 2 + 1;
    for (int32_t i = 0; i < bins; ++i) {
        locate_envelope_read(envelope_point(i) * w, envelope_length, warp_read_index[i], warp_read_fraction[i]);
    }
    warp_read_factor = w;
}

// Each bin of the frame spectrum is scaled by E(w x) / E(x). The places of the
// reads depend on w alone and are kept while it holds; the envelope levels are
// gathered first, so that the divisions and the scaling run as contiguous
// loops that vectorise.
void TransformEngine::warp_envelope(float w) {
    envelope_estimator->estimate(segment_spectrum, envelope);
    if (!(w == warp_read_factor)) build_warp_reads(w);
    const int32_t bins = frame_fft_size / 2 + 1;
    warp_levels.length = 2 * bins;
    float* levels = warp_levels.data;
    for (int32_t i = 0; i < 2 * bins; ++i) {
        levels[i] = read_envelope(envelope.data, warp_read_index[i], warp_read_fraction[i]);
    }
    float* warped = levels;
    const float* unwarped = levels + bins;
    for (int32_t i = 0; i < bins; ++i) warped[i] = warped[i] / unwarped[i];
    ComplexFloat* spectrum = frame_spectrum.data;
    for (int32_t i = 0; i < bins; ++i) scale_bin(spectrum[i], warped[i]);
}

// The samples of resampled_frame that a later step reads: the inner segment
// at every alignment shift within +-e and the overlap span one hop before it.
std::pair<int32_t, int32_t> TransformEngine::resampled_span() const {
    const int32_t reach = std::max(timestep, max_alignment_lag);
    const int32_t first = std::max(inner_offset - reach, 0);
    const int32_t end = std::min(inner_offset + inner_length + std::max(max_alignment_lag, 0), resampled_frame.length);
    return {first, end};
}

// The taps of every output sample k in the span: its input samples j0 .. j1
// around the position D_k = C + r (k - C) (C the centre of the inner segment,
// D accumulated from k = 0 in steps of r) and the raised-cosine kernel's
// weight for each, read linearly at |D_k - j| times the table's scale. Taps
// that reach no sample of the frame (or a position that is not a number) are
// left out; within these bounds the conversions are defined.
void TransformEngine::build_resampler_taps(int32_t source_length, float r) {
    const int32_t w = source_length;
    const float centre = static_cast<float>(inner_length / 2 + inner_offset);
    const int32_t h = (std::min(raised_cosine_table.taps, kResamplerTaps) - 1) / 2;
    const float hf = static_cast<float>(h);
    const float* kernel = raised_cosine_table.values;
    const float kernel_scale = raised_cosine_table.scale;
    const std::pair<int32_t, int32_t> span = resampled_span();
    float d = centre - r * centre;
    for (int32_t k = 0; k < span.first; ++k) d += r;
    const float last = static_cast<float>(w - 1);
    for (int32_t k = span.first; k < span.second; ++k, d += r) {
        resampler_first_tap[k] = 0;
        resampler_tap_count[k] = 0;
        if (!(d + hf > -1.0f && d - hf < last + 1.0f)) continue;
        const int32_t j0 = std::max(static_cast<int32_t>(d - hf), 0);
        // Never more than the slots: d - h and d + h lie 2h apart, and the
        // rounding of d + h adds at most one sample.
        const int32_t j1 = std::min({static_cast<int32_t>(d + hf), w - 1, j0 + kResamplerSlots - 1});
        float* weights = resampler_weights.data + kResamplerSlots * k;
        for (int32_t j = j0; j <= j1; ++j) {
            const float q = std::fabs(d - static_cast<float>(j)) * kernel_scale;
            const int32_t i = static_cast<int32_t>(q);
            weights[j - j0] = kernel[i] + (kernel[i + 1] - kernel[i]) * (q - static_cast<float>(i));
        }
        resampler_first_tap[k] = j0;
        resampler_tap_count[k] = std::max(j1 - j0 + 1, 0);
    }
    resampler_factor = r;
}

// resampled_frame[k] := the weighted sum of the taps of k (in tap order; 0
// without taps), for k in the span that later steps read; the rest of the
// frame is left as it is. The taps depend on the factor alone, so they are
// built once for a run of frames with the same factor.
void TransformEngine::resample_frame(const AlignedBuffer<float>& source, float r) {
    if (!(r == resampler_factor)) build_resampler_taps(source.length, r);
    const std::pair<int32_t, int32_t> span = resampled_span();
    for (int32_t k = span.first; k < span.second; ++k) {
        const float* weights = resampler_weights.data + kResamplerSlots * k;
        const float* samples = source.data + resampler_first_tap[k];
        const int32_t count = resampler_tap_count[k];
        resampled_frame[k] = count == kResamplerTaps ? weighted_sum<kResamplerTaps>(weights, samples, count)
                                                     : weighted_sum<0>(weights, samples, count);
    }
}

// Multiplies bin m by e^(i 2 pi m remainder / Ni), the angles taken from the
// cosine and sine tables.
void TransformEngine::apply_fractional_shift(float remainder) {
    const int32_t bins = frame_spectrum.length;
    const float phi = remainder * kTwoPi / static_cast<float>(2 * bins - 2);
    const float table_scale = cos_table.scale;
    const float period = table_scale * kTwoPi;
    const float advance = std::fabs(phi) * table_scale;
    const float sign = phi > 0.0f ? 1.0f : -1.0f;
    float position = 0.5f;
    for (int32_t m = 0; m < bins; ++m) {
        while (position > period) position -= period;
        const int32_t i = static_cast<int32_t>(position);
        const float c = cos_table.values[i];
        const float s = sin_table.values[i];
        position += advance;
        rotate_bin(frame_spectrum[m], c, sign * s);
    }
}

void TransformEngine::analyse_segment(bool need_f0, float& f0, float& voicing) {
    apply_window(frame_copy.data + segment_offset, segment_window.data, segment.data, segment_window.length);
    dftkit::fft_forward(dftkit::plan_manager_forward_single, segment, segment_spectrum, segment_fft_size);
    if (need_f0) f0_core->estimate(segment_spectrum, segment_window_db_scale, segment_window_db, &f0, &voicing);
}

// From the second frame on: the inner segment at the alignment lag, band
// corrected, shifted by the lag's fraction, phase-randomised when shifting up
// and low-passed when shifting down, becomes the new previous_output.
void TransformEngine::synthesize_inner(float r, bool correct_bands) {
    const int32_t L = inner_length;
    const int32_t ni = inner_fft_size;
    const float lag = find_alignment_lag(*this, resampled_frame, previous_output);
    on_frame_features(overlap_segment, previous_output, correlation, lag);
    const int32_t k = static_cast<int32_t>(std::round(lag));
    int32_t start = std::max(inner_offset + k, 0);
    if (start + L > resampled_frame.length) start = resampled_frame.length - L;
    aligned_segment.length = L;
    std::copy(resampled_frame.data + start, resampled_frame.data + start + L, aligned_segment.data);
    dftkit::fft_forward(dftkit::plan_manager_forward_single, aligned_segment, frame_spectrum, ni);
    frame_spectrum.length = ni / 2 + 1;

    if (correct_bands) {
        BandCorrector& bc = band_corrector;
        measure_bands(bc, aligned_segment.data, L, ni, bc.output_frame, bc.output_spectrum, bc.output_masks,
                      bc.output_band_sums);
        apply_band_gains(bc, frame_spectrum);
    }
    apply_fractional_shift(lag - static_cast<float>(k));
    if (r > 1.0f && phase_rand_std > 0.0f) {
        const float amount = std::min(std::max(4.0f * (r - 1.0f), 0.0f), 1.0f);
        randomise_phase(*this, frame_spectrum, rate, phase_rand_transition_low, phase_rand_transition_high,
                        phase_rand_std * amount);
    }
    if (r < 1.0f) {
        spectral_lowpass(frame_spectrum, rate, static_cast<int32_t>(static_cast<float>(ni / 2) * r), ps_lowpass_slope);
    }
    dftkit::fft_backward(dftkit::plan_manager_backward_single, frame_spectrum, previous_output, L);
    previous_output.length = L;
}

void TransformEngine::process_frame(const AlignedBuffer<float>& frame_in, AlignedBuffer<float>& frame_out,
                                    const OlaFrameInfo& info) {
    const double t = static_cast<float>(info.output_position) / rate;
    const bool correct_bands = eq;
    const int32_t w = window.length;
    const int32_t n = frame_fft_size;
    const int32_t L = inner_length;
    const int32_t O = inner_offset;

    if (time_series_present(psfs_curve)) psf = time_series_at(psfs_curve, t, true);
    if (time_series_present(set_f0s_curve)) set_f0 = time_series_at(set_f0s_curve, t, true);

    frame_copy.length = frame_in.length;
    std::copy(frame_in.data, frame_in.data + frame_in.length, frame_copy.data);
    dftkit::fft_forward(dftkit::plan_manager_forward_single, frame_copy, frame_spectrum, n);
    frame_spectrum.length = n / 2 + 1;
    if (psf < 1.0f) limit_top_band(frame_spectrum, rate, n, top_band_spacing);
    if (correct_bands) {
        BandCorrector& bc = band_corrector;
        measure_bands(bc, frame_copy.data + O, L, inner_fft_size, bc.input_frame, bc.input_spectrum, bc.input_masks,
                      bc.input_band_sums);
    }

    // The segment analysis runs only for frames that need an F0 or an envelope.
    const bool warp = esf != 1.0f || (esp && (set_f0 > 0.0f || psf_autotune_enable || psf != 1.0f));
    const bool need_f0 = set_f0 > 0.0f || psf_autotune_enable || (warp && !(es_order_cst_f0 > 0.0f));
    float f0 = -1.0f;
    float voicing = -1.0f;
    if (warp || need_f0) analyse_segment(need_f0, f0, voicing);

    const float r = frame_pitch_factor(f0, voicing, t);
    pitch_factor = r;
    if (warp) {
        if (es_order_cst_f0 > 0.0f) {
            envelope_estimator->f0 = es_order_cst_f0;
        } else if (f0 > 0.0f && voicing > 0.1f) {
            envelope_estimator->f0 = f0;
        }
        warp_envelope(esp ? esf * r : esf);
    }
    // Shifting up compresses the frame in time: remove what would land above
    // the Nyquist frequency, with a 2.5 % margin.
    if (r > 1.0f) {
        spectral_lowpass(frame_spectrum, rate, static_cast<int32_t>(static_cast<float>(n / 2) / (r * 1.025f)), -0.2f);
    }
    dftkit::fft_backward(dftkit::plan_manager_backward_single, frame_spectrum, frame_out, w);
    frame_out.length = w;
    if (r == 1.0f) {
        // Like the resampler, only the span that later steps read.
        const std::pair<int32_t, int32_t> span = resampled_span();
        std::copy(frame_out.data + span.first, frame_out.data + span.second, resampled_frame.data + span.first);
    } else {
        resample_frame(frame_out, r);
    }

    if (previous_output.length == 0) {
        previous_output.length = L;
        std::copy(resampled_frame.data + O, resampled_frame.data + O + L, previous_output.data);
    } else {
        synthesize_inner(r, correct_bands);
    }

    std::fill(frame_out.data, frame_out.data + w, 0.0f);
    for (int32_t i = 0; i < L; ++i) frame_out[O + i] = previous_output[i] * window[O + i];
}

}  // namespace sdk
