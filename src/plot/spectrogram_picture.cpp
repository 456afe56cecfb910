/*
 * Lays out and draws a spectrogram picture around a filled grid. spectrogram_area sizes the
 * margins from the font and the widest frequency label, and subtracts them from the canvas.
 * draw_spectrogram writes each grid cell as one pixel straight into the cairo image surface,
 * starting at the area's origin, so the grid's columns and rows must match the area's width and
 * height. It then draws the axes, a colour bar with dB ticks, and the titles. When either end of
 * the dB scale is NaN, scale_from_data fills it in from the cells.
 */
#include "spectrogram_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kirva_cli {

namespace {

// KirvaTime units per second: a.seconds times this gives an end time in the same units as t0.
constexpr KirvaTime kSecond = 1000000;
// The colour scale spans at least this and at most that many dB when chosen from the data.
constexpr double kMinRangeDb = 20.0;
constexpr double kMaxRangeDb = 120.0;
// Steps of the colour scale: fewer than the map's 256 so that the picture fits an indexed
// PNG; 160 steps of 0.5 dB or less on an 80 dB scale show no banding.
constexpr int kColourLevels = 160;
// The scale's bottom: this share of the cells is darker (mostly the quietest noise).
constexpr double kFloorPercentile = 0.02;

struct Margins {
    double left, right, top, bottom;
};

// Asks for one tick per 3.2 font sizes of height; for example, 500 px at fs 12 gives a target of
// 13 ticks.
Axis frequency_axis(const SpectrogramAxes& a, double area_height, double fs) {
    Axis y;
    y.lo = a.f_lo;
    y.hi = a.f_hi;
    y.ticks = number_ticks(a.f_lo, a.f_hi, static_cast<int>(area_height / (fs * 3.2)));
    y.title = a.frequency_title;
    return y;
}

// A positive t0 gives UTC ticks and a UTC title. Otherwise the axis counts plain seconds from
// zero. The target is one tick per 7 font sizes of width.
Axis time_axis(const SpectrogramAxes& a, double area_width, double fs) {
    Axis x;
    x.lo = 0.0;
    x.hi = a.seconds;
    const int target = static_cast<int>(area_width / (fs * 7.0));
    if (a.t0 > 0) {
        const KirvaTime t1 = a.t0 + static_cast<KirvaTime>(std::llround(a.seconds * kSecond));
        x.ticks = utc_ticks(a.t0, t1, target, a.t0);
        x.title = utc_axis_title(a.t0, t1);
    } else {
        x.ticks = number_ticks(0.0, a.seconds, target);
        x.title = "Time from start (s)";
    }
    return x;
}

// The area's height is not known yet, so the frequency ticks are measured on a guess of the canvas
// height less 9 font sizes. The right margin holds the gap, the bar, a tick, a label as wide as
// "−188" and the rotated bar title.
Margins margins(Canvas& canvas, const SpectrogramAxes& a) {
    const double fs = canvas.font_size();
    const double tick = std::round(fs * 0.4);
    const double axis_title = fs * 1.1;
    const double guess_height = canvas.height() - fs * 9.0;
    double widest = 0.0;
    for (const Tick& t : frequency_axis(a, guess_height, fs).ticks)
        widest = std::max(widest, canvas.text_width(t.text, fs));
    const double db_label = canvas.text_width("\u2212188", fs);
    Margins m;
    m.left = std::ceil(tick + fs * 0.3 + widest + axis_title * 1.6 + fs * 0.4);
    m.right =
        std::ceil(fs * 1.2 + fs * 1.2 + tick + fs * 0.3 + db_label + axis_title * 1.6 + fs * 0.4);
    m.top = std::ceil(fs * 1.3 * 1.6 + fs * 1.5 + fs * 0.6);
    m.bottom = std::ceil(tick + fs * 1.15 + axis_title * 1.5 + fs * 0.8);
    return m;
}

// The colour scale from the cells: top at the loudest cell, bottom where the quietest noise
// starts, both on 5 dB steps.  The percentile comes from a histogram of 0.1 dB classes, so
// no copy of the cells is needed.
void scale_from_data(const SpectrogramGrid& grid, double& lo, double& hi) {
    // Classes of 0.1 dB from −320 dB. Cells below −320 dB go into the first class and cells above
    // +80 dB into the last, so every finite cell is counted.
    constexpr double kLowest = -320.0, kClass = 0.1;
    constexpr int kClasses = 4000;  // up to +80 dB
    std::vector<int64_t> histogram(kClasses, 0);
    int64_t n = 0;
    double top = -std::numeric_limits<double>::infinity();
    for (int r = 0; r < grid.rows(); ++r)
        for (int c = 0; c < grid.columns(); ++c) {
            const double v = grid.db(c, r);
            if (!std::isfinite(v)) continue;
            top = std::max(top, v);
            ++histogram[static_cast<size_t>(
                std::clamp(static_cast<int>((v - kLowest) / kClass), 0, kClasses - 1))];
            ++n;
        }
    // With no finite cell there is nothing to measure, so a fixed −120 to 0 dB scale is used.
    if (n == 0) {
        lo = -120.0;
        hi = 0.0;
        return;
    }
    // The count that must lie below the floor; for example, 10000 cells give 200. The loop stops
    // at the first class where the running count exceeds this.
    const auto wanted = static_cast<int64_t>(kFloorPercentile * static_cast<double>(n));
    int k = 0;
    for (int64_t seen = histogram[0]; seen <= wanted && k + 1 < kClasses;
         seen += histogram[static_cast<size_t>(++k)]) {}
    // Rounds up to a 5 dB step. The 1e-9 keeps a top that is a multiple of 5, give or take
    // rounding, from jumping a step: −3.2 gives 0, and −5.0 stays −5.
    hi = std::ceil(top / 5.0 - 1e-9) * 5.0;
    lo = std::floor((kLowest + k * kClass) / 5.0) * 5.0;
    // Keeps the span between 20 and 120 dB. With hi 0 and a floor at −150, lo becomes −120; with a
    // floor at −10, lo becomes −20.
    lo = std::clamp(lo, hi - kMaxRangeDb, hi - kMinRangeDb);
}

}  // namespace

