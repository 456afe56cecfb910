// The recorder's live parts: its clock, which extends the fitted line mark by mark and fits
// the whole window only now and then, against a full fit of the window at every mark (as the
// clock did at first); and the ring between the capture and writer threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frame_ring.h"
#include "kirva.h"
#include "record_clock.h"

namespace {

using kirva_cli::FrameBlock;
using kirva_cli::FrameRing;
using kirva_cli::RecordClock;

// ---- RecordClock ----------------------------------------------------------------------------

// The clock's rule written plainly: the latest 600 marks of the segment fitted in full at every
// mark, followed once three of them agree (before, the system clock's line holds).
class FullFitClock {
public:
    FullFitClock(double nominal, KirvaTime first)
        : nominal_(nominal), ref_time_(first), rate_(nominal) {}

    void add_mark(int64_t index, KirvaTime time) {
        window_.push_back(KirvaPPS{index, time});
        if (window_.size() > 600) window_.pop_front();
        if (window_.size() < 2) return;
        const int64_t base = window_.front().position;
        std::vector<KirvaPPS> marks(window_.begin(), window_.end());
        for (KirvaPPS& m : marks) m.position -= base;
        KirvaTimingFitExt ext{};
        const KirvaTimingFit& fit = ext.fit;
        if (kirva_fit_pps_ext(marks.data(), static_cast<KirvaCount>(marks.size()), nominal_, &ext,
                              nullptr, nullptr, nullptr) != 0 ||
            !(fit.sample_rate > 0) || (!has_marks_ && fit.n_used < 3)) {
            if (!has_marks_) return;
            ref_index_ = static_cast<double>(window_.back().position);
            ref_time_ = static_cast<double>(window_.back().time);
            return;
        }
        has_marks_ = true;
        ref_index_ = static_cast<double>(base);
        ref_time_ = static_cast<double>(fit.start);
        rate_ = fit.sample_rate;
        // A step inside the window: the newest side's time.
        stepped_ = ext.n_steps > 0;
        for (KirvaCount i = 0; i < ext.n_steps; ++i)
            ref_time_ += static_cast<double>(ext.steps[i].seconds) * 1e6;
    }
    void new_segment() { window_.clear(); }
    bool has_marks() const { return has_marks_; }
    bool stepped() const { return stepped_; }
    double rate() const { return rate_; }
    KirvaTime time_of(int64_t index) const {
        return std::llround(ref_time_ + (static_cast<double>(index) - ref_index_) / rate_ * 1e6);
    }

private:
    double nominal_;
    std::deque<KirvaPPS> window_;
    bool has_marks_ = false;
    bool stepped_ = false;  // the last fit found a step in the receiver's time
    double ref_index_ = 0;
    double ref_time_;
    double rate_;
};

struct ClockCase {
    const char* name;
    double jitter_frames;  // spread of the detected pulse positions
    double rate_ppm;       // the sound card's offset, drifting by a few ppm over the run
};

class ClockAgainstFullFit : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockAgainstFullFit, SameLineAtEveryMark) {
    // 2,400 seconds of marks: jitter, a slow drift, missing seconds, false pulses and wrong
    // labels now and then, a permanent one-second jump in the receiver's time at 1,000 s
    // (followed once most of the window agrees with it), and a loss at 1,800 s after which the
    // frame count is off and a new segment begins.
    const ClockCase& c = GetParam();
    const double nominal = 48000.0;
    const KirvaTime first = 1700000000000000LL;
    RecordClock clock(nominal, first - 1234);
    FullFitClock reference(nominal, first - 1234);
    std::mt19937_64 random(20261217);
    std::normal_distribution<double> jitter(0.0, c.jitter_frames);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    double frames = 3000.0;
    int64_t index_shift = 0;
    KirvaTime label_shift = 0;
    size_t compared = 0, stepped = 0;
    for (int second = 0; second < 2400; ++second) {
        const double rate = nominal * (1.0 + (c.rate_ppm + 4.0 * second / 2400.0) * 1e-6);
        frames += rate;
        if (second == 1000) label_shift = 1000000;
        if (second == 1800) {
            index_shift += 4321;  // the lost frames were an estimate
            clock.new_segment();
            reference.new_segment();
        }
        if (second % 53 == 7) continue;  // no pulse
        int64_t index = std::llround(frames + jitter(random)) + index_shift;
        KirvaTime time = first + second * 1000000LL + label_shift;
        const double u = uniform(random);
        if (u < 0.004)
            time += 1000000;  // a wrong label
        else if (u < 0.008)
            index += static_cast<int64_t>(0.4 * rate);  // a false pulse
        clock.add_mark(index, time);
        reference.add_mark(index, time);

        SCOPED_TRACE("second " + std::to_string(second));
        // A window that straddles a step is fitted with a line per side; the live clock may
        // keep the newest side's own line then, which is within the marks' scatter of it.
        if (reference.stepped()) {
            ASSERT_NEAR(clock.time_of(index), reference.time_of(index), 200);
            ++stepped;
            continue;
        }
        ASSERT_NEAR(clock.rate(), reference.rate(), 1e-9 * reference.rate());
        // The line's time now and ten minutes on; the start is rounded to a microsecond.
        ASSERT_NEAR(clock.time_of(index), reference.time_of(index), 1);
        ASSERT_NEAR(clock.time_of(index + 28800000), reference.time_of(index + 28800000), 2);
        ASSERT_EQ(clock.has_marks(), reference.has_marks());
        ++compared;
    }
    EXPECT_GT(compared + stepped, 2300u);
    EXPECT_GT(compared, 1500u);
}

