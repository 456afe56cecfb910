#include "timing_plot.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "plot_canvas.h"

namespace kirva_cli {

namespace {

constexpr double kSecond = 1e6;

struct Colour {
    double r, g, b;
};
constexpr Colour kUsed{0.12, 0.30, 0.62};
constexpr Colour kOutlier{0.84, 0.15, 0.16};
constexpr Colour kOutOfOrder{0.90, 0.50, 0.05};
constexpr Colour kGap{1.0, 0.82, 0.82};

void set(cairo_t* cr, Colour c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

void dot(cairo_t* cr, double x, double y, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x, y, r, 0, 2 * std::numbers::pi);
}

void cross(cairo_t* cr, double x, double y, double r) {
    cairo_move_to(cr, x - r, y - r);
    cairo_line_to(cr, x + r, y + r);
    cairo_move_to(cr, x - r, y + r);
    cairo_line_to(cr, x + r, y - r);
}

void diamond(cairo_t* cr, double x, double y, double r) {
    cairo_move_to(cr, x, y - r);
    cairo_line_to(cr, x + r, y);
    cairo_line_to(cr, x, y + r);
    cairo_line_to(cr, x - r, y);
    cairo_close_path(cr);
}

// A triangle pointing up (down when `up` is false): a mark beyond the plotted range.
void triangle(cairo_t* cr, double x, double y, double r, bool up) {
    const double s = up ? -1.0 : 1.0;
    cairo_move_to(cr, x, y + s * r);
    cairo_line_to(cr, x - r, y - s * r * 0.7);
    cairo_line_to(cr, x + r, y - s * r * 0.7);
    cairo_close_path(cr);
}

}  // namespace

bool draw_timing_plot(const TimingPlot& p, FILE* stream, std::string* error) {
    Canvas canvas(p.width, p.height);
    cairo_t* cr = canvas.cr();
    const double fs = canvas.font_size();
    const double tick = std::round(fs * 0.4);

    // Time range: the used marks' own times; a mark set aside may carry any time at all, and
    // is drawn only when it falls inside.
    KirvaTime t0 = 0, t1 = 0;
    bool any = false;
    for (KirvaCount i = 0; i < p.n_marks; ++i) {
        if (p.flags[i] != KIRVA_MARK_USED) continue;
        const KirvaTime t = p.marks[i].time;
        if (!any || t < t0) t0 = t;
        if (!any || t > t1) t1 = t;
        any = true;
    }
    // Marks of a damaged table can hold any time: draw only what a clock could show.
    constexpr KirvaTime kCentury = 100LL * 366 * 86400 * 1000000;
    if (t0 < -kCentury * 100 || t1 > kCentury * 100 || t1 - t0 > kCentury) {
        *error = "the marks' times span more than a century; nothing to draw";
        return false;
    }
    if (t1 <= t0) t1 = t0 + 1000000;
    const double span = static_cast<double>(t1 - t0);
    const KirvaTime pad = static_cast<KirvaTime>(span * 0.02);
    const KirvaTime x0 = t0 - pad, x1 = t1 + pad;

    // Residual range: the used marks, at least half a frame period either way, so that a
    // clean recording shows its rounding scatter rather than an empty axis.
    double extent = 0.5 * kSecond / p.fit.sample_rate;
    for (KirvaCount i = 0; i < p.n_marks; ++i)
        if (p.flags[i] == KIRVA_MARK_USED) extent = std::max(extent, std::fabs(p.residuals[i]));
    extent *= 1.15;

    Axis x;
    x.lo = 0.0;
    x.hi = static_cast<double>(x1 - x0) / kSecond;
    Axis y;
    y.lo = -extent;
    y.hi = extent;
    y.title = "Residual (\u00b5s)";

    // Layout.
    const double guess_height = p.height - fs * 10.0;
    y.ticks = number_ticks(y.lo, y.hi, static_cast<int>(guess_height / (fs * 3.0)));
    double widest = 0.0;
    for (const Tick& t : y.ticks) widest = std::max(widest, canvas.text_width(t.text, fs));
    Rect area;
    area.x = std::ceil(tick + fs * 0.3 + widest + fs * 1.1 * 1.6 + fs * 0.4);
    area.y = std::ceil(fs * 1.3 * 1.6 + fs * 1.5 + fs * 1.8);
    area.w = std::floor(p.width - area.x - fs * 1.5);
    area.h = std::floor(p.height - area.y - (tick + fs * 1.15 + fs * 1.1 * 1.5 + fs * 0.8));
    if (area.w < 16 || area.h < 16) {
        *error = "the picture is too small for the plot";
        return false;
    }
    x.ticks = utc_ticks(x0, x1, static_cast<int>(area.w / (fs * 7.0)), x0);
    // The dates of the marks themselves: the margin around them may reach into another day.
    x.title = utc_axis_title(t0, t1);
    y.ticks = number_ticks(y.lo, y.hi, static_cast<int>(area.h / (fs * 3.0)));

    auto px = [&](KirvaTime t) {
        return axis_pixel(x, static_cast<double>(t - x0) / kSecond, area.x, area.right());
    };
    auto py = [&](double r) { return axis_pixel(y, r, area.bottom(), area.y); };

    // Missing seconds: from the last second with a pulse before each gap to the first after it.
    cairo_save(cr);
    cairo_rectangle(cr, area.x, area.y, area.w, area.h);
    cairo_clip(cr);
    set(cr, kGap);
    for (const Gap& g : p.gaps) {
        const double a = px(g.after), b = px(g.after + (g.seconds + 1) * 1000000);
        cairo_rectangle(cr, a, area.y, std::max(b - a, 2.0), area.h);
    }
    cairo_fill(cr);
    canvas.grid(area, x, y);
    cairo_set_source_rgb(cr, 0.55, 0.55, 0.55);
    cairo_set_line_width(cr, 1.0);
    cairo_move_to(cr, area.x, std::round(py(0.0)) + 0.5);
    cairo_line_to(cr, area.right(), std::round(py(0.0)) + 0.5);
    cairo_stroke(cr);

    bool clipped = false;
    // Marks: used ones as dots, outliers as crosses, marks out of order as diamonds; a mark
    // beyond the range sits at the edge as a triangle pointing the way it went.
    const double r = std::clamp(fs * 0.22, 1.5, 4.0);
    cairo_set_line_width(cr, std::max(1.0, fs * 0.12));
    for (int pass = 0; pass < 3; ++pass) {
        const unsigned char want = pass == 0   ? KIRVA_MARK_USED
                                   : pass == 1 ? KIRVA_MARK_OUTLIER
                                               : KIRVA_MARK_OUT_OF_ORDER;
        set(cr, pass == 0 ? kUsed : pass == 1 ? kOutlier : kOutOfOrder);
        for (KirvaCount i = 0; i < p.n_marks; ++i) {
            if (p.flags[i] != want) continue;
            // A mark set aside is drawn where the line puts its pulse: a wrong time label
            // would otherwise carry it off the picture.
            const double v_us = p.residuals[i];
            KirvaTime at = p.marks[i].time;
            if (want != KIRVA_MARK_USED && std::fabs(v_us) < 9e18 &&
                __builtin_sub_overflow(p.marks[i].time, static_cast<KirvaTime>(v_us), &at))
                continue;
            if (at < x0 || at > x1) continue;
            const double mx = px(at);
            const double v = p.residuals[i];
            if (!std::isfinite(v) || v > y.hi || v < y.lo) {
                const bool up = !(v < y.lo);
                clipped = true;
                triangle(cr, mx, up ? area.y + r * 1.6 : area.bottom() - r * 1.6, r * 1.6, up);
                cairo_fill(cr);
                continue;
            }
            const double my = py(v);
            if (pass == 0) {
                dot(cr, mx, my, r);
                cairo_fill(cr);
            } else if (pass == 1) {
                cross(cr, mx, my, r * 1.5);
                cairo_stroke(cr);
            } else {
                diamond(cr, mx, my, r * 1.6);
                cairo_fill(cr);
            }
        }
    }
    cairo_restore(cr);
    canvas.axes(area, x, y);

    // Titles and the legend.
    canvas.titles(p.title, p.subtitle);
    const double ly = area.y - fs * 0.8;
    double lx = area.x;
    auto legend = [&](Colour c, int shape, const std::string& label) {
        set(cr, c);
        const double cx = lx + r * 1.6, cy = ly - fs * 0.35;
        if (shape == 0) {
            dot(cr, cx, cy, r);
            cairo_fill(cr);
        } else if (shape == 1) {
            cross(cr, cx, cy, r * 1.5);
            cairo_stroke(cr);
        } else if (shape == 2) {
            diamond(cr, cx, cy, r * 1.6);
            cairo_fill(cr);
        } else {
            cairo_rectangle(cr, lx, ly - fs * 0.85, fs * 1.0, fs * 0.9);
            cairo_fill(cr);
        }
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        canvas.text(label, lx + fs * 1.4, ly, Canvas::Align::Left, fs * 0.95);
        lx += fs * 1.4 + canvas.text_width(label, fs * 0.95) + fs * 1.5;
    };
    legend(kUsed, 0, "mark used in the fit");
    legend(kOutlier, 1, "outlier");
    legend(kOutOfOrder, 2, "out of order");
    legend(kGap, 3, "missing seconds");
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    if (clipped)
        canvas.text("\u25b2\u25bc at the edges: beyond the axis", area.right(), ly,
                    Canvas::Align::Right, fs * 0.85);
    return canvas.write_png(stream, error);
}

}  // namespace kirva_cli
