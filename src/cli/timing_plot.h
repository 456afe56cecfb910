// The picture of a recording's timing: each PPS mark's residual from the fitted line against
// its UTC time, outliers and marks out of order set apart, missing seconds shaded.
#pragma once

#include <string>
#include <vector>

#include "kirva.h"
#include "gaps.h"

namespace kirva_cli {

using kirva_recording::Gap;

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

// Draws the picture and writes it to `path` whole or not at all; false with *error set.
bool draw_timing_plot(const TimingPlot& plot, const std::string& path, std::string* error);

}  // namespace kirva_cli
