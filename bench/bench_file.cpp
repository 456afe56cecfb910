// Reading a long station recording through the library against bare libsndfile reading the
// same file in the same run, with the same block size; and creating a recording against bare
// libsndfile writing the same frames.  Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kirva.h"
#include "station_recording.h"
#include "temp_dir.h"

namespace {

constexpr int kChannels = 2;
constexpr int kRate = 48000;
// Ten minutes at 48000 Hz is 28,800,000 frames per channel, the count every read must reach.
constexpr int64_t kFrames = int64_t{10} * 60 * kRate;  // ten minutes
// 28,800,000 / 4096 is 7031 whole blocks plus 1024 frames, so the last write and the last read are
// short.
constexpr int32_t kBlock = 4096;                       // frames per read call

// The recording, written once per run into a temporary folder.
class Recording {
public:
    // Writes the whole recording with the library before any benchmark opens it; an open, write or
    // close failure throws, so no benchmark runs against a partial file.
    Recording() : path_(dir_.file("RAD_BEDOUR_20120101_0000_BEABCD_SYS001.wav")) {
        KirvaFileInfo info = kirva::test::make_station_info(kRate, kChannels);
        KirvaError* error = nullptr;
        KirvaFile* file = kirva_open_file(path_.c_str(), KIRVA_FILE_WRITE, &info, &error);
        if (file == nullptr) throw std::runtime_error(error->message);
        const std::vector<short> block = kirva::test::make_frames(kBlock, kChannels);
        for (int64_t done = 0; done < kFrames; done += kBlock) {
            // Clamps the final block: at done = 28,798,976 this gives min(4096, 1024) = 1024.
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(kBlock, kFrames - done));
            if (kirva_write_short(file, block.data(), n) != n) throw std::runtime_error("write");
        }
        // 600 equals the recording's length in seconds, kFrames / kRate.
        const std::vector<KirvaPPS> marks = kirva::test::make_marks(600, kRate, info.start);
        kirva_write_pps(file, marks.data(), static_cast<int32_t>(marks.size()));
        if (kirva_close_file(file) != 0) throw std::runtime_error("close");
    }
    const std::string& path() const { return path_; }

private:
    kirva::test::TempDir dir_;
    std::string path_;
};

// A function-local static is built on the first call only, and the language makes that
// initialisation thread-safe; later calls return the same file.
const Recording& recording() {
    static const Recording instance;
    return instance;
}

// Passing the read function as a template argument makes each call a direct call, so the library
// and libsndfile loops have the same shape.
template <typename Sample, int32_t (*Read)(KirvaFile*, Sample*, int32_t)>
void read_with_library(benchmark::State& state) {
    std::vector<Sample> buffer(static_cast<size_t>(kBlock) * kChannels);
    // Each iteration opens, reads to the end and closes, so the open and header parsing are timed
    // along with the reads.
    for (auto _ : state) {
        KirvaFileInfo info;
        KirvaFile* file =
            kirva_open_file(recording().path().c_str(), KIRVA_FILE_READ, &info, nullptr);
        if (file == nullptr) {
            state.SkipWithError("kirva_open_file failed");
            return;
        }
        int64_t total = 0;
        while (int32_t n = Read(file, buffer.data(), kBlock)) total += n;
        kirva_close_file(file);
        // A count other than 28,800,000 marks the benchmark as failed rather than reporting a time
        // for less work.
        if (total != kFrames) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.data());
    }
    // Bytes are counted as interleaved samples in memory: for short, 28,800,000 × 2 × 2 =
    // 115,200,000 bytes per iteration.
    state.SetBytesProcessed(state.iterations() * kFrames * kChannels * int64_t{sizeof(Sample)});
}

template <typename Sample, sf_count_t (*Read)(SNDFILE*, Sample*, sf_count_t)>
void read_with_sndfile(benchmark::State& state) {
    std::vector<Sample> buffer(static_cast<size_t>(kBlock) * kChannels);
    for (auto _ : state) {
        // The zeroed SF_INFO asks libsndfile to take the format from the file's header.
        SF_INFO info{};
        SNDFILE* file = sf_open(recording().path().c_str(), SFM_READ, &info);
        if (file == nullptr) {
            state.SkipWithError("sf_open failed");
            return;
        }
        int64_t total = 0;
        while (sf_count_t n = Read(file, buffer.data(), kBlock)) total += n;
        sf_close(file);
        if (total != kFrames) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * kFrames * kChannels * int64_t{sizeof(Sample)});
}

void BM_sf_readf_short(benchmark::State& state) { read_with_sndfile<short, sf_readf_short>(state); }
void BM_kirva_read_short(benchmark::State& state) {
    read_with_library<short, kirva_read_short>(state);
}
void BM_sf_readf_double(benchmark::State& state) {
    read_with_sndfile<double, sf_readf_double>(state);
}
void BM_kirva_read_double(benchmark::State& state) {
    read_with_library<double, kirva_read_double>(state);
}

// Creating a one-minute recording with its marks, block by block, into the same folder.
constexpr int64_t kWriteFrames = int64_t{60} * kRate;

