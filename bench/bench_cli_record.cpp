// The station recorder, against baselines from the same run:
// - `kirva record --input` over a one-hour 48 kHz stereo capture, as fast as it goes: processor
//   time per hour of audio as a multiple of real time (want at least 300), and against
//   `kirva stamp --calibrate` on the same capture as a WAV (the same work after the fact);
// - its peak memory (maximum resident set) for 10 minutes and for 2 hours of audio, which must
//   be about the same.  The 2 hours stream through a FIFO from kirva-make-capture, so no
//   capture of that length lies on the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.h"

// Declared here so that posix_spawn can hand each child the benchmark's own environment.
extern char** environ;

namespace {

// The WAV that `kirva stamp` reads is named by the station convention, for its metadata.
constexpr const char* kWavName = "RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav";

// status is the child's exit code, or -1 when it was not started, could not be waited for or did
// not exit normally; max_rss_kib is wait4's ru_maxrss, and cpu_seconds is user plus system time.
struct ProcessRun {
    int status = -1;
    long max_rss_kib = 0;
    double cpu_seconds = 0.0;
};

// Spawns a child without waiting for it, with stdout and stderr sent to /dev/null, and returns its
// pid, or -1 if posix_spawn fails. argv[0] is used as a path, not looked up in PATH, so every
// program here is named by its full path.
pid_t start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Blocks until pid exits and reads its resources. A pid of -1 from a failed start falls through
// with status -1, so callers see it as a failure. Each started child should be finished once, so
// that it is reaped.
ProcessRun finish(pid_t pid) {
    ProcessRun result;
    int status = 0;
    rusage usage{};
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.max_rss_kib = usage.ru_maxrss;
        result.cpu_seconds =
            static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return result;
}

// Starts a child and waits for it.
ProcessRun run(const std::vector<std::string>& args) { return finish(start(args)); }

// Writes the station file and renders three captures: a raw hour for record, the same hour as a
// WAV with the station name for stamp, and raw 10 minutes. It throws if kirva-make-capture fails.
class Captures {
public:
    Captures() {
        station_ = dir_.file("station.json");
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before any child reads it.
        std::ofstream(station_)
            << R"({"beacon_code": "BEDOUR", "station_code": "BEABCD", "antenna_id": 1})";
        for (const auto& [name, seconds, raw] :
             {std::tuple{"1h.raw", 3600, true}, std::tuple{kWavName, 3600, false},
              std::tuple{"10min.raw", 600, true}}) {
            std::vector<std::string> args = {KIRVA_MAKE_CAPTURE,      dir_.file(name), "--seconds",
                                             std::to_string(seconds), "--ppm",         "23"};
            if (raw) args.push_back("--raw");
            if (run(args).status != 0) throw std::runtime_error("kirva-make-capture failed");
        }
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    const std::string& station() const { return station_; }

private:
    kirva::test::TempDir dir_;
    std::string station_;
};

// Built on the first call and then shared by all the benchmarks.
const Captures& captures() {
    static const Captures instance;
    return instance;
}

// Sums and run counts by name, added up over iterations; main divides them. A missing key reads as
// 0, because std::map's operator[] value-initializes it.
std::map<std::string, double>& figures() {
    static std::map<std::string, double> values;
    return values;
}

// record reads raw audio from input, which may be a file or a FIFO, and writes into the folder
// out.
std::vector<std::string> record_args(const std::string& out, const std::string& input) {
    return {KIRVA_PROGRAM,        "record",  out,   "--gps-channel", "1", "--station",
            captures().station(), "--input", input, "--file-length", "5m"};
}

void BM_Record_1h(benchmark::State& state) {
    for (auto _ : state) {
        const std::string out = captures().file("recorded");
        // Cleared before each run, so that every run starts with an empty folder.
        std::filesystem::remove_all(out);
        const ProcessRun r = run(record_args(out, captures().file("1h.raw")));
        if (r.status != 0) {
            state.SkipWithError("kirva record failed");
            return;
        }
        figures()["record_cpu_s"] += r.cpu_seconds;
        figures()["record_runs"] += 1;
    }
}

void BM_Stamp_1h(benchmark::State& state) {
    for (auto _ : state) {
        // --force lets each iteration overwrite the same stamped.wav.
        const ProcessRun r = run({KIRVA_PROGRAM, "stamp", captures().file(kWavName),
                                  captures().file("stamped.wav"), "--gps-channel", "1", "--station",
                                  captures().station(), "--calibrate", "--force"});
        if (r.status != 0) {
            state.SkipWithError("kirva stamp failed");
            return;
        }
        figures()["stamp_cpu_s"] += r.cpu_seconds;
        figures()["stamp_runs"] += 1;
    }
}

void BM_PeakMemory_Record_10min(benchmark::State& state) {
    for (auto _ : state) {
        const std::string out = captures().file("recorded_10min");
        std::filesystem::remove_all(out);
        const ProcessRun r = run(record_args(out, captures().file("10min.raw")));
        if (r.status != 0) {
            state.SkipWithError("kirva record failed");
            return;
        }
        figures()["rss_10min"] = static_cast<double>(r.max_rss_kib);
        state.counters["max_rss_KiB"] = static_cast<double>(r.max_rss_kib);
    }
}

// The FIFO must not exist before mkfifo, or mkfifo fails. The maker is started without waiting
// because opening a FIFO for writing blocks until record opens it for reading. After record exits,
// finish reaps the maker. The output is removed again so that two hours of recordings do not stay
// on the disk.
void BM_PeakMemory_Record_2h(benchmark::State& state) {
    for (auto _ : state) {
        const std::string out = captures().file("recorded_2h");
        const std::string fifo = captures().file("2h.fifo");
        std::filesystem::remove_all(out);
        std::filesystem::remove(fifo);
        if (mkfifo(fifo.c_str(), 0600) != 0) {
            state.SkipWithError("mkfifo failed");
            return;
        }
        const pid_t maker =
            start({KIRVA_MAKE_CAPTURE, fifo, "--seconds", "7200", "--ppm", "23", "--raw"});
        const ProcessRun r = run(record_args(out, fifo));
        finish(maker);
        std::filesystem::remove_all(out);
        if (r.status != 0) {
            state.SkipWithError("kirva record failed");
            return;
        }
        figures()["rss_2h"] = static_cast<double>(r.max_rss_kib);
        state.counters["max_rss_KiB"] = static_cast<double>(r.max_rss_kib);
    }
}

// Fixed counts keep the long runs few. The figures in main average the record and stamp runs.
BENCHMARK(BM_Record_1h)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Stamp_1h)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PeakMemory_Record_10min)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PeakMemory_Record_2h)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    auto& f = figures();
    // This guard keeps the division safe when the record benchmark was filtered out or skipped.
    // For example, 6 s of processor time per hour gives 3600 / 6 = 600 times faster than real
    // time.
    if (f["record_runs"] > 0 && f["record_cpu_s"] > 0) {
        const double record = f["record_cpu_s"] / f["record_runs"];
        std::printf(
            "kirva record, processor time per hour of 48 kHz stereo audio: %.2f s = %.0f "
            "times faster than real time (want at least 300)\n",
            record, 3600.0 / record);
        // Average record time over average stamp time. Below 1 means record costs less than
        // stamping the same hour afterwards.
        if (f["stamp_runs"] > 0)
            std::printf(
                "kirva record / kirva stamp --calibrate on the same hour, processor time: "
                "%.2f\n",
                record / (f["stamp_cpu_s"] / f["stamp_runs"]));
    }
    // For example, 10500 KiB for 2 hours over 10000 KiB for 10 minutes prints 1.050, within 10%.
    if (f["rss_10min"] > 0 && f["rss_2h"] > 0)
        std::printf(
            "kirva record peak memory, 2 hours / 10 minutes: %.0f KiB / %.0f KiB = %.3f "
            "(want within 10%%)\n",
            f["rss_2h"], f["rss_10min"], f["rss_2h"] / f["rss_10min"]);
    benchmark::Shutdown();
    return 0;
}
