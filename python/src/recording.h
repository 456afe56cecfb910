// An open recording as the Python package holds it, shared by the binding files that read
// from it (frames, PPS marks, GPS decoding).
#pragma once

#include <mutex>
#include <string>

#include "binding_common.h"

namespace kirva_python {

class File {
public:
    // any_name: a Spectrum Lab or plain WAV opens whatever its name (KIRVA_FILE_ANY_NAME).
    File(const py::bytes& path, bool any_name);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    py::bytes record() const;  // the KirvaFileInfo record's bytes
    int channels() const { return info_.n_channels; }
    double sample_rate() const { return info_.sample_rate; }
    bool closed() const { return file_ == nullptr; }
    const std::string& path() const { return path_; }

    // Reads len(out) frames into `out`; returns the number read.
    py::ssize_t read_into(const py::array& out);
    py::ssize_t position();
    // Moves to frame `frame` (0 to n_frames) without reading; false when the library refuses.
    bool seek(py::ssize_t frame);
    py::array read_pps();
    void close();

    // Runs work(handle) with the handle's lock held; the caller has released the GIL.  `work`
    // returns the number of frames it read.
    template <class Work>
    py::ssize_t locked(Work&& work) {
        std::lock_guard lock(mutex_);
        const py::ssize_t n = work(open_file());
        position_ += n;
        return n;
    }

private:
    // Called with the mutex held and the GIL released.
    KirvaFile* open_file() {
        // Raised without the GIL: the exception only holds its text until pybind11 sets it.
        if (file_ == nullptr) throw py::value_error("I/O operation on a closed recording");
        return file_;
    }

    std::string path_;
    KirvaFileInfo info_{};
    KirvaFile* file_ = nullptr;
    py::ssize_t position_ = 0;  // frames read so far
    std::mutex mutex_;
};

}  // namespace kirva_python
