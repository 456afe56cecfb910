// Throughput of kirva_decode_gps against a plain strided pass (a sum) over the same channel of
// the same recording, measured in the same run; the ratio is printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "gps_signal.h"
#include "kirva.h"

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

void BM_DecodeGps(benchmark::State& state) {
    const std::vector<short>& x = recording();
    const long n = n_frames();
    KirvaGPSDecoder* decoder =
        kirva_new_gps_decoder(0, kChannel, kChannels, 0.1, 4800, 48000, 8000, 3000);
    long marks = 0;
    for (auto _ : state) {
        kirva_reset_gps_decoder(decoder, 0);
        for (long at = 0; at < n; at += kBlock) {
            const long len = at + kBlock < n ? kBlock : n - at;
            marks = kirva_decode_gps(decoder, x.data() + at * kChannels, len, nullptr);
        }
        benchmark::DoNotOptimize(marks);
    }
    if (decoder->n_pps != 60) state.SkipWithError("the recording did not decode");
    kirva_free_gps_decoder(decoder);
    state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_StridedSum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeGps)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's CPU time per iteration for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                seconds_[run.benchmark_name()] =
                    run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    double time(const std::string& name) const {
        auto it = seconds_.find(name);
        return it == seconds_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double baseline = reporter.time("BM_StridedSum");
    const double decoder = reporter.time("BM_DecodeGps");
    if (baseline > 0.0 && decoder > 0.0)
        std::printf("decoder speed / strided pass speed: %.2f\n", baseline / decoder);
    benchmark::Shutdown();
    return 0;
}
