// Magnitude spectrogram by short-time Fourier transform, its band view and its axes.
#include <fftw3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>

#include "check.h"
#include "error.h"
#include "kirva.h"
#include "mem.h"
#include "owned.h"

namespace {

// The value the window has always used; kept as written so results stay comparable.
constexpr double kTwoPi = 6.28318530717958;

// FFTW's planner (plan creation and destruction) is not re-entrant; executing a plan is.
// Serialising the planner here lets callers compute spectrograms from several threads.
std::mutex& planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

struct PlanDeleter {
    void operator()(fftw_plan plan) const {
        std::lock_guard lock(planner_mutex());
        fftw_destroy_plan(plan);
    }
};

using Record = kirva::Owned<KirvaSpectrogram>;
using Matrix = kirva::Owned<double[]>;
using RealBuffer = kirva::Resource<double[], fftw_free>;
using ComplexBuffer = kirva::Resource<fftw_complex[], fftw_free>;
using Plan = std::unique_ptr<std::remove_pointer_t<fftw_plan>, PlanDeleter>;

// a × b × c bytes, or SIZE_MAX when the true size does not fit in size_t.
size_t byte_size(size_t a, size_t b, size_t c) {
    size_t ab = 0;
    size_t abc = 0;
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) {
        return SIZE_MAX;
    }
    return abc;
}

void set_alloc_error(KirvaError** error, size_t size) {
    error_set(error, 12, "Failed to allocate %lu bytes of memory",
              static_cast<unsigned long>(size));
}

// Symmetric Hamming window; the cosine is evaluated for the first half and mirrored.
void compute_hamming(std::span<double> w) {
    const size_t n = w.size();
    if (n == 1) {
        w[0] = 1.0;
        return;
    }
    const size_t half = (n % 2 == 0) ? n / 2 : (n + 1) / 2;
    // i * 2pi / (N - 1) in that order: a precomputed step would change the last bits.
    const double denominator = static_cast<double>(n - 1);
    for (size_t i = 0; i < half; ++i) {
        const double value = 0.54 - 0.46 * std::cos(static_cast<double>(i) * kTwoPi / denominator);
        w[i] = value;
        w[n - 1 - i] = value;
    }
}

