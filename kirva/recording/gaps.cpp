/*
 * Finds whole seconds with no PPS mark by placing each mark on the timing fit's line. Marks are
 * visited in position order, from the first to the last mark the fit used. Each mark's offset from
 * the first used mark is rounded to a whole second, and every step of more than one second becomes
 * a Gap.
 */
#include "gaps.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kirva_recording {

std::vector<Gap> find_gaps(std::span<const KirvaPPS> marks, std::span<const double> residuals,
                           std::span<const unsigned char> flags, const KirvaTimingFit& fit) {
    std::vector<Gap> gaps;
    // The negated tests also reject NaN rates, in which case no gaps are reported.
    if (!(fit.sample_rate > 0.0) || !(fit.nominal_rate > 0.0)) return gaps;
    // Position order; a decoder's table is in it already, a stored one may not be.
    std::vector<size_t> order(marks.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return marks[a].position != marks[b].position ? marks[a].position < marks[b].position
                                                      : marks[a].time < marks[b].time;
    });
    auto used = [&](size_t i) { return flags[i] == KIRVA_MARK_USED; };
    const auto first = std::find_if(order.begin(), order.end(), used);
    if (first == order.end()) return gaps;
    // The reverse search is converted back into a forward iterator that points at the last used
    // mark.
    const auto last = std::find_if(order.rbegin(), order.rend(), used).base() - 1;
    const KirvaPPS& base = marks[*first];
    const double slope = 1e6 / fit.sample_rate;  // microseconds per frame on the line
    const double base_offset = residuals[*first];
    const double tolerance = KIRVA_PULSE_TOLERANCE(fit);
    double previous = 0.0;
    for (auto it = first; it <= last; ++it) {
        const size_t i = *it;
        const double at =
            (static_cast<double>(marks[i].position) - static_cast<double>(base.position)) * slope -
            base_offset;
        const double second = std::nearbyint(at / 1e6);
        // Marks the fit did not use still count when they fall within the pulse tolerance of a
        // whole second; otherwise they are skipped.
        if (!used(i) && !(std::fabs(at - 1e6 * second) <= tolerance)) continue;
        // Example: accepted seconds 0, 1 and 4 give, at second 4, a gap after base.time + 1 s that
        // lasts 2 seconds.
        if (second > previous + 1.0)
            gaps.push_back({base.time + static_cast<KirvaTime>(previous) * 1000000,
                            static_cast<int64_t>(second - previous - 1.0)});
        // max stops previous from moving back when a later mark rounds to an earlier second.
        previous = std::max(previous, second);
    }
    return gaps;
}

}  // namespace kirva_recording
