#include "analysis/f0_core.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "foundations/complex_magnitude.hpp"
#include "foundations/number_text.hpp"

namespace sdk {

namespace {

constexpr float kSilence = 1.1920929e-7f;     // 2^-23: levels below this are silence
constexpr float kScanTopHz = 4000.0f;         // peaks and harmonics are looked for below this
constexpr float kPeakFloorDb = 64.0f;         // peaks lie less than this below the band maximum
constexpr float kDefaultShapeError = 1.75f;   // shape error of a peak that cannot be refined
constexpr float kMaxShapeError = 0.75f;       // peaks whose shape error reaches this are rejected
constexpr float kMaxHarmonicDeviation = 0.125f;  // relative distance of a peak to a harmonic
constexpr float kPreferLowerDb = 2.0f;         // margin a lower candidate must beat
// Peaks below this fraction of a harmonic deviate from it by more than 0.14,
// safely beyond the 0.125 limit whatever the rounding.
constexpr float kBelowAnyMatch = 0.86f;
constexpr int32_t kDivisors = 16;             // sub-harmonic divisors tried
constexpr int32_t kHistory = 3;               // voiced frames in the median
constexpr int32_t kMinFftSize = 32;           // room for the 17 scores in N/2 + 1 bins

float level_db(float magnitude) { return 20.0f * std::log10(magnitude); }

// Window table read at position q: clamped to its ends, linear in between. A
// NaN position (0 times an infinite scale) reads entry 0.
float window_level(const AlignedBuffer<float>& window_db, float q) {
    const int32_t last = window_db.length - 1;
    if (!(q > 0.0f)) return window_db[0];
    if (q >= static_cast<float>(last)) return window_db[last];
    const int32_t i = static_cast<int32_t>(q);
    return window_db[i] + (q - static_cast<float>(i)) * (window_db[i + 1] - window_db[i]);
}

// Bin index int(N * hz / rate), computed in single precision and kept within
// [0, limit] before the conversion so that huge or infinite frequencies stay
// defined.
int32_t bin_of(float hz, const F0Core& core, int32_t limit) {
    const float bin = static_cast<float>(core.fft_size) * hz / core.rate;
    if (!(bin < static_cast<float>(limit))) return limit;
    return bin > 0.0f ? static_cast<int32_t>(bin) : 0;
}

float bin_hz(const F0Core& core, float k) { return k * core.rate / static_cast<float>(core.fft_size); }

// The bins the analysis reads: the F0 search band [band_start, band_end) and
// the peak scan over [1, scan_end), whose neighbours and shape test reach two
// bins beyond it.
struct BinRanges {
    int32_t band_start;
    int32_t band_end;
    int32_t scan_end;

