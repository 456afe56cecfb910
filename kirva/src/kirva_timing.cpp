// The timing fit: what a recording's PPS marks say about its sound card's clock.
//
// Mark time is a straight line of frame position.  But a GPS receiver now and then labels a
// pulse with a wrong second (after a cold start, at a week rollover, from a garbled burst
// whose checksum still passes), anywhere in the table, first and last included.  Judging
// each mark against its predecessor lets one such mark push every later one out, so the line
// is found by consensus instead: lines through sampled pairs of marks, each at a rate that a
// sound card could have, are scored by how many marks agree with them; the best is refined by
// least squares over the marks that agree, and only then are outliers set aside against the
// robust spread of the residuals.
//
// Positions reach 4e9 in a day at 48 kHz and times 1.7e15 microseconds since the epoch, so
// both are taken relative to an origin mark and centred on their means before any product is
// summed; otherwise the sums lose the digits that the slope lives in.  A damaged table may
// hold any 64-bit values, so differences are taken without integer overflow.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <vector>

#include "error.h"
#include "kirva.h"

namespace {

// A residual below this many frame periods is never an outlier: mark positions are whole
// frames, so a clean recording already scatters by up to half a period.
constexpr double kMinOutlierPeriods = 2.0;
// Robust standard deviations beyond which a mark is an outlier.
constexpr double kOutlierSigmas = 5.0;
// Rejection stops after this many rounds even if it still finds marks to set aside.
constexpr int kMaxRounds = 20;
// How far a sound card's true rate may lie from its nominal one (1000 ppm): crystals are
// specified to some 100 ppm and cheap cards have been seen 500 ppm off.  A line beyond this
// joins marks that belong to different seconds.
constexpr double kPlausibleDeviation = 1e-3;
// Microseconds within which a mark agrees with a candidate line: far below the smallest wrong
// label (one second), far above the scatter of any pulse detector.
constexpr double kAgreeUs = 0.1e6;
// Below this many marks every pair gives a candidate line; above it, sampled pairs do.  With
// half the marks wrong, 256 pairs all miss a good pair with a chance of 1e-32.
constexpr size_t kAllPairsBelow = 48;
constexpr int kSampledPairs = 256;
// Candidates are scored on this many marks spread evenly over the table.
constexpr size_t kScoreMarks = 4096;
// The robust spread is the median of at most about this many used marks' residuals, spread
// evenly over the table (its error is then some 0.5 %), unless fewer than kMinSpreadMarks
// fall on the sample.
constexpr size_t kSpreadMarks = 65536;
constexpr size_t kMinSpreadMarks = 1024;
// Least-squares refinements of the consensus line; two or three settle it.
constexpr int kRefineRounds = 8;
// Seed of the pair sampler: the same table always gives the same fit.
constexpr uint64_t kSeed = 0x6b697276612d6669;

// a - b, exact while it fits 64 bits, rounded (never undefined) beyond.
double diff(int64_t a, int64_t b) {
    int64_t d = 0;
    if (!__builtin_sub_overflow(a, b, &d)) return static_cast<double>(d);
    return static_cast<double>(a) - static_cast<double>(b);
}

// Time = origin.time + y0 + (position - origin.position - x0) * slope, in microseconds.
struct Line {
    KirvaPPS origin{};
    double x0 = 0.0;
    double y0 = 0.0;
    double slope = 0.0;  // microseconds per frame
};

double residual(const KirvaPPS& m, const Line& l) {
    return diff(m.time, l.origin.time) -
           (l.y0 + (diff(m.position, l.origin.position) - l.x0) * l.slope);
}

bool plausible(double rate, double nominal) {
    return std::isfinite(rate) && std::fabs(rate / nominal - 1.0) <= kPlausibleDeviation;
}

// The line through two marks when it runs forward at a plausible rate.
bool through(const KirvaPPS& a, const KirvaPPS& b, double nominal, Line& line) {
    const double dp = diff(b.position, a.position);
    const double dt = diff(b.time, a.time);
    if (dp == 0.0) return false;
    const double slope = dt / dp;
    if (!(slope > 0.0) || !plausible(1e6 / slope, nominal)) return false;
    line = Line{a, 0.0, 0.0, slope};
    return true;
}

// Least squares over the marks flagged as used, about the first of them; false when they do
// not span two positions.
bool fit_line(std::span<const KirvaPPS> pps, std::span<const unsigned char> flags, Line& line) {
    const KirvaPPS* origin = nullptr;
    double sx = 0.0, sy = 0.0;
    long n = 0;
    for (size_t i = 0; i < pps.size(); ++i) {
        if (flags[i] != KIRVA_MARK_USED) continue;
        if (origin == nullptr) origin = &pps[i];
        sx += diff(pps[i].position, origin->position);
        sy += diff(pps[i].time, origin->time);
        ++n;
    }
    if (n < 2) return false;
    const double mx = sx / static_cast<double>(n);
    const double my = sy / static_cast<double>(n);
    double sxx = 0.0, sxy = 0.0;
    for (size_t i = 0; i < pps.size(); ++i) {
        if (flags[i] != KIRVA_MARK_USED) continue;
        const double dx = diff(pps[i].position, origin->position) - mx;
        sxx += dx * dx;
        sxy += dx * (diff(pps[i].time, origin->time) - my);
    }
    if (!(sxx > 0.0)) return false;
    const Line fitted{*origin, mx, my, sxy / sxx};
    if (!std::isfinite(fitted.slope) || !(fitted.slope > 0.0)) return false;
    line = fitted;
    return true;
}

double median(std::vector<double>& v) {
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(mid), v.end());
    return v[mid];
}

