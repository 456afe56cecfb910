/*
 * Implements the helpers shared by the Python bindings. A KirvaError record becomes a
 * LibraryFailure, and that becomes kirva.KirvaError. Paths, PPS mark arrays and frame arrays are
 * checked before their raw pointers reach the library. register_errors must run before any binding
 * throws LibraryFailure for the translation to apply. pps_dtype, marks_array and checked_marks
 * rely on one 16-byte record layout, an int64 position and a microsecond datetime, which the
 * static_assert pins down.
 */
#include "binding_common.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kirva_python {

// Starts from KIRVA_ERROR_SYSTEM and the fallback text. A given record supplies the code and the
// message and is freed here, so callers must not free it again.
void throw_library_error(KirvaError* error, const std::string& path, const char* fallback) {
    LibraryFailure failure{KIRVA_ERROR_SYSTEM, fallback, path};
    if (error != nullptr) {
        failure.code = error->code;
        if (error->message != nullptr) failure.message = error->message;
        kirva_free_error(error);
    }
    throw failure;
}

void register_errors(py::module_& m) {
    // Imported once and kept for the life of the process, like the module itself.
    static py::handle error_type =
        py::object(py::module_::import("kirva._errors").attr("KirvaError")).release();
    m.attr("KirvaError") = error_type;
    py::register_exception_translator([](std::exception_ptr p) {
        // Only LibraryFailure is handled here; any other exception leaves this translator for the
        // ones pybind11 tries next.
        try {
            if (p) std::rethrow_exception(p);
        } catch (const LibraryFailure& e) {
            // Without a path the exception gets (code, message). With one, a third argument is
            // added, decoded the way Python decodes file names.
            py::object args =
                e.path.empty()
                    ? py::make_tuple(e.code, e.message)
                    : py::make_tuple(
                          e.code, e.message,
                          py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
                              e.path.data(), static_cast<py::ssize_t>(e.path.size()))));
            PyErr_SetObject(error_type.ptr(), args.ptr());
        }
    });
}

std::string checked_path(const py::bytes& path) {
    std::string text = path;
    if (text.empty()) throw py::value_error("the path is empty");
    // memchr scans the full size, since an inner NUL would cut the path short once it is used as a
    // C string.
    if (std::memchr(text.data(), '\0', text.size()) != nullptr)
        throw py::value_error("the path contains a NUL byte");
    return text;
}

py::dtype pps_dtype() {
    // Built once from a numpy field list and kept as a released handle; each call borrows a new
    // reference to it.
    static py::handle dtype = [] {
        py::list fields;
        fields.append(py::make_tuple("position", "<i8"));
        fields.append(py::make_tuple("time", "<M8[us]"));
        return py::module_::import("numpy").attr("dtype")(fields).release();
    }();
    return py::reinterpret_borrow<py::dtype>(dtype);
}

py::array marks_array(const KirvaPPS* marks, py::ssize_t n) {
    static_assert(sizeof(KirvaPPS) == 16);
    py::array out(pps_dtype(), std::vector<py::ssize_t>{n});
    // The copy relies on the dtype matching KirvaPPS byte for byte. It is skipped for n 0, where
    // marks may be null.
    if (n > 0) std::memcpy(out.mutable_data(), marks, static_cast<size_t>(n) * sizeof(KirvaPPS));
    return out;
}

const KirvaPPS* checked_marks(const py::array& marks, const char* what) {
    if (marks.ndim() != 1) throw py::value_error(std::string(what) + " must be one-dimensional");
    // Only the item size and contiguity are checked here, not the field names.
    if (marks.itemsize() != static_cast<py::ssize_t>(sizeof(KirvaPPS)) ||
        !(marks.flags() & py::array::c_style))
        throw py::type_error(std::string(what) + " must be a contiguous array of PPS marks");
    return static_cast<const KirvaPPS*>(marks.data());
}

bool has_type(const py::array& a, const py::dtype& want) {
    // Equal type numbers in the machine's own byte order; dtype objects need not be identical.
    constexpr char foreign = std::endian::native == std::endian::little ? '>' : '<';
    // Native-order arrays report '=' and one-byte ones '|', so only the opposite explicit marker
    // fails. On little-endian, '>i2' fails and '<i2' passes.
    return a.dtype().num() == want.num() && a.dtype().byteorder() != foreign;
}

FrameBuffer checked_frames(const py::array& frames, int n_channels, bool writeable,
                           const char* what) {
    const std::string name(what);
    FrameBuffer buffer{nullptr, 0, SampleType::Int16};
    if (has_type(frames, py::dtype::of<int16_t>())) {
        buffer.type = SampleType::Int16;
    } else if (has_type(frames, py::dtype::of<double>())) {
        buffer.type = SampleType::Float64;
    } else {
        throw py::type_error(name + " must have dtype int16 or float64, not " +
                             std::string(py::str(frames.dtype())));
    }
    if (frames.ndim() != 2 || frames.shape(1) != n_channels)
        throw py::value_error(name + " must have the shape (frames, " + std::to_string(n_channels) +
                              ")");
    if (!(frames.flags() & py::array::c_style))
        throw py::value_error(name + " must be C-contiguous");
    if (writeable && !frames.writeable()) throw py::value_error(name + " is read-only");
    buffer.n_frames = frames.shape(0);
    // const is dropped so the library can fill the buffer; a read-only array gets here only when
    // writeable is false.
    buffer.data = const_cast<void*>(frames.data());
    return buffer;
}

}  // namespace kirva_python
