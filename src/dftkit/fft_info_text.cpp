/*
 * Prints the FFT layer's section of the module info text as indented JSON member lines. Three
 * helpers each write one line ended by std::endl, with a trailing comma unless told otherwise;
 * fft_info_text calls them for the layer's own members, an implementations object and a precisions
 * array whose closers it writes by hand, and the default plans, filling the library descriptions
 * from the FFT library's version record.
 */
#include "dftkit/fft_info_text.hpp"

#include <sstream>

#include "dftkit/fft_platform.hpp"

namespace dftkit {
namespace {

const char* const kLayerVersion = "d0f08d";
const char* const kFftRealVersion = "2.11";

// Top-level members sit at six spaces, entries inside the implementations object and precisions
// array at eight.
const char* const kMemberIndent = "      ";
const char* const kNestedIndent = "        ";

void write_member(std::ostream& out, const char* indent, const std::string& key, const std::string& value,
                  bool comma) {
    out << indent << '"' << key << "\": \"" << value << '"' << (comma ? "," : "") << std::endl;
}

void write_element(std::ostream& out, const std::string& value, bool comma) {
    out << kNestedIndent << '"' << value << '"' << (comma ? "," : "") << std::endl;
}

void write_opener(std::ostream& out, const std::string& key, char bracket) {
    out << kMemberIndent << '"' << key << "\": " << bracket << std::endl;
}

// Same format as ipp_plan_description, with the version constant in place of the library record.
std::string fftreal_description(unsigned bits) {
    std::ostringstream text;
    text << "FFTReal " << kFftRealVersion << " (precision " << bits << "b)";
    return text.str();
}

}  // namespace

std::string ipp_version_text() {
    const LibraryVersion* version = fftp_get_lib_version();
    return std::string(version->name) + " " + version->version;
}

std::string ipp_plan_description(unsigned bits) {
    std::ostringstream text;
    text << "Intel IPP " << ipp_version_text() << " (precision " << bits << "b)";
    return text.str();
}

void fft_info_text(std::ostream& out) {
    write_member(out, kMemberIndent, "version", kLayerVersion, true);
    write_member(out, kMemberIndent, "license", "GPL not enforced", true);
    write_member(out, kMemberIndent, "plan_access", "protected", true);
    write_opener(out, "implementations", '{');
    write_member(out, kNestedIndent, "IPP_SINGLE", ipp_plan_description(32), true);
    write_member(out, kNestedIndent, "IPP_DOUBLE", ipp_plan_description(64), true);
    write_member(out, kNestedIndent, "FFTREAL_SINGLE", fftreal_description(32), true);
    write_member(out, kNestedIndent, "FFTREAL_DOUBLE", fftreal_description(64), true);
    // Each container's final entry is written without a comma so the closing bracket follows valid
    // JSON.
    write_member(out, kNestedIndent, "eol", "eol", false);
    out << kMemberIndent << "}," << std::endl;
    write_opener(out, "precisions", '[');
    write_element(out, "single", true);
    write_element(out, "double", true);
    write_element(out, "eol", false);
    out << kMemberIndent << "]," << std::endl;
    write_member(out, kMemberIndent, "default_FFTPlanSingle", ipp_plan_description(32), true);
    write_member(out, kMemberIndent, "default_FFTPlanDouble", ipp_plan_description(64), true);
    // default_FFTPlan repeats the single-precision description, matching default_precision.
    write_member(out, kMemberIndent, "default_FFTPlan", ipp_plan_description(32), true);
    write_member(out, kMemberIndent, "default_precision", "single", false);
}

}  // namespace dftkit
