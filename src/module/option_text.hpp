// Keyword options as texts, and how an option's text becomes a value.
//
// Every keyword argument of a processing call reaches the system as the text of
// Python's str() of its value. The readers here turn such a text into a bool, a
// 32-bit int (read as std::stoi reads) or a 32-bit float (read as std::stof
// reads), with fixed error messages. Nothing here depends on Python, so the
// readers are inline and usable from plain C++ tests.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

namespace sdk {

// Option name -> option text, keys in bytewise order.
using ParameterMap = std::map<std::string, std::string>;

// True exactly for "true", "True", "1" and "1.0"; every other text is false.
inline bool parse_bool(const std::string& text) {
    return text == "true" || text == "True" || text == "1" || text == "1.0";
}

// Leading white space, an optional sign and decimal digits; the rest of the
// text is ignored.
inline int32_t parse_int(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin) throw std::invalid_argument("invalid stoi argument");
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        throw std::out_of_range("stoi argument out of range");
    return static_cast<int32_t>(value);
}

// The longest prefix that strtof accepts (decimal or hexadecimal text,
// infinity, NaN); the rest of the text is ignored. Overflow and underflow are
// range errors.
inline float parse_float(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(begin, &end);
    if (end == begin) throw std::invalid_argument("invalid stof argument");
    if (errno == ERANGE) throw std::out_of_range("stof argument out of range");
    return value;
}

// Reads the option under key with parse when it is present and returns true;
// an absent key leaves value (the caller's default) unchanged.
template <typename T>
bool read_option(const ParameterMap& options, const std::string& key, T& value,
                 T (*parse)(const std::string&)) {
    const auto found = options.find(key);
    if (found == options.end()) return false;
    value = parse(found->second);
    return true;
}

inline bool read_int_option(const ParameterMap& options, const std::string& key, int32_t& value) {
    return read_option(options, key, value, parse_int);
}

inline bool read_float_option(const ParameterMap& options, const std::string& key, float& value) {
    return read_option(options, key, value, parse_float);
}

inline bool read_bool_option(const ParameterMap& options, const std::string& key, bool& value) {
    return read_option(options, key, value, parse_bool);
}

}  // namespace sdk
