#include "foundations/aligned_buffer.hpp"

#include <cstdlib>
#include <new>

namespace sdk {

namespace {
constexpr std::size_t kAlignment = 32;

void* allocate_aligned(std::size_t bytes) {
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    return std::aligned_alloc(kAlignment, rounded);
}
}  // namespace

template <typename T>
void aligned_buffer_allocate(AlignedBuffer<T>& buffer, int32_t n) {
    buffer.length = 0;
    if (n == buffer.capacity) return;
    std::free(buffer.data);
    buffer.data = nullptr;
    buffer.capacity = 0;
    if (n == 0) return;
    if (n < 0) throw std::bad_alloc();
    // A failed allocation throws rather than leaving a null array behind a
    // non-zero capacity, which the next write would dereference.
    T* data = static_cast<T*>(allocate_aligned(sizeof(T) * static_cast<std::size_t>(n)));
    if (data == nullptr) throw std::bad_alloc();
    buffer.data = data;
    buffer.capacity = n;
}

template <typename T>
void aligned_buffer_release(AlignedBuffer<T>& buffer) {
    std::free(buffer.data);
    buffer.data = nullptr;
    buffer.capacity = 0;
    buffer.length = 0;
}

template void aligned_buffer_allocate<float>(AlignedBuffer<float>&, int32_t);
template void aligned_buffer_allocate<ComplexFloat>(AlignedBuffer<ComplexFloat>&, int32_t);
template void aligned_buffer_allocate<double>(AlignedBuffer<double>&, int32_t);
template void aligned_buffer_allocate<int32_t>(AlignedBuffer<int32_t>&, int32_t);
template void aligned_buffer_release<float>(AlignedBuffer<float>&);
template void aligned_buffer_release<ComplexFloat>(AlignedBuffer<ComplexFloat>&);
template void aligned_buffer_release<double>(AlignedBuffer<double>&);
template void aligned_buffer_release<int32_t>(AlignedBuffer<int32_t>&);

}  // namespace sdk
