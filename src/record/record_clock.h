// The recorder's clock: the UTC time of every captured frame, from a least-squares fit of the
// latest PPS marks; before the first mark, from the system clock.  Frames are counted from
// the start of the run, lost frames included, so a loss does not shift the times after it.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "kirva.h"

namespace kirva_cli {

class RecordClock {
public:
    // `first_frame_time`: the system clock's UTC time of frame 0.
    RecordClock(double nominal_rate, KirvaTime first_frame_time);

    // A mark at frame `index` of the run.
    void add_mark(int64_t index, KirvaTime time);
    // After a loss the count of lost frames may be an estimate: the marks before it are not
    // fitted with those after it.  Until new marks come, the last fit goes on.
    void new_segment();

    // True once at least kConsensusMarks marks agree on a line: one wrong mark from a
    // receiver that is still starting never sets the time of a file or its name.
    bool has_marks() const { return has_marks_; }
    // The latest marks of this segment, run frame indexes.
    std::vector<KirvaPPS> marks() const;
    double rate() const { return rate_; }
    double ppm() const { return (rate_ - nominal_) / nominal_ * 1e6; }
    KirvaTime time_of(int64_t index) const;
    // The first frame whose time is at or after t.
    int64_t frame_at(KirvaTime t) const;

private:
    __extension__ typedef __int128 Wide;

    struct Mark {
        KirvaPPS pps;
        bool used;  // on the line of the last full fit, or added to it since
    };

    void refit();
    bool extend(const Mark& newest);
    void add_to_sums(const KirvaPPS& m, int sign);
    void set_line_from_sums();

    double nominal_;
    std::deque<Mark> window_;  // the latest marks of this segment, run frame indexes
    bool has_marks_ = false;
    double ref_index_ = 0;  // the line: time(i) = ref_time_ + (i - ref_index_) / rate_ s
    double ref_time_ = 0;
    double rate_;

    // Between full fits the line is the least-squares line of the used marks, kept as exact
    // sums of positions and times relative to an origin mark.
    bool incremental_ = false;  // the last full fit allows marks to be added to its sums
    int since_full_fit_ = 0;    // marks added since it
    double accept_us_ = 0;      // a new mark this close to the line is surely used
    int64_t origin_index_ = 0;
    KirvaTime origin_time_ = 0;
    int64_t n_used_ = 0;
    Wide sx_ = 0, sy_ = 0, sxx_ = 0, sxy_ = 0;
};

}  // namespace kirva_cli
