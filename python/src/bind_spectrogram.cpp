// Spectrograms: kirva._kirva.Spectrogram owns a KirvaSpectrogram; its magnitude array is a
// view of the library's matrix that keeps the owner alive.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <pybind11/stl.h>

#include "binding_common.h"

namespace kirva_python {

namespace {

// FFTW's planner is not re-entrant: computations from several threads take turns here.
std::mutex& compute_mutex() {
    // A function-local static is built once, even when several threads reach it first.
    static std::mutex mutex;
    return mutex;
}

struct FreeDeleter {
    // The library's axis vectors are released with std::free.
    void operator()(double* p) const { std::free(p); }
};

// Owns spect_ and frees it in its destructor. The sample count, overlap and rate are kept because
// the library's axis functions need them again.
class Spectrogram {
public:
    Spectrogram(KirvaSpectrogram* spect, int n_samples, int overlap, double sample_rate)
        : spect_(spect), n_samples_(n_samples), overlap_(overlap), sample_rate_(sample_rate) {}
    ~Spectrogram() { kirva_free_spectrogram(spect_); }
    Spectrogram(const Spectrogram&) = delete;
    Spectrogram& operator=(const Spectrogram&) = delete;

    KirvaSpectrogram& record() { return *spect_; }
    const KirvaSpectrogram& record() const { return *spect_; }

    // Column times from the library's own axis function.
    py::array_t<double> times() const {
        const int n = spect_->n_times;
        py::array_t<double> out(n);
        // With no columns, the library's axis function is never called.
        if (n == 0) return out;
        std::unique_ptr<double, FreeDeleter> axis(
            stft_get_time_vector(n_samples_, spect_->n_fft_points, overlap_, sample_rate_));
        if (!axis) throw std::bad_alloc();
        // Only the first n_times entries of the axis are copied.
        std::copy(axis.get(), axis.get() + n, out.mutable_data());
        return out;
    }

    // Row frequencies of the current band, from the library's full frequency axis.
    py::array_t<double> frequencies() const {
        const int n = std::max(spect_->n_frequencies, 0);
        // After band filtering, data points to the first kept row, so its distance from mem in
        // samples divided by n_times is that row's index. For example, 500 / 100 gives row 5.
        // Dividing by at least 1 avoids dividing by zero when there are no columns.
        const auto first =
            static_cast<long>((spect_->data - spect_->mem) / std::max(spect_->n_times, 1));
        py::array_t<double> out(n);
        std::unique_ptr<double, FreeDeleter> axis(
            stft_get_frequency_vector(spect_->n_fft_points, sample_rate_));
        if (!axis) throw std::bad_alloc();
        std::copy(axis.get() + first, axis.get() + first + n, out.mutable_data());
        return out;
    }

