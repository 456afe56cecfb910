// The nominal rate of a recording: the standard sound-card rate its stated rate stands for.
// A calibrated station file states the rate its marks showed (48001.104 Hz, say); its card
// still runs at a nominal 48000 Hz, and drift is measured against that.
#include <array>
#include <cmath>

#include "kirva.h"

namespace {

constexpr std::array<double, 11> kStandardRates = {8000,  11025, 16000, 22050,  32000, 44100,
                                                   48000, 88200, 96000, 176400, 192000};
// A stated rate this close to a standard one is that rate: a calibration moves a rate by
// hundreds of ppm at most, and the standard rates lie at least 10 % apart.
constexpr double kSnap = 1e-3;

}  // namespace

extern "C" KIRVA_API double kirva_nominal_rate(double stated_rate) {
    if (!(std::isfinite(stated_rate) && stated_rate > 0.0)) return stated_rate;
    for (const double rate : kStandardRates)
        if (std::fabs(stated_rate - rate) <= kSnap * rate) return rate;
    return stated_rate;
}
