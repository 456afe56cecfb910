/*
 * Draws charts into a Cairo RGB image and saves them as PNG. The free functions choose tick
 * positions and labels: number_ticks picks a 1, 2 or 5 step for plain values, utc_ticks picks from
 * a fixed ladder of clock steps, and utc_axis_title names the date or dates shown. Canvas owns the
 * surface and its context, paints the whole image white on construction, and draws the grid and
 * the axes for a Rect and two Axis values whose ticks come from those functions. write_png then
 * writes the image to a temporary file and renames it into place.
 */
#include "plot_canvas.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace kirva_cli {

namespace {

// Font family selected by text_width before every measurement and every drawing of text.
constexpr const char* kFont = "DejaVu Sans";
constexpr KirvaTime kSecond = 1000000;

// Decimals a label needs so that ticks `step` apart read differently.
int decimals_for(double step) {
    // The negated test also rejects NaN, not only zero and negative steps.
    if (!(step > 0.0)) return 0;
    // Step 0.05 gives ceil(1.30) = 2 decimals; step 1 gives 0; step 10 gives -1, clamped to 0. The
    // 1e-9 stops a step such as 0.1, whose logarithm lands a hair off -1, from asking for 2
    // decimals.
    const int d = static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    return std::clamp(d, 0, 9);
}

// Floor division for times before the epoch as well.
KirvaTime floor_div(KirvaTime a, KirvaTime b) {
    KirvaTime q = a / b;
    // C++ division truncates toward zero: floor_div(-1, 1000000) gives 0 there, and this corrects
    // it to -1.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Steps of a minute or more drop the seconds; steps under a second add a fraction with just enough
// digits, so 12:00:00.25 with a 0.05 s step reads "12:00:00.25". Returns "" when the library
// cannot format the time.
std::string clock_text(KirvaTime t, KirvaTime step) {
    char text[40];
    const char* pattern = step >= 60 * kSecond ? "%h:%m" : "%h:%m:%s";
    // The library formats whole seconds only; the remainder t - whole is formatted separately
    // below.
    const KirvaTime whole = floor_div(t, kSecond) * kSecond;
    if (kirva_format_time(text, pattern, whole) == nullptr) return "";
    std::string s = text;
    if (step < kSecond) {
        const int digits = decimals_for(static_cast<double>(step) / kSecond);
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, "%.*f", digits,
                      static_cast<double>(t - whole) / kSecond);
        s += fraction + 1;  // ".5" without the leading 0
    }
    return s;
}

std::string date_text(KirvaTime t) {
    char text[16];
    // Returns "" on a formatting failure, so two failed dates compare equal in utc_axis_title.
    if (kirva_format_time(text, "%Y-%M-%D", floor_div(t, kSecond) * kSecond) == nullptr) return "";
    return text;
}

}  // namespace

// Negative values use the Unicode minus sign for typeset labels.
std::string format_number(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string s = text;
    if (!s.empty() && s[0] == '-') {
        // "-0" after rounding is plain 0.
        if (std::strspn(s.c_str() + 1, "0.") == s.size() - 1) return s.substr(1);
        return "\u2212" + s.substr(1);
    }
    return s;
}

std::vector<Tick> number_ticks(double lo, double hi, int target) {
    std::vector<Tick> ticks;
    // An empty, inverted or non-finite range gives no ticks.
    if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) return ticks;
    target = std::max(target, 2);
    // The step is the smallest of 1, 2, 5 or 10 times a power of ten that is at least
    // range/target. For 0 to 7 with target 5: raw 1.4, power 1, step 2, ticks 0, 2, 4, 6.
    const double raw = (hi - lo) / target;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    double step = 10.0 * power;
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw) {
            step = m * power;
            break;
        }
    }
    const int decimals = decimals_for(step);
    // Index of the first multiple of step at or above lo; the tolerance keeps a lo that already
    // sits on a multiple.
    const double first = std::ceil(lo / step - 1e-9);
    for (double k = first;; k += 1.0) {
        const double v = k * step;
        if (v > hi + step * 1e-9) break;
        ticks.push_back({v, format_number(v, decimals)});
        if (ticks.size() > 1000) break;  // guard against a degenerate range
    }
    return ticks;
}