// Both write benchmarks overwrite this one file, in a folder separate from the read recording.
std::string scratch_path() {
    static const kirva::test::TempDir dir;
    return dir.file("written.wav");
}

void BM_sf_writef_short(benchmark::State& state) {
    const std::vector<short> block = kirva::test::make_frames(kBlock, kChannels);
    for (auto _ : state) {
        SF_INFO info{};
        info.samplerate = kRate;
        info.channels = kChannels;
        // 16-bit PCM WAV, the same stereo 48 kHz layout as the library's recording.
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(scratch_path().c_str(), SFM_WRITE, &info);
        if (file == nullptr) {
            state.SkipWithError("sf_open failed");
            return;
        }
        for (int64_t done = 0; done < kWriteFrames; done += kBlock)
            sf_writef_short(file, block.data(), std::min<int64_t>(kBlock, kWriteFrames - done));
        sf_close(file);
    }
    // The 2 is the bytes in a short: 2,880,000 × 2 × 2 = 11,520,000 bytes per iteration.
    state.SetBytesProcessed(state.iterations() * kWriteFrames * kChannels * 2);
}

void BM_kirva_write_short(benchmark::State& state) {
    const std::vector<short> block = kirva::test::make_frames(kBlock, kChannels);
    KirvaFileInfo info = kirva::test::make_station_info(kRate, kChannels);
    // 60 marks for the 60 seconds of kWriteFrames, built once outside the timed loop.
    const std::vector<KirvaPPS> marks = kirva::test::make_marks(60, kRate, info.start);
    for (auto _ : state) {
        KirvaFile* file = kirva_open_file(scratch_path().c_str(), KIRVA_FILE_WRITE, &info, nullptr);
        if (file == nullptr) {
            state.SkipWithError("kirva_open_file failed");
            return;
        }
        for (int64_t done = 0; done < kWriteFrames; done += kBlock)
            kirva_write_short(file, block.data(),
                              static_cast<int32_t>(std::min<int64_t>(kBlock, kWriteFrames - done)));
        // The library's timed write includes the marks; the libsndfile baseline writes frames
        // only.
        kirva_write_pps(file, marks.data(), static_cast<int32_t>(marks.size()));
        kirva_close_file(file);
    }
    state.SetBytesProcessed(state.iterations() * kWriteFrames * kChannels * 2);
}

// Wall time is what a caller waits for; the medians of five repetitions damp the noise of the
// page cache and of other processes.
#define FILE_BENCHMARK(name)            \
    BENCHMARK(name)                     \
        ->Unit(benchmark::kMillisecond) \
        ->UseRealTime()                 \
        ->MinTime(0.3)                  \
        ->Repetitions(5)                \
        ->DisplayAggregatesOnly(true)
FILE_BENCHMARK(BM_sf_readf_short);
FILE_BENCHMARK(BM_kirva_read_short);
FILE_BENCHMARK(BM_sf_readf_double);
FILE_BENCHMARK(BM_kirva_read_double);
FILE_BENCHMARK(BM_sf_writef_short);
FILE_BENCHMARK(BM_kirva_write_short);

// The console output, plus the median real time of each benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // The console output comes first; runs that failed are left out of the ratios.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // Keyed by function name alone, such as "BM_kirva_read_short", which is the name main
            // passes to print_ratio.
            const std::string name = run.run_name.function_name;
            // Both times are in the benchmark's unit, milliseconds here, so the unit cancels in
            // the ratio.
            const Times times{run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                median_[name] = times;
            else if (run.run_type == Run::RT_Iteration)
                single_[name] = times;
        }
    }

    // A ratio above 1 means the library took longer: 12 ms against 10 ms prints 1.200. A name with
    // no recorded times gives zeros, and that line is skipped.
    void print_ratio(const char* ours, const char* baseline) const {
        const Times a = times_of(ours), b = times_of(baseline);
        if (a.real > 0 && b.real > 0 && a.cpu > 0 && b.cpu > 0)
            std::printf("%-20s / %-18s  real %.3f  cpu %.3f\n", ours, baseline, a.real / b.real,
                        a.cpu / b.cpu);
    }

private:
    struct Times {
        double real = 0, cpu = 0;
    };
    // Prefers the median of the repetitions and falls back on the last single run seen for that
    // name.
    Times times_of(const std::string& name) const {
        if (auto it = median_.find(name); it != median_.end()) return it->second;
        if (auto it = single_.find(name); it != single_.end()) return it->second;
        return {};
    }
    std::map<std::string, Times> median_, single_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Any flag Google Benchmark did not consume ends the program with status 1 before the
    // ten-minute file is written.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Writing the recording here keeps its creation out of the first read benchmark's time.
    recording();  // write the file before any timing
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The ratios are printed after every benchmark has reported, since each needs both of its
    // medians.
    std::printf("\nratios of the medians (1.000 = as fast as bare libsndfile):\n");
    reporter.print_ratio("BM_kirva_read_short", "BM_sf_readf_short");
    reporter.print_ratio("BM_kirva_read_double", "BM_sf_readf_double");
    reporter.print_ratio("BM_kirva_write_short", "BM_sf_writef_short");
    benchmark::Shutdown();
    return 0;
}
