/*
 * Builds smooth crossover masks over a spectrum and uses them to measure and correct each band's
 * magnitude. setup takes crossover edges from the sample rate and builds base masks at the larger
 * FFT size. It resamples normalised input and output masks from them and sizes the band sums and
 * weights. band_magnitude_sums turns a mask list and a spectrum into per-band sums.
 * apply_band_gains reads the corrector's input and output band sums, turns each pair into a band
 * gain and spreads the gains over the bins through the base masks, which add up to 1 per bin.
 */
#include "engine/band_corrector.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/loudness_weighting.hpp"
#include "foundations/complex_magnitude.hpp"
#include "foundations/window_functions.hpp"

namespace sdk {

namespace {

// Crossover edges (Hz), each used when the sample rate reaches its threshold.
struct CrossoverEdge {
    float min_sample_rate;
    float hz;
};
constexpr CrossoverEdge kCrossoverEdges[] = {{16000.0f, 4000.0f}, {22050.0f, 8000.0f}, {44100.0f, 14000.0f}};

// The lowest band is pulled only halfway back when there are several bands.
constexpr float kLowestBandWeight = 0.5f;

// Keeps each edge whose threshold the rate reaches: 48000 Hz gives 4000, 8000 and 14000 Hz (four
// bands), 16000 Hz gives only 4000, and any rate below 16000 Hz gives none, so a single band.
std::vector<float> crossover_edges(float sample_rate) {
    std::vector<float> edges;
    for (const CrossoverEdge& edge : kCrossoverEdges) {
        if (sample_rate >= edge.min_sample_rate) edges.push_back(edge.hz);
    }
    return edges;
}

// The list owns the new mask; the returned reference points into the heap object, so later pushes
// that grow the vector do not move it.
AlignedBuffer<float>& append_mask(BandMaskList& masks, int32_t values) {
    masks.push_back(std::make_unique<AlignedBuffer<float>>());
    AlignedBuffer<float>& mask = *masks.back();
    aligned_buffer_allocate(mask, values);
    mask.length = values;
    return mask;
}

// Releases each mask's storage, then empties the list; the vector's capacity stays allocated.
void free_masks(BandMaskList& masks) {
    for (auto& mask : masks) aligned_buffer_release(*mask);
    masks.clear();
}

// Logistic low-pass over bins 0 ... K - 1 (K = mask length): 0.5 at bin
// centre, falling over about width bins.
void logistic_low_pass(std::vector<float>& curve, float centre, float width) {
    const auto bins = static_cast<int32_t>(curve.size());
    for (int32_t k = 0; k < bins; ++k) {
        // Example at 48000 Hz with M 2048 and a 400 Hz width: centre 170.67, width 17.07, so bin
        // 170 gives about 0.51 and bin 205 about 0.12.
        curve[k] = 1.0f / (1.0f + std::exp((static_cast<float>(k) - centre) / width));
    }
}

template <typename T>
void allocate_with_length(AlignedBuffer<T>& buffer, int32_t n) {
    aligned_buffer_allocate(buffer, n);
    buffer.length = n;
}

void require_sample_rate(float sample_rate) {
    // Written as !(rate > 0) so that a NaN rate fails too; isfinite rejects infinity.
    if (!(sample_rate > 0.0f) || !std::isfinite(sample_rate)) {
        throw std::invalid_argument("band corrector: sample rate must be a positive number");
    }
}

void require_fft_size(int32_t fft_size) {
    if (fft_size < 2) throw std::invalid_argument("band corrector: FFT size must be at least 2");
}

void require_setup_arguments(int32_t window_length, int32_t fft_size, float sample_rate) {
    if (window_length < 2) throw std::invalid_argument("band corrector: window length must be at least 2");
    if (fft_size < window_length) {
        throw std::invalid_argument("band corrector: FFT size must not be below the window length");
    }
    require_sample_rate(sample_rate);
}

// Each edge lies strictly between its neighbours, the first above 0 Hz and the
// last below half the sample rate, so every transition has a positive width.
void require_crossover_arguments(const std::vector<float>& edges, float sample_rate, int32_t input_fft_size,
                                 int32_t output_fft_size) {
    require_sample_rate(sample_rate);
    require_fft_size(input_fft_size);
    require_fft_size(output_fft_size);
    float below = 0.0f;
    for (const float edge : edges) {
        if (!(edge > below)) throw std::invalid_argument("band corrector: crossover edges must ascend above 0 Hz");
        below = edge;
    }
    // below now holds the last edge; an empty list passes and later builds one band.
    if (!(below < sample_rate / 2.0f) && !edges.empty()) {
        throw std::invalid_argument("band corrector: crossover edges must lie below half the sample rate");
    }
}

// Bins per block of the per-frame loops' stack scratch.
constexpr int32_t kBinBlock = 256;

// Gain of band b: the weighted blend of the floored level ratio and 1,
// w * (floor + in) / (floor + out) + (1 - w).
float band_gain(const BandCorrector& c, int32_t b, float floor) {
    // The floor is added to both sums, so an empty output band divides by the floor rather than by
    // zero. Example: w 0.5, input sum 2, output sum 1 and floor 1e-6 give about 0.5 * 2 + 0.5 =
    // 1.5, while w 1 would give the full ratio 2.
    const float w = c.band_weights[b];
    const float input = floor + c.input_band_sums[b];
    const float output = floor + c.output_band_sums[b];
    return (w * input + (1.0f - w) * output) / output;
}

void scale_bins(ComplexFloat* x, float gain, int32_t bins) {
    for (int32_t i = 0; i < bins; ++i) {
        x[i].re *= gain;
        x[i].im *= gain;
    }
}

// sums[first + i] += sum over j of magnitude[j] * mask_(first + i)[start + j]
// for Bands bands at once: their running sums are independent, so the adds
// overlap while each band's sum still runs bin after bin.
template <int32_t Bands>
void accumulate_bands(const float* magnitude, int32_t count, const BandMaskList& masks, int32_t first,
                      int32_t start, float* sums) {
    // The Bands mask pointers and running sums go into locals before the bin loop and are written
    // back once after it.
    const float* mask[Bands];
    float sum[Bands];
    for (int32_t i = 0; i < Bands; ++i) {
        mask[i] = masks[first + i]->data + start;
        sum[i] = sums[first + i];
    }
    for (int32_t j = 0; j < count; ++j) {
        for (int32_t i = 0; i < Bands; ++i) sum[i] += magnitude[j] * mask[i][j];
    }
    for (int32_t i = 0; i < Bands; ++i) sums[first + i] = sum[i];
}

}  // namespace

void BandCorrector::setup(int32_t window_length, int32_t fft_size, float sample_rate, bool weighting) {
    require_setup_arguments(window_length, fft_size, sample_rate);
    release_masks();

    allocate_with_length(window, window_length);
    blackman_window(window.data, window_length, true);

    allocate_with_length(input_frame, window_length);
    allocate_with_length(output_frame, window_length);
    // Spectra hold fft_size / 2 + 1 bins, the non-negative frequencies of a real FFT.
    allocate_with_length(input_spectrum, fft_size / 2 + 1);
    allocate_with_length(output_spectrum, fft_size / 2 + 1);

    // fft_size serves as both input and output size, so M equals fft_size and all three mask lists
    // share the spectra's bin grid.
    build_crossover_masks(crossover_edges(sample_rate), sample_rate, fft_size, input_masks, fft_size,
                          output_masks, base_masks, weighting);

    const auto bands = static_cast<int32_t>(input_masks.size());
    allocate_with_length(input_band_sums, bands);
    allocate_with_length(output_band_sums, static_cast<int32_t>(output_masks.size()));
    allocate_with_length(band_weights, bands);
    std::fill_n(band_weights.data, bands, 1.0f);
    // The lowest band's gain moves only halfway from 1 towards its level ratio; a single band
    // keeps weight 1.
    if (bands >= 2) band_weights[0] = kLowestBandWeight;
}

void BandCorrector::release_masks() {
    free_masks(input_masks);
    free_masks(output_masks);
    free_masks(base_masks);
}

void BandCorrector::release() {
    release_masks();
    // Swapping with empty lists frees the vectors' storage, which clear alone keeps.
    BandMaskList().swap(input_masks);
    BandMaskList().swap(output_masks);
    BandMaskList().swap(base_masks);
    aligned_buffer_release(window);
    aligned_buffer_release(output_spectrum);
    aligned_buffer_release(output_frame);
    aligned_buffer_release(input_spectrum);
    aligned_buffer_release(input_frame);
    aligned_buffer_release(output_band_sums);
    aligned_buffer_release(input_band_sums);
    aligned_buffer_release(band_weights);
}

void build_crossover_masks(const std::vector<float>& edges, float sample_rate, int32_t input_fft_size,
                           BandMaskList& input_masks, int32_t output_fft_size, BandMaskList& output_masks,
                           BandMaskList& base_masks, bool weighting) {
    require_crossover_arguments(edges, sample_rate, input_fft_size, output_fft_size);
    // Emptied first because resample_band_masks appends to whatever the output lists already hold.
    free_masks(input_masks);
    free_masks(output_masks);
    free_masks(base_masks);

    const int32_t m = std::max(input_fft_size, output_fft_size);
    const int32_t bins = m / 2 + 1;
    // Bin of a frequency; M * f / R keeps whole-number edge bins exact.
    auto bin_of = [m, sample_rate](float hz) { return static_cast<float>(m) * hz / sample_rate; };

    if (edges.empty()) {
        AlignedBuffer<float>& only = append_mask(base_masks, bins);
        std::fill_n(only.data, bins, 1.0f);
    } else {
        // Each band is the difference of the low-pass curves at its two edges,
        // so the bands add up to 1 at every bin.
        std::vector<float> low_pass(bins);
        std::vector<float> previous(bins, 0.0f);
        const auto count = edges.size();
        for (std::size_t j = 0; j < count; ++j) {
            // The transition width is a tenth of the narrower gap to the neighbouring edges, with
            // 0 Hz below the first edge and half the rate above the last. At 48000 Hz the edges
            // get widths of 400, 400 and 600 Hz.
            const float below = j == 0 ? 0.0f : edges[j - 1];
            const float above = j + 1 == count ? sample_rate / 2.0f : edges[j + 1];
            const float width_hz = 0.1f * std::min(above - edges[j], edges[j] - below);
            logistic_low_pass(low_pass, bin_of(edges[j]), bin_of(width_hz));
            AlignedBuffer<float>& band = append_mask(base_masks, bins);
            for (int32_t k = 0; k < bins; ++k) band[k] = low_pass[k] - previous[k];
            // After the swap, previous holds this edge's curve for the next band to subtract; the
            // old values left in low_pass are all overwritten on the next pass.
            low_pass.swap(previous);
        }
        AlignedBuffer<float>& top = append_mask(base_masks, bins);
        // The top band takes what the last low-pass curve leaves, so there are edges + 1 bands.
        for (int32_t k = 0; k < bins; ++k) top[k] = 1.0f - previous[k];
    }

    const auto bands = static_cast<int32_t>(base_masks.size());
    // Both lists come from the same base masks, so input and output bands correspond index by
    // index.
    resample_band_masks(base_masks, m, bands, sample_rate, input_fft_size, input_masks, weighting);
    resample_band_masks(base_masks, m, bands, sample_rate, output_fft_size, output_masks, weighting);
}

int32_t resample_band_masks(const BandMaskList& base_masks, int32_t base_fft_size, int32_t band_count,
                            float sample_rate, int32_t target_fft_size, BandMaskList& out, bool weighting) {
    require_fft_size(base_fft_size);
    require_fft_size(target_fft_size);
    if (band_count < 0 || band_count > static_cast<int32_t>(base_masks.size())) {
        throw std::invalid_argument("band corrector: band count exceeds the base masks");
    }
    const int32_t values = target_fft_size / 2 + 1;
    for (int32_t b = 0; b < band_count; ++b) {
        const AlignedBuffer<float>& base = *base_masks[b];
        AlignedBuffer<float>& mask = append_mask(out, values);
        for (int32_t k = 0; k < values; ++k) {
            // Takes the base bin at or below the same frequency: with base 2048 and target 1024,
            // bin k reads base bin 2k, so k = 10 reads 20. The 64-bit product cannot overflow.
            const int64_t source = static_cast<int64_t>(k) * base_fft_size / target_fft_size;
            mask[k] = base[static_cast<int32_t>(source)];
        }
        // Weighting comes before normalising, so the weighted mask is the one that sums to 1.
        if (weighting) apply_loudness_weighting(mask, target_fft_size, sample_rate);
        float sum = 0.0f;
        for (int32_t k = 0; k < values; ++k) sum += mask[k];
        // A mask whose sum is not positive is left as it is rather than divided.
        if (sum > 0.0f) {
            for (int32_t k = 0; k < values; ++k) mask[k] /= sum;
        }
    }
    return band_count;
}

void apply_loudness_weighting(AlignedBuffer<float>& mask, int32_t fft_size, float sample_rate) {
    const LoudnessWeightingTable& hz = loudness_weighting_hz();
    const LoudnessWeightingTable& db = loudness_weighting_db();
    // Runs over fft_size / 2 + 1 bins, so mask needs at least that many values.
    const int32_t bins = fft_size / 2 + 1;
    for (int32_t k = 0; k < bins; ++k) {
        const float f = static_cast<float>(k) * sample_rate / static_cast<float>(fft_size);
        // j = number of points below f.
        const auto j = static_cast<int32_t>(std::lower_bound(hz.begin(), hz.end(), f) - hz.begin());
        float level;
        // j is 0 only when f is not above the table's first frequency; frequencies past the
        // table's end keep its last level.
        if (j == 0) {
            level = db[0];
        } else if (j == kLoudnessWeightingPoints) {
            level = db[kLoudnessWeightingPoints - 1];
        } else {
            // Linear interpolation between the two points around f: t runs from 0 at hz[j - 1] to
            // 1 at hz[j].
            const float t = (f - hz[j - 1]) / (hz[j] - hz[j - 1]);
            level = db[j - 1] + t * (db[j] - db[j - 1]);
        }
        // The level in dB becomes an amplitude factor 10^(-level / 20), so 20 dB scales by 0.1 and
        // 0 dB leaves the value unchanged. Bins with a higher contour level get less weight.
        mask[k] *= std::pow(10.0f, -level * 0.05f);
    }
}

void band_magnitude_sums(const BandMaskList& masks, const AlignedBuffer<ComplexFloat>& spectrum,
                         AlignedBuffer<float>& result) {
    const auto bands = static_cast<int32_t>(masks.size());
    const int32_t bins = spectrum.length;
    // result needs one entry per mask, and each mask needs at least spectrum.length values.
    for (int32_t b = 0; b < bands; ++b) result[b] = 0.0f;
    // Magnitudes block by block on the stack, then the bands' running sums
    // over the block, bin after bin.
    float magnitude[kBinBlock];
    for (int32_t start = 0; start < bins; start += kBinBlock) {
        const int32_t count = std::min(kBinBlock, bins - start);
        complex_magnitudes(spectrum.data + start, magnitude, count);
        int32_t b = 0;
        // Bands run in groups of four, then singly, so nine bands run as 4, 4, 1; 1025 bins run as
        // four blocks of 256 and one of 1.
        for (; b + 4 <= bands; b += 4) accumulate_bands<4>(magnitude, count, masks, b, start, result.data);
        for (; b < bands; ++b) accumulate_bands<1>(magnitude, count, masks, b, start, result.data);
    }
}

void apply_band_gains(const BandCorrector& corrector, AlignedBuffer<ComplexFloat>& spectrum) {
    const auto bands = static_cast<int32_t>(corrector.base_masks.size());
    if (bands == 0) return;  // not set up
    // gain_floor_db becomes an amplitude (-120 dB gives 1e-6), which band_gain adds to both sums.
    const float floor = std::pow(10.0f, corrector.gain_floor_db * 0.05f);
    const int32_t bins = spectrum.length;
    ComplexFloat* x = spectrum.data;
    // A single base mask is all ones, so one gain serves every bin.
    if (bands == 1) {
        scale_bins(x, band_gain(corrector, 0, floor), bins);
        return;
    }

    // Bin i reads the base masks at the bin of the same frequency,
    // m = i * (2A - 2) / (2S - 2). The per-bin gains are gathered block by
    // block on the stack, band after band, so the loops run on contiguous runs.
    const int64_t base_span = 2 * static_cast<int64_t>(corrector.base_masks[0]->length) - 2;
    const int64_t spectrum_span = 2 * static_cast<int64_t>(bins) - 2;
    const bool same_grid = base_span == spectrum_span;
    float gain[kBinBlock];
    for (int32_t start = 0; start < bins; start += kBinBlock) {
        const int32_t count = std::min(kBinBlock, bins - start);
        std::fill_n(gain, count, 0.0f);
        // Each bin's gain is the mask-weighted blend of the band gains; since the base masks add
        // up to 1, equal band gains pass through unchanged. band_weights and both sum buffers need
        // an entry for every base mask.
        for (int32_t b = 0; b < bands; ++b) {
            const float g = band_gain(corrector, b, floor);
            const float* base = corrector.base_masks[b]->data;
            if (same_grid) {
                for (int32_t i = 0; i < count; ++i) gain[i] += g * base[start + i];
            } else {
                for (int32_t i = 0; i < count; ++i) {
                    const int64_t bin = start + i;
                    // A one-bin spectrum has span 0 and reads base value 0.
                    gain[i] += g * base[spectrum_span > 0 ? bin * base_span / spectrum_span : 0];
                }
            }
        }
        for (int32_t i = 0; i < count; ++i) {
            x[start + i].re *= gain[i];
            x[start + i].im *= gain[i];
        }
    }
}

}  // namespace sdk
