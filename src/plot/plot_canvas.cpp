/*
 * Draws plot pictures with cairo onto an RGB24 image surface over the Canvas's own pixel block,
 * and writes them as PNG. The free functions choose axis ticks: numbers step by 1, 2 or 5 times a
 * power of ten, UTC times by a fixed ladder of steps, and labels carry just enough decimals to
 * tell neighbouring ticks apart. A Canvas starts white with black ink, and all of its drawing
 * methods share one cairo context whose font is set afresh before every measure or draw. write_png
 * checks that drawing succeeded, then reads the pixels twice: once to collect a palette, and once
 * to encode, indexed if the palette held and RGB otherwise.
 */
#include "plot_canvas.h"

#include "text_utf8.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>
#include <zlib.h>

namespace kirva_cli {

namespace {

// Used by name through cairo's toy font API when the face's file cannot be opened.
constexpr const char* kFont = "DejaVu Sans";
// The same faces by file: opening them with FreeType directly spares a short-lived program
// the font configuration's start-up, a good part of its run time.
constexpr const char* kFontFiles[2] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                       "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"};
// KirvaTime units in one second; each division by it below turns a time into seconds.
constexpr KirvaTime kSecond = 1000000;
// zlib's scale runs from 0 to 9, and 1 is the fastest level that still compresses.
constexpr int kPngCompression = 1;

// Decimals a label needs so that ticks `step` apart read differently.
int decimals_for(double step) {
    // The negated test also turns away NaN, zero and negative steps.
    if (!(step > 0.0)) return 0;
    // Step 0.2 gives ceil(0.699) = 1 decimal, and step 50 gives ceil(-1.699) = -1, clamped to 0;
    // the 1e-9 keeps a step of exactly 1 or 0.1 from gaining a digit when log10 rounds a hair
    // high.
    const int d = static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    return std::clamp(d, 0, 9);
}

// Floor division for times before the epoch as well.
KirvaTime floor_div(KirvaTime a, KirvaTime b) {
    // Division truncates toward zero, so a quotient with a remainder and mixed signs is one too
    // high: -1 / 1000000 gives 0 here and is corrected to -1.
    KirvaTime q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::string clock_text(KirvaTime t, KirvaTime step) {
    char text[40];
    // Steps of a minute or more drop the seconds field.
    const char* pattern = step >= 60 * kSecond ? "%h:%m" : "%h:%m:%s";
    // The time is floored to a whole second for the clock fields, and any sub-second part is
    // appended below.
    const KirvaTime whole = floor_div(t, kSecond) * kSecond;
    if (kirva_format_time(text, pattern, whole) == nullptr) return "";
    std::string s = text;
    // For a 0.2 s step, one digit is used, and t 0.4 s past the second gives "0.4", appended as
    // ".4".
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
    // The date of the floored second, so a time just before midnight keeps its own day.
    if (kirva_format_time(text, "%Y-%M-%D", floor_div(t, kSecond) * kSecond) == nullptr) return "";
    return text;
}

}  // namespace

// Rounding decides the sign: -0.04 at 1 decimal prints "-0.0", which consists only of '0' and '.',
// and is returned as "0.0"; other negatives get the Unicode minus sign in place of '-'.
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

// Returns no ticks for an empty, reversed or non-finite range. For 0 to 7 with target 5, raw is
// 1.4 and the power is 1, so 1 is too small and 2 is taken; the ticks are 0, 2, 4 and 6, each with
// 0 decimals.
std::vector<Tick> number_ticks(double lo, double hi, int target) {
    std::vector<Tick> ticks;
    if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) return ticks;
    target = std::max(target, 2);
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
    // The tolerance keeps a tick on lo when lo is a multiple of the step up to rounding; the test
    // on hi below does the same at the top.
    const double first = std::ceil(lo / step - 1e-9);
    for (double k = first;; k += 1.0) {
        const double v = k * step;
        if (v > hi + step * 1e-9) break;
        ticks.push_back({v, format_number(v, decimals)});
        // The loop stops after 1001 ticks, whatever the range.
        if (ticks.size() > 1000) break;  // guard against a degenerate range
    }
    return ticks;
}