// Takes the first step in the ladder that splits the span into at most target intervals, and one
// day when none does. A 10-minute span with target 5 skips 60 s (10 intervals) and takes 120 s
// (5). Tick values are seconds counted from values_from; labels are clock times.
std::vector<Tick> utc_ticks(KirvaTime t0, KirvaTime t1, int target, KirvaTime values_from) {
    static const KirvaTime steps[] = {
        kSecond / 1000, kSecond / 500, kSecond / 200, kSecond / 100, kSecond / 50,
        kSecond / 20, kSecond / 10, kSecond / 5, kSecond / 2, kSecond, 2 * kSecond,
        5 * kSecond, 10 * kSecond, 15 * kSecond, 30 * kSecond, 60 * kSecond,
        120 * kSecond, 300 * kSecond, 600 * kSecond, 900 * kSecond, 1800 * kSecond,
        3600 * kSecond, 7200 * kSecond, 10800 * kSecond, 21600 * kSecond, 43200 * kSecond,
        86400 * kSecond};
    std::vector<Tick> ticks;
    if (t1 <= t0) return ticks;
    target = std::max(target, 2);
    KirvaTime step = steps[std::size(steps) - 1];
    for (KirvaTime s : steps) {
        if ((t1 - t0) / s <= target) {
            step = s;
            break;
        }
    }
    // (floor_div(t0 - 1, step) + 1) * step is the first multiple of step at or after t0, so ticks
    // fall on round UTC times and t0 itself counts when it is one: t0 = 120 s with a 120 s step
    // starts at 120 s.
    for (KirvaTime t = (floor_div(t0 - 1, step) + 1) * step; t <= t1; t += step) {
        ticks.push_back({static_cast<double>(t - values_from) / kSecond, clock_text(t, step)});
        // Caps the list at 1001 ticks.
        if (ticks.size() > 1000) break;
    }
    return ticks;
}

std::string utc_axis_title(KirvaTime t0, KirvaTime t1) {
    const std::string first = date_text(t0);
    const std::string last = date_text(t1);
    // Names a date only once when both ends fall on the same UTC day.
    if (first == last) return "Time (UTC), " + first;
    return "Time (UTC), " + first + " to " + last;
}

// Font size follows the smaller side: 800x600 gives 600/45 = 13.3, kept between 9 and 16. The
// constructor fills the image with white and leaves black as the drawing colour.
Canvas::Canvas(int width, int height)
    : width_(width),
      height_(height),
      font_size_(std::clamp(std::min(width, height) / 45.0, 9.0, 16.0)),
      surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)),
      cr_(cairo_create(surface_)) {
    cairo_set_source_rgb(cr_, 1, 1, 1);
    cairo_paint(cr_);
    cairo_set_source_rgb(cr_, 0, 0, 0);
}

Canvas::~Canvas() {
    // The context is destroyed before the surface it draws on.
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
}

// Cairo records errors in the status and does not stop drawing, so one check before writing covers
// every drawing call.
bool Canvas::ok() const {
    return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS &&
           cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
}

// Selecting the face and size also sets them for the next cairo_show_text, which text and
// vertical_text rely on. The advance is used instead of the ink width, so spaces count.
double Canvas::text_width(const std::string& text, double size, bool bold) {
    cairo_select_font_face(cr_, kFont, CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, size);
    cairo_text_extents_t extents;
    cairo_text_extents(cr_, text.c_str(), &extents);
    return extents.x_advance;
}

// y is the text's baseline; align moves the left edge so x is the left end, the middle or the
// right end.
void Canvas::text(const std::string& text, double x, double y, Align align, double size,
                  bool bold) {
    const double w = text_width(text, size, bold);
    double left = x;
    if (align == Align::Centre) left = x - w / 2;
    if (align == Align::Right) left = x - w;
    cairo_move_to(cr_, left, y);
    cairo_show_text(cr_, text.c_str());
}

// Rotated a quarter turn so the text reads bottom to top, centred on y, with x near the middle of
// the text's height; save and restore undo the rotation.
void Canvas::vertical_text(const std::string& text, double x, double y, double size) {
    const double w = text_width(text, size);
    cairo_save(cr_);
    cairo_translate(cr_, x, y);
    cairo_rotate(cr_, -std::numbers::pi / 2);
    cairo_move_to(cr_, -w / 2, size * 0.35);
    cairo_show_text(cr_, text.c_str());
    cairo_restore(cr_);
}

// Draws only horizontal lines, at the y ticks inside the axis range. Values map from the bottom
// edge up, and a pixel rounded and moved by 0.5 puts a 1-pixel line on a single row, not blurred
// across two.
void Canvas::grid(const Rect& area, const Axis& /*x*/, const Axis& y) {
    cairo_save(cr_);
    cairo_set_source_rgb(cr_, 0.88, 0.88, 0.88);
    cairo_set_line_width(cr_, 1.0);
    for (const Tick& t : y.ticks) {
        if (t.value < y.lo || t.value > y.hi) continue;
        const double py = std::round(axis_pixel(y, t.value, area.bottom(), area.y)) + 0.5;
        cairo_move_to(cr_, area.x, py);
        cairo_line_to(cr_, area.right(), py);
    }
    cairo_stroke(cr_);
    cairo_restore(cr_);
}

