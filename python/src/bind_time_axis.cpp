// Time of a frame and frame of a time (kirva_time_of_frame, kirva_frame_at_time) over arrays.
#include <vector>

#include "binding_common.h"
#include "recording_file.h"

namespace kirva_python {

namespace {

[[noreturn]] void raise_value_error(KirvaError* error) {
    throw py::value_error(kirva_recording::take_error_text(error, "The time cannot be converted"));
}

// frames: float64 array of any shape; returns int64 microseconds of the same shape.
py::array_t<int64_t> times_of(
    KirvaTime start, double rate,
    const py::array_t<double, py::array::c_style | py::array::forcecast>& frames) {
    py::array_t<int64_t> out(
        std::vector<py::ssize_t>(frames.shape(), frames.shape() + frames.ndim()));
    const double* in = frames.data();
    int64_t* times = out.mutable_data();
    const py::ssize_t n = frames.size();
    KirvaError* error = nullptr;
    int status = 0;
    {
        py::gil_scoped_release release;
        for (py::ssize_t i = 0; i < n && status == 0; ++i)
            status = kirva_time_of_frame(start, rate, in[i], &times[i], &error);
    }
    if (status != 0) raise_value_error(error);
    return out;
}

// times: int64 microseconds of any shape; returns float64 frames of the same shape.
py::array_t<double> frames_at(
    KirvaTime start, double rate,
    const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& times) {
    py::array_t<double> out(std::vector<py::ssize_t>(times.shape(), times.shape() + times.ndim()));
    const int64_t* in = times.data();
    double* frames = out.mutable_data();
    const py::ssize_t n = times.size();
    KirvaError* error = nullptr;
    int status = 0;
    {
        py::gil_scoped_release release;
        for (py::ssize_t i = 0; i < n && status == 0; ++i)
            status = kirva_frame_at_time(start, rate, in[i], &frames[i], &error);
    }
    if (status != 0) raise_value_error(error);
    return out;
}

}  // namespace

void bind_time_axis(py::module_& m) {
    m.def("time_of_frames", &times_of, py::arg("start"), py::arg("sample_rate"), py::arg("frames"),
          "Microseconds of the frames on the clock line (start, sample_rate) (low level).");
    m.def("frames_at_times", &frames_at, py::arg("start"), py::arg("sample_rate"), py::arg("times"),
          "Frames (float) at the times in microseconds on the clock line (low level).");
}

}  // namespace kirva_python
