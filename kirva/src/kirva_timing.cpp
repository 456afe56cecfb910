// The timing fit: what a recording's PPS marks say about its sound card's clock.
//
// Mark time is fitted as a straight line of frame position.  Positions reach 4e9 in a day at
// 48 kHz and times 1.7e15 microseconds since the epoch, so both are taken relative to the first
// kept mark and centred on their means before any product is summed; otherwise the sums lose
// the digits that the slope lives in.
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

struct Line {
    double x0 = 0.0;      // frame position the line is centred on (relative to the origin)
    double y0 = 0.0;      // time at x0, microseconds relative to the origin
    double slope = 0.0;   // microseconds per frame
};

struct Origin {
    KirvaCount position = 0;
    KirvaTime time = 0;
};

double rel_x(const KirvaPPS& m, Origin o) { return static_cast<double>(m.position - o.position); }
double rel_y(const KirvaPPS& m, Origin o) { return static_cast<double>(m.time - o.time); }

// Least squares over the marks flagged as used; false when they do not span two positions.
bool fit_line(std::span<const KirvaPPS> pps, std::span<const unsigned char> flags, Origin o,
              Line& line) {
    double sx = 0.0, sy = 0.0;
    long n = 0;
    for (size_t i = 0; i < pps.size(); ++i) {
        if (flags[i] != KIRVA_MARK_USED) continue;
        sx += rel_x(pps[i], o);
        sy += rel_y(pps[i], o);
        ++n;
    }
    if (n < 2) return false;
    const double mx = sx / static_cast<double>(n);
    const double my = sy / static_cast<double>(n);
    double sxx = 0.0, sxy = 0.0;
    for (size_t i = 0; i < pps.size(); ++i) {
        if (flags[i] != KIRVA_MARK_USED) continue;
        const double dx = rel_x(pps[i], o) - mx;
        sxx += dx * dx;
        sxy += dx * (rel_y(pps[i], o) - my);
    }
    if (!(sxx > 0.0)) return false;
    line.x0 = mx;
    line.y0 = my;
    line.slope = sxy / sxx;
    return std::isfinite(line.slope) && line.slope > 0.0;
}

double residual(const KirvaPPS& m, Origin o, const Line& line) {
    return rel_y(m, o) - (line.y0 + (rel_x(m, o) - line.x0) * line.slope);
}

double median(std::vector<double>& v) {
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(mid), v.end());
    return v[mid];
}

}  // namespace

extern "C" KIRVA_API int kirva_fit_pps(const KirvaPPS* pps, KirvaCount n_pps, double nominal_rate,
                                       KirvaTimingFit* fit, double* residuals,
                                       unsigned char* flags, KirvaError** error) {
    if (fit == nullptr || n_pps < 0 || (pps == nullptr && n_pps > 0) ||
        !(std::isfinite(nominal_rate) && nominal_rate > 0.0)) {
        error_set(error, KIRVA_ERROR_INVALID_ARG,
                  "A mark table, a record and a positive nominal rate are required");
        return -1;
    }
    try {
        const std::span<const KirvaPPS> marks(pps, static_cast<size_t>(n_pps));
        std::vector<unsigned char> state(marks.size(), KIRVA_MARK_USED);

        *fit = KirvaTimingFit{};
        fit->nominal_rate = nominal_rate;
        fit->n_marks = n_pps;

        // Marks must move forward in both position and time; anything else is set aside.
        const KirvaPPS* last = nullptr;
        for (size_t i = 0; i < marks.size(); ++i) {
            if (last != nullptr &&
                (marks[i].position <= last->position || marks[i].time <= last->time)) {
                state[i] = KIRVA_MARK_OUT_OF_ORDER;
                ++fit->n_out_of_order;
                continue;
            }
            last = &marks[i];
        }
        Origin origin;
        for (size_t i = 0; i < marks.size(); ++i) {
            if (state[i] == KIRVA_MARK_USED) {
                origin = {marks[i].position, marks[i].time};
                break;
            }
        }

        Line line;
        if (!fit_line(marks, state, origin, line)) {
            error_set(error, KIRVA_ERROR_INVALID_ARG,
                      "At least two marks in order are needed for a timing fit");
            return -1;
        }

        // Set outliers aside against a robust spread (median absolute deviation), refit, and
        // repeat until the line stops changing which marks it trusts.
        const double floor_us = kMinOutlierPeriods * 1e6 / nominal_rate;
        std::vector<double> abs_res;
        for (int round = 0; round < kMaxRounds; ++round) {
            abs_res.clear();
            for (size_t i = 0; i < marks.size(); ++i)
                if (state[i] == KIRVA_MARK_USED)
                    abs_res.push_back(std::fabs(residual(marks[i], origin, line)));
            const double sigma = 1.4826 * median(abs_res);
            const double limit = std::max(kOutlierSigmas * sigma, floor_us);
            Line candidate = line;
            std::vector<unsigned char> next = state;
            bool changed = false;
            for (size_t i = 0; i < marks.size(); ++i) {
                if (next[i] == KIRVA_MARK_USED &&
                    std::fabs(residual(marks[i], origin, line)) > limit) {
                    next[i] = KIRVA_MARK_OUTLIER;
                    changed = true;
                }
            }
            if (!changed || !fit_line(marks, next, origin, candidate)) break;
            state.swap(next);
            line = candidate;
        }

        double sum_sq = 0.0, max_abs = 0.0;
        const KirvaPPS* previous = nullptr;
        for (size_t i = 0; i < marks.size(); ++i) {
            const double r = residual(marks[i], origin, line);
            if (residuals != nullptr) residuals[i] = r;
            if (flags != nullptr) flags[i] = state[i];
            if (state[i] == KIRVA_MARK_OUTLIER) ++fit->n_outliers;
            if (state[i] != KIRVA_MARK_USED) continue;
            ++fit->n_used;
            sum_sq += r * r;
            max_abs = std::max(max_abs, std::fabs(r));
            if (previous != nullptr) {
                const double seconds =
                    std::nearbyint(static_cast<double>(marks[i].time - previous->time) / 1e6);
                if (seconds > 1.0) fit->n_missing += static_cast<KirvaCount>(seconds - 1.0);
            }
            previous = &marks[i];
        }
        fit->residual_rms = std::sqrt(sum_sq / static_cast<double>(fit->n_used));
        fit->residual_max = max_abs;
        fit->sample_rate = 1e6 / line.slope;
        fit->ppm = (fit->sample_rate - nominal_rate) / nominal_rate * 1e6;
        // Frame 0 on the line, relative to the origin, then back to absolute microseconds.
        const double t0 = line.y0 + (static_cast<double>(-origin.position) - line.x0) * line.slope;
        const double start = static_cast<double>(origin.time) + std::nearbyint(t0);
        if (!(std::fabs(start) < 9.2e18)) {
            error_set(error, KIRVA_ERROR_INVALID_ARG, "The fitted start time is out of range");
            return -1;
        }
        fit->start = origin.time + static_cast<KirvaTime>(std::nearbyint(t0));
        return 0;
    } catch (const std::bad_alloc&) {
        error_set_oom(error);
        return -1;
    }
}
