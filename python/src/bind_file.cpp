// Recordings: reading (kirva._kirva.File) and creating (kirva._kirva.Writer).
//
// A handle serialises its own calls with a mutex taken after the GIL is released, so two
// threads on one recording take turns and two threads on two recordings run in parallel.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "atomic_output.h"
#include "binding_common.h"
#include "record_fields.h"
#include "recording.h"
#include "recording_file.h"

namespace kirva_python {

namespace {

// The library counts frames per call in 32 bits.
constexpr py::ssize_t kMaxFramesPerCall = 1 << 24;

// Moves n frames starting at frame `first` of the buffer in one library call. The offset is in
// samples, not bytes: for example, first = 3 with 2 channels starts at sample 6, and the typed
// pointer scales that by the sample size. Int16 buffers use the short routines and any other type
// takes the double path. The int32 cast of n is exact only because callers cap n at
// kMaxFramesPerCall.
int32_t transfer(KirvaFile* file, const FrameBuffer& buffer, py::ssize_t first, py::ssize_t n,
                 int n_channels, bool write) {
    const auto offset = static_cast<size_t>(first) * static_cast<size_t>(n_channels);
    const auto count = static_cast<int32_t>(n);
    if (buffer.type == SampleType::Int16) {
        short* p = static_cast<short*>(buffer.data) + offset;
        return write ? kirva_write_short(file, p, count) : kirva_read_short(file, p, count);
    }
    double* p = static_cast<double*>(buffer.data) + offset;
    return write ? kirva_write_double(file, p, count) : kirva_read_double(file, p, count);
}

// Moves frames in calls the library's 32-bit counts can take; stops at a short count.
py::ssize_t transfer_all(KirvaFile* file, const FrameBuffer& buffer, int n_channels, bool write) {
    // Frames moved so far; it is also the frame where the next call starts and the value returned.
    py::ssize_t done = 0;
    // An empty buffer skips the loop and returns 0. For example, 40,000,000 frames go in calls of
    // 16,777,216, 16,777,216 and 6,445,568.
    while (done < buffer.n_frames) {
        const py::ssize_t n = std::min(buffer.n_frames - done, kMaxFramesPerCall);
        const int32_t moved = transfer(file, buffer, done, n, n_channels, write);
        // A negative count from the library adds nothing, so done never goes backwards.
        if (moved > 0) done += moved;
        // Any count other than n ends the loop, whether it is short, zero or an error, because the
        // end of the recording or a failure would only repeat.
        if (moved != n) break;
    }
    return done;
}

// Copies the record's raw bytes in the compiled layout; FILE_INFO_SIZE and file_info_layout let
// Python read them.
py::bytes record_bytes(const KirvaFileInfo& info) {
    return py::bytes(reinterpret_cast<const char*>(&info), sizeof info);
}

KirvaFileInfo record_from(const py::bytes& record) {
    const std::string bytes = record;
    // The length must match exactly, so a record built for another layout is refused rather than
    // half copied.
    if (bytes.size() != sizeof(KirvaFileInfo))
        throw py::value_error("a station record takes " + std::to_string(sizeof(KirvaFileInfo)) +
                              " bytes");
    KirvaFileInfo info;
    // memcpy into a local struct does not depend on the string buffer's alignment.
    std::memcpy(&info, bytes.data(), sizeof info);
    return info;
}

}  // namespace

// With any_name the layer's kOpenFlags are used, which per the binding's docstring let Spectrum
// Lab and plain WAV files open under any name; otherwise only KIRVA_FILE_READ is used.
File::File(const py::bytes& path_bytes, bool any_name) : path_(checked_path(path_bytes)) {
    const unsigned int flags =
        any_name ? kirva_recording::kOpenFlags : static_cast<unsigned int>(KIRVA_FILE_READ);
    std::string error;
    int code = 0;
    std::optional<kirva_recording::Recording> recording;
    {
        py::gil_scoped_release release;
        // The open runs without the GIL, which is possible because it touches only C++ strings, so
        // other Python threads keep running during the file I/O.
        recording = kirva_recording::open_recording(path_, &error, &code, flags);
    }
    // Thrown after the release scope ends, so the exception is raised with the GIL held again.
    if (!recording) throw LibraryFailure{code, error, path_};
    info_ = recording->info;
    // Takes the handle out of recording->file; from here only close() and the destructor close it.
    file_ = recording->file.release();
}

File::~File() {
    // After close() file_ is null, so the handle is never closed twice.
    if (file_ != nullptr) kirva_close_file(file_);
}

// The record as it was filled at open; reads do not change info_.
py::bytes File::record() const { return record_bytes(info_); }

py::ssize_t File::read_into(const py::array& out) {
    // The array is checked while the GIL is still held, because checking inspects the Python
    // object.
    const FrameBuffer buffer = checked_frames(out, info_.n_channels, true, "out");
    py::gil_scoped_release release;
    // The GIL is released before locked() takes the handle's mutex. Following this order in every
    // method keeps one thread from holding the mutex while it waits for the GIL that another
    // thread holds while it waits for the mutex. The result can fall short of len(out) at the end
    // of the recording.
    return locked(
        [&](KirvaFile* file) { return transfer_all(file, buffer, info_.n_channels, false); });
}

py::ssize_t File::position() {
    py::gil_scoped_release release;
    // Locked so the value cannot be read while another thread's seek is updating it.
    std::lock_guard lock(mutex_);
    return position_;
}

bool File::seek(py::ssize_t frame) {
    py::gil_scoped_release release;
    std::lock_guard lock(mutex_);
    // Any result other than the requested frame, including an error code, leaves position_ as it
    // was.
    if (kirva_seek_frame(open_file(), frame) != frame) return false;
    position_ = frame;
    return true;
}

py::array File::read_pps() {
    std::vector<KirvaPPS> marks;
    std::string error;
    bool read = false;
    {
        py::gil_scoped_release release;
        std::lock_guard lock(mutex_);
        // Reads info_.n_pps marks into the vector under the lock, so no read or seek on the same
        // handle interleaves.
        read = kirva_recording::read_marks(open_file(), info_.n_pps, path_, marks, &error);
    }
    if (!read) throw LibraryFailure{KIRVA_ERROR_INVALID_FORMAT, error, path_};
    // The array is built from the vector after the GIL is back, since it creates Python objects.
    return marks_array(marks.data(), static_cast<py::ssize_t>(marks.size()));
}

void File::close() {
    py::gil_scoped_release release;
    std::lock_guard lock(mutex_);
    // Errors from closing are ignored here, unlike in Writer::close. Setting file_ to null makes a
    // second close and the destructor do nothing.
    if (file_ != nullptr) kirva_close_file(file_);
    file_ = nullptr;
}

namespace {

// Owns a handle opened for writing. write and write_pps append under mutex_, and close finalises
// the file and reports failure. Copying is deleted so that only one object ever closes the handle.
class Writer {
public:
    Writer(const py::bytes& path_bytes, const py::bytes& record)
        : path_(checked_path(path_bytes)), info_(record_from(record)) {
        if (info_.n_channels < 1 || info_.n_channels > KIRVA_MAX_CHANNELS)
            throw py::value_error("n_channels must be from 1 to " +
                                  std::to_string(KIRVA_MAX_CHANNELS));
        // Written as a negated conjunction so a NaN rate, for which every comparison is false, is
        // refused too.
        if (!(info_.sample_rate >= 1.0 && info_.sample_rate <= INT32_MAX))
            throw py::value_error("sample_rate must be from 1 to 2147483647 frames per second");
        KirvaError* error = nullptr;
        {
            py::gil_scoped_release release;
            file_ = kirva_open_file(path_.c_str(), KIRVA_FILE_WRITE, &info_, &error);
        }
        // The library's error is reported only after the GIL is reacquired.
        if (file_ == nullptr) throw_library_error(error, path_, "The recording cannot be created");
    }
    ~Writer() {
        if (file_ != nullptr) kirva_close_file(file_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void write(const py::array& frames) {
        // The false argument here contrasts with File::read_into's true. The frames are only read
        // from.
        const FrameBuffer buffer = checked_frames(frames, info_.n_channels, false, "data");
        py::ssize_t written = 0;
        {
            py::gil_scoped_release release;
            std::lock_guard lock(mutex_);
            written = transfer_all(open_file(), buffer, info_.n_channels, true);
        }
        // An empty array writes 0 of 0 frames and passes; any shortfall, including an error
        // partway, raises.
        if (written != buffer.n_frames)
            throw LibraryFailure{KIRVA_ERROR_SYSTEM, "Not every frame could be written", path_};
    }

    void write_pps(const py::array& marks) {
        const KirvaPPS* table = checked_marks(marks, "pps");
        const py::ssize_t n = marks.shape(0);
        // n times the mark size must stay within INT32_MAX bytes; this also keeps the int32 count
        // below exact.
        if (n > INT32_MAX / static_cast<py::ssize_t>(sizeof(KirvaPPS)))
            throw py::value_error("too many PPS marks for one recording");
        // An empty table still needs a valid address.
        static const KirvaPPS none{};
        int32_t taken = 0;
        {
            py::gil_scoped_release release;
            std::lock_guard lock(mutex_);
            taken = kirva_write_pps(open_file(), n > 0 ? table : &none, static_cast<int32_t>(n));
        }
        // A negative return from the library also differs from n and raises.
        if (taken != n)
            throw LibraryFailure{KIRVA_ERROR_SYSTEM, "The PPS marks could not be stored", path_};
    }

    void close() {
        int result = 0;
        {
            py::gil_scoped_release release;
            std::lock_guard lock(mutex_);
            // Closing an already closed writer returns quietly without raising.
            if (file_ == nullptr) return;
            result = kirva_close_file(file_);
            // Cleared even when closing failed, so a failed close is not retried and the
            // destructor leaves the handle alone.
            file_ = nullptr;
        }
        if (result != 0)
            throw LibraryFailure{KIRVA_ERROR_SYSTEM, "The recording could not be completed", path_};
    }

    bool closed() const { return file_ == nullptr; }

private:
    // Every use of the handle goes through here with mutex_ held, so a call after close raises
    // ValueError instead of passing null to the library.
    KirvaFile* open_file() {
        // Raised without the GIL: the exception only holds its text until pybind11 sets it.
        if (file_ == nullptr) throw py::value_error("I/O operation on a closed recording");
        return file_;
    }

    std::string path_;
    KirvaFileInfo info_;
    KirvaFile* file_ = nullptr;
    // Serialises write, write_pps and close on one writer.
    std::mutex mutex_;
};

// A file that appears whole or not at all (the recording layer's writer): Python writes to
// temp_path, then commits or discards.  Failures raise OSError with the system's error number.
class AtomicFile {
public:
    explicit AtomicFile(const py::bytes& path_bytes) : path_(checked_path(path_bytes)) {
        std::string error;
        bool created = false;
        {
            py::gil_scoped_release release;
            // Creation runs without the GIL; on failure, raise() needs the GIL, so it is called
            // after the block.
            created = output_.create(path_, &error);
        }
        if (!created) raise(error);
    }

    // Python writes the content at this temporary path before calling commit or discard.
    py::bytes temp_path() const { return py::bytes(output_.temp_path()); }

    void commit(bool replace) {
        std::string error;
        bool done = false;
        {
            py::gil_scoped_release release;
            done = output_.commit(replace, &error);
        }
        if (!done) raise(error);
    }

    // Runs with the GIL held and reports nothing.
    void discard() { output_.discard(); }

private:
    [[noreturn]] void raise(const std::string& error) {
        // A non-zero system error number selects strerror's text; otherwise the layer's own
        // message is used.
        const int number = output_.error_number();
        py::object path = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeFSDefaultAndSize(path_.data(), static_cast<py::ssize_t>(path_.size())));
        py::object exception = py::reinterpret_borrow<py::object>(PyExc_OSError)(
            number, number != 0 ? std::strerror(number) : error, path);
        // Calling OSError with an errno can return a subclass such as FileNotFoundError for
        // ENOENT. Setting the error with the object's own type keeps that subclass for the Python
        // caller.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
        throw py::error_already_set();
    }

    std::string path_;
    kirva_recording::AtomicOutput output_;
};

// The text fields and their sizes (terminator included), from the recording layer's table.
py::dict text_field_sizes() {
    py::dict sizes;
    for (const kirva_recording::TextField& f : kirva_recording::text_fields())
        sizes[f.name] = f.size;
    return sizes;
}

// Offsets of the record's fields, so the Python side can check its numpy dtype against the
// compiled layout.
py::dict record_layout() {
    py::dict layout;
// The macro stringifies each name, so the dictionary keys are spelled exactly like the struct
// members.
#define KIRVA_FIELD(name) layout[#name] = offsetof(KirvaFileInfo, name)
    KIRVA_FIELD(version);
    KIRVA_FIELD(format);
    KIRVA_FIELD(n_channels);
    KIRVA_FIELD(n_frames);
    KIRVA_FIELD(sample_rate);
    KIRVA_FIELD(lo_frequency);
    KIRVA_FIELD(start);
    KIRVA_FIELD(duration);
    KIRVA_FIELD(n_pps);
    KIRVA_FIELD(beacon_latitude);
    KIRVA_FIELD(beacon_longitude);
    KIRVA_FIELD(beacon_altitude);
    KIRVA_FIELD(beacon_frequency);
    KIRVA_FIELD(beacon_power);
    KIRVA_FIELD(beacon_polarisation);
    KIRVA_FIELD(antenna_id);
    KIRVA_FIELD(antenna_latitude);
    KIRVA_FIELD(antenna_longitude);
    KIRVA_FIELD(antenna_altitude);
    KIRVA_FIELD(antenna_azimuth);
    KIRVA_FIELD(antenna_elevation);
    KIRVA_FIELD(beacon_code);
    KIRVA_FIELD(observer_code);
    KIRVA_FIELD(station_code);
    KIRVA_FIELD(description);
    KIRVA_FIELD(reserved);
#undef KIRVA_FIELD
    return layout;
}

}  // namespace

void bind_file(py::module_& m) {
    // The same byte count that record_from demands of a record passed to Writer.
    m.attr("FILE_INFO_SIZE") = sizeof(KirvaFileInfo);
    m.def("file_info_layout", &record_layout,
          "Byte offset of every KirvaFileInfo field, as compiled.");
    m.attr("TEXT_FIELD_SIZES") = text_field_sizes();
    m.def(
        "kind_name",
        [](int32_t format) {
            // Every field other than format is zero, so the name comes from the format value
            // alone.
            KirvaFileInfo info{};
            info.format = format;
            return std::string(kirva_recording::kind_name(info));
        },
        py::arg("format"), "\"station\", \"spectrum_lab\" or \"wav\" from a record's format.");

    py::class_<AtomicFile>(m, "AtomicFile",
                           "A file written under a temporary name beside `path` and renamed "
                           "into place on commit (synced, as every file the tools create).")
        .def(py::init<const py::bytes&>(), py::arg("path"))
        .def_property_readonly("temp_path", &AtomicFile::temp_path)
        .def("commit", &AtomicFile::commit, py::arg("replace") = true)
        .def("discard", &AtomicFile::discard);

    py::class_<File>(m, "File", "An open recording (low level; use kirva.open).")
        .def(py::init<const py::bytes&, bool>(), py::arg("path"), py::arg("any_name") = true,
             "Opens the recording at `path` (bytes, as os.fsencode gives); with any_name a "
             "Spectrum Lab or plain WAV opens whatever its name.")
        .def_property_readonly("record", &File::record,
                               "The KirvaFileInfo record as bytes, as the library filled it.")
        .def_property_readonly("channels", &File::channels)
        .def_property_readonly("closed", &File::closed)
        .def_property_readonly("position", &File::position, "Frames read so far.")
        .def("read_into", &File::read_into, py::arg("out"),
             "Reads len(out) frames into `out` (C-contiguous (frames, channels), int16 or "
             "float64); returns the number of frames read.")
        .def("seek", &File::seek, py::arg("frame"),
             "Moves to frame `frame` (0 to n_frames) without reading the frames between; "
             "False (position unchanged) when the library refuses.")
        .def("read_pps", &File::read_pps, "The recording's PPS marks as a structured array.")
        .def("close", &File::close);

    m.def(
        "explain_file",
        [](const py::bytes& path, bool any_name) -> py::object {
            const std::string p = checked_path(path);
            std::string why;
            {
                py::gil_scoped_release release;
                why = kirva_recording::explain_file(
                    p, any_name ? kirva_recording::kOpenFlags
                                : static_cast<unsigned int>(KIRVA_FILE_READ));
            }
            // The layer gives an empty string when it finds nothing to explain, and this returns
            // None.
            if (why.empty()) return py::none();
            return py::str(why);
        },
        py::arg("path"), py::arg("any_name") = true,
        "Why the file does not read whole (a format not read, cut short), or None.");
    m.def(
        "parse_filename",
        [](const py::bytes& path) {
            const std::string p = checked_path(path);
            KirvaFileInfo info{};
            KirvaError* error = nullptr;
            // Runs with the GIL held and reads only the name; a non-zero return raises with the
            // library's error.
            if (kirva_parse_filename(p.c_str(), &info, &error) != 0)
                throw_library_error(error, p, "The name is not a station name");
            return record_bytes(info);
        },
        py::arg("path"),
        "The KirvaFileInfo record (bytes) that a station file name gives; the file is not read.");

    py::class_<Writer>(m, "Writer", "A recording being created (low level; use kirva.write).")
        .def(py::init<const py::bytes&, const py::bytes&>(), py::arg("path"), py::arg("record"))
        .def("write", &Writer::write, py::arg("frames"),
             "Appends C-contiguous (frames, channels) int16 or float64 frames.")
        .def("write_pps", &Writer::write_pps, py::arg("marks"))
        .def("close", &Writer::close, "Completes the file: header, station chunks.")
        .def_property_readonly("closed", &Writer::closed);
}

}  // namespace kirva_python
