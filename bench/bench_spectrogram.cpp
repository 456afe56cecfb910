// Spectrogram of a ten-minute recording at 5512.5 Hz against a bare loop of the same FFTW
// plan over the same windows.
//
// The bare loop does the same arithmetic (window multiply, execute, magnitudes into a
// row-major matrix) with the plan, buffers, window and matrix made once before timing, so
// the ratio kirva / bare is the cost of everything the library adds per call: allocating
// and first touching the matrix, computing the window, planning and releasing.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kirva.h"

namespace {

constexpr double kSampleRate = 5512.5;
constexpr int kSamples = 3307500;  // ten minutes at 5512.5 Hz

const std::vector<double>& recording() {
    static const std::vector<double> samples = [] {
        std::vector<double> x(kSamples);
        uint32_t state = 1;
        for (int i = 0; i < kSamples; ++i) {
            state = state * 1664525u + 1013904223u;
            const double noise = static_cast<double>(state >> 8) / (1 << 24) - 0.5;
            x[static_cast<size_t>(i)] =
                8000.0 * std::sin(2.0 * M_PI * 1000.0 * i / kSampleRate) + 300.0 * noise;
        }
        return x;
    }();
    return samples;
}

void BM_KirvaSpectrogram(benchmark::State& state) {
    const int n_fft = static_cast<int>(state.range(0));
    const auto& x = recording();
    for (auto _ : state) {
        KirvaSpectrogram* s =
            kirva_spectrogram_compute(x.data(), kSamples, n_fft, n_fft / 2, kSampleRate, nullptr);
        if (!s) {
            state.SkipWithError("compute failed");
            break;
        }
        benchmark::DoNotOptimize(s->mem[0]);
        kirva_free_spectrogram(s);
    }
}

void BM_BareFftwLoop(benchmark::State& state) {
    const int n_fft = static_cast<int>(state.range(0));
    const size_t n = static_cast<size_t>(n_fft);
    const size_t hop = n - n / 2;
    const size_t rows = n / 2 + 1;
    const size_t n_times = (kSamples - n / 2) / hop;
    const auto& x = recording();

    double* input = fftw_alloc_real(n);
    fftw_complex* output = fftw_alloc_complex(rows);
    fftw_plan plan = fftw_plan_dft_r2c_1d(n_fft, input, output, FFTW_ESTIMATE);
    std::vector<double> window(n);
    for (size_t i = 0; i < n; ++i) {
        window[i] = 0.54 - 0.46 * std::cos(static_cast<double>(i) * 6.28318530717958 / (n - 1));
    }
    std::vector<double> matrix(rows * n_times);

    for (auto _ : state) {
        for (size_t k = 0; k < n_times; ++k) {
            const double* frame = x.data() + k * hop;
            for (size_t m = 0; m < n; ++m) input[m] = window[m] * frame[m];
            fftw_execute(plan);
            for (size_t j = 0; j < rows; ++j) {
                matrix[j * n_times + k] =
                    std::sqrt(output[j][0] * output[j][0] + output[j][1] * output[j][1]);
            }
        }
        benchmark::DoNotOptimize(matrix.data());
        benchmark::ClobberMemory();
    }
    fftw_destroy_plan(plan);
    fftw_free(output);
    fftw_free(input);
}

}  // namespace

BENCHMARK(BM_KirvaSpectrogram)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareFftwLoop)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