// The step is the first in the ladder that leaves at most `target` intervals, or one day when none
// does. With 10 minutes and target 5, 60 s gives 10 intervals and 120 s gives 5, so ticks fall
// every 2 minutes.
std::vector<Tick> utc_ticks(KirvaTime t0, KirvaTime t1, int target, KirvaTime values_from) {
    static const KirvaTime steps[] = {
        kSecond / 1000,  kSecond / 500,  kSecond / 200,  kSecond / 100,   kSecond / 50,
        kSecond / 20,    kSecond / 10,   kSecond / 5,    kSecond / 2,     kSecond,
        2 * kSecond,     5 * kSecond,    10 * kSecond,   15 * kSecond,    30 * kSecond,
        60 * kSecond,    120 * kSecond,  300 * kSecond,  600 * kSecond,   900 * kSecond,
        1800 * kSecond,  3600 * kSecond, 7200 * kSecond, 10800 * kSecond, 21600 * kSecond,
        43200 * kSecond, 86400 * kSecond};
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
    // The first tick is the smallest multiple of the step at or after t0, counted from the epoch,
    // so ticks land on round clock times. Tick values are seconds since values_from.
    for (KirvaTime t = (floor_div(t0 - 1, step) + 1) * step; t <= t1; t += step) {
        ticks.push_back({static_cast<double>(t - values_from) / kSecond, clock_text(t, step)});
        if (ticks.size() > 1000) break;
    }
    return ticks;
}

// One date when both ends fall on the same UTC day, else a range of the two dates.
std::string utc_axis_title(KirvaTime t0, KirvaTime t1) {
    const std::string first = date_text(t0);
    const std::string last = date_text(t1);
    if (first == last) return "Time (UTC), " + first;
    return "Time (UTC), " + first + " to " + last;
}

// Font size is the shorter side over 45, kept within 9 to 16: 800 by 600 gives 13.3. When no pixel
// block is obtained, a 0 by 0 surface still gives cr_ a target, and ok() then reports false. The
// surface is painted white and the ink is left black.
Canvas::Canvas(int width, int height)
    : width_(width),
      height_(height),
      font_size_(std::clamp(std::min(width, height) / 45.0, 9.0, 16.0)),
      pixels_(large_block<unsigned char>(
          static_cast<size_t>(cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width)) *
          static_cast<size_t>(height))),
      surface_(pixels_ ? cairo_image_surface_create_for_data(
                             pixels_.get(), CAIRO_FORMAT_RGB24, width, height,
                             cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width))
                       : cairo_image_surface_create(CAIRO_FORMAT_RGB24, 0, 0)),
      cr_(cairo_create(surface_)) {
    cairo_set_source_rgb(cr_, 1, 1, 1);
    cairo_paint(cr_);
    cairo_set_source_rgb(cr_, 0, 0, 0);
}

// The context goes before the surface it draws on; pixels_, which the surface uses, is released
// only after this body, with the members.
Canvas::~Canvas() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
}

bool Canvas::ok() const {
    return pixels_ != nullptr && cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS &&
           cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
}

namespace {

// Only its address matters: it tags the FreeType face attached to each cairo face.
cairo_user_data_key_t face_key;

// The regular or bold face from its file, or nothing (then the toy API finds it by name).
cairo_font_face_t* file_face(bool bold) {
    static FT_Library library = nullptr;
    static cairo_font_face_t* faces[2] = {nullptr, nullptr};
    static bool tried[2] = {false, false};
    const int k = bold ? 1 : 0;
    if (tried[k]) return faces[k];
    tried[k] = true;
    if (library == nullptr && FT_Init_FreeType(&library) != 0) return nullptr;
    FT_Face face = nullptr;
    if (FT_New_Face(library, kFontFiles[k], 0, &face) != 0) return nullptr;
    cairo_font_face_t* font = cairo_ft_font_face_create_for_ft_face(face, 0);
    // Attaching the FT_Face has cairo call FT_Done_Face when the cairo face is freed; if the
    // attachment fails, both are released at once and the toy API is used instead.
    if (cairo_font_face_set_user_data(font, &face_key, face, [](void* f) {
            FT_Done_Face(static_cast<FT_Face>(f));
        }) != CAIRO_STATUS_SUCCESS) {
        cairo_font_face_destroy(font);
        FT_Done_Face(face);
        return nullptr;
    }
    faces[k] = font;
    return font;
}

}  // namespace

// Both text_width and text go through here, so the font of the last measure is also the one used
// to draw.
void Canvas::font(double size, bool bold) {
    if (cairo_font_face_t* face = file_face(bold))
        cairo_set_font_face(cr_, face);
    else
        cairo_select_font_face(cr_, kFont, CAIRO_FONT_SLANT_NORMAL,
                               bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, size);
}

// Names and station codes are bytes: cairo refuses text that is not UTF-8 and then draws nothing
// more, so every text is made UTF-8 first.
double Canvas::text_width(const std::string& text, double size, bool bold) {
    font(size, bold);
    cairo_text_extents_t extents;
    cairo_text_extents(cr_, utf8_or_replaced(text).c_str(), &extents);
    return extents.x_advance;
}

