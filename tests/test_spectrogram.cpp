// Spectrogram magnitudes against a direct DFT, the band view, the axes and the failure paths.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kirva.h"

// Huge requests must come back as null for the out-of-memory paths, not stop the sanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

struct SpectDeleter {
    void operator()(KirvaSpectrogram* s) const { kirva_free_spectrogram(s); }
};
using Spect = std::unique_ptr<KirvaSpectrogram, SpectDeleter>;

struct ErrorDeleter {
    void operator()(KirvaError* e) const { kirva_free_error(e); }
};
using ErrorPtr = std::unique_ptr<KirvaError, ErrorDeleter>;

struct FreeDeleter {
    void operator()(double* p) const { std::free(p); }
};
using Vector = std::unique_ptr<double[], FreeDeleter>;

Spect compute(const std::vector<double>& x, int n_fft, int n_overlap, double rate = 8000.0) {
    KirvaError* error = nullptr;
    Spect s(kirva_spectrogram_compute(x.data(), static_cast<int>(x.size()), n_fft, n_overlap, rate,
                                      &error));
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) kirva_free_error(error);
    return s;
}

// A signal with a tone, a slow ramp and deterministic noise, so every bin carries energy.
std::vector<double> test_signal(int n) {
    std::vector<double> x(static_cast<size_t>(n));
    uint32_t state = 12345;
    for (int i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = static_cast<double>(state >> 8) / (1 << 24) - 0.5;
        x[static_cast<size_t>(i)] = 0.7 * std::sin(0.37 * i) + 0.01 * i + noise;
    }
    return x;
}

