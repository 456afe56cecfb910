#include "record_clock.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kirva_cli {

namespace {

// Marks in the live fit: ten minutes, long enough to average the marks' jitter, short enough
// to follow a sound card's clock as it warms up.
constexpr size_t kWindowMarks = 600;
// Marks that must agree before the clock follows them.
constexpr KirvaCount kConsensusMarks = 3;

// A full fit of the window costs hundreds of marks' work; most marks only extend the line that
// the last one found, by exact sums.  A full fit still comes at least this often, and whenever
// a mark is not clearly on the line: the first marks of a segment, a mark off the line or out
// of order, a window with many marks off the line.
constexpr int kFullFitEvery = 60;
constexpr int64_t kMinExtendedFrom = 30;  // used marks of the last full fit
constexpr double kMinUsedShare = 0.9;     // of the window's marks

// The fit's own rule for marks off the line: beyond five robust standard deviations and beyond
// two frame periods.  A mark is added without a full fit only when the full fit would surely
// use it too, well inside that limit, and when the last full fit left no mark near the limit
// (whose verdict a slightly different line could turn).
constexpr double kOutlierSigmas = 5.0;
constexpr double kOutlierFloorPeriods = 2.0;
constexpr double kAcceptShare = 0.5;      // of the limit, for a new mark
constexpr double kUsedBelowShare = 0.75;  // of the limit, for every used mark
constexpr double kOffBeyondShare = 1.33;  // of the limit, for every mark off the line
// The fit refuses rates more than 1000 ppm from nominal; extending stops short of that.
constexpr double kPlausibleDeviation = 0.9e-3;

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), middle, v.end());
    return *middle;
}

}  // namespace

RecordClock::RecordClock(double nominal_rate, KirvaTime first_frame_time)
    : nominal_(nominal_rate),
      ref_time_(static_cast<double>(first_frame_time)),
      rate_(nominal_rate) {}

void RecordClock::add_mark(int64_t index, KirvaTime time) {
    if (window_.size() == kWindowMarks) {
        if (incremental_ && window_.front().used) add_to_sums(window_.front().pps, -1);
        window_.pop_front();
    }
    Mark mark{KirvaPPS{index, time}, true};
    if (extend(mark)) {
        window_.push_back(mark);
        set_line_from_sums();
        return;
    }
    mark.used = false;
    window_.push_back(mark);
    refit();
}

std::vector<KirvaPPS> RecordClock::marks() const {
    std::vector<KirvaPPS> out;
    out.reserve(window_.size());
    for (const Mark& m : window_) out.push_back(m.pps);
    return out;
}

void RecordClock::new_segment() {
    window_.clear();
    incremental_ = false;
}

void RecordClock::add_to_sums(const KirvaPPS& m, int sign) {
    const Wide x = static_cast<Wide>(m.position) - origin_index_;
    const Wide y = static_cast<Wide>(m.time) - origin_time_;
    sx_ += sign * x;
    sy_ += sign * y;
    sxx_ += sign * x * x;
    sxy_ += sign * x * y;
    n_used_ += sign;
}

// The marks in the sums lie on the line near a used origin, so every sum and product fits
// 128 bits with room to spare and the least-squares line comes out of them as exactly as
// doubles allow, whatever order marks came and went in.
void RecordClock::set_line_from_sums() {
    const Wide n = n_used_;
    const double slope = static_cast<double>(n * sxy_ - sx_ * sy_) /
                         static_cast<double>(n * sxx_ - sx_ * sx_);  // microseconds per frame
    const int64_t at = window_.front().pps.position;
    const double offset =
        (static_cast<double>(sy_) + slope * static_cast<double>(n * (at - origin_index_) - sx_)) /
        static_cast<double>(n);
    rate_ = 1e6 / slope;
    ref_index_ = static_cast<double>(at);
    ref_time_ = static_cast<double>(origin_time_ + static_cast<KirvaTime>(std::nearbyint(offset)));
}

