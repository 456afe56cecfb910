// Drawing a filled spectrogram grid as a picture for a report: title, frequency and UTC time
// axes, the cells in a perceptual colour map, a colour bar in dB.
#pragma once

#include <string>

#include "plot_canvas.h"
#include "plot_colormap.h"
#include "spectrogram_grid.h"

namespace kirva_cli {

// What the picture shows besides the cells.
// The plot area a picture of this size leaves for the cells, with the axes' labels.
Rect spectrogram_area(Canvas& canvas, const SpectrogramAxes& axes);

// Draws the grid (its columns and rows are the area's pixels) with everything around it.
void draw_spectrogram(Canvas& canvas, const Rect& area, const SpectrogramGrid& grid,
                      SpectrogramAxes axes);

}  // namespace kirva_cli
