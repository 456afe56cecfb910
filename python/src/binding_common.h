// What every binding file shares: the library's errors as Python exceptions, the numpy dtype
// of a PPS mark, and argument checks that run before anything reaches the library (whose
// assertions would end the interpreter).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "kirva.h"

namespace kirva_python {

namespace py = pybind11;

// A library call failed with a KirvaError: raised in Python as kirva.KirvaError.
struct LibraryFailure {
    int code;
    std::string message;
    std::string path;
};

// Takes over a KirvaError record (released here) and throws it as a LibraryFailure.
[[noreturn]] void throw_library_error(KirvaError* error, const std::string& path,
                                      const char* fallback);

// Registers kirva.KirvaError (defined in kirva/_errors.py) as the translation of
// LibraryFailure.
void register_errors(py::module_& m);

// A file-system path handed over as bytes (os.fsencode), without embedded NUL bytes.
std::string checked_path(const py::bytes& path);

// numpy dtype of one KirvaPPS: [("position", "<i8"), ("time", "<M8[us]")].
py::dtype pps_dtype();

// A new 1-D array of marks copied from the library's table.
py::array marks_array(const KirvaPPS* marks, py::ssize_t n);

// A C-contiguous 1-D array of KirvaPPS records (itemsize 16): checked and returned as such.
const KirvaPPS* checked_marks(const py::array& marks, const char* what);

// The array's elements are of type `want`, in the machine's byte order.
bool has_type(const py::array& a, const py::dtype& want);

// A C-contiguous 2-D (frames, channels) array of dtype int16 or float64; `writeable` asks for
// an array the library may fill.
enum class SampleType { Int16, Float64 };
struct FrameBuffer {
    void* data;
    py::ssize_t n_frames;
    SampleType type;
};
FrameBuffer checked_frames(const py::array& frames, int n_channels, bool writeable,
                           const char* what);

}  // namespace kirva_python