bool RecordClock::extend(const Mark& newest) {
    if (!incremental_ || since_full_fit_ >= kFullFitEvery || window_.empty() ||
        n_used_ < kMinExtendedFrom)
        return false;
    const KirvaPPS& before = window_.back().pps;
    if (newest.pps.position <= before.position || newest.pps.time <= before.time) return false;
    if (static_cast<double>(n_used_ + 1) < kMinUsedShare * static_cast<double>(window_.size() + 1))
        return false;

    const Wide n = n_used_;
    const double slope =
        static_cast<double>(n * sxy_ - sx_ * sy_) / static_cast<double>(n * sxx_ - sx_ * sx_);
    const double x = static_cast<double>(newest.pps.position) - static_cast<double>(origin_index_);
    const double y = static_cast<double>(newest.pps.time) - static_cast<double>(origin_time_);
    const double line = (static_cast<double>(sy_) +
                         slope * (static_cast<double>(n) * x - static_cast<double>(sx_))) /
                        static_cast<double>(n);
    if (!(std::fabs(y - line) <= accept_us_)) return false;

    add_to_sums(newest.pps, 1);
    const Wide m = n_used_;
    const double rate =
        1e6 * static_cast<double>(m * sxx_ - sx_ * sx_) / static_cast<double>(m * sxy_ - sx_ * sy_);
    if (!(std::fabs(rate / nominal_ - 1.0) < kPlausibleDeviation)) {
        add_to_sums(newest.pps, -1);
        return false;
    }
    ++since_full_fit_;
    return true;
}

void RecordClock::refit() {
    incremental_ = false;
    if (window_.size() < 2) return;
    const int64_t base = window_.front().pps.position;
    std::vector<KirvaPPS> marks;
    marks.reserve(window_.size());
    for (const Mark& m : window_) marks.push_back(KirvaPPS{m.pps.position - base, m.pps.time});
    std::vector<double> residuals(marks.size());
    std::vector<unsigned char> flags(marks.size());
    KirvaTimingFitExt ext{};
    const KirvaTimingFit& fit = ext.fit;
    if (kirva_fit_pps_ext(marks.data(), static_cast<KirvaCount>(marks.size()), nominal_, &ext,
                          residuals.data(), flags.data(), nullptr) != 0 ||
        !(fit.sample_rate > 0) || (!has_marks_ && fit.n_used < kConsensusMarks)) {
        // Marks that do not fit yet (a jump in the receiver's time): once the clock follows
        // the marks, it follows the newest one; before, it keeps the system clock.
        for (Mark& m : window_) m.used = false;
        if (!has_marks_) return;
        ref_index_ = static_cast<double>(window_.back().pps.position);
        ref_time_ = static_cast<double>(window_.back().pps.time);
        return;
    }
    has_marks_ = true;
    ref_index_ = static_cast<double>(base);
    ref_time_ = static_cast<double>(fit.start);
    rate_ = fit.sample_rate;
    if (ext.n_steps > 0) {
        // The receiver's time stepped by whole seconds inside the window: the fit gives frame
        // 0's side, the recorder follows the side of the newest mark, which names what comes.
        for (KirvaCount i = 0; i < ext.n_steps; ++i)
            ref_time_ += static_cast<double>(ext.steps[i].seconds) * 1e6;
        // One line per side: the sums of a single line do not describe them.
        return;
    }

    // Whether the next marks may extend this line without a full fit of their own.
    std::vector<double> used_residuals;
    for (size_t i = 0; i < marks.size(); ++i) {
        window_[i].used = flags[i] == KIRVA_MARK_USED;
        if (window_[i].used) used_residuals.push_back(std::fabs(residuals[i]));
    }
    const double limit = std::max(kOutlierSigmas * 1.4826 * median(used_residuals),
                                  kOutlierFloorPeriods * 1e6 / nominal_);
    bool clear_cut = static_cast<int64_t>(used_residuals.size()) >= kMinExtendedFrom;
    for (size_t i = 0; i < marks.size() && clear_cut; ++i) {
        const double r = std::fabs(residuals[i]);
        if (flags[i] == KIRVA_MARK_USED)
            clear_cut = r <= kUsedBelowShare * limit;
        else if (flags[i] == KIRVA_MARK_OUTLIER)
            clear_cut = !(r < kOffBeyondShare * limit);
    }
    if (!clear_cut) return;

    // The origin is a used mark, so that no sum carries a wrong label's offset.
    const auto origin =
        std::find_if(window_.begin(), window_.end(), [](const Mark& m) { return m.used; });
    origin_index_ = origin->pps.position;
    origin_time_ = origin->pps.time;
    sx_ = sy_ = sxx_ = sxy_ = 0;
    n_used_ = 0;
    for (const Mark& m : window_)
        if (m.used) add_to_sums(m.pps, 1);
    accept_us_ = kAcceptShare * limit;
    since_full_fit_ = 0;
    incremental_ = true;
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