INSTANTIATE_TEST_SUITE_P(Series, ClockAgainstFullFit,
                         ::testing::Values(ClockCase{"WholeFrames", 0.0, 23.0},
                                           ClockCase{"FrameJitter", 1.0, -80.0},
                                           ClockCase{"WideJitter", 6.0, 410.0}),
                         [](const ::testing::TestParamInfo<ClockCase>& info) {
                             return info.param.name;
                         });

// ---- FrameRing ------------------------------------------------------------------------------

constexpr auto kDeadline = std::chrono::seconds(20);

// Blocks carry their number in the first sample and frame count; the writer checks the order.
struct Delivery {
    std::vector<long> numbers;
    bool ended = false;
    bool timed_out = false;
};

Delivery drain(FrameRing& ring) {
    Delivery d;
    for (;;) {
        FrameBlock* b =
            ring.filled_block(std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline));
        if (b == nullptr) {
            d.timed_out = true;
            return d;
        }
        const bool end = b->end;
        if (!end) d.numbers.push_back(b->samples[0] + 32768L * b->lost_before);
        ring.release();
        if (end) {
            d.ended = true;
            return d;
        }
    }
}

TEST(FrameRing, WaitingCaptureHandsOverEveryBlockInOrder) {
    // A capture that may wait (a file) against a writer: every block arrives, in order, and
    // neither side is left asleep.
    FrameRing ring(8, 16, 2);
    const long n = 20000;
    Delivery got;
    std::thread writer([&] { got = drain(ring); });
    for (long k = 0; k < n; ++k) {
        FrameBlock* b = ring.free_block(true);
        ASSERT_NE(b, nullptr);
        b->samples[0] = static_cast<short>(k % 32768);
        b->lost_before = k / 32768;
        b->frames = 16;
        ring.publish();
    }
    FrameBlock* end = ring.free_block(true);
    end->end = true;
    ring.publish();
    writer.join();
    ASSERT_TRUE(got.ended);
    ASSERT_EQ(got.numbers.size(), static_cast<size_t>(n));
    for (long k = 0; k < n; ++k) ASSERT_EQ(got.numbers[k], k);
}

TEST(FrameRing, CaptureThatCannotWaitLosesOnlyWhatFindsNoBlock) {
    // A device cannot wait: without a free block its frames are lost, the rest arrive in order.
    FrameRing ring(4, 16, 1);
    const long n = 20000;
    std::atomic<long> published{0};
    Delivery got;
    std::thread writer([&] { got = drain(ring); });
    long lost = 0;
    for (long k = 0; k < n; ++k) {
        FrameBlock* b = ring.free_block(false);
        if (b == nullptr) {
            ++lost;
            continue;
        }
        b->samples[0] = static_cast<short>(k % 32768);
        b->lost_before = k / 32768;
        ring.publish();
        ++published;
    }
    ring.free_block(true)->end = true;
    ring.publish();
    writer.join();
    ASSERT_TRUE(got.ended);
    EXPECT_EQ(static_cast<long>(got.numbers.size()), published.load());
    EXPECT_EQ(published.load() + lost, n);
    for (size_t k = 1; k < got.numbers.size(); ++k) ASSERT_LT(got.numbers[k - 1], got.numbers[k]);
}

TEST(FrameRing, WriterWakesForTheTimeoutALoneBlockOrTheEnd) {
    FrameRing ring(16, 8, 1);
    // Nothing published: nothing within the timeout.
    EXPECT_EQ(ring.filled_block(std::chrono::milliseconds(20)), nullptr);
    // One block, fewer than a batch: still delivered once the timeout ends.
    ring.free_block(false)->samples[0] = 5;
    ring.publish();
    FrameBlock* b = ring.filled_block(std::chrono::milliseconds(20));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->samples[0], 5);
    ring.release();
    // The end block wakes a writer that waits with a long timeout.
    const auto start = std::chrono::steady_clock::now();
    std::thread capture([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ring.free_block(true)->end = true;
        ring.publish();
    });
    b = ring.filled_block(std::chrono::seconds(30));
    capture.join();
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->end);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline);
}

}  // namespace
