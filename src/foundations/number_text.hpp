// Numbers written into error messages.
#pragma once

#include <string>

namespace sdk {

// The value with up to seven significant digits and no trailing zeros, as a
// caller would write it: 16000, 0.25, 1e+09, nan, inf.
std::string number_text(double value);

// A single-precision value (an option or a rate as the call read it) as above,
// with more digits where seven do not read back as the same float: 16000, 0.1,
// 224.999985 for the float just below 225, which seven digits would call 225.
std::string number_text(float value);

}  // namespace sdk
