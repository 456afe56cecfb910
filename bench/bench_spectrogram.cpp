// The library's spectrogram of an hour of 48 kHz (one channel, the usual 1024 points with half
// overlap, and 16384 points) against three baselines on the same samples, in interleaved
// rounds, by the process's CPU time (user and system: the kernel's page faults are part of
// what a caller pays):
//
// - today's fill: a copy of the loop the library used before (a fresh matrix from malloc,
//   one estimate-mode plan, each window's magnitudes stored down its column with a stride
//   of n_times), so the speed-up is measured against it in the same run;
// - a bare FFTW loop writing to a block made and touched once before timing: the same plan
//   flags, the same (mirrored) window, the same magnitudes, stored contiguously window after
//   window; the bound of the arithmetic alone;
// - the same bare loop into a fresh block each call, as any function that returns a new
//   matrix must have, with huge pages asked for as the library does: the price of the
//   specified row-major layout alone.
//
// This file is compiled with the library's flags for its spectrogram (no errno from sqrt, the
// full vectoriser cost model), so the baselines get the same packed multiply and magnitudes:
// today's fill is therefore a little faster here than the old library was.
//
// Freed memory may go back to the hypervisor (a virtual machine's free page reporting): the
// first touch of such memory then costs more than the zeroing, and falls on whichever fresh
// block comes next.  So before each timed call a block of the matrix's size is touched and
// released, untimed: every candidate starts from memory the kernel has at hand, as in a
// program that computes one spectrogram after another.
//
// The first round is not timed: it fills the caches of the planner and the kernel, and checks
// that the library's matrix equals today's bit for bit.  Ratios (median and range over the
// rounds) are printed at the end.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kirva.h"

namespace {

constexpr double kSampleRate = 48000.0;
constexpr int kSamples = 3600 * 48000;  // an hour at 48 kHz
constexpr int kRounds = 5;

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

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct FreeBlock {
    void operator()(double* p) const { std::free(p); }
};
using Block = std::unique_ptr<double[], FreeBlock>;

struct Shape {
    size_t n, hop, rows, n_times;
    explicit Shape(int n_fft)
        : n(static_cast<size_t>(n_fft)),
          hop(n - n / 2),
          rows(n / 2 + 1),
          n_times((static_cast<size_t>(kSamples) - n / 2) / hop) {}
    size_t cells() const { return rows * n_times; }
};

// The library's window: the first half from the formula, mirrored.
std::vector<double> hamming(size_t n) {
    std::vector<double> w(n, 1.0);
    if (n == 1) return w;
    const size_t half = (n + 1) / 2;
    for (size_t i = 0; i < half; ++i) {
        w[i] = 0.54 - 0.46 * std::cos(static_cast<double>(i) * 6.28318530717958 /
                                      static_cast<double>(n - 1));
        w[n - 1 - i] = w[i];
    }
    return w;
}

// Today's fill, as the library had it: everything made per call, magnitudes down the columns.
Block todays_spectrogram(const double* x, const Shape& s) {
    Block matrix(static_cast<double*>(std::malloc(s.cells() * sizeof(double))));
    double* input = fftw_alloc_real(2 * s.n);
    fftw_complex* output = fftw_alloc_complex(s.rows);
    const std::vector<double> w = hamming(s.n);
    std::copy(w.begin(), w.end(), input + s.n);
    const double* window = input + s.n;
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(s.n), input, output, FFTW_ESTIMATE);
    for (size_t k = 0; k < s.n_times; ++k) {
        const double* frame = x + k * s.hop;
        for (size_t m = 0; m < s.n; ++m) input[m] = window[m] * frame[m];
        fftw_execute(plan);
        double* cell = matrix.get() + k;
        for (size_t j = 0; j < s.rows; ++j, cell += s.n_times) {
            const double re = output[j][0];
            const double im = output[j][1];
            *cell = std::sqrt(re * re + im * im);
        }
    }
    fftw_destroy_plan(plan);
    fftw_free(output);
    fftw_free(input);
    return matrix;
}

// The bare loop: plan, buffers and window made once; magnitudes stored window after window.
class BareLoop {
public:
    explicit BareLoop(const Shape& s)
        : s_(s),
          input_(fftw_alloc_real(s.n)),
          output_(fftw_alloc_complex(s.rows)),
          plan_(fftw_plan_dft_r2c_1d(static_cast<int>(s.n), input_, output_, FFTW_ESTIMATE)),
          window_(hamming(s.n)) {}
    ~BareLoop() {
        fftw_destroy_plan(plan_);
        fftw_free(output_);
        fftw_free(input_);
    }
    BareLoop(const BareLoop&) = delete;
    BareLoop& operator=(const BareLoop&) = delete;

    void run(const double* x, double* out) const {
        for (size_t k = 0; k < s_.n_times; ++k) {
            const double* frame = x + k * s_.hop;
            for (size_t m = 0; m < s_.n; ++m) input_[m] = window_[m] * frame[m];
            fftw_execute(plan_);
            double* cell = out + k * s_.rows;
            for (size_t j = 0; j < s_.rows; ++j) {
                const double re = output_[j][0];
                const double im = output_[j][1];
                cell[j] = std::sqrt(re * re + im * im);
            }
        }
    }

private:
    Shape s_;
    double* input_;
    fftw_complex* output_;
    fftw_plan plan_;
    std::vector<double> window_;
};

