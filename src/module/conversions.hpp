// Conversions between the Python objects of a processing call and the system's
// containers: a signal array into a RingBuffer, a RingBuffer into a new float32
// NumPy array, the keyword dict into a ParameterMap of texts, and one named time
// series of a series dict into a TimeSeriesMap. All of them run with the
// interpreter lock held.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "foundations/aligned_buffer.hpp"
#include "foundations/ring_buffer.hpp"
#include "module/option_text.hpp"

namespace sdk {

namespace nb = nanobind;

// Series key (base name + "_ts" for the times in seconds, + "_vs" for the
// values) -> the series' samples. The map owns its buffers.
using TimeSeriesMap = std::map<std::string, AlignedBuffer<float>>;

// A one-dimensional float32 NumPy array that owns its samples.
using OutputArray = nb::ndarray<nb::numpy, float>;

// The signal parameter of the entry points: any object that nanobind imports
// as an array (DLPack, buffer protocol), of any element type, shape, layout
// and device, writable or read-only (bytes, read-only NumPy arrays).
// Signatures show it as "ndarray[]".
struct SignalArray : nb::ndarray<nb::ro> {
    SignalArray() = default;
    explicit SignalArray(const nb::ndarray<nb::ro>& array) : nb::ndarray<nb::ro>(array) {}
};

// Copies the samples of a 32-bit or 64-bit float array of any shape into ring
// as 32-bit floats, in row-major order (along the strides for arrays that are
// not C-contiguous); the ring ends with capacity and count equal to the
// element count. Throws std::runtime_error "Only float32 or float64 types
// supported." for other element types (the ring is then reset and empty), and
// std::invalid_argument for arrays outside CPU memory or with 2^31 or more
// elements.
void ndarray_to_ring(const nb::ndarray<nb::ro>& signal, RingBuffer<float>& ring);
inline void ndarray_to_ring(const nb::ndarray<>& signal, RingBuffer<float>& ring) {
    ndarray_to_ring(nb::ndarray<nb::ro>(signal), ring);
}

// A new float32 array holding a copy of the ring's samples in FIFO order; the
// ring is not changed. An empty ring gives an array of shape (0).
OutputArray ring_to_ndarray(RingBuffer<float>& ring);

// The body shared by the entry points that turn one signal into one float32
// array: the signal copied into a ring, run(input, rate, output, options), and
// the output ring returned as an array. The input copy is freed before the
// result array is made, so a call holds at most two signal-sized buffers.
using SignalRun = void (*)(const RingBuffer<float>& input, float rate, RingBuffer<float>& output,
                           ParameterMap options);
OutputArray run_on_signal(const nb::ndarray<nb::ro>& signal, float rate, nb::kwargs options, SignalRun run);

// Frees a sample array of ring_to_ndarray; the clean-up of its owning capsule.
void release_output_samples(void* samples) noexcept;

// Every item of dict as text (str() of the value, then of the key, UTF-8, up to
// the first NUL); a later item with the same key text wins. A failing str()
// raises its Python exception.
ParameterMap dict_to_string_map(const nb::dict& dict);

// When base + "_ts" is a key of series, copies the series under base + "_ts"
// and base + "_vs" into map as float32 samples; otherwise does nothing. A
// missing "_vs" key raises the KeyError of the item lookup.
void extract_time_series(const nb::dict& series, const std::string& base, TimeSeriesMap& map);

}  // namespace sdk

namespace nanobind::detail {

// Accepts what nb::ndarray<nb::ro> accepts, under the name "ndarray[]".
template <>
struct type_caster<sdk::SignalArray> {
    NB_TYPE_CASTER(sdk::SignalArray, const_name("ndarray[]"))

    bool from_python(handle source, uint32_t flags, cleanup_list* cleanup) noexcept {
        make_caster<ndarray<ro>> array;
        if (!array.from_python(source, flags, cleanup)) return false;
        value = sdk::SignalArray(array.value);
        return true;
    }
};

}  // namespace nanobind::detail