    int32_t read_end(int32_t bins) const { return std::min(bins, std::max({band_end, band_start + 1, scan_end + 2})); }
};

BinRanges bin_ranges(const F0Core& core) {
    const int32_t bins = core.magnitude.length;
    return BinRanges{std::max(1, std::min(bins - 2, bin_of(core.f0_min, core, bins))),
                     std::min(bin_of(core.f0_max, core, bins), bins - 1),
                     std::min(bins - 1, bin_of(kScanTopHz, core, bins))};
}

// Magnitudes of the bins below end; the bins above are never read.
void compute_magnitudes(F0Core& core, const AlignedBuffer<ComplexFloat>& spectrum, int32_t end) {
    complex_magnitudes(spectrum.data, core.magnitude.data, end);
}

struct BandMaximum {
    float max;
    float min;
    int32_t bin;
};

// Largest and smallest magnitude over the F0 search band; ties keep the lowest bin.
BandMaximum band_maximum(const F0Core& core, const BinRanges& ranges) {
    const float* m = core.magnitude.data;
    BandMaximum band{m[ranges.band_start], m[ranges.band_start], ranges.band_start};
    for (int32_t i = ranges.band_start + 1; i < ranges.band_end; ++i) {
        band.min = std::min(band.min, m[i]);
        if (m[i] > band.max) {
            band.max = m[i];
            band.bin = i;
        }
    }
    return band;
}

struct Peak {
    float freq;
    float amp;
    float shape_error;
};

// Root mean square distance, in dB, between the bins lo..hi around a refined
// peak (levels[l - lo] their levels in dB) and the window's main lobe placed
// at the peak.
float shape_error(const F0Core& core, const float* levels, int32_t lo, int32_t hi, float centre_bin, float peak_db,
                  float window_db_scale, const AlignedBuffer<float>& window_db) {
    const float hz_per_bin = core.rate / static_cast<float>(core.fft_size);
    float sum = 0.0f;
    for (int32_t l = lo; l <= hi; ++l) {
        const float q = std::fabs(static_cast<float>(l) - centre_bin) * hz_per_bin * window_db_scale;
        const float term = window_level(window_db, q) + peak_db - levels[l - lo];
        sum += term * term;
    }
    return std::sqrt(sum / static_cast<float>(hi - lo + 1));
}

// Frequency, amplitude and shape error of the peak at bin k: a parabola through
// the levels in dB of k and its neighbours when k is a strict local maximum of
// positive magnitudes with a downward curvature, else the bin itself.
Peak measure_peak(const F0Core& core, int32_t k, float window_db_scale, const AlignedBuffer<float>& window_db) {
    const float* m = core.magnitude.data;
    Peak peak{bin_hz(core, static_cast<float>(k)), m[k], kDefaultShapeError};
    if (!(m[k] > m[k - 1] && m[k] > m[k + 1] && m[k - 1] > 0.0f && m[k] > 0.0f && m[k + 1] > 0.0f)) return peak;
    // Levels of the bins k - 2 .. k + 2 that exist, each computed once.
    const int32_t lo = std::max(0, k - 2);
    const int32_t hi = std::min(core.magnitude.length - 1, k + 2);
    float levels[5];
    for (int32_t l = lo; l <= hi; ++l) levels[l - lo] = level_db(m[l]);
    const float alpha = levels[k - 1 - lo];
    const float beta = levels[k - lo];
    const float gamma = levels[k + 1 - lo];
    const float c2 = (alpha + gamma) * 0.5f - beta;
    const float c1 = (gamma - alpha) * 0.5f;
    if (!(c2 < 0.0f)) return peak;
    const float p = -c1 / (2.0f * c2);
    const float peak_db = c2 * (p * p) + c1 * p + beta;
    const float centre_bin = static_cast<float>(k) + p;
    peak.freq = bin_hz(core, centre_bin);
    peak.amp = std::pow(10.0f, peak_db * 0.05f);
    peak.shape_error = shape_error(core, levels, lo, hi, centre_bin, peak_db, window_db_scale, window_db);
    return peak;
}

struct PeakScan {
    float total;     // amplitude of every peak
    float accepted;  // amplitude of the peaks kept
    float reference; // frequency of the band maximum's peak
};

// Collects the peaks below 4000 Hz into peak_freqs / peak_amps. The band
// maximum's bin counts as a peak and is kept whatever its shape.
PeakScan scan_peaks(F0Core& core, const BandMaximum& band, int32_t end, float window_db_scale,
                    const AlignedBuffer<float>& window_db) {
    const float floor_db = level_db(band.max) - kPeakFloorDb;
    const float* m = core.magnitude.data;
    PeakScan scan{0.0f, 0.0f, bin_hz(core, static_cast<float>(band.bin))};
    int32_t kept = 0;
    for (int32_t k = 1; k < end; ++k) {
        const bool is_band_maximum = k == band.bin;
        // The cheap local-maximum test first: the level is computed only for candidates.
        const bool local_maximum = m[k] > m[k - 1] && m[k] > m[k + 1];
        if (!is_band_maximum &&
            !(local_maximum && bin_hz(core, static_cast<float>(k)) >= core.f0_min && level_db(m[k]) > floor_db)) {
            continue;
        }
        const Peak peak = measure_peak(core, k, window_db_scale, window_db);
        if (is_band_maximum) scan.reference = peak.freq;
        scan.total += peak.amp;
        if (!(peak.shape_error < kMaxShapeError || is_band_maximum)) continue;
        core.peak_freqs[kept] = peak.freq;
        core.peak_amps[kept] = peak.amp;
        ++kept;
        scan.accepted += peak.amp;
    }
    core.peak_freqs.length = kept;
    core.peak_amps.length = kept;
    return scan;
}

// |freq - target| * (1 / target), with the reciprocal computed once per target.
struct Target {
    float hz;
    float reciprocal;

