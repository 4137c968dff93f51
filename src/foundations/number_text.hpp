// Numbers written into error messages.
#pragma once

#include <string>

namespace sdk {

// The value with up to seven significant digits and no trailing zeros, as a
// caller would write it: 16000, 0.25, 1e+09, nan, inf.
std::string number_text(double value);

}  // namespace sdk
