// The recorder's live parts against the way they were first written, in interleaved rounds of
// the same run (use --benchmark_repetitions=N --benchmark_enable_random_interleaving=true):
// - the clock over an hour of marks (3,600, one-frame jitter, a wrong label now and then):
//   the line extended mark by mark against a full fit of the window at every mark;
// - the ring over a quarter of an hour of 4096-frame blocks at 48 kHz, the capture side
//   sleeping 50 microseconds before each block (as it sleeps in a device's read): CPU time of
//   both threads, and the times the writer thread went to sleep (voluntary context switches)
//   per block as a counter.
// The ratios (median and range of CPU time, paired by repetition) are printed at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "frame_ring.h"
#include "kirva.h"
#include "record_clock.h"

namespace {

// ---- the clock as first written: a full fit of the window at every mark ----
class FullFitClock {
public:
    explicit FullFitClock(double nominal) : nominal_(nominal), rate_(nominal) {}
    void add_mark(int64_t index, KirvaTime time) {
        window_.push_back(KirvaPPS{index, time});
        if (window_.size() > 600) window_.pop_front();
        if (window_.size() == 1) return;
        const int64_t base = window_.front().position;
        std::vector<KirvaPPS> marks(window_.begin(), window_.end());
        for (KirvaPPS& m : marks) m.position -= base;
        KirvaTimingFit fit{};
        if (kirva_fit_pps(marks.data(), static_cast<KirvaCount>(marks.size()), nominal_, &fit,
                          nullptr, nullptr, nullptr) == 0)
            rate_ = fit.sample_rate;
    }
    double rate() const { return rate_; }

private:
    double nominal_;
    std::deque<KirvaPPS> window_;
    double rate_;
};

// ---- the ring as first written: a wake-up for every block ----
struct OldRing {
    std::mutex mutex;
    std::condition_variable filled, freed;
    std::vector<kirva_cli::FrameBlock> blocks;
    size_t head = 0, tail = 0, count = 0;
    explicit OldRing(size_t n) : blocks(n) {}
    kirva_cli::FrameBlock* free_block(bool wait) {
        std::unique_lock lock(mutex);
        if (wait) freed.wait(lock, [&] { return count < blocks.size(); });
        return count == blocks.size() ? nullptr : &blocks[head];
    }
    void publish() {
        {
            std::lock_guard lock(mutex);
            head = (head + 1) % blocks.size();
            ++count;
        }
        filled.notify_one();
    }
    kirva_cli::FrameBlock* filled_block(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        if (!filled.wait_for(lock, timeout, [&] { return count > 0; })) return nullptr;
        return &blocks[tail];
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            tail = (tail + 1) % blocks.size();
            --count;
        }
        freed.notify_one();
    }
};

constexpr double kNominal = 48000.0;
constexpr int kMarks = 3600;

std::vector<KirvaPPS> hour_of_marks() {
    std::vector<KirvaPPS> m;
    uint64_t noise = 99;
    for (int k = 0; k < kMarks; ++k) {
        noise = noise * 6364136223846793005ULL + 1442695040888963407ULL;
        const long jitter = static_cast<long>(noise >> 62) - 1;
        KirvaPPS p{std::llround(5000 + k * kNominal * (1 + 31e-6)) + jitter,
                   1700000000000000LL + k * 1000000LL};
        if (k % 1000 == 500) p.time += 1000000;  // a wrong label
        m.push_back(p);
    }
    return m;
}

// Argument: 0 the clock that extends its line, 1 the full fit at every mark.
void BM_Clock(benchmark::State& state) {
    const std::vector<KirvaPPS> marks = hour_of_marks();
    for (auto _ : state) {
        if (state.range(0) == 0) {
            kirva_cli::RecordClock clock(kNominal, marks[0].time);
            for (const KirvaPPS& p : marks) clock.add_mark(p.position, p.time);
            benchmark::DoNotOptimize(clock.rate());
        } else {
            FullFitClock clock(kNominal);
            for (const KirvaPPS& p : marks) clock.add_mark(p.position, p.time);
            benchmark::DoNotOptimize(clock.rate());
        }
    }
    state.SetItemsProcessed(state.iterations() * kMarks);
}
BENCHMARK(BM_Clock)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

constexpr long kBlocks = 48000L * 900 / 4096;  // a quarter of an hour
constexpr auto kBetweenBlocks = std::chrono::microseconds(50);

long writer_sleeps() {
    rusage use{};
    getrusage(RUSAGE_THREAD, &use);
    return use.ru_nvcsw;
}

template <typename Ring>
double hand_over(Ring& ring) {
    long sleeps = 0;
    std::thread writer([&] {
        const long before = writer_sleeps();
        for (;;) {
            kirva_cli::FrameBlock* b = ring.filled_block(std::chrono::milliseconds(500));
            if (b == nullptr) continue;
            const bool end = b->end;
            benchmark::DoNotOptimize(b->frames);
            ring.release();
            if (end) break;
        }
        sleeps = writer_sleeps() - before;
    });
    for (long k = 0; k <= kBlocks; ++k) {
        std::this_thread::sleep_for(kBetweenBlocks);
        kirva_cli::FrameBlock* b = ring.free_block(false);
        if (b == nullptr) continue;
        b->frames = 4096;
        b->end = k == kBlocks;
        ring.publish();
    }
    writer.join();
    return static_cast<double>(sleeps) / kBlocks;
}

// Argument: 0 the ring that wakes a side for a batch, 1 a wake-up per block.  The blocks hold
// no samples: the hand-over is what is timed.
void BM_Ring(benchmark::State& state) {
    double sleeps_per_block = 0;
    for (auto _ : state) {
        if (state.range(0) == 0) {
            kirva_cli::FrameRing ring(47, 0, 2);  // the recorder's 4 s at 48 kHz
            sleeps_per_block = hand_over(ring);
        } else {
            OldRing ring(47);
            sleeps_per_block = hand_over(ring);
        }
    }
    state.counters["writer_sleeps_per_block"] = sleeps_per_block;
}
BENCHMARK(BM_Ring)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime();

}  // namespace

using kirva_bench::print_ratio;
using kirva_bench::RatioReporter;

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratio("clock: full fit at every mark / extended line (CPU)", reporter.times("BM_Clock/1"),
                reporter.times("BM_Clock/0"));
    print_ratio("ring: a wake-up per block / batches (CPU, both threads)",
                reporter.times("BM_Ring/1/iterations:1/process_time"),
                reporter.times("BM_Ring/0/iterations:1/process_time"));
    benchmark::Shutdown();
    return 0;
}
