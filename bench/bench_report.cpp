// kirva-report over a folder of a few thousand small station recordings, each run a first run
// (the reports of the run before are removed first): files per second with one job, the
// baseline, and with two jobs.  Run with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true: the ratio of two jobs' speed to one job's
// (median and range of wall time, paired by repetition) is printed at the end, with the CPU
// time the two take.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "kirva.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 3000;
constexpr int kFrames = 800;

fs::path report_program() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "kirva-report";
}

// One station recording of kFrames mono frames with four PPS marks.
void write_station(const std::string& path, int i) {
    KirvaFileInfo info{};
    info.version = 3;
    info.n_channels = 1;
    info.sample_rate = 8000.0;
    info.start = kirva_mktime(2012, 1, 1, 0, 0, i, 0);
    std::strcpy(info.beacon_code, "BEDOUR");
    std::strcpy(info.station_code, "BEABCD");
    KirvaFile* file = kirva_open_file(path.c_str(), KIRVA_FILE_WRITE, &info, nullptr);
    if (file == nullptr) return;
    std::vector<short> frames(kFrames);
    for (int f = 0; f < kFrames; ++f) frames[f] = static_cast<short>(1000 * std::sin(f * 0.1));
    kirva_write_short(file, frames.data(), kFrames);
    KirvaPPS marks[4];
    for (int m = 0; m < 4; ++m) marks[m] = {m * 200, info.start + m * 1000000};
    kirva_write_pps(file, marks, 4);
    kirva_close_file(file);
}

struct Folder {
    kirva::test::TempDir dir;
    Folder() {
        for (int i = 0; i < kFiles; ++i)
            write_station(
                dir.file("sub" + std::to_string(i % 10) + "_rec" + std::to_string(i) + ".wav"), i);
    }
};

Folder& folder() {
    static Folder instance;
    return instance;
}

// Wall and CPU seconds of every repetition, by jobs.
std::map<int, std::vector<double>> wall_seconds, cpu_seconds;

void remove_reports() {
    for (const auto& entry : fs::directory_iterator(folder().dir.path()))
        if (entry.path().extension() == ".txt") fs::remove(entry.path());
}

double children_cpu() {
    rusage use{};
    getrusage(RUSAGE_CHILDREN, &use);
    return use.ru_utime.tv_sec + use.ru_stime.tv_sec +
           1e-6 * (use.ru_utime.tv_usec + use.ru_stime.tv_usec);
}

bool run_report(int jobs) {
    pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::string program = report_program().string();
        std::string jobs_text = std::to_string(jobs);
        execl(program.c_str(), program.c_str(), "-j", jobs_text.c_str(),
              folder().dir.path().c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_report(benchmark::State& state) {
    const int jobs = static_cast<int>(state.range(0));
    folder();
    double seconds = 0, cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        remove_reports();
        state.ResumeTiming();
        const double cpu_before = children_cpu();
        auto start = std::chrono::steady_clock::now();
        if (!run_report(jobs)) {
            state.SkipWithError("kirva-report failed");
            return;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += children_cpu() - cpu_before;
    }
    state.counters["files_per_s"] = kFiles * static_cast<double>(state.iterations()) / seconds;
    wall_seconds[jobs].push_back(seconds);
    cpu_seconds[jobs].push_back(cpu);
}
BENCHMARK(BM_report)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

using kirva_bench::print_ratio;

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("kirva-report, %d recordings, first runs:\n", kFiles);
    print_ratio("speed with 2 jobs / with 1 job (wall time)", wall_seconds[1], wall_seconds[2]);
    print_ratio("CPU time with 2 jobs / with 1 job", cpu_seconds[2], cpu_seconds[1]);
    return 0;
}
