// The toolbox as a station runs it, against baselines from the same run:
// - `kirva stamp --calibrate` on an hour against `sox RAW OUT remix 2` (the same frames less
//   the GPS channel on 1, without decoding, fitting or marks), processor time;
// - start-up: `kirva --help` and `kirva pps` on a 10-second capture against a program that
//   links libsndfile alone, started bare and reading the same file (bare_read.cpp);
// - `kirva pps` on 10 minutes and an hour against that program reading the file, both as
//   processes, so that each pays its own start-up;
// - `kirva pps` over a one-hour 48 kHz stereo capture against bare libsndfile reading the same
//   file in blocks of the same size (the decoder should cost little beyond the reading);
// - the peak memory (maximum resident set) of `kirva pps` and `kirva stamp` on a one-minute and
//   a one-hour capture, which must stay about the same: both stream in blocks.
// The captures are rendered once per run by `kirva simulate` into a temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.h"

extern char** environ;

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kBlockFrames = 65536;  // the toolbox's block

struct ProcessRun {
    int status = -1;
    long max_rss_kib = 0;
    double cpu_seconds = 0.0;  // user + system time of the child
    double wall_seconds = 0.0;
};

// Runs a program with its output thrown away; its peak memory comes from wait4.
ProcessRun run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ProcessRun result;
    const auto started = std::chrono::steady_clock::now();
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) == pid) {
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            result.max_rss_kib = usage.ru_maxrss;
            result.cpu_seconds =
                static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        }
    }
    result.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

class Captures {
public:
    Captures() {
        for (int seconds : {10, 60, 600, 3600}) {
            const std::string name = std::to_string(seconds);
            const std::string path =
                dir_.file("capture_" + name + "/RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav");
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            if (run({KIRVA_PROGRAM, "simulate", path, "--seconds", name, "--channels", "2", "--ppm",
                     "23", "--gps-channel", "1"})
                    .status != 0)
                throw std::runtime_error("kirva simulate failed");
            paths_[seconds] = path;
        }
    }
    const std::string& path(int seconds) const { return paths_.at(seconds); }
    std::string scratch(const std::string& name) const { return dir_.file(name); }

private:
    kirva::test::TempDir dir_;
    std::map<int, std::string> paths_;
};

const Captures& captures() {
    static const Captures instance;
    return instance;
}

// Per-round ratios by name, printed at the end.
std::map<std::string, std::vector<double>>& named_ratios() {
    static std::map<std::string, std::vector<double>> values;
    return values;
}

std::map<std::string, double>& figures() {
    static std::map<std::string, double> values;
    return values;
}

double cpu_seconds_of_self() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Reads the capture through bare libsndfile in the toolbox's blocks; returns the frames read.
int64_t bare_read(const std::string& path, std::vector<short>& block) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return -1;
    int64_t frames = 0;
    sf_count_t n;
    while ((n = sf_readf_short(file, block.data(), kBlockFrames)) > 0) {
        benchmark::DoNotOptimize(block.data());
        frames += n;
    }
    sf_close(file);
    return frames;
}

// Rounds of the bare read and `kirva pps` one after the other, so that both meet the same
// load; the figure is the ratio of their processor times (user + system) in each round.
void BM_PpsAgainstBareRead_1h(benchmark::State& state) {
    const std::string& path = captures().path(3600);
    std::vector<short> block(static_cast<size_t>(kBlockFrames) * kChannels);
    std::vector<double>& ratios = named_ratios()["pps_in_process"];
    int64_t frames = 0;
    for (auto _ : state) {
        const double before = cpu_seconds_of_self();
        if (bare_read(path, block) != int64_t{3600} * kRate) {
            state.SkipWithError("the bare read failed");
            return;
        }
        const double bare = cpu_seconds_of_self() - before;
        const ProcessRun r =
            run({KIRVA_PROGRAM, "pps", path, "--gps-channel", "1", "--format", "csv"});
        if (r.status != 0) {
            state.SkipWithError("kirva pps failed");
            return;
        }
        if (r.cpu_seconds > 0) ratios.push_back(bare / r.cpu_seconds);
        frames += int64_t{3600} * kRate;
    }
    state.SetBytesProcessed(frames * kChannels * 2);
}

// Start-up: in each round the bare program started alone, `kirva --help`, the bare program
// reading the 10-second capture and `kirva pps` on it, one after the other so that all meet
// the same load; the figures are per-round ratios of processor and wall time.
void BM_StartUp(benchmark::State& state) {
    const std::string& path = captures().path(10);
    auto& ratios = named_ratios();
    for (auto _ : state) {
        const ProcessRun bare = run({BARE_PROGRAM});
        const ProcessRun help = run({KIRVA_PROGRAM, "--help"});
        const ProcessRun bare_read = run({BARE_PROGRAM, path});
        const ProcessRun pps =
            run({KIRVA_PROGRAM, "pps", path, "--gps-channel", "1", "--format", "csv"});
        if (bare.status != 0 || help.status != 0 || bare_read.status != 0 || pps.status != 0) {
            state.SkipWithError("a program failed");
            return;
        }
        ratios["help_wall"].push_back(help.wall_seconds / bare.wall_seconds);
        ratios["pps10_wall"].push_back(pps.wall_seconds / bare_read.wall_seconds);
        if (bare.cpu_seconds > 0) ratios["help_cpu"].push_back(help.cpu_seconds / bare.cpu_seconds);
        if (bare_read.cpu_seconds > 0)
            ratios["pps10_cpu"].push_back(pps.cpu_seconds / bare_read.cpu_seconds);
    }
}

