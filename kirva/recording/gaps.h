// The missing seconds of a timing fit, one stretch at a time, counted on the fitted line as
// the library counts them (kirva_fit_pps()), for the text, the JSON and the picture.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kirva.h"

namespace kirva_recording {

struct Gap {
    KirvaTime after;  // time of the last second with a pulse before the gap, on the fit's labels
    int64_t seconds;  // whole seconds without a pulse
};

// residuals and flags are those kirva_fit_pps() filled for the marks, fit its record.
std::vector<Gap> find_gaps(std::span<const KirvaPPS> marks, std::span<const double> residuals,
                           std::span<const unsigned char> flags, const KirvaTimingFit& fit);

}  // namespace kirva_recording