uint64_t next_random(uint64_t& state) {  // splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

// The candidate line that most marks agree with; false when no pair gives a plausible rate.
bool consensus(std::span<const KirvaPPS> pps, double nominal, Line& best) {
    const size_t n = pps.size();
    const size_t stride = std::max<size_t>(1, n / kScoreMarks);
    size_t best_votes = 0;
    auto consider = [&](size_t i, size_t j) {
        Line line;
        if (!through(pps[i], pps[j], nominal, line)) return;
        size_t votes = 0;
        for (size_t k = 0; k < n; k += stride)
            votes += std::fabs(residual(pps[k], line)) <= kAgreeUs;
        if (votes > best_votes) {
            best_votes = votes;
            best = line;
        }
    };
    if (n < kAllPairsBelow) {
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i + 1; j < n; ++j) consider(i, j);
    } else {
        uint64_t state = kSeed;
        for (int k = 0; k < kSampledPairs; ++k) {
            const size_t i = next_random(state) % n, j = next_random(state) % n;
            if (i != j) consider(i, j);
        }
    }
    return best_votes > 0;
}

// Mark indices in order of position (table order breaks ties); empty when the table is
// already in that order, as a decoder's always is.
std::vector<size_t> position_order(std::span<const KirvaPPS> pps) {
    std::vector<size_t> order;
    bool sorted = true;
    for (size_t i = 1; i < pps.size() && sorted; ++i)
        sorted = pps[i - 1].position <= pps[i].position;
    if (sorted) return order;
    order.resize(pps.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return pps[a].position < pps[b].position; });
    return order;
}

struct Ordered {
    std::span<const KirvaPPS> pps;
    const std::vector<size_t>& order;
    size_t index(size_t k) const { return order.empty() ? k : order[k]; }
    const KirvaPPS& at(size_t k) const { return pps[index(k)]; }
};

// Among the marks on the line, one that does not advance past the previous kept one in
// position and time repeats it (a mark stored twice) and is set aside.
KirvaCount set_aside_repeats_on_line(const Ordered& o, std::span<unsigned char> state) {
    KirvaCount n = 0;
    const KirvaPPS* previous = nullptr;
    for (size_t k = 0; k < o.pps.size(); ++k) {
        const size_t i = o.index(k);
        if (state[i] != KIRVA_MARK_USED) continue;
        if (previous != nullptr &&
            (o.pps[i].position <= previous->position || o.pps[i].time <= previous->time)) {
            state[i] = KIRVA_MARK_OUT_OF_ORDER;
            ++n;
            continue;
        }
        previous = &o.pps[i];
    }
    return n;
}

