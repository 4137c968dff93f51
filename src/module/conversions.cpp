#include "module/conversions.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sdk {

namespace {

constexpr int64_t kMaxElements = INT32_MAX;  // rings and buffers count in 32 bits

// An array's extents and element strides with the extents of 1 dropped and the
// dimensions that follow each other in memory merged, so that a C-contiguous
// array of any shape becomes one run of stride 1.
struct ArrayLayout {
    std::vector<int64_t> shape;
    std::vector<int64_t> stride;
};

ArrayLayout collapse_layout(const nb::ndarray<nb::ro>& array) {
    ArrayLayout layout;
    for (size_t d = 0; d < array.ndim(); ++d) {
        const int64_t extent = static_cast<int64_t>(array.shape(d));
        const int64_t stride = array.stride(d);
        if (extent == 1) continue;
        if (!layout.shape.empty() && layout.stride.back() == stride * extent) {
            layout.shape.back() *= extent;
            layout.stride.back() = stride;
            continue;
        }
        layout.shape.push_back(extent);
        layout.stride.push_back(stride);
    }
    return layout;
}

// Element count of an array, refused from 2^31 on (also when the product of the
// extents would not fit in 64 bits).
int32_t element_count(const nb::ndarray<nb::ro>& array) {
    if (!array.is_valid()) return 0;
    for (size_t d = 0; d < array.ndim(); ++d)
        if (array.shape(d) == 0) return 0;
    int64_t count = 1;
    for (size_t d = 0; d < array.ndim(); ++d) {
        const int64_t extent = static_cast<int64_t>(array.shape(d));
        if (extent > kMaxElements / count)
            throw std::invalid_argument(
                "signal array has 2^31 or more elements; at most 2147483647 are supported");
        count *= extent;
    }
    return static_cast<int32_t>(count);
}

// The element at source as a float. Array data need not be aligned to its
// element type (NumPy allows unaligned arrays), so it is read bytewise.
template <typename Element>
float narrowed(const Element* source) {
    Element value;
    std::memcpy(&value, source, sizeof(Element));
    return static_cast<float>(value);
}

// One run of n elements at the given element stride, narrowed or copied to float.
template <typename Element>
void copy_run(float* destination, const Element* source, int64_t n, int64_t stride) {
    if constexpr (std::is_same_v<Element, float>) {
        if (stride == 1) {
            std::memcpy(destination, source, sizeof(float) * static_cast<size_t>(n));
            return;
        }
    }
    if (stride == 1) {
        for (int64_t i = 0; i < n; ++i) destination[i] = narrowed(source + i);
        return;
    }
    for (int64_t i = 0; i < n; ++i) destination[i] = narrowed(source + i * stride);
}

// Copies the elements of the array at base in row-major order: the innermost
// dimension in runs, the outer ones counted like an odometer.
template <typename Element>
void gather(float* destination, const Element* base, const ArrayLayout& layout) {
    if (layout.shape.empty()) {
        destination[0] = narrowed(base);
        return;
    }
    const size_t inner = layout.shape.size() - 1;
    const int64_t run = layout.shape[inner];
    std::vector<int64_t> index(inner, 0);
    const Element* source = base;
    for (;;) {
        copy_run(destination, source, run, layout.stride[inner]);
        destination += run;
        size_t d = inner;
        while (d > 0) {
            --d;
            source += layout.stride[d];
            if (++index[d] < layout.shape[d]) break;
            source -= layout.stride[d] * layout.shape[d];
            index[d] = 0;
            if (d == 0) return;
        }
        if (inner == 0) return;
    }
}

// Fills an empty ring of capacity count with the array's samples.
template <typename Element>
void fill_ring(RingBuffer<float>& ring, const nb::ndarray<nb::ro>& signal, int32_t count) {
    const ArrayLayout layout = collapse_layout(signal);
    std::lock_guard<std::mutex> lock(ring.mutex);
    gather(ring.data, static_cast<const Element*>(signal.data()), layout);
    ring.count = count;
    ring.write_index = 0;  // the ring is full: the write end has wrapped to the start
}

bool is_float_of(const nb::dlpack::dtype& type, uint8_t bits) {
    return type.code == static_cast<uint8_t>(nb::dlpack::dtype_code::Float) && type.bits == bits &&
           type.lanes == 1;
}

// str() of an object as UTF-8 text up to its first NUL.
std::string text_of(nb::handle object) {
    const nb::str text(object);
    const char* utf8 = text.c_str();
    if (!utf8) throw nb::python_error();
    return std::string(utf8);
}

void check_series_count(const std::string& key, int64_t count) {
    if (count > kMaxElements)
        throw std::invalid_argument("time series \"" + key + "\" has " + std::to_string(count) +
                                    " values; at most 2147483647 are supported");
}

// A C-contiguous float32 array with the values of a series object: the object
// itself when it already is one, a converted copy otherwise. The count is
// checked before the copy, which for a broadcast view could be far larger than
// the memory behind it.
nb::object as_float32_series(nb::handle value, const std::string& key) {
    const bool array_like = PyObject_CheckBuffer(value.ptr()) || PyList_Check(value.ptr()) ||
                            PyTuple_Check(value.ptr()) || nb::hasattr(value, "__array__");
    if (!array_like)
        throw nb::type_error(("time series \"" + key + "\" must be an array or a sequence of numbers")
                                 .c_str());
    nb::module_ numpy = nb::module_::import_("numpy");
    const nb::object array = numpy.attr("asarray")(value);
    check_series_count(key, nb::cast<int64_t>(array.attr("size")));
    return numpy.attr("ascontiguousarray")(array, nb::arg("dtype") = numpy.attr("float32"));
}

// A held buffer view, released when it goes out of scope.
struct BufferView {
    Py_buffer view{};
    explicit BufferView(nb::handle object) {
        if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { PyBuffer_Release(&view); }
};

// Copies the series under key into the map as float32 samples.
void copy_series(const nb::dict& series, const std::string& key, TimeSeriesMap& map) {
    const nb::str key_object(key.c_str(), key.size());
    const nb::object item = nb::steal(PyObject_GetItem(series.ptr(), key_object.ptr()));
    if (!item.is_valid()) throw nb::python_error();
    const nb::object values = as_float32_series(item, key);
    const BufferView buffer(values);
    const int64_t count = static_cast<int64_t>(buffer.view.len) / 4;
    check_series_count(key, count);
    AlignedBuffer<float>& samples = map[key];
    aligned_buffer_allocate(samples, static_cast<int32_t>(count));
    if (count > 0) std::memcpy(samples.data, buffer.view.buf, sizeof(float) * static_cast<size_t>(count));
    samples.length = static_cast<int32_t>(count);
}

}  // namespace

void ndarray_to_ring(const nb::ndarray<nb::ro>& signal, RingBuffer<float>& ring) {
    const int32_t count = element_count(signal);
    ring_reset(ring, count);
    const nb::dlpack::dtype type = signal.dtype();
    const bool is_float32 = is_float_of(type, 32);
    if (!is_float32 && !is_float_of(type, 64))
        throw std::runtime_error("Only float32 or float64 types supported.");
    if (signal.device_type() != nb::device::cpu::value)
        throw std::invalid_argument("signal array is not in CPU memory");
    if (count == 0) return;
    if (is_float32) {
        fill_ring<float>(ring, signal, count);
    } else {
        fill_ring<double>(ring, signal, count);
    }
}

void release_output_samples(void* samples) noexcept { delete[] static_cast<float*>(samples); }

OutputArray run_on_signal(const nb::ndarray<nb::ro>& signal, float rate, nb::kwargs options, SignalRun run) {
    RingBuffer<float> output;
    {
        RingBuffer<float> input;
        ndarray_to_ring(signal, input);
        run(input, rate, output, dict_to_string_map(options));
    }
    return ring_to_ndarray(output);
}

OutputArray ring_to_ndarray(RingBuffer<float>& ring) {
    std::unique_lock<std::mutex> lock(ring.mutex);
    const int32_t n = ring.count;
    if (n == 0) {
        lock.unlock();
        return OutputArray(nullptr, {0}, nb::handle());
    }
    std::unique_ptr<float[]> samples(new float[static_cast<size_t>(n)]);
    const int32_t first = std::min(n, ring.capacity - ring.read_index);
    std::memcpy(samples.get(), ring.data + ring.read_index, sizeof(float) * static_cast<size_t>(first));
    std::memcpy(samples.get() + first, ring.data, sizeof(float) * static_cast<size_t>(n - first));
    lock.unlock();
    const nb::capsule owner(samples.get(), release_output_samples);
    float* data = samples.release();
    return OutputArray(data, {static_cast<size_t>(n)}, owner);
}

ParameterMap dict_to_string_map(const nb::dict& dict) {
    ParameterMap map;
    for (auto [key_handle, value_handle] : dict) {
        // Own the pair: str() may run Python code that changes the dict.
        const nb::object key = nb::borrow(key_handle);
        const nb::object value = nb::borrow(value_handle);
        std::string value_text = text_of(value);
        map.insert_or_assign(text_of(key), std::move(value_text));
    }
    return map;
}

void extract_time_series(const nb::dict& series, const std::string& base, TimeSeriesMap& map) {
    const std::string times_key = base + "_ts";
    const nb::str key_object(times_key.c_str(), times_key.size());
    const int present = PySequence_Contains(series.ptr(), key_object.ptr());
    if (present < 0) throw nb::python_error();
    if (present == 0) return;
    copy_series(series, times_key, map);
    copy_series(series, base + "_vs", map);
}

}  // namespace sdk