// The window straight from its formula, every point evaluated (no mirroring).
std::vector<double> hamming(int n) {
    if (n == 1) return {1.0};
    std::vector<double> w(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        w[static_cast<size_t>(i)] = 0.54 - 0.46 * std::cos(i * 6.28318530717958 / (n - 1));
    return w;
}

// The window as the library computes it: the first half from the formula, mirrored.
std::vector<double> mirrored_hamming(int n) {
    std::vector<double> w = hamming(n);
    for (int i = 0; i < n / 2; ++i) w[static_cast<size_t>(n - 1 - i)] = w[static_cast<size_t>(i)];
    return w;
}

// The whole matrix by the plainest loop over FFTW: one estimate-mode plan on aligned buffers,
// executed once per window, each magnitude stored straight at row j, column k.
std::vector<double> plain_fftw_matrix(const std::vector<double>& x, int n_fft, int n_overlap) {
    const size_t n = static_cast<size_t>(n_fft);
    const size_t hop = n - static_cast<size_t>(n_overlap);
    const size_t rows = n / 2 + 1;
    const size_t n_times = (x.size() - static_cast<size_t>(n_overlap)) / hop;
    const std::vector<double> w = mirrored_hamming(n_fft);
    double* in = fftw_alloc_real(n);
    fftw_complex* out = fftw_alloc_complex(rows);
    fftw_plan plan = fftw_plan_dft_r2c_1d(n_fft, in, out, FFTW_ESTIMATE);
    std::vector<double> matrix(rows * n_times);
    for (size_t k = 0; k < n_times; ++k) {
        for (size_t m = 0; m < n; ++m) in[m] = w[m] * x[k * hop + m];
        fftw_execute(plan);
        for (size_t j = 0; j < rows; ++j)
            matrix[j * n_times + k] = std::sqrt(out[j][0] * out[j][0] + out[j][1] * out[j][1]);
    }
    fftw_destroy_plan(plan);
    fftw_free(out);
    fftw_free(in);
    return matrix;
}

// |sum over m of w(m) x(k hop + m) e^(-2 pi i j m / N)| by the plain O(N^2) sum.
double reference_cell(const std::vector<double>& x, const std::vector<double>& w, int hop, int k,
                      int j) {
    const int n = static_cast<int>(w.size());
    std::complex<long double> sum = 0;
    for (int m = 0; m < n; ++m) {
        const long double angle = -2.0L * std::numbers::pi_v<long double> * j * m / n;
        sum += static_cast<long double>(w[static_cast<size_t>(m)] *
                                        x[static_cast<size_t>(k * hop + m)]) *
               std::polar(1.0L, angle);
    }
    return static_cast<double>(std::abs(sum));
}

struct Shape {
    int n_samples;
    int n_fft;
    int n_overlap;
    int expected_times;
};

void PrintTo(const Shape& s, std::ostream* os) {
    *os << s.n_samples << " samples, " << s.n_fft << " points, " << s.n_overlap << " overlap";
}

class SpectrogramShape : public testing::TestWithParam<Shape> {};

TEST_P(SpectrogramShape, EveryCellMatchesDirectTransform) {
    const Shape shape = GetParam();
    const double rate = 1000.0;
    const auto x = test_signal(shape.n_samples);
    Spect s = compute(x, shape.n_fft, shape.n_overlap, rate);
    ASSERT_NE(s, nullptr);

    const int rows = shape.n_fft / 2 + 1;
    EXPECT_EQ(s->n_frequencies, rows);
    EXPECT_EQ(s->n_times, shape.expected_times);
    EXPECT_EQ(s->n_fft_points, shape.n_fft);
    EXPECT_EQ(s->data, s->mem);
    EXPECT_DOUBLE_EQ(s->df, rate / shape.n_fft);
    EXPECT_DOUBLE_EQ(s->dt, shape.n_fft / rate);
    EXPECT_EQ(s->frequency_min, 0.0);
    EXPECT_DOUBLE_EQ(s->frequency_max, s->df * (shape.n_fft / 2));

    const auto w = hamming(shape.n_fft);
    const int hop = shape.n_fft - shape.n_overlap;
    for (int j = 0; j < rows; ++j) {
        for (int k = 0; k < s->n_times; ++k) {
            const double expected = reference_cell(x, w, hop, k, j);
            ASSERT_NEAR(s->data[j * s->n_times + k], expected, 1e-9 * (1.0 + expected))
                << "row " << j << " column " << k;
        }
    }
}

const Shape kEdgeShapes[] = {
    {1, 1, 0, 1},      // one point, one sample
    {9, 1, 0, 9},      // one point: each cell is |sample|
    {4, 4, 0, 1},      // as many samples as points: one column
    {16, 4, 2, 7},     // even N, half overlap
    {17, 5, 0, 3},     // odd N, no overlap, leftover samples unused
    {40, 8, 7, 33},    // hop 1: n_samples - n_fft + 1 columns
    {33, 7, 3, 7},     // odd N, odd hop
    {50, 15, 10, 8},   // odd N
    {96, 32, 16, 5},   // even N, power of two
    {100, 30, 11, 4},  // even N, not a power of two
    {90, 2, 1, 89},    // two points
    {200, 64, 63, 137},
};

INSTANTIATE_TEST_SUITE_P(OddEvenAndEdgeSizes, SpectrogramShape, testing::ValuesIn(kEdgeShapes));

// Every value must be the very double that a plain loop over FFTW gives: however the matrix
// is filled, it must not change a bit.  The edge shapes, and sizes where the fill meets a
// large block (huge pages asked for), the usual 1024 points, odd counts of columns, and the
// grouped fill of many rows at the edges of its groups.
class SpectrogramFill : public testing::TestWithParam<Shape> {};

TEST_P(SpectrogramFill, EveryCellEqualsAPlainFftwLoopToTheBit) {
    const Shape shape = GetParam();
    const auto x = test_signal(shape.n_samples);
    Spect s = compute(x, shape.n_fft, shape.n_overlap);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->n_times, shape.expected_times);
    const std::vector<double> want = plain_fftw_matrix(x, shape.n_fft, shape.n_overlap);
    ASSERT_EQ(want.size(), static_cast<size_t>(s->n_times) * static_cast<size_t>(s->n_frequencies));

    size_t differing = 0;
    size_t first = want.size();
    for (size_t i = 0; i < want.size(); ++i) {
        if (std::bit_cast<uint64_t>(s->mem[i]) != std::bit_cast<uint64_t>(want[i])) {
            if (differing++ == 0) first = i;
        }
    }
    EXPECT_EQ(differing, 0u) << "first at row " << first / static_cast<size_t>(s->n_times)
                             << ", column " << first % static_cast<size_t>(s->n_times);
}

