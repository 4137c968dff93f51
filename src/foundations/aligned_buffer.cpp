#include "foundations/aligned_buffer.hpp"

#include <cstdlib>
#include <new>

namespace sdk {

namespace {
constexpr std::size_t kAlignment = 32;

// Exactly `bytes`, not rounded up to the alignment: a read one element past the
// end then lands outside the allocation, where AddressSanitizer sees it.
// (aligned_alloc would want a multiple of the alignment; posix_memalign takes
// any size.)
void* allocate_aligned(std::size_t bytes) {
    void* data = nullptr;
    if (posix_memalign(&data, kAlignment, bytes) != 0) return nullptr;
    return data;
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