// `kirva pps` against the bare program reading the same capture, both as processes: the
// speed ratio bare / pps of processor time per round.
void pps_against_bare_program(benchmark::State& state, int seconds, const std::string& key) {
    const std::string& path = captures().path(seconds);
    for (auto _ : state) {
        const ProcessRun bare = run({BARE_PROGRAM, path});
        const ProcessRun pps =
            run({KIRVA_PROGRAM, "pps", path, "--gps-channel", "1", "--format", "csv"});
        if (bare.status != 0 || pps.status != 0) {
            state.SkipWithError("a program failed");
            return;
        }
        if (pps.cpu_seconds > 0) named_ratios()[key].push_back(bare.cpu_seconds / pps.cpu_seconds);
    }
}
void BM_PpsAgainstBareProgram_10min(benchmark::State& s) {
    pps_against_bare_program(s, 600, "pps_600");
}
void BM_PpsAgainstBareProgram_1h(benchmark::State& s) {
    pps_against_bare_program(s, 3600, "pps_3600");
}

// `kirva stamp --calibrate` and `sox RAW OUT remix 2` on the hour, one after the other in each
// round; the figure is sox's processor time over stamp's (how many times less stamp costs).
void BM_StampAgainstSoxRemix_1h(benchmark::State& state) {
    const std::string& path = captures().path(3600);
    const std::string stamped = captures().scratch("stamped_sox.wav");
    const std::string remixed = captures().scratch("remixed.wav");
    for (auto _ : state) {
        const ProcessRun sox = run({"/usr/bin/sox", path, remixed, "remix", "2"});
        const ProcessRun stamp = run({KIRVA_PROGRAM, "stamp", path, stamped, "--gps-channel", "1",
                                      "--calibrate", "--force"});
        if (sox.status != 0 || stamp.status != 0) {
            state.SkipWithError("sox or kirva stamp failed");
            return;
        }
        if (stamp.cpu_seconds > 0)
            named_ratios()["stamp_sox"].push_back(sox.cpu_seconds / stamp.cpu_seconds);
    }
}

// Peak memory of one run of a subcommand on the capture of `seconds`.
void peak_memory(benchmark::State& state, const std::string& command, int seconds) {
    const std::string& path = captures().path(seconds);
    long max_rss = 0;
    for (auto _ : state) {
        std::vector<std::string> args = {KIRVA_PROGRAM, command, path};
        if (command == "stamp") {
            args.push_back(captures().scratch("stamped.wav"));
            args.push_back("--force");
        }
        args.insert(args.end(), {"--gps-channel", "1"});
        const ProcessRun r = run(args);
        if (r.status != 0) {
            state.SkipWithError(("kirva " + command + " failed").c_str());
            return;
        }
        max_rss = std::max(max_rss, r.max_rss_kib);
    }
    state.counters["max_rss_KiB"] = static_cast<double>(max_rss);
    figures()[command + "_rss_" + std::to_string(seconds)] = static_cast<double>(max_rss);
}

void BM_PeakMemory_Pps_1min(benchmark::State& s) { peak_memory(s, "pps", 60); }
void BM_PeakMemory_Pps_1h(benchmark::State& s) { peak_memory(s, "pps", 3600); }
void BM_PeakMemory_Stamp_1min(benchmark::State& s) { peak_memory(s, "stamp", 60); }
void BM_PeakMemory_Stamp_1h(benchmark::State& s) { peak_memory(s, "stamp", 3600); }

BENCHMARK(BM_StartUp)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();
BENCHMARK(BM_PpsAgainstBareProgram_10min)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9)
    ->UseRealTime();
BENCHMARK(BM_PpsAgainstBareProgram_1h)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_StampAgainstSoxRemix_1h)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PpsAgainstBareRead_1h)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();
BENCHMARK(BM_PeakMemory_Pps_1min)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PeakMemory_Pps_1h)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PeakMemory_Stamp_1min)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PeakMemory_Stamp_1h)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const auto median_line = [](const char* what, std::vector<double> v, const char* want) {
        if (v.empty()) return;
        std::sort(v.begin(), v.end());
        std::printf("%s (%zu rounds): median %.2f, range %.2f to %.2f%s\n", what, v.size(),
                    v[v.size() / 2], v.front(), v.back(), want);
    };
    auto& n = named_ratios();
    median_line("start-up, kirva --help / bare libsndfile program, wall time", n["help_wall"], "");
    median_line("start-up, kirva --help / bare libsndfile program, processor time", n["help_cpu"],
                "");
    median_line("kirva pps / bare program reading, 10-second capture, wall time", n["pps10_wall"],
                "");
    median_line("kirva pps / bare program reading, 10-second capture, processor time",
                n["pps10_cpu"], "");
    median_line("kirva pps speed / bare program reading, 10 minutes, processor time", n["pps_600"],
                " (want at least 0.45)");
    median_line("kirva pps speed / bare program reading, one hour, processor time", n["pps_3600"],
                " (want at least 0.5)");
    median_line("kirva pps speed / libsndfile reading in this process (no start-up), one hour",
                n["pps_in_process"], "");
    median_line("sox remix 2 / kirva stamp --calibrate, one hour, processor time", n["stamp_sox"],
                " (want at least 8)");
    auto& f = figures();
    for (const std::string command : {"pps", "stamp"}) {
        const double small = f[command + "_rss_60"];
        const double large = f[command + "_rss_3600"];
        if (small > 0 && large > 0)
            std::printf(
                "kirva %s peak memory, one hour / one minute: %.0f KiB / %.0f KiB = %.3f "
                "(want within 10%%)\n",
                command.c_str(), large, small, large / small);
    }
    benchmark::Shutdown();
    return 0;
}
