// What the benchmarks share: a console reporter that keeps each benchmark's CPU time per
// repetition, and the median and range of the ratio of two benchmarks' times.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kirva_bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                seconds_[run.run_name.str()].push_back(run.GetAdjustedCPUTime());
        ConsoleReporter::ReportRuns(runs);
    }
    const std::vector<double>& times(const std::string& name) { return seconds_[name]; }

private:
    std::map<std::string, std::vector<double>> seconds_;
};

// Median and range of the ratio a / b over the repetitions, paired in order (a repetition of
// each benchmark ran under the same load only approximately, so the range is wide on a busy
// machine), on one line labelled `what`.
inline void print_ratio(const char* what, const std::vector<double>& a,
                        const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t k = 0; k < a.size() && k < b.size(); ++k)
        if (b[k] > 0.0) r.push_back(a[k] / b[k]);
    if (r.empty()) return;
    std::sort(r.begin(), r.end());
    std::printf("%-56s median %.2f  range %.2f to %.2f  (%zu runs)\n", what, r[r.size() / 2],
                r.front(), r.back(), r.size());
}

}  // namespace kirva_bench
