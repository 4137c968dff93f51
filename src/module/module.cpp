// The extension module sdk_python3_module: its version and info texts, the
// float32 and float64 sub-modules, the decibel helpers and the processing entry
// points. nanobind's NB_MODULE provides the multi-phase initialisation: the
// exported PyInit_ function only returns the module definition, and the body
// below runs as its execution step.
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "dftkit/fft_info_text.hpp"
#include "module/conversions.hpp"
#include "module/estimation_f0_entry.hpp"
#include "module/ola_entry.hpp"
#include "module/spectral_comparison.hpp"
#include "module/transform_entry.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kVersion = "0.51.2";

// {"dftkit":{<the FFT layer's lines>},"version":"<version>"}
std::string info_text() {
    std::ostringstream text;
    text << "{" << "\"dftkit\":{";
    dftkit::fft_info_text(text);
    text << "}," << "\"version\":\"" << kVersion << "\"" << "}";
    return text.str();
}

// The sub-module "<module>.<name>", registered in sys.modules under that name,
// with the size in bytes, epsilon, smallest normal and largest finite value of T.
template <typename T>
void add_float_submodule(nb::module_& module, const char* name, const char* doc) {
    nb::module_ sub = module.def_submodule(name, doc);
    sub.attr("size") = static_cast<int>(sizeof(T));
    sub.attr("eps") = static_cast<double>(std::numeric_limits<T>::epsilon());
    sub.attr("min") = static_cast<double>(std::numeric_limits<T>::min());
    sub.attr("max") = static_cast<double>(std::numeric_limits<T>::max());
}

// Decibels to linear gain, in single precision.
float db2lin(float db) { return std::pow(10.0f, db * 0.05f); }

// Linear gain to decibels, in single precision.
float lin2db(float gain) { return 20.0f * std::log10(std::fabs(gain)); }

// The shape shared by the entry points that take (signal, rate, **options) and
// return a float32 array: positional-only signal and rate, every keyword
// gathered into the options dict.
using SignalEntry = sdk::OutputArray (*)(sdk::SignalArray, float, nb::kwargs);

void def_signal_entry(nb::module_& module, const char* name, SignalEntry entry) {
    module.def(name, entry, nb::rv_policy::take_ownership);
}

}  // namespace

NB_MODULE(sdk_python3_module, m) {
    m.attr("import_version") = kVersion;
    m.def("eoi", []() {}, nb::rv_policy::take_ownership);
    m.def("uneoi", []() {}, nb::rv_policy::take_ownership);
    const std::string info = info_text();
    m.attr("import_info_str") = nb::str(info.c_str(), info.size());

    add_float_submodule<float>(m, "float32", "This is float32 sub-module.");
    add_float_submodule<double>(m, "float64", "This is float64 sub-module.");

    m.def("db2lin", &db2lin, "db2lin");
    m.def("lin2db", &lin2db, "lin2db");

    // The processing entry points, one line each, in this order:
    m.def("import_transform", &sdk::import_transform, nb::rv_policy::take_ownership);
    def_signal_entry(m, "import_ola", &sdk::import_ola);
    def_signal_entry(m, "import_estimation_f0", &sdk::import_estimation_f0);
    m.def("stft_compare", &sdk::stft_compare, nb::rv_policy::take_ownership);
}
