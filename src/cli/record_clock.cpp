#include "record_clock.h"

#include <cmath>
#include <vector>

namespace kirva_cli {

namespace {

// Marks in the live fit: ten minutes, long enough to average the marks' jitter, short enough
// to follow a sound card's clock as it warms up, and a fit costs little per mark.
constexpr size_t kWindowMarks = 600;
// Marks that must agree before the clock follows them.
constexpr KirvaCount kConsensusMarks = 3;

}  // namespace

RecordClock::RecordClock(double nominal_rate, KirvaTime first_frame_time)
    : nominal_(nominal_rate),
      ref_time_(static_cast<double>(first_frame_time)),
      rate_(nominal_rate) {}

void RecordClock::add_mark(int64_t index, KirvaTime time) {
    window_.push_back(KirvaPPS{index, time});
    if (window_.size() > kWindowMarks) window_.pop_front();
    refit();
}

void RecordClock::new_segment() { window_.clear(); }

void RecordClock::refit() {
    if (window_.size() < 2) return;
    const int64_t base = window_.front().position;
    std::vector<KirvaPPS> marks(window_.begin(), window_.end());
    for (KirvaPPS& m : marks) m.position -= base;
    KirvaTimingFit fit{};
    if (kirva_fit_pps(marks.data(), static_cast<KirvaCount>(marks.size()), nominal_, &fit, nullptr,
                      nullptr, nullptr) != 0 ||
        !(fit.sample_rate > 0) || (!has_marks_ && fit.n_used < kConsensusMarks)) {
        // Marks that do not fit yet (a jump in the receiver's time): once the clock follows
        // the marks, it follows the newest one; before, it keeps the system clock.
        if (!has_marks_) return;
        ref_index_ = static_cast<double>(window_.back().position);
        ref_time_ = static_cast<double>(window_.back().time);
        return;
    }
    has_marks_ = true;
    ref_index_ = static_cast<double>(base);
    ref_time_ = static_cast<double>(fit.start);
    rate_ = fit.sample_rate;
}

KirvaTime RecordClock::time_of(int64_t index) const {
    return static_cast<KirvaTime>(
        std::llround(ref_time_ + (static_cast<double>(index) - ref_index_) / rate_ * 1e6));
}

int64_t RecordClock::frame_at(KirvaTime t) const {
    const double index = ref_index_ + (static_cast<double>(t) - ref_time_) * 1e-6 * rate_;
    return static_cast<int64_t>(std::ceil(index - 1e-6));
}

}  // namespace kirva_cli