// Draws a frame around the area, tick marks outside it, tick labels, and both axis titles. Ticks
// outside the axis range are skipped.
void Canvas::axes(const Rect& area, const Axis& x, const Axis& y) {
    const double fs = font_size_;
    const double tick = std::round(fs * 0.4);
    cairo_save(cr_);
    cairo_set_source_rgb(cr_, 0, 0, 0);
    cairo_set_line_width(cr_, 1.0);
    // The half-pixel offset and extra pixel put the 1-pixel frame just outside the area, on whole
    // pixel rows and columns.
    cairo_rectangle(cr_, std::round(area.x) - 0.5, std::round(area.y) - 0.5, std::round(area.w) + 1,
                    std::round(area.h) + 1);
    cairo_stroke(cr_);

    double widest = 0.0;
    for (const Tick& t : x.ticks) {
        if (t.value < x.lo || t.value > x.hi) continue;
        const double px = std::round(axis_pixel(x, t.value, area.x, area.right())) + 0.5;
        cairo_move_to(cr_, px, area.bottom() + 0.5);
        cairo_line_to(cr_, px, area.bottom() + 0.5 + tick);
        cairo_stroke(cr_);
        text(t.text, px, area.bottom() + tick + fs * 1.15, Align::Centre, fs);
    }
    for (const Tick& t : y.ticks) {
        if (t.value < y.lo || t.value > y.hi) continue;
        const double py = std::round(axis_pixel(y, t.value, area.bottom(), area.y)) + 0.5;
        cairo_move_to(cr_, area.x - 0.5, py);
        cairo_line_to(cr_, area.x - 0.5 - tick, py);
        cairo_stroke(cr_);
        text(t.text, area.x - tick - fs * 0.3, py + fs * 0.35, Align::Right, fs);
        // The widest y label sets how far left the vertical title goes, so the title never
        // overlaps the labels.
        widest = std::max(widest, text_width(t.text, fs));
    }
    const double title_size = fs * 1.1;
    text(x.title, area.x + area.w / 2, area.bottom() + tick + fs * 1.15 + title_size * 1.5,
         Align::Centre, title_size);
    vertical_text(y.title, area.x - tick - fs * 0.3 - widest - title_size * 0.9,
                  area.y + area.h / 2, title_size);
    cairo_restore(cr_);
}

// Writing to a temporary file beside path and renaming it means path holds either its old content
// or the whole new PNG, never a partial one. Every failure removes the temporary file and puts the
// reason in *error.
bool Canvas::write_png(const std::string& path, std::string* error) {
    if (!ok()) {
        *error = "cannot draw the picture (" +
                 std::string(cairo_status_to_string(cairo_surface_status(surface_))) + ")";
        return false;
    }
    cairo_surface_flush(surface_);
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    // mkstemp makes the file private; a picture gets the usual permissions.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        *error = std::strerror(errno);
        close(fd);
        std::remove(temp.c_str());
        return false;
    }
    const cairo_status_t status = cairo_surface_write_to_png_stream(
        surface_,
        [](void* closure, const unsigned char* data, unsigned int length) {
            return std::fwrite(data, 1, length, static_cast<FILE*>(closure)) == length
                       ? CAIRO_STATUS_SUCCESS
                       : CAIRO_STATUS_WRITE_ERROR;
        },
        stream);
    // Saved at once, because the fflush, fsync and fclose below may change errno.
    const int saved = errno;
    bool written = status == CAIRO_STATUS_SUCCESS && std::fflush(stream) == 0 &&
                   fsync(fileno(stream)) == 0;
    const int flush_errno = errno;
    // fclose runs even after a failed write, since it also closes fd; its own failure also fails
    // the write.
    written = (std::fclose(stream) == 0) && written;
    if (written && std::rename(temp.c_str(), path.c_str()) == 0) return true;
    const int rename_errno = errno;
    *error = status != CAIRO_STATUS_SUCCESS
                 ? std::string(std::strerror(saved != 0 ? saved : EIO))
                 : std::string(std::strerror(written ? rename_errno : flush_errno));
    std::remove(temp.c_str());
    return false;
}

}  // namespace kirva_cli
