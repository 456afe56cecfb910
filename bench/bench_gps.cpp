// Throughput of the GPS demodulators on one minute of stereo 48 kHz, all in the same run: the
// fast one (with the widest vectors, with 8 lanes, with plain loops) against the reference,
// against the demodulator as it stood before the fast one (gps_before.cpp), against a plain
// strided pass (a sum) over the same channel, and decoding after a block copy (as a reader
// decodes what read(2) or libsndfile just wrote) against the copy alone; and a noise channel
// against the GPS channel.  The ratios (median and range over --benchmark_repetitions, paired
// by repetition; use --benchmark_enable_random_interleaving=true on a busy machine) are printed
// at the end.  Instructions per frame, which load does not disturb: gps_instructions.sh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "gps_signal.h"
#include "kirva.h"
#include "kirva_gps_internal.h"

// The demodulator as it stood before the fast one (gps_before.cpp).
long decode_gps_before(KirvaGPSDecoder* decoder, const short* frames, long n_frames);

namespace {

constexpr int kChannels = 2;
constexpr int kChannel = 2;
constexpr long kBlock = 65536;

// One minute at 48000 Hz with 4800 bit/s NMEA, AC coupling and noise.
const std::vector<short>& recording() {
    static const std::vector<short> frames = [] {
        kirva_test::GpsSignalOptions o;
        o.n_channels = kChannels;
        o.channel = kChannel;
        o.ac_coupling_hz = 5;
        o.low_pass_hz = 12000;
        o.noise_rms = 200;
        kirva_test::GpsSignal signal(o);
        return signal.render(60 * 48000);
    }();
    return frames;
}

long n_frames() { return static_cast<long>(recording().size()) / kChannels; }

// By benchmark argument.
constexpr GpsDemodulator kDemodulators[] = {decode_gps, decode_gps_plain, decode_gps_reference,
                                            decode_gps_before, decode_gps_narrow};

// Baseline: every sample of the channel, read with the frame stride, summed.
void BM_StridedSum(benchmark::State& state) {
    const std::vector<short>& x = recording();
    const long n = n_frames();
    int stride = kChannels;
    benchmark::DoNotOptimize(stride);  // a run-time stride, as the decoder has
    for (auto _ : state) {
        long sum = 0;
        for (long at = 0; at < n; at += kBlock) {
            const long end = at + kBlock < n ? at + kBlock : n;
            for (long i = at; i < end; ++i) sum += x[i * stride + kChannel - 1];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Decodes the minute in 64k-frame blocks with one demodulator; range(0) picks the
// demodulator, range(1) the channel: the GPS channel, or the other one (loud noise, as when
// --gps-channel names the wrong channel).
void BM_Decode(benchmark::State& state) {
    const std::vector<short>& x = recording();
    const long n = n_frames();
    const GpsDemodulator demodulator = kDemodulators[state.range(0)];
    const int channel = state.range(1) != 0 ? kChannel : 3 - kChannel;
    KirvaGPSDecoder* decoder =
        kirva_new_gps_decoder(0, channel, kChannels, 0.1, 4800, 48000, 8000, 3000);
    long marks = 0;
    for (auto _ : state) {
        kirva_reset_gps_decoder(decoder, 0);
        for (long at = 0; at < n; at += kBlock) {
            const long len = at + kBlock < n ? kBlock : n - at;
            marks = decode_gps_block(decoder, x.data() + at * kChannels, len, nullptr, demodulator);
        }
        benchmark::DoNotOptimize(marks);
    }
    if (state.range(1) != 0 && decoder->n_pps != 60)
        state.SkipWithError("the recording did not decode");
    kirva_free_gps_decoder(decoder);
    state.SetItemsProcessed(state.iterations() * n);
}

// As a reader decodes: each 64k-frame block is first copied into one buffer (as read(2) or
// libsndfile does), then decoded there, in the cache.  range(0) picks the demodulator, or
// -1 for the copy alone: the baseline that a file read cannot beat.
void BM_CopyDecode(benchmark::State& state) {
    const std::vector<short>& x = recording();
    const long n = n_frames();
    const long which = state.range(0);
    KirvaGPSDecoder* decoder =
        kirva_new_gps_decoder(0, kChannel, kChannels, 0.1, 4800, 48000, 8000, 3000);
    std::vector<short> block(static_cast<size_t>(kBlock) * kChannels);
    for (auto _ : state) {
        kirva_reset_gps_decoder(decoder, 0);
        for (long at = 0; at < n; at += kBlock) {
            const long len = at + kBlock < n ? kBlock : n - at;
            std::copy_n(x.data() + at * kChannels, len * kChannels, block.data());
            benchmark::ClobberMemory();
            if (which >= 0)
                decode_gps_block(decoder, block.data(), len, nullptr, kDemodulators[which]);
        }
    }
    if (which >= 0 && decoder->n_pps != 60) state.SkipWithError("the recording did not decode");
    kirva_free_gps_decoder(decoder);
    state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_StridedSum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyDecode)
    ->Unit(benchmark::kMillisecond)
    ->ArgName("demodulator")
    ->Arg(-1)  // the copy alone
    ->Arg(0)
    ->Arg(3);
BENCHMARK(BM_Decode)
    ->Unit(benchmark::kMillisecond)
    ->ArgNames({"demodulator", "gps"})
    ->Args({0, 1})  // fast
    ->Args({1, 1})  // fast with plain loops
    ->Args({2, 1})  // reference
    ->Args({3, 1})  // before the fast one
    ->Args({4, 1})  // fast with 8 lanes
    ->Args({0, 0})
    ->Args({2, 0})
    ->Args({3, 0});

}  // namespace

using kirva_bench::print_ratio;
using kirva_bench::RatioReporter;

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto t = [&](const char* name) { return reporter.times(name); };
    const char* fast = "BM_Decode/demodulator:0/gps:1";
    const char* scalar = "BM_Decode/demodulator:1/gps:1";
    const char* reference = "BM_Decode/demodulator:2/gps:1";
    const char* before = "BM_Decode/demodulator:3/gps:1";
    const char* before_noise = "BM_Decode/demodulator:3/gps:0";
    const char* fast_noise = "BM_Decode/demodulator:0/gps:0";
    const char* reference_noise = "BM_Decode/demodulator:2/gps:0";
    print_ratio("decoder speed / strided pass speed", t("BM_StridedSum"), t(fast));
    print_ratio("block copy + decoder speed / block copy speed", t("BM_CopyDecode/demodulator:-1"),
                t("BM_CopyDecode/demodulator:0"));
    print_ratio("the same, before the fast one", t("BM_CopyDecode/demodulator:-1"),
                t("BM_CopyDecode/demodulator:3"));
    print_ratio("decoding after a copy / before the fast one", t("BM_CopyDecode/demodulator:3"),
                t("BM_CopyDecode/demodulator:0"));
    print_ratio("decoder speed / reference decoder speed", t(reference), t(fast));
    print_ratio("decoder speed / speed before the fast one", t(before), t(fast));
    print_ratio("plain-loop decoder speed / reference speed", t(reference), t(scalar));
    print_ratio("8-lane decoder speed / speed before the fast one", t(before),
                t("BM_Decode/demodulator:4/gps:1"));
    print_ratio("noise channel speed / GPS channel speed", t(fast), t(fast_noise));
    print_ratio("reference: noise channel / GPS channel speed", t(reference), t(reference_noise));
    print_ratio("before: noise channel / GPS channel speed", t(before), t(before_noise));
    benchmark::Shutdown();
    return 0;
}
