// Multiband band corrector: splits the spectrum into a few broad bands with
// smooth logistic crossovers and derives per-bin gains that pull each band's
// energy in a transformed frame back towards the band's energy in the input
// frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundations/aligned_buffer.hpp"

namespace sdk {

// A list of owned masks, one per band.
using BandMaskList = std::vector<std::unique_ptr<AlignedBuffer<float>>>;

struct BandCorrector {
    BandMaskList input_masks;   // per band, input FFT size / 2 + 1 values summing to 1
    BandMaskList output_masks;  // per band, output FFT size / 2 + 1 values summing to 1
    BandMaskList base_masks;    // per band, M / 2 + 1 values (M the larger FFT size); add up to 1 per bin
    AlignedBuffer<float> band_weights;      // one per band
    AlignedBuffer<float> input_band_sums;   // one per input mask
    AlignedBuffer<float> output_band_sums;  // one per output mask
    AlignedBuffer<float> input_frame;             // window-length samples
    AlignedBuffer<ComplexFloat> input_spectrum;   // FFT size / 2 + 1 bins
    AlignedBuffer<float> output_frame;            // window-length samples
    AlignedBuffer<ComplexFloat> output_spectrum;  // FFT size / 2 + 1 bins
    AlignedBuffer<float> window;  // Blackman window divided by its sum
    float gain_floor_db = -120.0f;

    // Builds window, frames, spectra, masks, band sums and weights for frames of
    // window_length samples analysed with FFTs of fft_size. Throws
    // std::invalid_argument for a window length below 2, an FFT size below the
    // window length, or a sample rate that is not a positive number.
    void setup(int32_t window_length, int32_t fft_size, float sample_rate, bool weighting);
    // Frees every mask of the three lists and empties them.
    void release_masks();
    // release_masks, then frees every buffer and the lists' storage.
    void release();
};

// Empties the three lists and fills them: base masks at the larger FFT size M
// from logistic low-pass curves at the ascending edges (Hz), then the input and
// output masks resampled from them. Throws std::invalid_argument for edges
// that do not ascend strictly inside (0, sample_rate / 2), FFT sizes below 2 or
// a sample rate that is not a positive number.
void build_crossover_masks(const std::vector<float>& edges, float sample_rate, int32_t input_fft_size,
                           BandMaskList& input_masks, int32_t output_fft_size, BandMaskList& output_masks,
                           BandMaskList& base_masks, bool weighting);

// Appends to out one normalised mask of target_fft_size / 2 + 1 values per band,
// sampled from the base masks of size base_fft_size (loudness-weighted first
// when weighting is set); returns band_count. Throws std::invalid_argument for
// FFT sizes below 2 or more bands than base masks.
int32_t resample_band_masks(const BandMaskList& base_masks, int32_t base_fft_size, int32_t band_count,
                            float sample_rate, int32_t target_fft_size, BandMaskList& out, bool weighting);

// Multiplies value k of mask (fft_size / 2 + 1 values) by the loudness weight
// of the frequency k * sample_rate / fft_size.
void apply_loudness_weighting(AlignedBuffer<float>& mask, int32_t fft_size, float sample_rate);

// result[b] := sum over the spectrum's bins j of |X_j| * masks[b][j].
void band_magnitude_sums(const BandMaskList& masks, const AlignedBuffer<ComplexFloat>& spectrum,
                         AlignedBuffer<float>& result);

// Multiplies every bin of spectrum by its gain from the corrector's band sums,
// band weights and base masks.
void apply_band_gains(const BandCorrector& corrector, AlignedBuffer<ComplexFloat>& spectrum);

}  // namespace sdk