    explicit Target(float target) : hz(target), reciprocal(1.0f / target) {}
    float deviation(float freq) const { return std::fabs(freq - hz) * reciprocal; }
};

struct Match {
    int32_t index;  // -1: none
    float deviation;
};

// The unused peak closest to target among those at or below it (peaks
// [0, split)), within the deviation limit. Peaks are in ascending frequency,
// so below the target the deviation grows as the index falls: the first unused
// peak met going down is the closest, and equally close peaks further down
// have lower indices and win the tie.
Match closest_below(const float* freqs, const int32_t* used, int32_t split, const Target& target) {
    Match match{-1, kMaxHarmonicDeviation};
    for (int32_t i = split - 1; i >= 0; --i) {
        const float deviation = target.deviation(freqs[i]);
        if (!(deviation < kMaxHarmonicDeviation) || (match.index >= 0 && deviation > match.deviation)) break;
        if (!used[i]) match = Match{i, deviation};
    }
    return match;
}

// The unused peak closest to target among those above it (peaks [split,
// count)), within the deviation limit: the first unused one going up.
Match closest_above(const float* freqs, const int32_t* used, int32_t split, int32_t count, const Target& target) {
    for (int32_t i = split; i < count; ++i) {
        const float deviation = target.deviation(freqs[i]);
        if (!(deviation < kMaxHarmonicDeviation)) break;
        if (!used[i]) return Match{i, deviation};
    }
    return Match{-1, kMaxHarmonicDeviation};
}

// Share of the accepted amplitude explained by the harmonics h * c, h < H,
// each matched to the unused peak with the smallest relative deviation below
// 12.5 % (the lowest index on a tie). The search starts from the split
// between the peaks at or below the target and those above it, which only
// moves up as the harmonics rise.
float score_candidate(F0Core& core, float c, float accepted) {
    const float harmonic_limit = std::floor(kScanTopHz / c);
    const int32_t harmonics = harmonic_limit < 2147483520.0f ? static_cast<int32_t>(harmonic_limit) : INT32_MAX;
    const int32_t peaks = core.peak_freqs.length;
    const float* freqs = core.peak_freqs.data;
    int32_t* used = core.peak_used.data;
    core.peak_used.length = peaks;
    std::fill_n(used, peaks, 0);
    float score = 0.0f;
    int32_t split = 0;
    for (int32_t h = 1; h < harmonics; ++h) {
        const Target target(static_cast<float>(h) * c);
        // Every peak lies too far below this and all higher targets.
        if (peaks == 0 || freqs[peaks - 1] < target.hz * kBelowAnyMatch) break;
        while (split < peaks && freqs[split] <= target.hz) ++split;
        const Match below = closest_below(freqs, used, split, target);
        const Match above = closest_above(freqs, used, split, peaks, target);
        const Match best = above.index >= 0 && (below.index < 0 || above.deviation < below.deviation) ? above : below;
        if (best.index < 0) continue;
        used[best.index] = 1;
        score += core.peak_amps[best.index] / accepted;
    }
    return score;
}

// Divisor of the reference frequency that wins: each later divisor must beat
// the best so far by more than 2 dB. The winners after divisor 1 go to
// candidate_ring in order.
int32_t choose_divisor(F0Core& core, float reference) {
    int32_t chosen = 1;
    float best = level_db(core.scores[1]);
    for (int32_t j = 2; j <= kDivisors; ++j) {
        const float s = level_db(core.scores[j]);
        if (!beats_best_candidate(s, best)) continue;
        chosen = j;
        best = s;
        ring_push(core.candidate_ring, reference / static_cast<float>(j));
    }
    return chosen;
}

float clamp_to_range(const F0Core& core, float f0) { return f0 < core.f0_min ? core.f0_min : std::min(f0, core.f0_max); }

// Appends a voiced frame's F0 to the history and returns the reference for the
// choice among candidates: the upper median of the history when it holds two
// or more values, else the value itself.
float update_history(F0Core& core, float clamped) {
    RingBuffer<float>& history = core.f0_history;
    if (history.count + 1 > history.capacity) ring_consume(history, history.count + 1 - history.capacity);
    ring_push(history, clamped);
    if (history.count < 2) return clamped;
    ring_copy_out(core.median_work, history);
    float* values = core.median_work.data;
    const int32_t middle = history.count / 2;
    std::nth_element(values, values + middle, values + history.count);
    return values[middle];
}

// The candidate closest to the reference; on a tie the earlier (smaller divisor).
float closest_candidate(const RingBuffer<float>& candidates, float reference) {
    float chosen = candidates.at(0);
    for (int32_t i = 1; i < candidates.count; ++i) {
        if (std::fabs(candidates.at(i) - reference) < std::fabs(chosen - reference)) chosen = candidates.at(i);
    }
    return chosen;
}

void write_unvoiced(F0Core& core, float* f0, float* voicing) {
    *f0 = 0.0f;
    if (voicing) *voicing = 0.0f;
    ring_clear(core.f0_history);
}

}  // namespace

bool beats_best_candidate(float candidate_db, float best_db) { return candidate_db > best_db + kPreferLowerDb; }

void check_f0_range(float rate, float f0_min, float f0_max) {
    if (!std::isfinite(rate) || !(rate > 0.0f)) {
        throw std::invalid_argument("sample rate must be a finite positive number, got " + number_text(rate));
    }
    if (!std::isfinite(f0_min) || !(f0_min > 0.0f)) {
        throw std::invalid_argument("f0_min must be a finite positive number, got " + number_text(f0_min));
    }
    if (!(f0_max > f0_min)) throw std::invalid_argument(f0_range_text(f0_min, true, f0_max, true));
}

std::string f0_range_text(float f0_min, bool min_given, float f0_max, bool max_given, const char* quote) {
    const auto bound = [quote](const char* name, float value, bool given) {
        return std::string(given ? "" : "the default ") + quote + name + quote + " " + number_text(value);
    };
    const std::string low = bound("f0_min", f0_min, min_given);
    const std::string high = bound("f0_max", f0_max, max_given);
    return max_given ? high + " must be above " + low : low + " must be below " + high;
}

std::unique_ptr<F0Core> F0Core::create(const F0CoreParams& params) {
    check_f0_range(params.rate, params.f0_min, params.f0_max);
    if (params.fft_size < kMinFftSize) {
        throw std::invalid_argument("F0 analysis needs a transform size of at least 32, got " +
                                    std::to_string(params.fft_size));
    }
    std::unique_ptr<F0Core> core(new F0Core());
    core->rate = params.rate;
    core->fft_size = params.fft_size;
    core->f0_min = params.f0_min;
    core->f0_max = params.f0_max;
    const int32_t bins = core->bin_count();
    aligned_buffer_allocate(core->magnitude, bins);
    core->magnitude.length = bins;
    aligned_buffer_allocate(core->peak_freqs, bins);
    aligned_buffer_allocate(core->peak_amps, bins);
    aligned_buffer_allocate(core->scores, bins);
    aligned_buffer_allocate(core->peak_used, bins);
    ring_reset(core->candidate_ring, kDivisors);
    ring_reset(core->f0_history, kHistory);
    aligned_buffer_allocate(core->median_work, kHistory);
    core->reset();
    return core;
}

void F0Core::reset() { ring_clear(f0_history); }

void F0Core::estimate(const AlignedBuffer<ComplexFloat>& spectrum, float window_db_scale,
                      const AlignedBuffer<float>& window_db, float* f0, float* voicing) {
    if (spectrum.length < bin_count()) {
        throw std::invalid_argument("F0 analysis needs " + std::to_string(bin_count()) + " spectrum bins, got " +
                                    std::to_string(spectrum.length));
    }
    if (window_db.length < 1) throw std::invalid_argument("F0 analysis needs a non-empty window table");

    const BinRanges ranges = bin_ranges(*this);
    compute_magnitudes(*this, spectrum, ranges.read_end(bin_count()));
    const BandMaximum band = band_maximum(*this, ranges);
    // Silence, a flat band, a maximum below f0_min, and a spectrum that is not
    // finite (a frame holding infinite or NaN samples) are unvoiced.
    if (!(band.max >= kSilence) || !std::isfinite(band.max) || !(band.max - band.min >= kSilence) ||
        bin_hz(*this, static_cast<float>(band.bin)) < f0_min) {
        write_unvoiced(*this, f0, voicing);
        return;
    }

    const PeakScan scan = scan_peaks(*this, band, ranges.scan_end, window_db_scale, window_db);
    if (scan.total < kSilence || scan.accepted < kSilence) {
        write_unvoiced(*this, f0, voicing);
        return;
    }
    if (voicing) *voicing = std::min(1.0f, std::max(0.0f, scan.accepted / scan.total));

    ring_clear(candidate_ring);
    scores.length = kDivisors + 1;
    std::fill_n(scores.data, scores.length, 0.0f);
    for (int32_t j = 1; j <= kDivisors; ++j) {
        const float c = scan.reference / static_cast<float>(j);
        if (!(c >= f0_min)) continue;  // also skips a NaN candidate
        scores[j] = score_candidate(*this, c, scan.accepted);
    }

    const int32_t divisor = choose_divisor(*this, scan.reference);
    const float clamped = clamp_to_range(*this, scan.reference / static_cast<float>(divisor));
    const float reference = update_history(*this, clamped);
    const float result = candidate_ring.count == 0 ? clamped : closest_candidate(candidate_ring, reference);
    *f0 = clamp_to_range(*this, result);
}

}  // namespace sdk
