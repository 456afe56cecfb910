// The picture of a recording's timing: each PPS mark's residual from the fitted line against
// its UTC time, outliers and marks out of order set apart, missing seconds shaded.
#pragma once

#include <cstdio>
#include <string>

#include "plot_types.h"

namespace kirva_cli {

// Draws the plot and encodes it as PNG into `stream`; false with *error set on failure.
bool draw_timing_plot(const TimingPlot& plot, FILE* stream, std::string* error);

}  // namespace kirva_cli