// y is the baseline; the text starts at x, is centred on it or ends at it, according to align.
void Canvas::text(const std::string& text, double x, double y, Align align, double size,
                  bool bold) {
    const double w = text_width(text, size, bold);
    double left = x;
    if (align == Align::Centre) left = x - w / 2;
    if (align == Align::Right) left = x - w;
    cairo_move_to(cr_, left, y);
    cairo_show_text(cr_, utf8_or_replaced(text).c_str());
}

// Drawn rotated a quarter turn, reading upward and centred on y; the 0.35 size offset sets the
// baseline so the glyphs sit about evenly on either side of x.
void Canvas::vertical_text(const std::string& text, double x, double y, double size) {
    const double w = text_width(text, size);
    cairo_save(cr_);
    cairo_translate(cr_, x, y);
    cairo_rotate(cr_, -std::numbers::pi / 2);
    cairo_move_to(cr_, -w / 2, size * 0.35);
    cairo_show_text(cr_, utf8_or_replaced(text).c_str());
    cairo_restore(cr_);
}

// The bold title is 1.3 times the font size, shrunk in proportion to fit the width less one font
// size at each side, but never below 6.
void Canvas::titles(const std::string& title, const std::string& subtitle) {
    const double fs = font_size_;
    const double room = width_ - fs * 2;
    double size = fs * 1.3;
    const double w = text_width(title, size, true);
    if (w > room) size = std::max(size * room / w, 6.0);
    cairo_set_source_rgb(cr_, 0, 0, 0);
    text(title, width_ / 2.0, fs * 1.3 * 1.25, Align::Centre, size, true);

    static const std::string separator = " \u00b7 ";
    std::string shown = subtitle;
    // Subtitle parts joined by " · " are dropped from the end until the rest fits; a single part
    // that is still too wide is shrunk like the title.
    while (text_width(shown, fs) > room) {
        const size_t cut = shown.rfind(separator);
        if (cut == std::string::npos) break;
        shown.erase(cut);
    }
    size = fs;
    const double sw = text_width(shown, size);
    if (sw > room) size = std::max(size * room / sw, 6.0);
    cairo_set_source_rgb(cr_, 0.25, 0.25, 0.25);
    text(shown, width_ / 2.0, fs * 1.3 * 1.6 + fs * 1.1, Align::Centre, size);
    cairo_set_source_rgb(cr_, 0, 0, 0);
}

// Only horizontal lines, at y ticks inside the axis range, are drawn, and all of them in one
// stroke. The half pixel puts each 1-pixel line on a pixel's centre, so it stays sharp.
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

// Draws the frame, outward tick marks with their labels, and both titles. The y title is placed
// left of the widest y label, so it depends on the labels measured in the loop.
void Canvas::axes(const Rect& area, const Axis& x, const Axis& y) {
    const double fs = font_size_;
    const double tick = std::round(fs * 0.4);
    cairo_save(cr_);
    cairo_set_source_rgb(cr_, 0, 0, 0);
    cairo_set_line_width(cr_, 1.0);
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
        widest = std::max(widest, text_width(t.text, fs));
    }
    const double title_size = fs * 1.1;
    text(x.title, area.x + area.w / 2, area.bottom() + tick + fs * 1.15 + title_size * 1.5,
         Align::Centre, title_size);
    vertical_text(y.title, area.x - tick - fs * 0.3 - widest - title_size * 0.9,
                  area.y + area.h / 2, title_size);
    cairo_restore(cr_);
}

namespace {

// A picture of few colours is written as an indexed PNG: a third of the bytes to compress.
// Greys (the anti-aliased text) share 64 levels, which the eye cannot tell from 256; other
// colours (a colour map's cells) are kept exactly, up to 192 of them.
constexpr int kGreyLevels = 64;
// 192 places for colours other than grey.
constexpr int kMaxColours = 256 - kGreyLevels;

// Indices 0 to 63 are the grey levels, and later colours take 64 upward in the order they are
// first met.
struct Palette {
    std::vector<png_color> colours;
    // Open addressing over the colours met; 1024 slots for at most 192 colours.
    static constexpr uint32_t kEmpty = 0xffffffff;
    std::vector<uint32_t> keys = std::vector<uint32_t>(1024, kEmpty);
    std::vector<unsigned char> values = std::vector<unsigned char>(1024, 0);