INSTANTIATE_TEST_SUITE_P(EdgeSizes, SpectrogramFill, testing::ValuesIn(kEdgeShapes));
INSTANTIATE_TEST_SUITE_P(
    LargeAndUsualSizes, SpectrogramFill,
    testing::Values(Shape{600000, 64, 32, 18749},   // a matrix of 4.7 MiB: huge pages asked for
                    Shape{48000, 1024, 512, 92},    // the usual window, one second at 48 kHz
                    Shape{5000, 1024, 512, 8},      // the usual window, few columns
                    Shape{70001, 1024, 0, 68},      // no overlap: hop as long as the window
                    Shape{10000, 1023, 1000, 391},  // odd N, short hop
                    Shape{2049, 2048, 2047, 2},     // hop 1, two columns
                    // Over 4096 rows the windows are written out in groups of eight:
                    Shape{8192, 8192, 0, 1},          // one window
                    Shape{29576, 8192, 4096, 6},      // fewer windows than a group
                    Shape{49152, 16384, 12288, 9},    // a group and one window
                    Shape{8212, 8192, 8191, 21},      // hop 1, two groups and five
                    Shape{30000, 8193, 8000, 113}));  // odd N, one window left

TEST(Spectrogram, ExampleRecordingAndAxes) {
    const auto x = test_signal(8000);
    Spect s = compute(x, 256, 128, 8000.0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->n_times, 61);
    EXPECT_EQ(s->n_frequencies, 129);
    EXPECT_DOUBLE_EQ(s->df, 31.25);
    EXPECT_DOUBLE_EQ(s->dt, 0.032);
    EXPECT_DOUBLE_EQ(s->frequency_max, 4000.0);

    Vector times(stft_get_time_vector(8000, 256, 128, 8000.0));
    ASSERT_NE(times, nullptr);
    for (int i = 0; i < 61; ++i) EXPECT_NEAR(times[i], 0.016 + 0.016 * i, 1e-12) << i;
    EXPECT_NEAR(times[60], 0.976, 1e-12);
    EXPECT_DOUBLE_EQ(stft_get_nsecs(8000, 256, 128, 8000.0), times[60]);

    Vector freqs(stft_get_frequency_vector(256, 8000.0));
    ASSERT_NE(freqs, nullptr);
    for (int i = 0; i < 129; ++i) EXPECT_DOUBLE_EQ(freqs[i], 31.25 * i) << i;
}

TEST(Spectrogram, FourAndFivePointWindows) {
    struct Case {
        int n_fft;
        std::vector<double> window;
    };
    for (const Case& c :
         {Case{4, {0.08, 0.77, 0.77, 0.08}}, Case{5, {0.08, 0.54, 1.0, 0.54, 0.08}}}) {
        SCOPED_TRACE(c.n_fft);
        // An impulse seen through every shift (hop 1): row 0 of column k is w(position - k).
        const int n = 2 * c.n_fft - 1;
        std::vector<double> x(static_cast<size_t>(n), 0.0);
        x[static_cast<size_t>(c.n_fft - 1)] = -2.0;
        Spect s = compute(x, c.n_fft, c.n_fft - 1);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->n_times, c.n_fft);
        EXPECT_EQ(s->n_frequencies, c.n_fft / 2 + 1);
        for (int k = 0; k < c.n_fft; ++k) {
            EXPECT_NEAR(s->data[k], 2.0 * c.window[static_cast<size_t>(c.n_fft - 1 - k)], 1e-12)
                << k;
        }
    }
}

// The weights are i * 6.28318530717958 / (N - 1) evaluated in that order, to the last bit, so
// results stay comparable with earlier ones; at these lengths a precomputed step differs.
TEST(Spectrogram, WindowWeightsToTheLastBit) {
    for (int n_fft : {64, 256}) {
        SCOPED_TRACE(n_fft);
        // First half from the formula, mirrored onto the second.
        std::vector<double> w = hamming(n_fft);
        for (int i = 0; i < n_fft / 2; ++i)
            w[static_cast<size_t>(n_fft - 1 - i)] = w[static_cast<size_t>(i)];
        const int n = 2 * n_fft - 1;
        std::vector<double> x(static_cast<size_t>(n), 0.0);
        x[static_cast<size_t>(n_fft - 1)] = 1.0;
        Spect s = compute(x, n_fft, n_fft - 1);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->n_times, n_fft);
        int differing = 0;
        for (int k = 0; k < n_fft; ++k) {
            if (s->data[k] != w[static_cast<size_t>(n_fft - 1 - k)]) ++differing;
        }
        EXPECT_EQ(differing, 0);
    }
}

TEST(Spectrogram, ConstantSignalThroughFourPoints) {
    for (double a : {1.0, -3.5}) {
        SCOPED_TRACE(a);
        Spect s = compute(std::vector<double>(4, a), 4, 0);
        ASSERT_NE(s, nullptr);
        EXPECT_NEAR(s->data[0], 1.7 * std::abs(a), 1e-12);
        EXPECT_NEAR(s->data[1], 0.69 * std::sqrt(2.0) * std::abs(a), 1e-12);
        EXPECT_NEAR(s->data[1], 0.9758 * std::abs(a), 1e-4);
        EXPECT_NEAR(s->data[2], 0.0, 1e-12);
    }
}

