// Reading a station recording through the layer against bare libsndfile on the same file; and
// opening hostile files against opening that recording, with the memory each open file holds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "riff_builder.h"
#include "sndfile_kirva.h"
#include "temp_dir.h"

using namespace kirva::test;

namespace {

// Frames per channel: 8000 a second for 60 seconds, 480000. The write fills twice that many
// shorts, one per channel, and each read benchmark counts these frames as its items per pass.
constexpr sf_count_t kFrames = 8000 * 60;  // one minute, two channels

// Function-local statics: the file is written on the first call only, and the directory outlives
// every benchmark, so both read benchmarks and the ordinary case of BM_Open read this same file.
const std::string& recording() {
    static TempDir dir;
    static std::string path = [] {
        std::string p = dir.file("station.wav");
        SF_INFO info{};
        info.samplerate = 8000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        KSNDFILE* f = ksf_open(p.c_str(), SFM_WRITE, &info);
        SF_KIRVA_INFO k = sample_station_info();
        ksf_command(f, SFC_SET_KIRVA_INFO, &k, sizeof k);
        std::vector<short> frames(size_t(kFrames) * 2);
        // i * 31 converted to short wraps modulo 65536, so the interleaved samples form a
        // repeating ramp rather than overflowing.
        for (size_t i = 0; i < frames.size(); ++i) frames[i] = short(i * 31);
        ksf_writef_short(f, frames.data(), kFrames);
        std::vector<SF_KIRVA_PULSE> marks = sample_marks(60);
        // The size argument is in bytes, 16 per mark.
        ksf_command(f, SFC_SET_KIRVA_PULSES, marks.data(), int(marks.size() * 16));
        ksf_close(f);
        return p;
    }();
    return path;
}

// Each iteration opens, reads to the end and closes, so the time covers opening as well as
// reading; the block holds 4096 frames of two channels.
void BM_BareLibsndfile(benchmark::State& state) {
    std::vector<short> block(4096 * 2);
    for (auto _ : state) {
        SF_INFO info{};
        SNDFILE* sf = sf_open(recording().c_str(), SFM_READ, &info);
        // The read returns 0 at the end of the data, which ends the loop.
        while (sf_readf_short(sf, block.data(), 4096) > 0) {}
        sf_close(sf);
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

// The same loop through the layer, so the difference from BM_BareLibsndfile is the layer's cost on
// open, read and close.
void BM_Layer(benchmark::State& state) {
    std::vector<short> block(4096 * 2);
    for (auto _ : state) {
        SF_INFO info{};
        KSNDFILE* f = ksf_open(recording().c_str(), SFM_READ, &info);
        while (ksf_readf_short(f, block.data(), 4096) > 0) {}
        ksf_close(f);
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

BENCHMARK(BM_BareLibsndfile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Layer)->Unit(benchmark::kMillisecond);

// Hostile files: chunk sizes near 4 GiB over a sparse 1 GiB file, and a file of a million
// empty chunks behind the most station chunks a file may have.
const std::string& hostile(const std::string& kind) {
    static TempDir dir;
    static std::map<std::string, std::string> made;
    // A kind is built once; a std::map keeps references to its values valid as others are added,
    // so callers may hold the returned reference.
    if (auto it = made.find(kind); it != made.end()) return it->second;
    const std::string path = dir.file(kind + ".wav");
    RiffBuilder b;
    // Every kind starts from a format chunk and 200 samples of data, with its hostile chunks after
    // them; an unknown kind gets only this base file.
    b.fmt(1, 2, 8000, 16).data16(std::vector<int16_t>(200, 7));
    int64_t sparse_length = 0;
    if (kind == "inf1_sparse") {
        // The header declares 0xFFFFFFFF bytes but carries none, so the declared size runs far
        // past the file's end even after it is extended to 1 GiB.
        b.raw_chunk("inf1", 0xFFFFFFFFu, {});
        sparse_length = int64_t{1} << 30;
    } else if (kind == "kir2_sparse") {
        SF_KIRVA_INFO k = sample_station_info();
        k.n_pulses = 1000;
        b.kir1(k).raw_chunk("KIR2", 0xFFFFFFF0u, {});
        sparse_length = int64_t{1} << 30;
    } else if (kind == "many_chunks") {
        for (int i = 0; i < 4096; ++i) b.raw_chunk("KIR1", 0, {});
        for (int i = 0; i < 1000000; ++i) b.raw_chunk("junk", 0, {});
    }
    write_file(path, b.bytes());
    // Extending with truncate leaves a hole that reads as zeros; on failure the error is printed
    // and the shorter file is kept.
    if (sparse_length > 0 && truncate(path.c_str(), sparse_length) != 0) std::perror("truncate");
    return made[kind] = path;
}

long resident_kib() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    // statm's second field is resident pages; with 4096-byte pages each page is 4 KiB. A file that
    // cannot be opened or parsed gives 0.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The baseline is the ordinary recording above; "held_KiB" is what the open file holds.
void BM_Open(benchmark::State& state, std::string kind) {
    const std::string& path = kind == "ordinary" ? recording() : hostile(kind);
    long held = 0;
    for (auto _ : state) {
        const long before = resident_kib();
        SF_INFO info{};
        KSNDFILE* f = ksf_open(path.c_str(), SFM_READ, &info);
        // The growth can be negative; starting held at 0 keeps the reported peak at 0 or more.
        held = std::max(held, resident_kib() - before);
        if (f == nullptr) state.SkipWithError(ksf_strerror(nullptr));
        ksf_close(f);
    }
    state.counters["held_KiB"] = static_cast<double>(held);
}

// Each capture passes its kind as the extra argument and names the run, as in BM_Open/inf1_sparse.
BENCHMARK_CAPTURE(BM_Open, ordinary, std::string("ordinary"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Open, inf1_sparse, std::string("inf1_sparse"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Open, kir2_sparse, std::string("kir2_sparse"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Open, many_chunks, std::string("many_chunks"))->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