// The matrix is filled column by column, so the first window touches a fresh page in every
// row: an hour of 48 kHz through 1024 points took 340 000 page faults of 4 KiB, which cost
// several times the transforms themselves (most of all in a virtual machine).  Asking for
// transparent huge pages on the block's whole pages cuts that to under two thousand; the
// stores themselves then stay in cache, since the 513 partly written lines of a column are
// completed by the next windows.  Only a hint: the values and the block (a heap block
// released with free) are the same whether the kernel follows it or not.
void advise_huge_pages(void* block, size_t bytes) {
#ifdef MADV_HUGEPAGE
    // Below two huge pages of 2 MiB there is hardly a whole huge page to gain.
    constexpr size_t kWorthAsking = size_t{4} << 20;
    const long page = sysconf(_SC_PAGESIZE);
    if (bytes < kWorthAsking || page <= 0) return;
    const auto page_size = static_cast<uintptr_t>(page);
    const auto start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t first = (start + page_size - 1) / page_size * page_size;
    const uintptr_t end = (start + bytes) / page_size * page_size;
    // A kernel without huge pages refuses the advice; the block is as good without it.
    if (end > first) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

struct Layout {
    int n_times;
    int rows;
    size_t hop;
};

// Up to this many rows, the lines that a column's stores leave partly written (one per row)
// stay in the caches until the next windows complete them, and each window's magnitudes go
// straight down its column.  With more rows (8192 points and up) they are evicted first, so
// a group of windows is staged in a small block and written out row by row, a cache line of
// each row at once: a quarter faster at 16384 points, and slower at 1024, where the grouped
// stores come in bursts that no transform overlaps.
constexpr size_t kMaxRowsForColumns = 4096;
// Windows per group: eight doubles make one cache line of a row.
constexpr size_t kGroup = 8;

// One window through the plan, which reads `input` and writes `output`, and the magnitudes of
// its bins: the same code for both fills below, which differ only in where the values land.
struct Transform {
    const double* samples;
    size_t hop;
    std::span<double> input;
    std::span<const double> window;
    const fftw_complex* output;
    fftw_plan plan;

    void run(size_t k) const {
        const double* x = samples + k * hop;
        for (size_t m = 0; m < input.size(); ++m) input[m] = window[m] * x[m];
        fftw_execute(plan);
    }
    // The magnitude of bin j, written the same way in both fills so no value can differ.
    double magnitude(size_t j) const {
        const double re = output[j][0];
        const double im = output[j][1];
        return std::sqrt(re * re + im * im);
    }
};

// Cuts the signal into windows and stores each window's magnitudes in column k of the
// row-major matrix.  `scratch` (kGroup × rows doubles, or null) holds a group of windows for
// a matrix with many rows.
void transform_windows(const Transform& t, const Layout& layout, double* scratch, double* matrix) {
    const size_t n_times = static_cast<size_t>(layout.n_times);
    const size_t rows = static_cast<size_t>(layout.rows);
    if (scratch == nullptr || rows <= kMaxRowsForColumns) {
        for (size_t k = 0; k < n_times; ++k) {
            t.run(k);
            double* cell = matrix + k;
            for (size_t j = 0; j < rows; ++j, cell += n_times) *cell = t.magnitude(j);
        }
        return;
    }
    for (size_t k = 0; k < n_times; k += kGroup) {
        const size_t count = std::min(kGroup, n_times - k);
        for (size_t g = 0; g < count; ++g) {
            t.run(k + g);
            double* staged = scratch + g * rows;
            for (size_t j = 0; j < rows; ++j) staged[j] = t.magnitude(j);
        }
        double* cell = matrix + k;
        for (size_t j = 0; j < rows; ++j, cell += n_times) {
            for (size_t g = 0; g < count; ++g) cell[g] = scratch[g * rows + j];
        }
    }
}

KirvaSpectrogram* compute(const double* samples, int n_samples, int n_fft_points,
                          int n_overlap_points, double sample_rate, KirvaError** error) {
    if (n_fft_points > n_samples) {
        error_set(error, KIRVA_ERROR_INVALID_ARG,
                  "The number of FFT points cannot be greater than the number of samples");
        return nullptr;
    }
    if (n_overlap_points >= n_fft_points || n_overlap_points < 0) {
        error_set(error, KIRVA_ERROR_INVALID_ARG,
                  "The number of samples to overlap must be less than the number of FFT points");
        return nullptr;
    }
    KIRVA_CHECK(samples != NULL);

    const int hop = n_fft_points - n_overlap_points;
    const Layout layout{(n_samples - n_overlap_points) / hop, n_fft_points / 2 + 1,
                        static_cast<size_t>(hop)};
    const size_t n_fft = static_cast<size_t>(n_fft_points);

    Record record(static_cast<KirvaSpectrogram*>(mem_alloc(sizeof(KirvaSpectrogram))));
    if (!record) {
        set_alloc_error(error, sizeof(KirvaSpectrogram));
        return nullptr;
    }
    KirvaSpectrogram& spect = *record;
    spect.n_frequencies = layout.rows;
    spect.n_times = layout.n_times;
    spect.n_fft_points = n_fft_points;
    spect.df = sample_rate / n_fft_points;
    spect.dt = n_fft_points / sample_rate;
    spect.frequency_min = 0.0;
    spect.frequency_max = spect.df * (n_fft_points / 2);

    // Never ask for a short block: a size that does not fit is reported as it stands.
    const size_t matrix_bytes = byte_size(static_cast<size_t>(layout.n_times),
                                          static_cast<size_t>(layout.rows), sizeof(double));
    Matrix matrix(matrix_bytes == SIZE_MAX ? nullptr
                                           : static_cast<double*>(mem_alloc(matrix_bytes)));
    if (!matrix) {
        set_alloc_error(error, matrix_bytes);
        return nullptr;
    }
    advise_huge_pages(matrix.get(), matrix_bytes);

    // Input and window share one block: the first half is the transform's input.
    const size_t input_bytes = byte_size(2, n_fft, sizeof(double));
    RealBuffer input(static_cast<double*>(fftw_malloc(input_bytes)));
    if (!input) {
        set_alloc_error(error, input_bytes);
        return nullptr;
    }
    const size_t output_bytes =
        byte_size(static_cast<size_t>(layout.rows), 1, sizeof(fftw_complex));
    ComplexBuffer output(static_cast<fftw_complex*>(fftw_malloc(output_bytes)));
    if (!output) {
        set_alloc_error(error, output_bytes);
        return nullptr;
    }

    const std::span<double> in(input.get(), n_fft);
    const std::span<double> window(input.get() + n_fft, n_fft);
    compute_hamming(window);

    Plan plan;
    {
        std::lock_guard lock(planner_mutex());
        plan.reset(fftw_plan_dft_r2c_1d(n_fft_points, input.get(), output.get(), FFTW_ESTIMATE));
    }
    KIRVA_CHECK(plan != NULL);

    // The group's block is a help, not a need: without it the columns are filled directly.
    kirva::Owned<double[]> scratch;
    if (static_cast<size_t>(layout.rows) > kMaxRowsForColumns) {
        scratch.reset(static_cast<double*>(
            std::malloc(byte_size(kGroup, static_cast<size_t>(layout.rows), sizeof(double)))));
    }
    const Transform transform{samples, layout.hop, in, window, output.get(), plan.get()};
    transform_windows(transform, layout, scratch.get(), matrix.get());

    // Plan, output and input are released in that order as the owners go out of scope.
    spect.mem = matrix.release();
    spect.data = spect.mem;
    return record.release();
}

// Row of `frequency` on a grid of `df`: frequency / df + 0.5 truncated toward zero.  Kept in
// double so the caller can clamp it before any conversion to int.
double rounded_row(double frequency, double df) { return std::trunc(frequency / df + 0.5); }

}  // namespace

