// Drawing a filled spectrogram grid as a picture for a report: title, frequency and UTC time
// axes, the cells in a perceptual colour map, a colour bar in dB.
#pragma once

#include <string>

#include "plot_canvas.h"
#include "plot_colormap.h"
#include "spectrogram_grid.h"

namespace kirva_cli {

// What the picture shows besides the cells.
struct SpectrogramAxes {
    double f_lo = 0.0, f_hi = 0.0;  // frequencies at the bottom and top edge, as labelled
    std::string frequency_title;    // e.g. "Frequency (Hz)"
    KirvaTime t0 = 0;               // UTC of the left edge; 0 or less: label seconds instead
    double seconds = 0.0;           // time from the left to the right edge
    std::string title, subtitle;
    Colormap colormap = Colormap::Viridis;
    double db_min = 0.0, db_max = 0.0;  // the colour scale; NaN: from the data
};

// The plot area a picture of this size leaves for the cells, with the axes' labels.
Rect spectrogram_area(Canvas& canvas, const SpectrogramAxes& axes);

// Draws the grid (its columns and rows are the area's pixels) with everything around it.
void draw_spectrogram(Canvas& canvas, const Rect& area, const SpectrogramGrid& grid,
                      SpectrogramAxes axes);

}  // namespace kirva_cli