// Width and height are floored to whole pixels, since every cell is one pixel.
Rect spectrogram_area(Canvas& canvas, const SpectrogramAxes& axes) {
    const Margins m = margins(canvas, axes);
    Rect area;
    area.x = m.left;
    area.y = m.top;
    area.w = std::floor(canvas.width() - m.left - m.right);
    area.h = std::floor(canvas.height() - m.top - m.bottom);
    return area;
}

// The axes arrive by value so that the NaN ends can be filled in here.
void draw_spectrogram(Canvas& canvas, const Rect& area, const SpectrogramGrid& grid,
                      SpectrogramAxes a) {
    cairo_t* cr = canvas.cr();
    const double fs = canvas.font_size();
    if (std::isnan(a.db_min) || std::isnan(a.db_max)) {
        double lo = 0.0, hi = 0.0;
        scale_from_data(grid, lo, hi);
        if (std::isnan(a.db_max))
            a.db_max = std::isnan(a.db_min) ? hi : std::max(hi, a.db_min + kMinRangeDb);
        if (std::isnan(a.db_min)) a.db_min = std::min(lo, a.db_max - kMinRangeDb);
    }
    const double db_span = a.db_max - a.db_min;

    // The cells, one pixel each, straight into the picture; cells without data light grey.
    cairo_surface_t* surface = canvas.surface();
    // Flush before writing pixels directly, and mark the surface dirty afterwards, so that cairo's
    // own drawing and these writes stay consistent.
    cairo_surface_flush(surface);
    unsigned char* pixels = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const auto x0 = static_cast<int>(area.x), y0 = static_cast<int>(area.y);
    // cairo returns no data for a surface that is not an image surface. The cells are then
    // skipped, but the axes and the bar are still drawn.
    if (pixels != nullptr) {
        uint32_t colour[kColourLevels];
        // Each level samples the map at the middle of its step and is packed into a 32-bit pixel
        // word with red in bits 16–23, green in 8–15 and blue in 0–7.
        for (int k = 0; k < kColourLevels; ++k) {
            const Rgb c = lookup(a.colormap, (k + 0.5) / kColourLevels, kColourLevels);
            colour[k] = (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b;
        }
        // Levels per dB. An 80 dB span gives 2 per dB, so a cell 40.3 dB above db_min lands at
        // 80.6, which is level 80.
        const double to_level = kColourLevels / db_span;
        for (int y = 0; y < grid.rows(); ++y) {
            auto* line = reinterpret_cast<uint32_t*>(pixels + static_cast<size_t>(y0 + y) *
                                                                  static_cast<size_t>(stride)) +
                         x0;
            // Pixel rows run downward, but row 0 is f_lo, so the rows are flipped.
            const int row = grid.rows() - 1 - y;
            for (int x = 0; x < grid.columns(); ++x) {
                const double v = grid.db(x, row);
                if (std::isnan(v)) {
                    line[x] = 0xd9d9d9;
                    continue;
                }
                // Cells below db_min take the first colour, and cells above db_max take the last.
                const double level =
                    std::clamp((v - a.db_min) * to_level, 0.0, kColourLevels - 1.0);
                line[x] = colour[static_cast<int>(level)];
            }
        }
        cairo_surface_mark_dirty(surface);
    }

    canvas.axes(area, time_axis(a, area.w, fs), frequency_axis(a, area.h, fs));

    // Colour bar.
    const double tick = std::round(fs * 0.4);
    // The bar stands 1.2 font sizes to the right of the area, is 1.2 font sizes wide and is as
    // tall as the area.
    Rect bar{area.right() + std::round(fs * 1.2), area.y, std::round(fs * 1.2), area.h};
    for (int y = 0; y < static_cast<int>(bar.h); ++y) {
        // The bar is painted one pixel row at a time, with the map's top at the bar's top.
        const Rgb c = lookup(a.colormap, 1.0 - (y + 0.5) / bar.h, kColourLevels);
        cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
        cairo_rectangle(cr, bar.x, bar.y + y, bar.w, 1);
        cairo_fill(cr);
    }
    Axis db;
    db.lo = a.db_min;
    db.hi = a.db_max;
    db.ticks = number_ticks(a.db_min, a.db_max, static_cast<int>(bar.h / (fs * 3.2)));
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1.0);
    cairo_rectangle(cr, bar.x - 0.5, bar.y - 0.5, bar.w + 1, bar.h + 1);
    cairo_stroke(cr);
    double widest = 0.0;
    for (const Tick& t : db.ticks) {
        // Adding 0.5 puts the 1-pixel tick on a pixel centre so that it draws sharp.
        const double py = std::round(axis_pixel(db, t.value, bar.bottom(), bar.y)) + 0.5;
        cairo_move_to(cr, bar.right() + 0.5, py);
        cairo_line_to(cr, bar.right() + 0.5 + tick, py);
        cairo_stroke(cr);
        canvas.text(t.text, bar.right() + tick + fs * 0.3, py + fs * 0.35, Canvas::Align::Left, fs);
        widest = std::max(widest, canvas.text_width(t.text, fs));
    }
    // The title sits beyond the widest dB label, which is measured while the ticks are drawn.
    canvas.vertical_text("Magnitude (dB re full-scale sine)",
                         bar.right() + tick + fs * 0.3 + widest + fs * 1.1 * 0.9, bar.y + bar.h / 2,
                         fs * 1.1);

    canvas.titles(a.title, a.subtitle);
}

}  // namespace kirva_cli
