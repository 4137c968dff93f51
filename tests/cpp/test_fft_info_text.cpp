/*
 * Pins down the exact text that dftkit::fft_info_text writes to a stream: nineteen indented
 * key-value lines covering version, licence and plan access, the implementation names per
 * precision, the precision list and the defaults. info_text captures the output of one call, and
 * lines_of splits it so tests can check the whole text, its line count, its line endings and its
 * commas.
 */
#include <gtest/gtest.h>

#include <fftw3.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "dftkit/fft_info_text.hpp"

namespace {

std::string info_text() {
    std::ostringstream out;
    dftkit::fft_info_text(out);
    return out.str();
}

// std::getline strips each newline and gives no empty entry after the last one, so text with
// nineteen newline-terminated lines yields nineteen entries.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(FftInfoText, LibraryTextNamesFftwAndItsVersion) {
    // The library text is "FFTW " followed by fftwf_version with its first five characters
    // dropped. Each plan description wraps that text in a fixed prefix and the precision in bits.
    EXPECT_EQ(dftkit::ipp_version_text(), "FFTW " + std::string(fftwf_version).substr(5));
    EXPECT_EQ(dftkit::ipp_plan_description(32), "Intel IPP " + dftkit::ipp_version_text() + " (precision 32b)");
    EXPECT_EQ(dftkit::ipp_plan_description(64), "Intel IPP " + dftkit::ipp_version_text() + " (precision 64b)");
}

TEST(FftInfoText, WritesTheNineteenLines) {
    const std::string single = dftkit::ipp_plan_description(32);
    const std::string dual = dftkit::ipp_plan_description(64);
    const std::string expected =
        "      \"version\": \"d0f08d\",\n"
        "      \"license\": \"GPL not enforced\",\n"
        "      \"plan_access\": \"protected\",\n"
        "      \"implementations\": {\n"
        "        \"IPP_SINGLE\": \"" + single + "\",\n"
        "        \"IPP_DOUBLE\": \"" + dual + "\",\n"
        "        \"FFTREAL_SINGLE\": \"FFTReal 2.11 (precision 32b)\",\n"
        "        \"FFTREAL_DOUBLE\": \"FFTReal 2.11 (precision 64b)\",\n"
        "        \"eol\": \"eol\"\n"
        "      },\n"
        "      \"precisions\": [\n"
        "        \"single\",\n"
        "        \"double\",\n"
        "        \"eol\"\n"
        "      ],\n"
        "      \"default_FFTPlanSingle\": \"" + single + "\",\n"
        "      \"default_FFTPlanDouble\": \"" + dual + "\",\n"
        "      \"default_FFTPlan\": \"" + single + "\",\n"
        "      \"default_precision\": \"single\"\n";
    const std::string text = info_text();
    EXPECT_EQ(text, expected);
    // Counting '\n' on its own confirms that every line, the last one included, ends in a newline.
    // The next check rules out CRLF endings.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 19);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(FftInfoText, OnlyTheClosingEntriesLackACommaAndNoLineEndsInABlank) {
    const std::vector<std::string> lines = lines_of(info_text());
    ASSERT_EQ(lines.size(), 19u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::size_t number = i + 1;
        ASSERT_FALSE(line.empty()) << number;
        EXPECT_NE(line.back(), ' ') << number;
        const bool opener = line.back() == '{' || line.back() == '[';
        // The ninth, fourteenth and nineteenth output lines hold the last entries of the
        // implementations object, the precisions array and the whole block. Only these and the two
        // opening lines end without a comma.
        const bool comma_expected = !opener && number != 9 && number != 14 && number != 19;
        EXPECT_EQ(line.back() == ',', comma_expected) << number << ": " << line;
    }
    // Index 4 is the fifth output line, the single-precision implementation entry, which is
    // checked here against the version text directly.
    EXPECT_EQ(lines[4], "        \"IPP_SINGLE\": \"Intel IPP " + dftkit::ipp_version_text() + " (precision 32b)\",");
}

}  // namespace
