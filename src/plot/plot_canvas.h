// The drawing the toolbox's pictures share: a white canvas with cairo, text, axes with
// readable ticks (plain numbers and UTC clock times), and writing the PNG whole or not at all.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <cairo.h>

#include "kirva.h"
#include "plot_memory.h"
#include "plot_types.h"

namespace kirva_cli {

struct Tick {
    double value;
    std::string text;
};

// A linear axis from lo to hi with its ticks and its title.
struct Axis {
    double lo = 0.0, hi = 1.0;
    std::vector<Tick> ticks;
    std::string title;
};

// Ticks at 1, 2 or 5 times a power of ten, at most about `target` of them inside [lo, hi];
// labels carry as many decimals as the step needs and a true minus sign.
std::vector<Tick> number_ticks(double lo, double hi, int target);

// Ticks at round UTC clock times (1 s, 10 s, 1 min, 1 h, ... apart) inside [t0, t1],
// labelled "12:35", "12:35:10" or "12:35:10.5" as the step needs.  `values_from` is the time
// the tick values count from, in seconds.
std::vector<Tick> utc_ticks(KirvaTime t0, KirvaTime t1, int target, KirvaTime values_from);

// "Time (UTC), 2013-03-23" for a range within one day, "..., 2013-03-23 to 2013-03-24" else.
std::string utc_axis_title(KirvaTime t0, KirvaTime t1);

// A number with `decimals` places and a true minus sign ("−12.5").
std::string format_number(double value, int decimals);

// A white picture of a given size with its cairo context; the owner releases both.
class Canvas {
public:
    Canvas(int width, int height);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    bool ok() const;
    cairo_t* cr() const { return cr_; }
    cairo_surface_t* surface() const { return surface_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Font size of tick labels; titles and axis titles are sized from it.
    double font_size() const { return font_size_; }

    enum class Align { Left, Centre, Right };
    // Draws `text` with its baseline at y, aligned on x.
    void text(const std::string& text, double x, double y, Align align, double size,
              bool bold = false);
    // Draws `text` turned a quarter to the left, centred on (x, y).
    void vertical_text(const std::string& text, double x, double y, double size);
    double text_width(const std::string& text, double size, bool bold = false);

    // The title (bold) and the subtitle (grey) centred at the top.  A title too wide is set
    // smaller; a subtitle of parts joined by " · " loses parts from its end until it fits.
    void titles(const std::string& title, const std::string& subtitle);

    // Frame, ticks, tick labels and axis titles around the plot area; ticks outside the
    // axes' ranges are skipped.
    void axes(const Rect& area, const Axis& x, const Axis& y);
    // Horizontal grid lines at the y ticks, light, under the data.
    void grid(const Rect& area, const Axis& x, const Axis& y);

    // Encodes the picture as PNG into `stream` (the caller makes the file and closes it);
    // false with *error set when the picture could not be drawn or encoded.
    bool write_png(FILE* stream, std::string* error);

private:
    void font(double size, bool bold);

    int width_, height_;
    double font_size_;
    LargeBlock<unsigned char> pixels_;
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

// Pixel of `value` on an axis drawn from `from` to `to` pixels.
inline double axis_pixel(const Axis& axis, double value, double from, double to) {
    return from + (value - axis.lo) / (axis.hi - axis.lo) * (to - from);
}

}  // namespace kirva_cli
