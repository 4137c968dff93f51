// The FFT layer's section of the module info text: its version, the plan
// implementations it lists and the defaults, as indented JSON member lines.
#pragma once

#include <ostream>
#include <string>

namespace dftkit {

// Writes the section's 19 lines, each ended by std::endl.
void fft_info_text(std::ostream& out);

// "Intel IPP <library text> (precision <bits>b)".
std::string ipp_plan_description(unsigned bits);

// Name, one blank and version of the FFT library's version record.
std::string ipp_version_text();

}  // namespace dftkit
