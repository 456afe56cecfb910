// Speed of kirva_remove_channel_short against the removal as it was first written (one memmove
// per run of kept samples) and against a plain copy of the same bytes, in interleaved rounds of
// the same run.  Shapes: the recorder's and stamp's blocks of 4096 stereo frames, a minute of
// stereo at 48 kHz in one call, and 4096 frames of four channels.  Run with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true; the ratios (median and
// range of CPU time, paired by repetition) are printed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "kirva.h"

namespace {

void remove_by_moves(short* frames, int32_t n_frames, int ch, int n_chs) {
    const size_t width = static_cast<size_t>(n_chs);
    const size_t kept = width - 1;
    const size_t offset = static_cast<size_t>(ch - 1);
    const size_t last = static_cast<size_t>(n_frames) - 1;
    short* dest = frames + offset;
    for (size_t k = 0; k < last; ++k) {
        std::memmove(dest, frames + k * width + offset + 1, kept * sizeof(short));
        dest += kept;
    }
    std::memmove(dest, frames + last * width + offset + 1, (width - offset - 1) * sizeof(short));
}

// Arguments: frames per call, channels, channel removed, and the way (0 the strided pass,
// 1 the moves, 2 a memcpy of the kept bytes).  Each call works on a fresh copy of the frames
// (as a writer's block arrives fresh); the copy is timed in every way alike.
void BM_Remove(benchmark::State& state) {
    const auto n = static_cast<int32_t>(state.range(0));
    const int n_chs = static_cast<int>(state.range(1));
    const int ch = static_cast<int>(state.range(2));
    const int64_t way = state.range(3);
    const size_t size = static_cast<size_t>(n) * static_cast<size_t>(n_chs);
    std::vector<short> source(size), work(size);
    for (size_t i = 0; i < size; ++i) source[i] = static_cast<short>(i * 2654435761u >> 16);
    const size_t kept_bytes = static_cast<size_t>(n) * static_cast<size_t>(n_chs - 1) * 2;
    std::vector<short> out(kept_bytes / 2);
    for (auto _ : state) {
        std::memcpy(work.data(), source.data(), size * sizeof(short));
        if (way == 0)
            kirva_remove_channel_short(work.data(), n, ch, n_chs);
        else if (way == 1)
            remove_by_moves(work.data(), n, ch, n_chs);
        else
            std::memcpy(out.data(), work.data(), kept_bytes);
        benchmark::DoNotOptimize(work.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void shapes(benchmark::internal::Benchmark* b) {
    for (int way = 0; way < 3; ++way) {
        b->Args({4096, 2, 2, way});
        b->Args({4096, 2, 1, way});
        b->Args({48000 * 60, 2, 2, way});
        b->Args({4096, 4, 3, way});
    }
}
BENCHMARK(BM_Remove)->Apply(shapes)->ArgNames({"frames", "chs", "ch", "way"});

}  // namespace

using kirva_bench::print_ratio;
using kirva_bench::RatioReporter;

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto t = [&](const std::string& shape, int way) {
        return reporter.times("BM_Remove/frames:" + shape + "/way:" + std::to_string(way));
    };
    for (const char* shape :
         {"4096/chs:2/ch:2", "4096/chs:2/ch:1", "2880000/chs:2/ch:2", "4096/chs:4/ch:3"}) {
        print_ratio((std::string("moves / strided pass, ") + shape).c_str(), t(shape, 1),
                    t(shape, 0));
        print_ratio((std::string("strided pass / copy + memcpy, ") + shape).c_str(), t(shape, 0),
                    t(shape, 2));
    }
    benchmark::Shutdown();
    return 0;
}