// A mark set aside that carries the position or the time of the mark before it (in position
// order) repeats it: a stale time, a mark stored twice.  Not a pulse in the wrong place.
KirvaCount set_aside_repeats_off_line(const Ordered& o, std::span<unsigned char> state) {
    KirvaCount n = 0;
    for (size_t k = 1; k < o.pps.size(); ++k) {
        const size_t i = o.index(k);
        const KirvaPPS& previous = o.at(k - 1);
        if (state[i] == KIRVA_MARK_OUTLIER &&
            (o.pps[i].position == previous.position || o.pps[i].time == previous.time)) {
            state[i] = KIRVA_MARK_OUT_OF_ORDER;
            ++n;
        }
    }
    return n;
}

// Whole seconds between the first and the last used mark that hold no pulse.  The line puts
// every mark's position at a time; a second holds a pulse when a used mark lies in it, or any
// mark whose position's time is within `tolerance` of that second (a pulse in its place whose
// time label is wrong).  Seconds are counted from the first used mark's time label.
KirvaCount count_missing(const Ordered& o, std::span<const unsigned char> state, const Line& line,
                         double tolerance) {
    size_t first = o.pps.size(), last = 0;
    for (size_t k = 0; k < o.pps.size(); ++k) {
        if (state[o.index(k)] != KIRVA_MARK_USED) continue;
        if (first == o.pps.size()) first = k;
        last = k;
    }
    if (first >= last) return 0;
    const KirvaPPS& base = o.at(first);
    const double base_offset = residual(base, line);  // its time label minus the line
    auto offset_us = [&](const KirvaPPS& m) {
        return diff(m.position, base.position) * line.slope - base_offset;
    };
    const double span = std::nearbyint(offset_us(o.at(last)) / 1e6);
    if (!(span >= 0.0 && span < 9e18)) return 0;
    double present = 0.0, previous = -1.0;
    for (size_t k = first; k <= last; ++k) {
        const size_t i = o.index(k);
        const double at = offset_us(o.pps[i]);
        const double second = std::nearbyint(at / 1e6);
        if (state[i] != KIRVA_MARK_USED && !(std::fabs(at - 1e6 * second) <= tolerance)) continue;
        if (second != previous) ++present;
        previous = second;
    }
    return static_cast<KirvaCount>(std::max(0.0, span + 1.0 - present));
}

}  // namespace

