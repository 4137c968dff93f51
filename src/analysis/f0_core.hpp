// Per-frame F0 estimation from the complex half spectrum of one windowed frame.
//
// The core finds the spectral peaks below 4000 Hz whose shape matches the
// analysis window's main lobe, scores sixteen sub-harmonic divisions of the
// strongest in-band peak by the share of peak amplitude their harmonics
// explain, prefers a lower candidate only when it scores more than 2 dB better,
// and steers the final choice among the winning candidates with the median of
// the latest three voiced frames. All arithmetic is in single precision.
//
// The caller windows the frame, runs the forward FFT of size fft_size and
// supplies the window table: window_db holds 20 log10 of the magnitude
// spectrum of the analysis window (0 dB at DC for a unit-sum window), sampled
// finely from DC upward, and window_db_scale is the number of table points per
// Hz. The table is read only within 2.5 bins of a peak.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundations/aligned_buffer.hpp"
#include "foundations/ring_buffer.hpp"

namespace sdk {

struct F0CoreParams {
    float rate;        // sample rate in Hz
    int32_t fft_size;  // N: the core receives N/2 + 1 bins
    float f0_min;      // lowest F0 in Hz
    float f0_max;      // highest F0 in Hz
};

// Throws std::invalid_argument naming the value unless the rate is finite and
// positive, f0_min is finite and positive and f0_max is above f0_min (it may be
// infinite).
void check_f0_range(float rate, float f0_min, float f0_max);

// The message for an F0 range whose top is not above its bottom, blaming the
// bound the caller gave: "f0_max 300 must be above f0_min 400" when both were
// given, else the given one against "the default" other. The option names are
// written between `quote` marks.
std::string f0_range_text(float f0_min, bool min_given, float f0_max, bool max_given, const char* quote = "");

// The choice rule among sub-harmonic candidates: a lower candidate replaces
// the best so far only when its score in dB is more than 2 dB higher (a score
// of 0, -inf dB, never wins).
bool beats_best_candidate(float candidate_db, float best_db);

class F0Core {
public:
    // Copies of the creation record (-1 until create fills them).
    float rate = -1.0f;
    int32_t fft_size = -1;
    float f0_min = -1.0f;
    float f0_max = -1.0f;

    // Per-frame scratch, sized at creation for N/2 + 1 bins.
    AlignedBuffer<float> magnitude;   // magnitudes of the current frame, up to the
                                      // highest bin the analysis reads (4000 Hz + 2 bins
                                      // or the top of the F0 band); stale above
    AlignedBuffer<float> peak_freqs;  // accepted peaks in Hz, ascending
    AlignedBuffer<float> peak_amps;   // linear amplitude of each accepted peak
    AlignedBuffer<float> scores;      // entry j (1..16): score of divisor j
    AlignedBuffer<int32_t> peak_used; // 1: peak matched to a harmonic already
    RingBuffer<float> candidate_ring; // successive winning sub-harmonics (16)

    // The only state carried from frame to frame: the clamped raw F0 of the
    // latest voiced frames (at most 3), oldest first.
    RingBuffer<float> f0_history;
    AlignedBuffer<float> median_work;  // scratch for the median of f0_history

    // A new core for the record; throws std::invalid_argument for an N below
    // 32 or a range that check_f0_range rejects.
    static std::unique_ptr<F0Core> create(const F0CoreParams& params);

    // Forgets the F0 history.
    void reset();

    // Estimates F0 (Hz) and voicing (0..1) of one frame. spectrum holds at least
    // N/2 + 1 bins of the forward transform of the windowed frame zero-padded to
    // N. f0 must not be null; voicing may be null. An unvoiced frame writes 0 to
    // both. Allocates nothing.
    void estimate(const AlignedBuffer<ComplexFloat>& spectrum, float window_db_scale,
                  const AlignedBuffer<float>& window_db, float* f0, float* voicing);

    ~F0Core() = default;

private:
    F0Core() = default;

    int32_t bin_count() const { return fft_size / 2 + 1; }
};

}  // namespace sdk