    Palette() {
        for (int k = 0; k < kGreyLevels; ++k) {
            const auto v =
                static_cast<png_byte>((k * 255 + (kGreyLevels - 1) / 2) / (kGreyLevels - 1));
            colours.push_back({v, v, v});
        }
    }
    // Index of colour c (0xRRGGBB), added when new; -1 when the palette is full.
    int index(uint32_t c) {
        const unsigned r = c >> 16, g = (c >> 8) & 0xff, b = c & 0xff;
        // Greys go to the nearest level without taking a slot: 128 gives (8064 + 127) / 255 = 32.
        if (r == g && g == b) return static_cast<int>((r * (kGreyLevels - 1) + 127) / 255);
        // Multiplicative hash: the top 10 bits of the wrapped 32-bit product choose one of the
        // 1024 slots, and collisions probe onward, wrapping at the end.
        uint32_t slot = (c * 2654435761u) >> 22;
        while (keys[slot] != kEmpty && keys[slot] != c) slot = (slot + 1) & 1023;
        if (keys[slot] == kEmpty) {
            // 256 entries are the 64 greys and 192 colours; a new colour past that makes the
            // picture RGB.
            if (colours.size() == 256) return -1;
            keys[slot] = c;
            values[slot] = static_cast<unsigned char>(colours.size());
            colours.push_back(
                {static_cast<png_byte>(r), static_cast<png_byte>(g), static_cast<png_byte>(b)});
        }
        return values[slot];
    }
    // Palette indices of one line of pixels into `to`; false when the palette overflows.
    bool line(const uint32_t* pixels, int width, unsigned char* to) {
        // kEmpty has bits above 24 set, so it never equals a masked pixel, and the first pixel is
        // always looked up.
        uint32_t last = kEmpty;
        int last_index = 0;
        for (int x = 0; x < width; ++x) {
            // RGB24 leaves the top byte of each 32-bit pixel unused.
            const uint32_t c = pixels[x] & 0xffffff;
            if (c != last) {
                last = c;
                last_index = index(c);
                if (last_index < 0) return false;
            }
            to[x] = static_cast<unsigned char>(last_index);
        }
        return true;
    }
};

// The palette of the whole surface, or false when it has too many colours.
bool collect_palette(cairo_surface_t* surface, Palette& palette, unsigned char* row) {
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < height; ++y)
        if (!palette.line(reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) *
                                                                       static_cast<size_t>(stride)),
                          width, row))
            return false;
    return true;
}

// Writes the surface as a PNG to an open stream: indexed when its colours allow, else 8-bit
// RGB.  libpng reports failure by longjmp, so nothing with a destructor is created between
// setjmp and the end.
bool encode_png(cairo_surface_t* surface, Palette* indexed, FILE* stream, unsigned char* row) {
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* pixels = cairo_image_surface_get_data(surface);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    // Any later libpng error returns here through longjmp, frees the structures and reports
    // failure.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, stream);
    // The pictures are mostly noise, which no effort compresses much: favour speed.
    png_set_compression_level(png, kPngCompression);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 indexed != nullptr ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    if (indexed != nullptr) {
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        // Runs of one index (margins, text, blocks of cells) are what compresses here.
        png_set_compression_strategy(png, Z_RLE);
        png_set_PLTE(png, info, indexed->colours.data(), static_cast<int>(indexed->colours.size()));
    } else {
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    }
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const uint32_t*>(
            pixels + static_cast<size_t>(y) * static_cast<size_t>(stride));
        if (indexed != nullptr) {
            indexed->line(line, width, row);  // every colour is known from the first pass
            png_write_row(png, row);
            continue;
        }
        for (int x = 0; x < width; ++x) {
            // Each pixel is a native 32-bit word with red in bits 16 to 23; the row holds 3 bytes
            // per pixel.
            row[3 * x] = static_cast<unsigned char>(line[x] >> 16);
            row[3 * x + 1] = static_cast<unsigned char>(line[x] >> 8);
            row[3 * x + 2] = static_cast<unsigned char>(line[x]);
        }
        png_write_row(png, row);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

// Fails with a message when drawing failed or the stream could not be written. The surface is
// flushed so pending drawing reaches the pixel data before it is read.
bool Canvas::write_png(FILE* stream, std::string* error) {
    if (!ok()) {
        // The surface's status, or else the drawing context's: the one that failed.
        cairo_status_t status = cairo_surface_status(surface_);
        if (status == CAIRO_STATUS_SUCCESS) status = cairo_status(cr_);
        *error =
            pixels_ == nullptr || status == CAIRO_STATUS_SUCCESS
                ? std::string("cannot draw the picture (out of memory)")
                : "cannot draw the picture (" + std::string(cairo_status_to_string(status)) + ")";
        return false;
    }
    cairo_surface_flush(surface_);
    std::vector<unsigned char> row(static_cast<size_t>(width_) * 3);
    Palette palette;
    const bool few_colours = collect_palette(surface_, palette, row.data());
    // errno is cleared so that a value left after a failed encoding comes from writing the stream;
    // EIO stands in when none was set.
    errno = 0;
    if (!encode_png(surface_, few_colours ? &palette : nullptr, stream, row.data())) {
        *error = std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

}  // namespace kirva_cli