extern "C" KIRVA_API int kirva_fit_pps(const KirvaPPS* pps, KirvaCount n_pps, double nominal_rate,
                                       KirvaTimingFit* fit, double* residuals, unsigned char* flags,
                                       KirvaError** error) {
    if (fit == nullptr || n_pps < 0 || (pps == nullptr && n_pps > 0) ||
        !(std::isfinite(nominal_rate) && nominal_rate > 0.0)) {
        error_set(error, KIRVA_ERROR_INVALID_ARG,
                  "A mark table, a record and a positive nominal rate are required");
        return -1;
    }
    try {
        const std::span<const KirvaPPS> marks(pps, static_cast<size_t>(n_pps));
        *fit = KirvaTimingFit{};
        fit->nominal_rate = nominal_rate;
        fit->n_marks = n_pps;
        if (n_pps < 2) {
            error_set(error, KIRVA_ERROR_INVALID_ARG,
                      "At least two marks are needed for a timing fit");
            return -1;
        }

        Line line;
        if (!consensus(marks, nominal_rate, line)) {
            error_set(
                error, KIRVA_ERROR_INVALID_ARG,
                "No two marks show a plausible rate (within %.0f ppm of the nominal %.10g Hz)",
                kPlausibleDeviation * 1e6, nominal_rate);
            return -1;
        }

        // The marks that agree with the consensus line, and the line they give, until the two
        // settle.
        std::vector<unsigned char> state(marks.size(), KIRVA_MARK_OUTLIER);
        for (int round = 0; round < kRefineRounds; ++round) {
            bool changed = false;
            for (size_t i = 0; i < marks.size(); ++i) {
                const unsigned char s = std::fabs(residual(marks[i], line)) <= kAgreeUs
                                            ? KIRVA_MARK_USED
                                            : KIRVA_MARK_OUTLIER;
                changed = changed || s != state[i];
                state[i] = s;
            }
            if (!changed || !fit_line(marks, state, line)) break;
        }

        const std::vector<size_t> order = position_order(marks);
        const Ordered ordered{marks, order};
        if (set_aside_repeats_on_line(ordered, state) > 0) fit_line(marks, state, line);

        // Set outliers aside against a robust spread (median absolute deviation), refit, and
        // repeat until the line stops changing which marks it trusts.
        const double floor_us = kMinOutlierPeriods * 1e6 / nominal_rate;
        size_t spread_stride = std::max<size_t>(1, marks.size() / kSpreadMarks);
        std::vector<double> abs_res;
        for (int round = 0; round < kMaxRounds; ++round) {
            abs_res.clear();
            for (size_t i = 0; i < marks.size(); i += spread_stride)
                if (state[i] == KIRVA_MARK_USED)
                    abs_res.push_back(std::fabs(residual(marks[i], line)));
            if (abs_res.size() < kMinSpreadMarks && spread_stride > 1) {
                spread_stride = 1;  // used marks too sparse for the sample: take them all
                --round;
                continue;
            }
            if (abs_res.empty()) break;
            const double sigma = 1.4826 * median(abs_res);
            const double limit = std::max(kOutlierSigmas * sigma, floor_us);
            size_t beyond = 0, kept = 0;
            for (size_t i = 0; i < marks.size(); ++i)
                if (state[i] == KIRVA_MARK_USED)
                    ++(std::fabs(residual(marks[i], line)) > limit ? beyond : kept);
            if (beyond == 0 || kept < 2) break;
            for (size_t i = 0; i < marks.size(); ++i)
                if (state[i] == KIRVA_MARK_USED && std::fabs(residual(marks[i], line)) > limit)
                    state[i] = KIRVA_MARK_OUTLIER;
            if (!fit_line(marks, state, line)) break;
        }

        set_aside_repeats_off_line(ordered, state);

        double sum_sq = 0.0, max_abs = 0.0;
        for (size_t i = 0; i < marks.size(); ++i) {
            const double r = residual(marks[i], line);
            if (residuals != nullptr) residuals[i] = r;
            if (flags != nullptr) flags[i] = state[i];
            if (state[i] == KIRVA_MARK_OUTLIER) ++fit->n_outliers;
            if (state[i] == KIRVA_MARK_OUT_OF_ORDER) ++fit->n_out_of_order;
            if (state[i] != KIRVA_MARK_USED) continue;
            ++fit->n_used;
            sum_sq += r * r;
            max_abs = std::max(max_abs, std::fabs(r));
        }
        fit->residual_rms =
            fit->n_used > 0 ? std::sqrt(sum_sq / static_cast<double>(fit->n_used)) : 0.0;
        fit->residual_max = max_abs;
        fit->n_missing = count_missing(ordered, state, line, std::max(max_abs, floor_us));
        fit->sample_rate = 1e6 / line.slope;
        fit->ppm = (fit->sample_rate - nominal_rate) / nominal_rate * 1e6;
        // Frame 0 on the line, relative to the origin, then back to absolute microseconds.
        const double t0 =
            line.y0 + (-static_cast<double>(line.origin.position) - line.x0) * line.slope;
        const double start = static_cast<double>(line.origin.time) + std::nearbyint(t0);
        KirvaTime start_us = 0;
        if (!(std::fabs(start) < 9.2e18) || !(std::fabs(t0) < 9.2e18) ||
            __builtin_add_overflow(line.origin.time, static_cast<KirvaTime>(std::nearbyint(t0)),
                                   &start_us)) {
            error_set(error, KIRVA_ERROR_INVALID_ARG, "The fitted start time is out of range");
            return -1;
        }
        fit->start = start_us;

        // A line that too few marks agree with, or at a rate no sound card runs at, is no result.
        const KirvaCount distinct = fit->n_marks - fit->n_out_of_order;
        if (fit->n_used < 2 || fit->n_used * 2 < distinct) {
            error_set(error, KIRVA_ERROR_INVALID_ARG,
                      "Only %lld of %lld marks agree with one line of time against position; at "
                      "least half are needed",
                      static_cast<long long>(fit->n_used), static_cast<long long>(distinct));
            return -1;
        }
        if (!plausible(fit->sample_rate, nominal_rate)) {
            error_set(error, KIRVA_ERROR_INVALID_ARG,
                      "The marks show %.6f Hz, %+.0f ppm from the nominal %.10g Hz (a sound card "
                      "is within %.0f ppm)",
                      fit->sample_rate, fit->ppm, nominal_rate, kPlausibleDeviation * 1e6);
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        error_set_oom(error);
        return -1;
    }
}
