// kirva._kirva: the compiled half of the Python package, over libkirva's public C API.
#include "binding_common.h"

namespace kirva_python {
void bind_file(py::module_& m);
void bind_gps(py::module_& m);
void bind_simulate(py::module_& m);
void bind_spectrogram(py::module_& m);
void bind_time(py::module_& m);
void bind_timing(py::module_& m);
void bind_time_axis(py::module_& m);
}  // namespace kirva_python

// Errors are registered first so that exceptions from every later binding are translated. Each
// binding file then adds its functions to this module.
PYBIND11_MODULE(_kirva, m) {
    namespace kp = kirva_python;
    m.doc() = "libkirva for Python (the compiled part of the kirva package).";
    kp::register_errors(m);
    kp::bind_file(m);
    kp::bind_gps(m);
    kp::bind_simulate(m);
    kp::bind_spectrogram(m);
    kp::bind_time(m);
    kp::bind_timing(m);
    kp::bind_time_axis(m);
    // Format bits and error codes are exposed as plain ints; the error codes match the first
    // argument of kirva.KirvaError.
    m.attr("FORMAT_WAV") = int{KIRVA_FORMAT_WAV};
    m.attr("FORMAT_SL") = int{KIRVA_FORMAT_SL};
    m.attr("FORMAT_KIRVA") = int{KIRVA_FORMAT_KIRVA};
    m.attr("ERROR_SYSTEM") = int{KIRVA_ERROR_SYSTEM};
    m.attr("ERROR_INVALID_ARG") = int{KIRVA_ERROR_INVALID_ARG};
    m.attr("ERROR_INVALID_FORMAT") = int{KIRVA_ERROR_INVALID_FORMAT};
}
