// Whether the tests were compiled under AddressSanitizer, as every target of
// the SDK_SANITIZE build is: GCC then defines __SANITIZE_ADDRESS__.
#pragma once

namespace sdk_test {

#ifdef __SANITIZE_ADDRESS__
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

}  // namespace sdk_test
