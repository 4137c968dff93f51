// Frame-by-frame comparison of two signals in the short-time spectral domain:
// where and how strongly their complex spectra and their magnitude spectra
// differ, in decibels, and the difference of their lengths.
#pragma once

#include <cstdint>
#include <limits>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "foundations/ring_buffer.hpp"
#include "module/conversions.hpp"

namespace sdk {

namespace nb = nanobind;

// The result of compare_spectra, in the order of stft_compare's list.
struct SpectralComparison {
    double max_difference_db = -std::numeric_limits<double>::infinity();
    double max_difference_time = 0.0;
    float max_difference_frequency = 0.0f;
    double mean_difference_db = 0.0;
    double max_magnitude_difference_db = -std::numeric_limits<double>::infinity();
    double max_magnitude_difference_time = 0.0;
    float max_magnitude_difference_frequency = 0.0f;
    double mean_magnitude_difference_db = 0.0;
    int32_t length_difference = 0;
};

// Frame geometry of the comparison at one sample rate.
struct ComparisonGeometry {
    int32_t window = 0;    // samples per frame: 20 ms, at least 4
    int32_t hop = 0;       // samples between frames: 5 ms, at least 1
    int32_t fft_size = 0;  // power of two holding the window
};

// Throws std::invalid_argument (naming the rate) for rates that are not finite,
// below 150 Hz, or so high that a frame would not fit its transform.
ComparisonGeometry comparison_geometry(float rate);

// Compares the samples of x and y (FIFO order, read without their locks; neither
// ring changes) over the length of the shorter one. Frames of a Hann window
// summing to 2 are centred every hop from sample 0; per bin, the levels are
// 20 log10(|X - Y| + 2^-52) and 20 log10(||X| - |Y|| + 2^-52). The maxima keep
// the earliest frame and lowest bin on ties. When the shorter signal holds less
// than one window the result is -inf followed by eight zeros.
SpectralComparison compare_spectra(const RingBuffer<float>& x, const RingBuffer<float>& y, float rate);

// stft_compare(x, y, rate, /, **options) -> [max dB, time, frequency, mean dB,
// the same four for the magnitude difference, len(x) - len(y)]. The keyword
// arguments are ignored.
nb::list stft_compare(SignalArray x, SignalArray y, float rate, nb::kwargs options);

}  // namespace sdk