// ---- Band view --------------------------------------------------------------------------------

TEST(SpectrogramFilter, Bands) {
    struct Case {
        double freq_min, freq_max;
        int first_row, last_row;
    };
    const Case cases[] = {
        {1000, 2000, 32, 64},
        {-100, 50, 0, 2},      // lower edge below 0 Hz starts at row 0
        {5000, 6000, 0, 128},  // lower edge above the highest bin starts at row 0 again
        {0, 4000, 0, 128},
        {15.6, 15.7, 0, 1},  // 0.4992 + 0.5 truncates to 0, 0.5024 + 0.5 to 1
        {3990, 1e300, 128, 128},
        {-1e300, -40, 0, 0},  // -1.28 + 0.5 truncates toward zero: row 0
    };
    const auto x = test_signal(8000);
    Spect s = compute(x, 256, 128);
    ASSERT_NE(s, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.freq_min << " to " << c.freq_max);
        kirva_spectrogram_filter(s.get(), c.freq_min, c.freq_max);
        EXPECT_EQ(s->n_frequencies, c.last_row - c.first_row + 1);
        EXPECT_DOUBLE_EQ(s->frequency_min, c.first_row * 31.25);
        EXPECT_DOUBLE_EQ(s->frequency_max, c.last_row * 31.25);
        EXPECT_EQ(s->data, s->mem + c.first_row * 61);
        EXPECT_EQ(s->n_times, 61);
        EXPECT_DOUBLE_EQ(s->df, 31.25);
    }
}

TEST(SpectrogramFilter, EachBandIsTakenFromTheWholeMatrix) {
    Spect s = compute(test_signal(8000), 256, 128);
    ASSERT_NE(s, nullptr);
    const double first_cell_of_row_40 = s->mem[40 * 61];
    kirva_spectrogram_filter(s.get(), 1000, 2000);
    kirva_spectrogram_filter(s.get(), 1250, 3000);  // overlaps, but not inside the previous band
    EXPECT_EQ(s->n_frequencies, 96 - 40 + 1);
    EXPECT_EQ(s->data[0], first_cell_of_row_40);
    kirva_spectrogram_filter(s.get(), 0, 4000);
    EXPECT_EQ(s->data, s->mem);
    EXPECT_EQ(s->n_frequencies, 129);
}

TEST(SpectrogramFilter, ReversedOrUndefinedBandChangesNothing) {
    Spect s = compute(test_signal(8000), 256, 128);
    ASSERT_NE(s, nullptr);
    kirva_spectrogram_filter(s.get(), 1000, 2000);
    const KirvaSpectrogram before = *s;
    for (auto [lo, hi] : {std::pair{2000.0, 1000.0}, {NAN, 1000.0}, {0.0, NAN}}) {
        SCOPED_TRACE(testing::Message() << lo << " to " << hi);
        kirva_spectrogram_filter(s.get(), lo, hi);
        EXPECT_EQ(s->data, before.data);
        EXPECT_EQ(s->n_frequencies, before.n_frequencies);
        EXPECT_EQ(s->frequency_min, before.frequency_min);
        EXPECT_EQ(s->frequency_max, before.frequency_max);
    }
}

TEST(SpectrogramFilter, BandBelowZeroHertzIsEmptyAndStaysInsideMem) {
    Spect s = compute(test_signal(8000), 256, 128);
    ASSERT_NE(s, nullptr);
    for (auto [lo, hi] : {std::pair{-500.0, -100.0}, {-1e300, -47.0}}) {
        SCOPED_TRACE(testing::Message() << lo << " to " << hi);
        kirva_spectrogram_filter(s.get(), lo, hi);
        EXPECT_EQ(s->n_frequencies, 0);
        EXPECT_EQ(s->data, s->mem);
        EXPECT_EQ(s->frequency_min, 0.0);
        EXPECT_LT(s->frequency_max, s->frequency_min);
    }
}

// ---- Axes -------------------------------------------------------------------------------------

