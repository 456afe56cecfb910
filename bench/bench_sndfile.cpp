// Reading a station recording through the layer against bare libsndfile on the same file.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "riff_builder.h"
#include "sndfile_kirva.h"
#include "temp_dir.h"

using namespace kirva::test;

namespace {

constexpr sf_count_t kFrames = 8000 * 60;  // one minute, two channels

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
        for (size_t i = 0; i < frames.size(); ++i) frames[i] = short(i * 31);
        ksf_writef_short(f, frames.data(), kFrames);
        std::vector<SF_KIRVA_PULSE> marks = sample_marks(60);
        ksf_command(f, SFC_SET_KIRVA_PULSES, marks.data(), int(marks.size() * 16));
        ksf_close(f);
        return p;
    }();
    return path;
}

void BM_BareLibsndfile(benchmark::State& state) {
    std::vector<short> block(4096 * 2);
    for (auto _ : state) {
        SF_INFO info{};
        SNDFILE* sf = sf_open(recording().c_str(), SFM_READ, &info);
        while (sf_readf_short(sf, block.data(), 4096) > 0) {}
        sf_close(sf);
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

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

}  // namespace

BENCHMARK_MAIN();