    // For example, a 1024-sample window with an overlap of 512 gives a hop of 512.
    int hop() const { return spect_->n_fft_points - overlap_; }
    int overlap() const { return overlap_; }
    double sample_rate() const { return sample_rate_; }

private:
    KirvaSpectrogram* spect_;
    int n_samples_;
    int overlap_;
    double sample_rate_;
};

std::unique_ptr<Spectrogram> compute(const py::array& samples, double sample_rate, int window,
                                     int overlap, std::optional<std::pair<double, double>> band) {
    if (!has_type(samples, py::dtype::of<double>()) || samples.ndim() != 1 ||
        !(samples.flags() & py::array::c_style))
        throw py::type_error("samples must be a contiguous one-dimensional float64 array");
    // The library takes an int sample count.
    if (samples.shape(0) > INT_MAX)
        throw py::value_error("at most 2147483647 samples per spectrogram");
    const int n_samples = static_cast<int>(samples.shape(0));
    // isfinite also rejects NaN, which a plain comparison would let through.
    if (!(std::isfinite(sample_rate) && sample_rate > 0.0))
        throw py::value_error("sample_rate must be a positive number");
    if (window < 1) throw py::value_error("window must be at least 1 sample");
    if (window > n_samples)
        throw py::value_error("window (" + std::to_string(window) +
                              ") is longer than the signal (" + std::to_string(n_samples) + ")");
    // An overlap below the window keeps the hop at 1 or more.
    if (overlap < 0 || overlap >= window)
        throw py::value_error("overlap must be from 0 to window - 1");
    if (band) {
        const auto [low, high] = *band;
        if (std::isnan(low) || std::isnan(high) || low > high)
            throw py::value_error("band must be (low, high) with low <= high");
        // The band's last row is high / df rounded; below row 0 nothing is left.
        if (std::trunc(high / (sample_rate / window) + 0.5) < 0.0)
            throw py::value_error("band lies below 0 Hz");
    }

    KirvaSpectrogram* spect = nullptr;
    KirvaError* error = nullptr;
    {
        py::gil_scoped_release release;
        std::lock_guard lock(compute_mutex());
        // Runs without the GIL and under the shared planner mutex. The samples stay valid because
        // the argument array is held for the whole call.
        spect = kirva_spectrogram_compute(static_cast<const double*>(samples.data()), n_samples,
                                          window, overlap, sample_rate, &error);
    }
    if (spect == nullptr) throw_library_error(error, "", "The spectrogram cannot be computed");
    // From here the wrapper's destructor frees spect.
    auto result = std::make_unique<Spectrogram>(spect, n_samples, overlap, sample_rate);
    // Filtering runs with the GIL held and outside the planner mutex.
    if (band) kirva_spectrogram_filter(spect, band->first, band->second);
    return result;
}

}  // namespace

void bind_spectrogram(py::module_& m) {
    py::class_<Spectrogram>(m, "Spectrogram",
                            "A magnitude spectrogram computed by libkirva (made by "
                            "kirva.spectrogram): magnitude[frequency row, time column] with "
                            "the axes times and frequencies.")
        .def_property_readonly(
            "magnitude",
            [](py::object self) {
                // The view is taken over a Spectrogram that self holds alive.
                auto& s = self.cast<Spectrogram&>().record();
                const py::ssize_t rows = std::max(s.n_frequencies, 0);
                const py::ssize_t cols = s.n_times;
                const auto item = static_cast<py::ssize_t>(sizeof(double));
                // A view of the library's matrix; `self` stays alive as long as the view.
                return py::array_t<double>({rows, cols}, {cols * item, item}, s.data, self);
            },
            "Magnitudes, frequencies x times (rows x columns), a view of the library's "
            "matrix: |sum w(m) x(k hop + m) exp(-2 pi i j m / N)|, not normalised.")
        .def_property_readonly("times", &Spectrogram::times,
                               "Centre of every window, seconds from the first sample.")
        .def_property_readonly("frequencies", &Spectrogram::frequencies,
                               "Frequency of every row, hertz.")
        .def_property_readonly(
            "dt", [](const Spectrogram& s) { return s.record().dt; },
            "Length of one window in seconds (window / sample_rate).")
        .def_property_readonly(
            "df", [](const Spectrogram& s) { return s.record().df; },
            "Spacing of the rows in hertz (sample_rate / window).")
        .def_property_readonly("hop", &Spectrogram::hop, "Samples between window starts.")
        .def_property_readonly(
            "window", [](const Spectrogram& s) { return s.record().n_fft_points; },
            "Window and FFT length in samples.")
        .def_property_readonly("overlap", &Spectrogram::overlap,
                               "Samples that consecutive windows share.")
        .def_property_readonly("sample_rate", &Spectrogram::sample_rate, "Samples per second.")
        .def_property_readonly(
            "frequency_min", [](const Spectrogram& s) { return s.record().frequency_min; },
            "Frequency of the first row, hertz.")
        .def_property_readonly(
            "frequency_max", [](const Spectrogram& s) { return s.record().frequency_max; },
            "Frequency of the last row, hertz.");

    // band defaults to None, so no filtering is done.
    m.def("spectrogram", &compute, py::arg("samples"), py::arg("sample_rate"), py::arg("window"),
          py::arg("overlap"), py::arg("band") = py::none(),
          "Computes the spectrogram of contiguous float64 samples (low level).");
}

}  // namespace kirva_python