Block fresh_block(size_t cells) {
    const size_t bytes = cells * sizeof(double);
    Block block(static_cast<double*>(std::malloc(bytes)));
    if (block) {
        const auto page = static_cast<uintptr_t>(4096);
        const auto start = reinterpret_cast<uintptr_t>(block.get());
        const uintptr_t first = (start + page - 1) / page * page;
        const uintptr_t end = (start + bytes) / page * page;
        if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
    return block;
}

// Touches and releases a block of `bytes`, so the next fresh block finds memory at hand.
void warm_free_memory(size_t bytes) {
    Block block = fresh_block(bytes / sizeof(double));
    if (!block) return;
    auto* p = reinterpret_cast<volatile char*>(block.get());
    for (size_t i = 0; i < bytes; i += 4096) p[i] = 0;
}

enum Candidate { kLibrary, kToday, kBareReused, kBareFresh, kCandidates };
const char* const kNames[kCandidates] = {"library", "today's fill", "bare loop, block reused",
                                         "bare loop, fresh block"};

// CPU seconds of every timed round, by FFT size and candidate.
std::map<int, std::vector<double>> g_seconds[kCandidates];

void BM_HourOf48kHzInterleaved(benchmark::State& state) {
    const int n_fft = static_cast<int>(state.range(0));
    const Shape s(n_fft);
    const double* x = recording().data();
    BareLoop bare(s);
    Block reused(static_cast<double*>(std::malloc(s.cells() * sizeof(double))));
    if (!reused) {
        state.SkipWithError("no memory for the bare loop's block");
        return;
    }
    std::memset(reused.get(), 0, s.cells() * sizeof(double));

    auto run = [&](int candidate) {
        switch (candidate) {
            case kLibrary: {
                KirvaSpectrogram* spect =
                    kirva_spectrogram_compute(x, kSamples, n_fft, n_fft / 2, kSampleRate, nullptr);
                if (spect == nullptr) return false;
                benchmark::DoNotOptimize(spect->mem[s.cells() - 1]);
                kirva_free_spectrogram(spect);
                return true;
            }
            case kToday: {
                Block m = todays_spectrogram(x, s);
                benchmark::DoNotOptimize(m[s.cells() - 1]);
                return true;
            }
            case kBareReused:
                bare.run(x, reused.get());
                benchmark::DoNotOptimize(reused[s.cells() - 1]);
                return true;
            default: {
                Block m = fresh_block(s.cells());
                if (!m) return false;
                bare.run(x, m.get());
                benchmark::DoNotOptimize(m[s.cells() - 1]);
                return true;
            }
        }
    };

    for (auto _ : state) {
        // The untimed first round: warm-up, and today's values against the library's.
        {
            KirvaSpectrogram* spect =
                kirva_spectrogram_compute(x, kSamples, n_fft, n_fft / 2, kSampleRate, nullptr);
            Block today = todays_spectrogram(x, s);
            const bool same = spect != nullptr && today != nullptr &&
                              std::memcmp(spect->mem, today.get(), s.cells() * sizeof(double)) == 0;
            if (spect != nullptr) kirva_free_spectrogram(spect);
            if (!same) {
                state.SkipWithError("the library's values differ from today's");
                return;
            }
            bare.run(x, reused.get());
        }
        double total = 0.0;
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < kCandidates; ++i) {
                const int candidate = (round + i) % kCandidates;
                warm_free_memory(s.cells() * sizeof(double));
                const double start = cpu_seconds();
                if (!run(candidate)) {
                    state.SkipWithError("a candidate failed to allocate");
                    return;
                }
                const double seconds = cpu_seconds() - start;
                g_seconds[candidate][n_fft].push_back(seconds);
                if (candidate == kLibrary) total += seconds;
            }
        }
        state.SetIterationTime(total / kRounds);
    }
}
BENCHMARK(BM_HourOf48kHzInterleaved)
    ->Arg(1024)
    ->Arg(16384)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The speed of the library relative to a baseline, round by round: baseline time / library
// time, so above 1 means the library is faster.
void print_ratio(int n_fft, int baseline) {
    const auto& a = g_seconds[kLibrary][n_fft];
    const auto& b = g_seconds[baseline][n_fft];
    std::vector<double> r;
    for (size_t k = 0; k < a.size() && k < b.size(); ++k)
        if (a[k] > 0.0) r.push_back(b[k] / a[k]);
    if (r.empty()) return;
    std::sort(r.begin(), r.end());
    const std::string what = "library vs " + std::string(kNames[baseline]);
    std::printf("  %-40s median %.2f  range %.2f to %.2f  (%zu rounds)\n", what.c_str(),
                r[r.size() / 2], r.front(), r.back(), r.size());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    benchmark::RunSpecifiedBenchmarks();
    double load_after[3] = {0, 0, 0};
    getloadavg(load_after, 3);
    std::printf("\nCPU seconds (median of the rounds) and speed ratios, an hour of 48 kHz:\n");
    for (const auto& [n_fft, ignored] : g_seconds[kLibrary]) {
        std::printf("%d points, half overlap:\n", n_fft);
        for (int c = 0; c < kCandidates; ++c)
            std::printf("  %-40s %.3f s\n", kNames[c], median(g_seconds[c][n_fft]));
        for (int c = kToday; c < kCandidates; ++c) print_ratio(n_fft, c);
    }
    std::printf("load average %.2f before, %.2f after\n", load[0], load_after[0]);
    benchmark::Shutdown();
    return 0;
}
