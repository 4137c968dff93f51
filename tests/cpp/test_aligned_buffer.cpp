#include <gtest/gtest.h>

#include <cstdint>
#include <new>

#include "foundations/aligned_buffer.hpp"
#include "sanitizer_build.hpp"

namespace {

using sdk_test::kAddressSanitizer;

template <typename T>
bool is_aligned_32(const T* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer) % 32 == 0;
}

template <typename T>
class AlignedBufferTyped : public testing::Test {};

using ElementTypes = testing::Types<float, sdk::ComplexFloat, double>;
TYPED_TEST_SUITE(AlignedBufferTyped, ElementTypes);

TYPED_TEST(AlignedBufferTyped, AllocatesAlignedStorageOfEverySize) {
    sdk::AlignedBuffer<TypeParam> buffer;
    EXPECT_EQ(buffer.capacity, 0);
    EXPECT_EQ(buffer.length, 0);
    EXPECT_EQ(buffer.data, nullptr);
    for (int32_t n : {1, 3, 7, 8, 9, 441, 1025}) {
        SCOPED_TRACE(n);
        sdk::aligned_buffer_allocate(buffer, n);
        ASSERT_NE(buffer.data, nullptr);
        EXPECT_TRUE(is_aligned_32(buffer.data));
        EXPECT_EQ(buffer.capacity, n);
        EXPECT_EQ(buffer.length, 0);
        // The whole capacity is usable.
        for (int32_t i = 0; i < n; ++i) buffer[i] = TypeParam{};
    }
}

// Storage is allocated at its exact size, not rounded up to the alignment: the
// first byte past 3 elements (12 or 24 bytes, within a 32-byte block) lies
// outside the allocation, where AddressSanitizer stops the program. Only a
// build with AddressSanitizer sees it.
TYPED_TEST(AlignedBufferTyped, ReadOnePastTheEndIsOutsideTheAllocation) {
    if (!kAddressSanitizer) GTEST_SKIP() << "needs AddressSanitizer (SDK_SANITIZE=ON)";
    sdk::AlignedBuffer<TypeParam> buffer;
    sdk::aligned_buffer_allocate(buffer, 3);
    const volatile unsigned char* past_end = reinterpret_cast<const unsigned char*>(buffer.data + 3);
    EXPECT_DEATH(static_cast<void>(*past_end), "heap-buffer-overflow");
}

TEST(AlignedBuffer, SameCapacityKeepsContentsAndResetsLength) {
    sdk::AlignedBuffer<float> buffer;
    sdk::aligned_buffer_allocate(buffer, 5);
    buffer.length = 5;
    for (int32_t i = 0; i < 5; ++i) buffer[i] = static_cast<float>(i) + 0.5f;
    const float* storage = buffer.data;
    sdk::aligned_buffer_allocate(buffer, 5);
    EXPECT_EQ(buffer.data, storage);
    EXPECT_EQ(buffer.length, 0);
    for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(buffer[i], static_cast<float>(i) + 0.5f);
}

TEST(AlignedBuffer, ZeroCapacityAndReleaseLeaveNoStorage) {
    sdk::AlignedBuffer<float> buffer;
    sdk::aligned_buffer_allocate(buffer, 16);
    buffer.length = 16;
    sdk::aligned_buffer_allocate(buffer, 0);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.capacity, 0);
    EXPECT_EQ(buffer.length, 0);

    sdk::aligned_buffer_allocate(buffer, 16);
    buffer.length = 16;
    sdk::aligned_buffer_release(buffer);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.capacity, 0);
    EXPECT_EQ(buffer.length, 0);
    sdk::aligned_buffer_release(buffer);  // releasing twice is harmless
    EXPECT_EQ(buffer.data, nullptr);
}

TEST(AlignedBuffer, ImpossibleSizeThrowsAndLeavesNoStorage) {
    // A buffer must never be left with a capacity but no array behind it.
    sdk::AlignedBuffer<float> buffer;
    sdk::aligned_buffer_allocate(buffer, 16);
    EXPECT_THROW(sdk::aligned_buffer_allocate(buffer, -5), std::bad_alloc);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.capacity, 0);
    sdk::aligned_buffer_allocate(buffer, 8);  // usable again afterwards
    EXPECT_NE(buffer.data, nullptr);
    EXPECT_EQ(buffer.capacity, 8);
}

}  // namespace
