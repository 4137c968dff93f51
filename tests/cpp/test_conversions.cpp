// Reading option texts: booleans, integers as std::stoi reads them and floats
// as std::stof reads them, with their fixed error messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "module/option_text.hpp"

namespace sdk {
namespace {

// parse(text) must throw Error with exactly the given message.
template <typename Error, typename Result>
void expect_error(Result (*parse)(const std::string&), const char* text, const char* message) {
    // A normal return records a failure. An exception of any other type escapes the catch and
    // fails the test on its own.
    try {
        parse(text);
        ADD_FAILURE() << "no error for \"" << text << '"';
    } catch (const Error& error) {
        // The message must match exactly, not merely contain the expected text.
        EXPECT_STREQ(error.what(), message) << text;
    }
}

TEST(OptionText, ParseBoolAcceptsExactlyFourTexts) {
    // Only these four exact texts are true. Case, surrounding spaces and other spellings of one,
    // such as "1.00", all give false, and none of them throws.
    for (const char* text : {"true", "True", "1", "1.0"}) EXPECT_TRUE(parse_bool(text)) << text;
    for (const char* text : {"", "2", "yes", "TRUE", " True", "True ", "1.00", "false", "0", "on"})
        EXPECT_FALSE(parse_bool(text)) << '"' << text << '"';
}

// Leading whitespace and a sign are skipped, and reading stops at the first character that is not
// a digit. So "12.9" gives 12, and "0x10" gives 0, because base 10 stops at the x.
TEST(OptionText, ParseIntReadsLeadingInteger) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {{"512", 512},          {"512abc", 512},  {" -7", -7},        {"\t\n+12", 12},
                 {"12.9", 12},          {"0x10", 0},      {"-0", 0},          {"2147483647", 2147483647},
                 {"-2147483648", INT32_MIN}, {"007", 7}};
    for (const auto& c : cases) EXPECT_EQ(parse_int(c.text), c.value) << c.text;
}

TEST(OptionText, ParseIntErrors) {
    // These texts have no digit where reading starts: nothing after a sign, a space between sign
    // and digit, or a leading point.
    for (const char* text : {"abc", "", "True", "None", " ", "-", "+ 1", ".5"})
        expect_error<std::invalid_argument>(parse_int, text, "invalid stoi argument");
    // The values just outside the int32 range, and far outside it, are range errors rather than
    // wrapped values.
    for (const char* text : {"2147483648", "-2147483649", "99999999999999999999999"})
        expect_error<std::out_of_range>(parse_int, text, "stoi argument out of range");
}

TEST(OptionText, ParseFloatReadsLongestPrefix) {
    const struct {
        const char* text;
        float value;
    } cases[] = {{"0.02", 0.02f}, {"1e-07", 1e-07f}, {"2.5x", 2.5f},   {" -3", -3.0f}, {"0x1p3", 8.0f},
                 {"27.5", 27.5f}, {"1", 1.0f},       {"1e", 1.0f},     {"-0", -0.0f},
                 {"inf", std::numeric_limits<float>::infinity()},
                 {"-Infinity", -std::numeric_limits<float>::infinity()}};
    for (const auto& c : cases) EXPECT_EQ(parse_float(c.text), c.value) << c.text;
    EXPECT_TRUE(std::isnan(parse_float("NaN")));
    EXPECT_TRUE(std::isnan(parse_float("nan(123)")));
}

TEST(OptionText, ParseFloatErrors) {
    // A lone "." has no digit on either side, so it is invalid rather than zero.
    for (const char* text : {"None", "", " ", "abc", "True", "."})
        expect_error<std::invalid_argument>(parse_float, text, "invalid stof argument");
    // Overflow and values too small to be represented are range errors.
    for (const char* text : {"1e+50", "-1e39", "1e-50"})
        expect_error<std::out_of_range>(parse_float, text, "stof argument out of range");
}

TEST(OptionText, ReadersKeepDefaultWhenAbsent) {
    // Only winlen, f0_min and esp are present; the other three keys test the absent case.
    const ParameterMap options = {{"winlen", "512"}, {"f0_min", "27.5"}, {"esp", "True"}};
    int32_t winlen = -1, timestep = -1;
    float f0_min = 0.0f, f0_max = 900.0f;
    bool esp = false, eq = true;
    // Each reader returns whether the key was found and writes the variable only then, so an
    // absent key keeps the caller's default.
    EXPECT_TRUE(read_int_option(options, "winlen", winlen));
    EXPECT_FALSE(read_int_option(options, "timestep", timestep));
    EXPECT_TRUE(read_float_option(options, "f0_min", f0_min));
    EXPECT_FALSE(read_float_option(options, "f0_max", f0_max));
    EXPECT_TRUE(read_bool_option(options, "esp", esp));
    EXPECT_FALSE(read_bool_option(options, "eq", eq));
    EXPECT_EQ(winlen, 512);
    EXPECT_EQ(timestep, -1);
    EXPECT_EQ(f0_min, 27.5f);
    EXPECT_EQ(f0_max, 900.0f);
    EXPECT_TRUE(esp);
    EXPECT_TRUE(eq);
    // Keys match exactly.
    EXPECT_FALSE(read_int_option(options, "Winlen", timestep));
}

}  // namespace
}  // namespace sdk