extern "C" {

KIRVA_API KirvaSpectrogram* kirva_spectrogram_compute(const double* samples, int n_samples,
                                                      int n_fft_points, int n_overlap_points,
                                                      double sample_rate, KirvaError** error) {
    try {
        return compute(samples, n_samples, n_fft_points, n_overlap_points, sample_rate, error);
    } catch (const std::exception& e) {
        // Only the planner lock can throw; everything allocated so far is already released.
        error_set(error, KIRVA_ERROR_SYSTEM, "%s", e.what());
        return nullptr;
    }
}

KIRVA_API void kirva_free_spectrogram(KirvaSpectrogram* spect) {
    KIRVA_CHECK(spect != NULL);
    std::free(spect->mem);
    std::free(spect);
}

KIRVA_API void kirva_spectrogram_filter(KirvaSpectrogram* spect, double freq_min, double freq_max) {
    KIRVA_CHECK(spect != NULL);
    if (freq_min > freq_max) return;
    // A band edge that is not a number selects nothing sensible: keep the current view.
    if (std::isnan(freq_min) || std::isnan(freq_max)) return;
    const int top = spect->n_fft_points / 2;

    double first = rounded_row(freq_min, spect->df);
    if (!(first >= 0.0 && first <= top)) first = 0.0;
    double last = rounded_row(freq_max, spect->df);
    if (!(last <= top)) last = top;
    // Both edges below 0 Hz: an empty view (no rows) that still points inside mem.
    if (last < 0.0) last = -1.0;

    const int f0 = static_cast<int>(first);
    const int fn = static_cast<int>(last);
    spect->n_frequencies = fn - f0 + 1;
    spect->frequency_min = f0 * spect->df;
    spect->frequency_max = fn * spect->df;
    spect->data = spect->mem + static_cast<size_t>(f0) * static_cast<size_t>(spect->n_times);
}

KIRVA_API double* stft_get_frequency_vector(int n_window, double sample_rate) {
    if (n_window < 1) return nullptr;
    const size_t n = static_cast<size_t>(n_window / 2 + 1);
    auto* vector = static_cast<double*>(std::malloc(n * sizeof(double)));
    if (!vector) return nullptr;
    const double df = sample_rate / n_window;
    for (size_t i = 0; i < n; ++i) vector[i] = static_cast<double>(i) * df;
    return vector;
}

}  // extern "C"

namespace {

// Hop and window count of the axis functions, in 64 bits so no argument can overflow them;
// a count of 0 means there is no window to describe (hop 0 or less, or too short a signal).
struct Windows {
    int64_t hop;
    int64_t count;
};

Windows count_windows(int n_signal, int n_window, int n_overlap) {
    const int64_t hop = int64_t{n_window} - n_overlap;
    if (hop <= 0) return {hop, 0};
    const int64_t count = (int64_t{n_signal} - n_overlap) / hop;
    return {hop, count > 0 ? count : 0};
}

double window_centre(int64_t index, int64_t hop, int n_window, double sample_rate) {
    return (static_cast<double>(index) * static_cast<double>(hop) + n_window * 0.5) / sample_rate;
}

}  // namespace

extern "C" {

KIRVA_API double* stft_get_time_vector(int n_signal, int n_window, int n_overlap,
                                       double sample_rate) {
    const Windows windows = count_windows(n_signal, n_window, n_overlap);
    if (windows.count == 0) return nullptr;
    auto* vector =
        static_cast<double*>(std::malloc(static_cast<size_t>(windows.count) * sizeof(double)));
    if (!vector) return nullptr;
    for (int64_t i = 0; i < windows.count; ++i) {
        vector[i] = window_centre(i, windows.hop, n_window, sample_rate);
    }
    return vector;
}

KIRVA_API double stft_get_nsecs(int n_signal, int n_window, int n_overlap, double sample_rate) {
    const Windows windows = count_windows(n_signal, n_window, n_overlap);
    if (windows.count == 0) return std::numeric_limits<double>::quiet_NaN();
    return window_centre(windows.count - 1, windows.hop, n_window, sample_rate);
}

}  // extern "C"
