// The timing fit: what a recording's PPS marks say about its sound card's clock.
//
// Mark time is a straight line of frame position.  But a GPS receiver now and then labels a
// pulse with a wrong second (after a cold start, at a week rollover, from a garbled burst
// whose checksum still passes), anywhere in the table, first and last included.  Judging
// each mark against its predecessor lets one such mark push every later one out, so the line
// is found by consensus instead: lines through sampled pairs of marks, each at a rate that a
// sound card could have, are scored by how many marks agree with them; the best is refined by
// least squares over the marks that agree, and only then are outliers set aside against the
// robust spread of the residuals.  A receiver whose labels jump by a few whole seconds for
// good leaves a run of marks parallel to the line: that run is a time step, fitted with the
// same slope and its own offset, and frame 0's side gives the start.  Pairs are drawn in
// position order, so a table in another order gives the same fit; and a line that holds no
// majority still stands when no other line comes near it.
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
#include <utility>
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
// A time step: at least this many marks set aside in one run, the same whole number of seconds
// off the line, at most kMaxStepSeconds either way (a leap second, the GPS-UTC offset of 18 s
// and more).  A date wrong by days or weeks is a wrong label, not a step of the clock.
constexpr size_t kMinStepMarks = 3;
constexpr int64_t kMaxStepSeconds = 60;
// A line short of half the marks still stands when it holds this many times as many as any
// other line and at least kMinShare of the marks: random labels then form no rival, while a
// second clock or a step that is not one run (which would hold a tenth at least) is refused.
constexpr size_t kRivalMargin = 10;
constexpr double kMinShare = 0.4;
// Whole frames scatter uniformly over a period: no fit can know its marks better.
constexpr double kFrameScatter = 0.28867513459481287;  // 1 / sqrt(12)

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

// Mark indices in order of position, then of time, so that the fit never depends on the
// order of the table; empty when the table is already in that order, as a decoder's always is.
std::vector<size_t> position_order(std::span<const KirvaPPS> pps) {
    auto before = [&](size_t a, size_t b) {
        return pps[a].position != pps[b].position ? pps[a].position < pps[b].position
                                                  : pps[a].time < pps[b].time;
    };
    std::vector<size_t> order;
    bool sorted = true;
    for (size_t i = 1; i < pps.size() && sorted; ++i) sorted = !before(i, i - 1);
    if (sorted) return order;
    order.resize(pps.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), before);
    return order;
}

struct Ordered {
    std::span<const KirvaPPS> pps;
    const std::vector<size_t>& order;
    size_t index(size_t k) const { return order.empty() ? k : order[k]; }
    const KirvaPPS& at(size_t k) const { return pps[index(k)]; }
};

