// `kirva spectrogram` as a user runs it, against `sox FILE -n spectrogram` on the same
// ten-minute station recording at 5512.5 Hz and for a PNG of the same size, side by side in
// one run; and the program's peak memory on a one-minute against a one-hour recording, which
// streaming keeps equal.
//
// Both programs run as child processes; wall time and peak resident memory come from wait4().
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kirva.h"

namespace {

namespace fs = std::filesystem;

constexpr double kRate = 5512.5;
// The spectrogram area asked of sox; its PNG is larger by the axes and the title.
constexpr int kSoxWidth = 1000, kSoxHeight = 513;

struct Child {
    double seconds = 0.0;      // wall time
    double cpu_seconds = 0.0;  // user and system time: steadier than wall time on a busy machine
    double peak_mb = 0.0;
    int status = -1;
};

Child spawn(const std::vector<std::string>& args) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    Child c;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    c.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    c.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return c;
}

// A folder for the run's recordings and pictures, removed at exit.
struct WorkDir {
    WorkDir() {
        std::string pattern = (fs::temp_directory_path() / "kirva-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~WorkDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

const fs::path& work_dir() {
    static const WorkDir dir;
    return dir.path;
}

// A mono station recording of `seconds` at 5512.5 Hz: noise, a carrier, and short echoes that
// sweep down, as a meteor-scatter station hears them.
std::string recording(int seconds) {
    const std::string path =
        (work_dir() / ("station_" + std::to_string(seconds) + "s.wav")).string();
    if (fs::exists(path)) return path;
    KirvaFileInfo info{};
    info.sample_rate = kRate;
    info.n_channels = 1;
    info.start = 1364042100000000;
    info.beacon_frequency = 49970000.0;
    info.lo_frequency = 49969000.0;
    std::snprintf(info.station_code, sizeof info.station_code, "BEHUMA");
    KirvaFile* file = kirva_open_file(path.c_str(), KIRVA_FILE_WRITE, &info, nullptr);
    if (file == nullptr) std::abort();
    const int64_t total = std::llround(seconds * kRate);
    std::vector<short> block(65536);
    uint32_t state = 12345;
    for (int64_t done = 0; done < total;) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(65536, total - done));
        for (int32_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(done + i) / kRate;
            state = state * 1664525u + 1013904223u;
            double v = 600.0 * (static_cast<double>(state >> 8) / (1 << 24) - 0.5);
            v += 300.0 * std::sin(2 * M_PI * 1000.3 * t);
            const double echo = std::fmod(t, 7.0);
            if (echo < 0.4)  // from 1050 Hz down by 40 Hz/s
                v += 4000.0 * std::exp(-echo * 8) *
                     std::sin(2 * M_PI * (1050 * echo - 20 * echo * echo));
            block[static_cast<size_t>(i)] = static_cast<short>(std::lround(v));
        }
        if (kirva_write_short(file, block.data(), n) != n) std::abort();
        done += n;
    }
    if (kirva_close_file(file) != 0) std::abort();
    return path;
}

// Width and height of a PNG, from its header.
bool png_size(const std::string& path, int& width, int& height) {
    std::ifstream in(path, std::ios::binary);
    unsigned char h[24];
    if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return false;
    width = (h[16] << 24) | (h[17] << 16) | (h[18] << 8) | h[19];
    height = (h[20] << 24) | (h[21] << 16) | (h[22] << 8) | h[23];
    return true;
}

std::vector<std::string> sox_command(const std::string& in, const std::string& out) {
    return {"sox", in,
            "-n",  "spectrogram",
            "-x",  std::to_string(kSoxWidth),
            "-y",  std::to_string(kSoxHeight),
            "-o",  out};
}

#ifdef KIRVA_CLI
std::vector<std::string> kirva_command(const std::string& in, const std::string& out, int width,
                                       int height) {
    return {KIRVA_CLI,  "spectrogram",         in, "-o", out, "--width", std::to_string(width),
            "--height", std::to_string(height)};
}

// Ten minutes, kirva and sox in turn on the same file and for the same PNG size; the
// benchmark's time is kirva's, the counters give both and their ratio.
void BM_SpectrogramTenMinutesVsSox(benchmark::State& state) {
    const std::string in = recording(600);
    const std::string sox_png = (work_dir() / "sox.png").string();
    const std::string kirva_png = (work_dir() / "kirva.png").string();
    if (spawn(sox_command(in, sox_png)).status != 0) {
        state.SkipWithError("sox failed");
        return;
    }
    int width = 0, height = 0;
    if (!png_size(sox_png, width, height)) {
        state.SkipWithError("cannot read sox's PNG");
        return;
    }
    double kirva_total = 0.0, sox_total = 0.0, kirva_cpu = 0.0, sox_cpu = 0.0;
    std::vector<double> cpu_ratios;  // sox / kirva, CPU time, one per iteration
    for (auto _ : state) {
        const Child k = spawn(kirva_command(in, kirva_png, width, height));
        const Child s = spawn(sox_command(in, sox_png));
        if (k.status != 0 || s.status != 0) {
            state.SkipWithError("a program failed");
            return;
        }
        int kw = 0, kh = 0;
        if (!png_size(kirva_png, kw, kh) || kw != width || kh != height) {
            state.SkipWithError("the PNG sizes differ");
            return;
        }
        state.SetIterationTime(k.seconds);
        kirva_total += k.seconds;
        sox_total += s.seconds;
        kirva_cpu += k.cpu_seconds;
        sox_cpu += s.cpu_seconds;
        if (k.cpu_seconds > 0.0) cpu_ratios.push_back(s.cpu_seconds / k.cpu_seconds);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["png_w"] = width;
    state.counters["png_h"] = height;
    state.counters["kirva_s"] = kirva_total / n;
    state.counters["sox_s"] = sox_total / n;
    state.counters["sox_over_kirva"] = sox_total / kirva_total;
    state.counters["cpu_sox_over_kirva"] = sox_cpu / kirva_cpu;
    // The same ratio iteration by iteration: its median and range, steadier than the totals
    // when the machine is shared.
    if (!cpu_ratios.empty()) {
        std::sort(cpu_ratios.begin(), cpu_ratios.end());
        state.counters["cpu_ratio_median"] = cpu_ratios[cpu_ratios.size() / 2];
        state.counters["cpu_ratio_min"] = cpu_ratios.front();
        state.counters["cpu_ratio_max"] = cpu_ratios.back();
    }
}
BENCHMARK(BM_SpectrogramTenMinutesVsSox)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Peak resident memory on one minute and on one hour of the same kind of recording.
void BM_SpectrogramPeakMemoryMinuteVsHour(benchmark::State& state) {
    const std::string minute = recording(60);
    const std::string hour = recording(3600);
    const std::string png = (work_dir() / "memory.png").string();
    double minute_mb = 0.0, hour_mb = 0.0, hour_s = 0.0;
    for (auto _ : state) {
        const Child a = spawn(kirva_command(minute, png, 1200, 700));
        const Child b = spawn(kirva_command(hour, png, 1200, 700));
        if (a.status != 0 || b.status != 0) {
            state.SkipWithError("kirva failed");
            return;
        }
        state.SetIterationTime(b.seconds);
        minute_mb = std::max(minute_mb, a.peak_mb);
        hour_mb = std::max(hour_mb, b.peak_mb);
        hour_s += b.seconds;
    }
    state.counters["peak_MB_1min"] = minute_mb;
    state.counters["peak_MB_1h"] = hour_mb;
    state.counters["hour_over_minute"] = hour_mb / minute_mb;
    state.counters["hour_s"] = hour_s / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SpectrogramPeakMemoryMinuteVsHour)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
#endif

}  // namespace

BENCHMARK_MAIN();
