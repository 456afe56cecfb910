// What the toolbox passes to its drawing module: plain values, no drawing library's types, so
// that a subcommand can describe a picture without loading cairo or FFTW.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gaps.h"
#include "kirva.h"
#include "plot_colormap.h"

namespace kirva_cli {

using kirva_recording::Gap;

struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
    double right() const { return x + w; }
    double bottom() const { return y + h; }
};

enum class Aggregate { Mean, Max };

struct GridLayout {
    int window = 1024;              // FFT length, samples
    int overlap = 512;              // samples shared by consecutive windows
    double sample_rate = 0.0;       // Hz
    int64_t frames = 0;             // frames in the stretch drawn
    int columns = 0, rows = 0;      // cells of the picture
    double f_lo = 0.0, f_hi = 0.0;  // audio frequencies at the bottom and top edge, Hz
    Aggregate aggregate = Aggregate::Mean;
};

struct SpectrogramAxes {
    double f_lo = 0.0, f_hi = 0.0;  // frequencies at the bottom and top edge, as labelled
    std::string frequency_title;    // e.g. "Frequency (Hz)"
    KirvaTime t0 = 0;               // UTC of the left edge; 0 or less: label seconds instead
    double seconds = 0.0;           // time from the left to the right edge
    std::string title, subtitle;
    Colormap colormap = Colormap::Viridis;
    double db_min = 0.0, db_max = 0.0;  // the colour scale; NaN: from the data
};

struct TimingPlot {
    const KirvaPPS* marks = nullptr;
    const double* residuals = nullptr;     // microseconds, one per mark
    const unsigned char* flags = nullptr;  // KIRVA_MARK_*, one per mark
    KirvaCount n_marks = 0;
    KirvaTimingFit fit{};
    std::vector<Gap> gaps;  // missing seconds, shaded
    std::string title, subtitle;
    int width = 1000, height = 500;
};

}  // namespace kirva_cli
