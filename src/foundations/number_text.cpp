/*
 * Writes numbers in a stream's default notation: doubles at seven significant digits, and floats
 * at the fewest digits from seven to nine that strtof reads back as the same value.
 */
#include "foundations/number_text.hpp"

#include <cstdlib>
#include <sstream>

namespace sdk {

namespace {

std::string with_precision(double value, int digits) {
    std::ostringstream text;
    text.precision(digits);
    text << value;
    return text.str();
}

}  // namespace

std::string number_text(double value) { return with_precision(value, 7); }

std::string number_text(float value) {
    // Nine significant digits always read back as the same float.
    constexpr int kFloatDigits = 9;
    for (int digits = 7; digits < kFloatDigits; ++digits) {
        const std::string text = with_precision(value, digits);
        if (std::strtof(text.c_str(), nullptr) == value) return text;
    }
    // Eight digits also failed to read back, so nine are used.
    return with_precision(value, kFloatDigits);
}

}  // namespace sdk