TEST(SpectrogramAxes, DescribeTheComputedMatrix) {
    struct Case {
        int n_signal, n_window, n_overlap;
        double rate;
    };
    for (const Case& c : {Case{1000, 100, 50, 44100.0}, Case{37, 5, 2, 5512.5}, Case{5, 5, 0, 1.0},
                          Case{9, 1, 0, 2.0}}) {
        SCOPED_TRACE(testing::Message() << c.n_signal << "/" << c.n_window << "/" << c.n_overlap);
        Spect s = compute(test_signal(c.n_signal), c.n_window, c.n_overlap, c.rate);
        ASSERT_NE(s, nullptr);
        Vector times(stft_get_time_vector(c.n_signal, c.n_window, c.n_overlap, c.rate));
        ASSERT_NE(times, nullptr);
        const int hop = c.n_window - c.n_overlap;
        for (int i = 0; i < s->n_times; ++i) {
            EXPECT_DOUBLE_EQ(times[i], (i * hop + c.n_window / 2.0) / c.rate);
        }
        EXPECT_EQ(stft_get_nsecs(c.n_signal, c.n_window, c.n_overlap, c.rate),
                  times[s->n_times - 1]);
        Vector freqs(stft_get_frequency_vector(c.n_window, c.rate));
        ASSERT_NE(freqs, nullptr);
        EXPECT_DOUBLE_EQ(freqs[s->n_frequencies - 1], s->frequency_max);
    }
}

TEST(SpectrogramAxes, NoWindowGivesNullAndNaN) {
    struct Case {
        int n_signal, n_window, n_overlap;
    };
    for (const Case& c : {Case{100, 10, 10},  // hop 0
                          Case{100, 10, 12},  // hop negative
                          Case{5, 10, 5},     // signal shorter than one window
                          Case{0, 1, 0},      // empty signal
                          Case{INT_MIN, 10, INT_MAX}}) {
        SCOPED_TRACE(testing::Message() << c.n_signal << "/" << c.n_window << "/" << c.n_overlap);
        EXPECT_EQ(stft_get_time_vector(c.n_signal, c.n_window, c.n_overlap, 8000.0), nullptr);
        EXPECT_TRUE(std::isnan(stft_get_nsecs(c.n_signal, c.n_window, c.n_overlap, 8000.0)));
    }
    for (int n_window : {0, -1, -7, INT_MIN}) {
        EXPECT_EQ(stft_get_frequency_vector(n_window, 8000.0), nullptr) << n_window;
    }
}

// ---- Failures ---------------------------------------------------------------------------------

constexpr const char* kTooManyPoints =
    "The number of FFT points cannot be greater than the number of samples";
constexpr const char* kBadOverlap =
    "The number of samples to overlap must be less than the number of FFT points";

TEST(SpectrogramErrors, InvalidCountsInOrderOfPrecedence) {
    struct Case {
        int n_samples, n_fft, n_overlap;
        const char* message;
    };
    const Case cases[] = {
        {100, 101, 0, kTooManyPoints},  {100, 101, 101, kTooManyPoints},
        {100, 200, -1, kTooManyPoints}, {-5, 0, 0, kTooManyPoints},
        {100, 10, 10, kBadOverlap},     {100, 10, 11, kBadOverlap},
        {100, 10, -1, kBadOverlap},     {100, 0, 0, kBadOverlap},
        {100, -4, -8, kBadOverlap},     {100, 10, INT_MIN, kBadOverlap},
    };
    const std::vector<double> x(100, 1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_samples << "/" << c.n_fft << "/" << c.n_overlap);
        KirvaError* error = nullptr;
        EXPECT_EQ(
            kirva_spectrogram_compute(x.data(), c.n_samples, c.n_fft, c.n_overlap, 8000.0, &error),
            nullptr);
        ErrorPtr owned(error);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, KIRVA_ERROR_INVALID_ARG);
        EXPECT_STREQ(error->message, c.message);
        // A null error address is allowed.
        EXPECT_EQ(
            kirva_spectrogram_compute(x.data(), c.n_samples, c.n_fft, c.n_overlap, 8000.0, nullptr),
            nullptr);
    }
}

TEST(SpectrogramErrors, FirstErrorWins) {
    const std::vector<double> x(10, 1.0);
    KirvaError* error = nullptr;
    EXPECT_EQ(kirva_spectrogram_compute(x.data(), 10, 20, 0, 8000.0, &error), nullptr);
    ErrorPtr owned(error);
    KirvaError* first = error;
    EXPECT_EQ(kirva_spectrogram_compute(x.data(), 10, 5, 5, 8000.0, &error), nullptr);
    EXPECT_EQ(error, first);
    EXPECT_STREQ(error->message, kTooManyPoints);
}

