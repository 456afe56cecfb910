// Speed of kirva_fit_pps on 10^7 marks (nearly four months of seconds) against one plain
// centred least-squares line over the same marks, the least a fit can do, in the same run;
// the ratio is printed at the end.  The marks carry a frame of jitter and one wrong label in
// ten thousand, so the consensus, the refinement and the outlier rounds all do their work.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kirva.h"

namespace {

constexpr long kMarks = 10000000;
constexpr double kNominal = 48000.0;

const std::vector<KirvaPPS>& marks() {
    static const std::vector<KirvaPPS> table = [] {
        std::vector<KirvaPPS> m(kMarks);
        const double rate = kNominal * (1 + 23e-6);
        uint64_t noise = 12345;
        for (long k = 0; k < kMarks; ++k) {
            noise = noise * 6364136223846793005ULL + 1442695040888963407ULL;
            const long jitter = static_cast<long>(noise >> 62) - 1;  // -1, 0, 1 or 2 frames
            m[k] = {std::llround(4800 + k * rate) + jitter, 1364042119000000LL + k * 1000000LL};
            if (k % 10000 == 5000) m[k].time += 3600LL * 1000000;  // an hour off
        }
        return m;
    }();
    return table;
}

// Baseline: the centred two-pass least-squares slope over every mark.
void BM_PlainLeastSquares(benchmark::State& state) {
    const std::vector<KirvaPPS>& m = marks();
    for (auto _ : state) {
        double sx = 0, sy = 0;
        for (const KirvaPPS& p : m) {
            sx += static_cast<double>(p.position - m[0].position);
            sy += static_cast<double>(p.time - m[0].time);
        }
        const double mx = sx / kMarks, my = sy / kMarks;
        double sxx = 0, sxy = 0;
        for (const KirvaPPS& p : m) {
            const double dx = static_cast<double>(p.position - m[0].position) - mx;
            sxx += dx * dx;
            sxy += dx * (static_cast<double>(p.time - m[0].time) - my);
        }
        benchmark::DoNotOptimize(sxy / sxx);
    }
    state.SetItemsProcessed(state.iterations() * kMarks);
}

void BM_FitPps(benchmark::State& state) {
    const std::vector<KirvaPPS>& m = marks();
    std::vector<double> residuals(m.size());
    std::vector<unsigned char> flags(m.size());
    KirvaTimingFit fit{};
    for (auto _ : state) {
        if (kirva_fit_pps(m.data(), kMarks, kNominal, &fit, residuals.data(), flags.data(),
                          nullptr) != 0)
            state.SkipWithError("the fit failed");
        benchmark::DoNotOptimize(fit);
    }
    if (fit.n_outliers != kMarks / 10000 || std::fabs(fit.ppm - 23.0) > 0.01)
        state.SkipWithError(("the fit is wrong: " + std::to_string(fit.n_outliers) + " outliers, " +
                             std::to_string(fit.ppm) + " ppm")
                                .c_str());
    state.SetItemsProcessed(state.iterations() * kMarks);
}

BENCHMARK(BM_PlainLeastSquares)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitPps)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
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
    const double baseline = reporter.time("BM_PlainLeastSquares");
    const double fit = reporter.time("BM_FitPps");
    if (baseline > 0.0 && fit > 0.0)
        std::printf("timing fit time / plain least-squares time: %.1f\n", fit / baseline);
    benchmark::Shutdown();
    return 0;
}
