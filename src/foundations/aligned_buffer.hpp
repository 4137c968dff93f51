// A plain array with 32-byte-aligned storage and a separate length in use.
#pragma once

#include <cstdint>

namespace sdk {

// A complex value stored as a (real, imaginary) pair of floats; half spectra are
// arrays of these.
struct ComplexFloat {
    float re;
    float im;
};

template <typename T>
struct AlignedBuffer {
    int32_t capacity = 0;  // elements allocated
    int32_t length = 0;    // elements in use, set by the callers
    T* data = nullptr;     // 32-byte aligned; null when capacity is 0

    AlignedBuffer() = default;
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    ~AlignedBuffer();

    T& operator[](int32_t i) { return data[i]; }
    const T& operator[](int32_t i) const { return data[i]; }
};

// New storage only when n differs from the capacity; contents are not copied.
// The length is always set to 0.
template <typename T>
void aligned_buffer_allocate(AlignedBuffer<T>& buffer, int32_t n);

template <typename T>
void aligned_buffer_release(AlignedBuffer<T>& buffer);

template <typename T>
AlignedBuffer<T>::~AlignedBuffer() {
    aligned_buffer_release(*this);
}

extern template void aligned_buffer_allocate<float>(AlignedBuffer<float>&, int32_t);
extern template void aligned_buffer_allocate<ComplexFloat>(AlignedBuffer<ComplexFloat>&, int32_t);
extern template void aligned_buffer_allocate<double>(AlignedBuffer<double>&, int32_t);
extern template void aligned_buffer_allocate<int32_t>(AlignedBuffer<int32_t>&, int32_t);
extern template void aligned_buffer_release<float>(AlignedBuffer<float>&);
extern template void aligned_buffer_release<ComplexFloat>(AlignedBuffer<ComplexFloat>&);
extern template void aligned_buffer_release<double>(AlignedBuffer<double>&);
extern template void aligned_buffer_release<int32_t>(AlignedBuffer<int32_t>&);

}  // namespace sdk