// The candidate line that most of the marks agree with (all of them, or those `picked`), and
// whether a pair of them gives a plausible rate.  Pairs are drawn in position order.
bool consensus(const Ordered& o, const std::vector<size_t>* picked, double nominal, Line& best) {
    const size_t n = picked != nullptr ? picked->size() : o.pps.size();
    auto at = [&](size_t k) -> const KirvaPPS& {
        return picked != nullptr ? o.pps[(*picked)[k]] : o.at(k);
    };
    const size_t stride = std::max<size_t>(1, n / kScoreMarks);
    size_t best_votes = 0;
    auto consider = [&](size_t i, size_t j) {
        Line line;
        if (!through(at(i), at(j), nominal, line)) return;
        size_t votes = 0;
        for (size_t k = 0; k < n; k += stride)
            votes += std::fabs(residual(at(k), line)) <= kAgreeUs;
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

// The line of the used marks: one slope; side 1 (the marks beyond a time step) lies `shift`
// microseconds from side 0's line.  Residuals are each used mark's from its own side's line.
struct Model {
    Line line;
    double shift = 0.0;
    std::vector<unsigned char> side;  // per mark; empty while there is no step
    // For the standard errors: positions' spread about their sides' means, frames squared.
    double sxx = 0.0;

    double res(std::span<const KirvaPPS> pps, size_t i) const {
        const double r = residual(pps[i], line);
        return !side.empty() && side[i] != 0 ? r - shift : r;
    }
};

// Least squares over the used marks with one slope and one offset per side, about the first
// used mark; false when they do not span two positions.
bool fit_model(const Ordered& o, std::span<const unsigned char> flags, Model& m) {
    const std::span<const KirvaPPS> pps = o.pps;
    const unsigned char* sides = m.side.empty() ? nullptr : m.side.data();
    const KirvaPPS* origin = nullptr;
    // Sums in plain variables, not arrays indexed by side: a day of marks goes through here
    // a dozen times.
    double sx0 = 0.0, sy0 = 0.0, sx1 = 0.0, sy1 = 0.0;
    long n0 = 0, n1 = 0;
    for (size_t k = 0; k < pps.size(); ++k) {
        const size_t i = o.index(k);
        if (flags[i] != KIRVA_MARK_USED) continue;
        if (origin == nullptr) origin = &pps[i];
        const double dx = diff(pps[i].position, origin->position);
        const double dy = diff(pps[i].time, origin->time);
        if (sides != nullptr && sides[i] != 0) {
            sx1 += dx;
            sy1 += dy;
            ++n1;
        } else {
            sx0 += dx;
            sy0 += dy;
            ++n0;
        }
    }
    if (n0 + n1 < 2 || n0 == 0) return false;
    const double mx0 = sx0 / static_cast<double>(n0), my0 = sy0 / static_cast<double>(n0);
    const double mx1 = n1 > 0 ? sx1 / static_cast<double>(n1) : 0.0;
    const double my1 = n1 > 0 ? sy1 / static_cast<double>(n1) : 0.0;
    double sxx = 0.0, sxy = 0.0;
    for (size_t k = 0; k < pps.size(); ++k) {
        const size_t i = o.index(k);
        if (flags[i] != KIRVA_MARK_USED) continue;
        const bool one = sides != nullptr && sides[i] != 0;
        const double dx = diff(pps[i].position, origin->position) - (one ? mx1 : mx0);
        sxx += dx * dx;
        sxy += dx * (diff(pps[i].time, origin->time) - (one ? my1 : my0));
    }
    if (!(sxx > 0.0)) return false;
    const double slope = sxy / sxx;
    if (!std::isfinite(slope) || !(slope > 0.0)) return false;
    m.line = Line{*origin, mx0, my0, slope};
    m.shift = n1 > 0 ? (my1 - my0) - slope * (mx1 - mx0) : 0.0;
    m.sxx = sxx;
    return true;
}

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

// Sets aside, against a robust spread (median absolute deviation), the used marks beyond five
// deviations (and the floor), refits, and repeats until the model stops changing which marks
// it trusts.
void reject_outliers(const Ordered& o, std::span<unsigned char> state, Model& model,
                     double floor_us) {
    const std::span<const KirvaPPS> marks = o.pps;
    size_t spread_stride = std::max<size_t>(1, marks.size() / kSpreadMarks);
    std::vector<double> abs_res;
    for (int round = 0; round < kMaxRounds; ++round) {
        abs_res.clear();
        for (size_t k = 0; k < marks.size(); k += spread_stride)
            if (const size_t i = o.index(k); state[i] == KIRVA_MARK_USED)
                abs_res.push_back(std::fabs(model.res(marks, i)));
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
                ++(std::fabs(model.res(marks, i)) > limit ? beyond : kept);
        if (beyond == 0 || kept < 2) break;
        for (size_t i = 0; i < marks.size(); ++i)
            if (state[i] == KIRVA_MARK_USED && std::fabs(model.res(marks, i)) > limit)
                state[i] = KIRVA_MARK_OUTLIER;
        if (!fit_model(o, state, model)) break;
    }
}

// Whole seconds a residual lies off the line when it lies within the agreement of one (and
// is no larger than 2^53 seconds); 0 otherwise.
int64_t whole_seconds_off(double r) {
    const double s = std::nearbyint(r / 1e6);
    if (!(std::fabs(s) < 9e15) || !(std::fabs(r - s * 1e6) <= kAgreeUs)) return 0;
    return static_cast<int64_t>(s);
}

// The outliers that lie a whole number of seconds off the model, by that number: the largest
// group (fewer seconds, then the earlier, at a tie) and its size.  Steps are limited to
// `max_seconds` either way; 0 takes any.
std::pair<int64_t, size_t> largest_parallel(std::span<const KirvaPPS> marks,
                                            std::span<const unsigned char> state,
                                            const Model& model, int64_t max_seconds) {
    std::vector<int64_t> offsets;
    for (size_t i = 0; i < marks.size(); ++i) {
        if (state[i] != KIRVA_MARK_OUTLIER) continue;
        const int64_t s = whole_seconds_off(model.res(marks, i));
        if (s != 0 && (max_seconds == 0 || (s <= max_seconds && s >= -max_seconds)))
            offsets.push_back(s);
    }
    std::sort(offsets.begin(), offsets.end(), [](int64_t a, int64_t b) {
        const int64_t ma = a < 0 ? -a : a, mb = b < 0 ? -b : b;
        return ma != mb ? ma < mb : a < b;
    });
    std::pair<int64_t, size_t> best{0, 0};
    for (size_t k = 0; k < offsets.size();) {
        size_t e = k;
        while (e < offsets.size() && offsets[e] == offsets[k]) ++e;
        if (e - k > best.second) best = {offsets[k], e - k};
        k = e;
    }
    return best;
}

// Whole seconds between the first and the last used mark that hold no pulse.  The line puts
// every mark's position at a time; a second holds a pulse when a used mark lies in it, or any
// mark whose position's time is within `tolerance` of that second (a pulse in its place whose
// time label is wrong).  Seconds are counted from the first used mark's time label.
KirvaCount count_missing(const Ordered& o, std::span<const unsigned char> state, const Model& m,
                         double tolerance) {
    size_t first = o.pps.size(), last = 0;
    for (size_t k = 0; k < o.pps.size(); ++k) {
        if (state[o.index(k)] != KIRVA_MARK_USED) continue;
        if (first == o.pps.size()) first = k;
        last = k;
    }
    if (first >= last) return 0;
    const KirvaPPS& base = o.at(first);
    const double base_offset = m.res(o.pps, o.index(first));  // its label minus its line
    auto offset_us = [&](const KirvaPPS& mark) {
        return diff(mark.position, base.position) * m.line.slope - base_offset;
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

// Finds the step the outliers show, if any: a group of at least kMinStepMarks outliers the
// same whole number of seconds (at most kMaxStepSeconds) off the model, in one run of
// positions that holds no used mark.  Moves the group to side 1 and marks it used.
bool find_step(const Ordered& o, std::span<unsigned char> state, Model& model) {
    const auto [step_seconds, count] = largest_parallel(o.pps, state, model, kMaxStepSeconds);
    if (count < kMinStepMarks) return false;
    // A copy: clang 14 does not let a lambda capture a structured binding.
    const auto seconds = step_seconds;
    auto in_group = [&](size_t i) {
        return state[i] == KIRVA_MARK_OUTLIER && whole_seconds_off(model.res(o.pps, i)) == seconds;
    };
    size_t first = o.pps.size(), last = 0;
    for (size_t k = 0; k < o.pps.size(); ++k)
        if (in_group(o.index(k))) {
            if (first == o.pps.size()) first = k;
            last = k;
        }
    for (size_t k = first; k <= last; ++k)
        if (state[o.index(k)] == KIRVA_MARK_USED) return false;  // interleaved: no step
    model.side.assign(o.pps.size(), 0);
    for (size_t k = first; k <= last; ++k) {
        const size_t i = o.index(k);
        if (in_group(i)) {
            model.side[i] = 1;
            state[i] = KIRVA_MARK_USED;
        }
    }
    return true;
}

// Where the used marks change side, in position order.
KirvaCount list_steps(const Ordered& o, std::span<const unsigned char> state, const Model& m,
                      KirvaTimingStep* steps) {
    KirvaCount n = 0;
    int previous = -1;
    for (size_t k = 0; k < o.pps.size(); ++k) {
        const size_t i = o.index(k);
        if (state[i] != KIRVA_MARK_USED) continue;
        const int side = m.side.empty() ? 0 : m.side[i];
        if (previous >= 0 && side != previous && n < 2) {
            const double seconds = std::nearbyint((side == 1 ? m.shift : -m.shift) / 1e6);
            steps[n].position = o.pps[i].position;
            steps[n].seconds = static_cast<int64_t>(seconds);
            ++n;
        }
        previous = side;
    }
    return n;
}

int fit_pps(const KirvaPPS* pps, KirvaCount n_pps, double nominal_rate, KirvaTimingFitExt* ext,
            double* residuals, unsigned char* flags, KirvaError** error) {
    const std::span<const KirvaPPS> marks(pps, static_cast<size_t>(n_pps));
    *ext = KirvaTimingFitExt{};
    KirvaTimingFit* fit = &ext->fit;
    fit->nominal_rate = nominal_rate;
    fit->n_marks = n_pps;
    constexpr double kUnknown = std::numeric_limits<double>::infinity();
    ext->sample_rate_stderr = ext->ppm_stderr = ext->start_stderr = kUnknown;
    if (n_pps < 2) {
        error_set(error, KIRVA_ERROR_INVALID_ARG, "At least two marks are needed for a timing fit");
        return -1;
    }

    const std::vector<size_t> order = position_order(marks);
    const Ordered ordered{marks, order};
    Model model;
    if (!consensus(ordered, nullptr, nominal_rate, model.line)) {
        error_set(error, KIRVA_ERROR_INVALID_ARG,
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
            const unsigned char s =
                std::fabs(model.res(marks, i)) <= kAgreeUs ? KIRVA_MARK_USED : KIRVA_MARK_OUTLIER;
            changed = changed || s != state[i];
            state[i] = s;
        }
        if (!changed || !fit_model(ordered, state, model)) break;
    }
    if (set_aside_repeats_on_line(ordered, state) > 0) fit_model(ordered, state, model);

    const double floor_us = kMinOutlierPeriods * 1e6 / nominal_rate;
    reject_outliers(ordered, state, model, floor_us);
    set_aside_repeats_off_line(ordered, state);

    // A run of marks a few whole seconds off is the receiver's clock stepping, not a run of
    // wrong labels: both sides are used, each with its own offset.
    if (find_step(ordered, state, model)) {
        fit_model(ordered, state, model);
        // The marks set aside against one side alone are judged again against both: the
        // spread of all of them is the one that counts.
        for (size_t i = 0; i < marks.size(); ++i)
            if (state[i] != KIRVA_MARK_OUT_OF_ORDER)
                state[i] = std::fabs(model.res(marks, i)) <= kAgreeUs ? KIRVA_MARK_USED
                                                                      : KIRVA_MARK_OUTLIER;
        fit_model(ordered, state, model);
        reject_outliers(ordered, state, model, floor_us);
    }

    // Frame 0's side is that of the first used mark; marks set aside are measured from it.
    int reference = 0;
    for (size_t k = 0; k < marks.size(); ++k)
        if (state[ordered.index(k)] == KIRVA_MARK_USED) {
            reference = model.side.empty() ? 0 : model.side[ordered.index(k)];
            break;
        }
    const double reference_shift = reference == 1 ? model.shift : 0.0;

    double sum_sq = 0.0, max_abs = 0.0;
    KirvaCount n_side1 = 0;
    double sum_x0 = 0.0, sum_x1 = 0.0;
    for (size_t i = 0; i < marks.size(); ++i) {
        const bool used = state[i] == KIRVA_MARK_USED;
        const double r =
            used ? model.res(marks, i) : residual(marks[i], model.line) - reference_shift;
        if (residuals != nullptr) residuals[i] = r;
        if (flags != nullptr) flags[i] = state[i];
        if (state[i] == KIRVA_MARK_OUTLIER) ++fit->n_outliers;
        if (state[i] == KIRVA_MARK_OUT_OF_ORDER) ++fit->n_out_of_order;
        if (!used) continue;
        ++fit->n_used;
        sum_sq += r * r;
        max_abs = std::max(max_abs, std::fabs(r));
        const double x = diff(marks[i].position, model.line.origin.position);
        if (!model.side.empty() && model.side[i] != 0) {
            ++n_side1;
            sum_x1 += x;
        } else {
            sum_x0 += x;
        }
    }
    const KirvaCount n_side[2] = {fit->n_used - n_side1, n_side1};
    const double mean_x[2] = {n_side[0] > 0 ? sum_x0 / static_cast<double>(n_side[0]) : 0.0,
                              n_side1 > 0 ? sum_x1 / static_cast<double>(n_side1) : 0.0};
    fit->residual_rms =
        fit->n_used > 0 ? std::sqrt(sum_sq / static_cast<double>(fit->n_used)) : 0.0;
    fit->residual_max = max_abs;
    fit->n_missing = count_missing(ordered, state, model, KIRVA_PULSE_TOLERANCE(*fit));
    fit->sample_rate = 1e6 / model.line.slope;
    fit->ppm = (fit->sample_rate - nominal_rate) / nominal_rate * 1e6;
    // Frame 0 on the reference side's line, relative to the origin, then back to absolute
    // microseconds.
    auto on_line = [&](double position_from_origin) {
        return model.line.y0 + reference_shift +
               (position_from_origin - model.line.x0) * model.line.slope;
    };
    const double t0 = on_line(-static_cast<double>(model.line.origin.position));
    const double start = static_cast<double>(model.line.origin.time) + std::nearbyint(t0);
    KirvaTime start_us = 0;
    if (!(std::fabs(start) < 9.2e18) || !(std::fabs(t0) < 9.2e18) ||
        __builtin_add_overflow(model.line.origin.time, static_cast<KirvaTime>(std::nearbyint(t0)),
                               &start_us)) {
        error_set(error, KIRVA_ERROR_INVALID_ARG, "The fitted start time is out of range");
        return -1;
    }
    fit->start = start_us;

    // Standard errors of the slope and of frame 0's time on the reference side, from the
    // residuals' scatter (never below that of whole frames) with a degree of freedom per
    // side's offset and one for the slope.
    ext->n_steps = list_steps(ordered, state, model, ext->steps);
    const int n_params = 1 + (n_side[0] > 0) + (n_side[1] > 0);
    if (fit->n_used > n_params && model.sxx > 0.0) {
        const double frame_sigma = kFrameScatter * model.line.slope;
        const double variance = std::max(sum_sq / static_cast<double>(fit->n_used - n_params),
                                         frame_sigma * frame_sigma);
        const double slope_se = std::sqrt(variance / model.sxx);
        ext->sample_rate_stderr = fit->sample_rate * slope_se / model.line.slope;
        ext->ppm_stderr = ext->sample_rate_stderr / nominal_rate * 1e6;
        const double dx = -static_cast<double>(model.line.origin.position) - mean_x[reference];
        ext->start_stderr = std::sqrt(variance / static_cast<double>(n_side[reference]) +
                                      dx * dx * slope_se * slope_se);
    }
    for (KirvaCount k = 0; k < ext->n_steps; ++k) {
        KirvaTimingStep& step = ext->steps[k];
        const double at = on_line(diff(step.position, model.line.origin.position));
        step.time = std::fabs(at) < 9e18
                        ? model.line.origin.time + static_cast<KirvaTime>(std::nearbyint(at))
                        : 0;
    }

    // The best other line: marks a whole number of seconds off (a label wrong by the same
    // amount), or another line among the marks set aside.
    std::vector<size_t> outliers;
    for (size_t k = 0; k < marks.size(); ++k)
        if (state[ordered.index(k)] == KIRVA_MARK_OUTLIER) outliers.push_back(ordered.index(k));
    size_t rival = largest_parallel(marks, state, model, 0).second;
    if (Line other; outliers.size() >= 2 && consensus(ordered, &outliers, nominal_rate, other)) {
        size_t votes = 0;
        for (size_t i : outliers) votes += std::fabs(residual(marks[i], other)) <= kAgreeUs;
        rival = std::max(rival, votes);
    }
    ext->n_rival = static_cast<KirvaCount>(rival >= 2 ? rival : 0);

    // A line that too few marks agree with, or at a rate no sound card runs at, is no result.
    const KirvaCount distinct = fit->n_marks - fit->n_out_of_order;
    const bool majority = fit->n_used * 2 >= distinct;
    const bool far_ahead =
        static_cast<double>(fit->n_used) >= kMinShare * static_cast<double>(distinct) &&
        fit->n_used >= static_cast<KirvaCount>(kRivalMargin) * ext->n_rival;
    if (fit->n_used < 2 || !(majority || far_ahead)) {
        error_set(error, KIRVA_ERROR_INVALID_ARG,
                  "Only %lld of %lld marks agree with one line of time against position; at "
                  "least half are needed (or two fifths, and %zu times as many as on any other "
                  "line: the best other holds %lld)",
                  static_cast<long long>(fit->n_used), static_cast<long long>(distinct),
                  kRivalMargin, static_cast<long long>(ext->n_rival));
        return -1;
    }
    if (ext->n_rival >= fit->n_used) {
        error_set(error, KIRVA_ERROR_INVALID_ARG,
                  "Two lines of time against position hold %lld marks each, and they do not "
                  "form a time step: the marks do not say which of them is right",
                  static_cast<long long>(fit->n_used));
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
}

bool valid(const KirvaPPS* pps, KirvaCount n_pps, double nominal_rate, const void* fit,
           KirvaError** error) {
    if (fit == nullptr || n_pps < 0 || (pps == nullptr && n_pps > 0) ||
        !(std::isfinite(nominal_rate) && nominal_rate > 0.0)) {
        error_set(error, KIRVA_ERROR_INVALID_ARG,
                  "A mark table, a record and a positive nominal rate are required");
        return false;
    }
    return true;
}

}  // namespace

extern "C" KIRVA_API int kirva_fit_pps_ext(const KirvaPPS* pps, KirvaCount n_pps,
                                           double nominal_rate, KirvaTimingFitExt* fit,
                                           double* residuals, unsigned char* flags,
                                           KirvaError** error) {
    if (!valid(pps, n_pps, nominal_rate, fit, error)) return -1;
    try {
        return fit_pps(pps, n_pps, nominal_rate, fit, residuals, flags, error);
    } catch (const std::bad_alloc&) {
        error_set_oom(error);
        return -1;
    }
}

extern "C" KIRVA_API int kirva_fit_pps(const KirvaPPS* pps, KirvaCount n_pps, double nominal_rate,
                                       KirvaTimingFit* fit, double* residuals, unsigned char* flags,
                                       KirvaError** error) {
    if (!valid(pps, n_pps, nominal_rate, fit, error)) return -1;
    try {
        KirvaTimingFitExt ext;
        const int status = fit_pps(pps, n_pps, nominal_rate, &ext, residuals, flags, error);
        *fit = ext.fit;
        return status;
    } catch (const std::bad_alloc&) {
        error_set_oom(error);
        return -1;
    }
}