// Replaces the out-of-memory handler with one that gives up, restores it afterwards.
class NullOomHandler {
public:
    NullOomHandler() : saved_(kirva_get_oom_handler()) {
        requested = 0;
        kirva_set_oom_handler([](size_t size) -> void* {
            requested = size;
            return nullptr;
        });
    }
    ~NullOomHandler() { kirva_set_oom_handler(saved_); }
    NullOomHandler(const NullOomHandler&) = delete;
    NullOomHandler& operator=(const NullOomHandler&) = delete;

    static inline size_t requested = 0;

private:
    KirvaErrorOOMHandler saved_;
};

TEST(SpectrogramErrors, MatrixTooLargeReportsTheFullSize) {
    NullOomHandler handler;
    // The counts alone make the matrix far larger than any address space; the samples are
    // never read because the allocation fails first.
    const std::vector<double> x(16, 0.0);
    struct Case {
        int n_samples, n_fft, n_overlap;
    };
    for (const Case& c :
         {Case{INT_MAX, 1 << 20, (1 << 20) - 1}, Case{INT_MAX, 1 << 20, (1 << 20) - 2},
          Case{INT_MAX, 1 << 26, (1 << 26) - 1}}) {
        SCOPED_TRACE(testing::Message() << c.n_samples << "/" << c.n_fft << "/" << c.n_overlap);
        const uint64_t n_times =
            static_cast<uint64_t>(c.n_samples - c.n_overlap) / (c.n_fft - c.n_overlap);
        const uint64_t bytes = n_times * (static_cast<uint64_t>(c.n_fft / 2) + 1) * 8;
        KirvaError* error = nullptr;
        // Check the case shape before handing out a too-short sample buffer.
        ASSERT_GT(bytes, uint64_t{1} << 48);
        EXPECT_EQ(
            kirva_spectrogram_compute(x.data(), c.n_samples, c.n_fft, c.n_overlap, 8000.0, &error),
            nullptr);
        ErrorPtr owned(error);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, 12);
        EXPECT_EQ(std::string(error->message),
                  "Failed to allocate " + std::to_string(bytes) + " bytes of memory");
        EXPECT_EQ(NullOomHandler::requested, bytes);
    }
}

TEST(SpectrogramDeathTest, NullArgumentsStopTheProcess) {
    EXPECT_DEATH(kirva_free_spectrogram(nullptr), "spect != NULL");
    EXPECT_DEATH(kirva_spectrogram_filter(nullptr, 0, 1), "spect != NULL");
    EXPECT_DEATH(kirva_spectrogram_compute(nullptr, 10, 4, 2, 8000.0, nullptr), "samples != NULL");
}

// ---- Threads ----------------------------------------------------------------------------------

TEST(SpectrogramThreads, ConcurrentComputationsMatchSerialOnes) {
    const Shape shapes[] = {{4000, 256, 128, 0},
                            {3001, 255, 100, 0},
                            {2048, 64, 0, 0},
                            {1500, 17, 16, 0},
                            {999, 1000 - 1, 3, 0}};
    const auto x = test_signal(4000);
    std::vector<std::vector<double>> expected;
    for (const Shape& shape : shapes) {
        const std::vector<double> part(x.begin(), x.begin() + shape.n_samples);
        Spect s = compute(part, shape.n_fft, shape.n_overlap);
        ASSERT_NE(s, nullptr);
        expected.emplace_back(s->mem, s->mem + static_cast<size_t>(s->n_times) * s->n_frequencies);
    }

    constexpr int kThreads = 4;
    constexpr int kRounds = 3;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (size_t i = 0; i < std::size(shapes); ++i) {
                    const Shape& shape = shapes[(i + static_cast<size_t>(t)) % std::size(shapes)];
                    const auto& want = expected[(i + static_cast<size_t>(t)) % std::size(shapes)];
                    KirvaSpectrogram* s = kirva_spectrogram_compute(
                        x.data(), shape.n_samples, shape.n_fft, shape.n_overlap, 8000.0, nullptr);
                    if (!s) {
                        ++mismatches[static_cast<size_t>(t)];
                        continue;
                    }
                    if (std::vector<double>(s->mem, s->mem + want.size()) != want) {
                        ++mismatches[static_cast<size_t>(t)];
                    }
                    kirva_free_spectrogram(s);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
}

}  // namespace
