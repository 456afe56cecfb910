// The GPS signal renderer of the tests is the simulator's own (src/simulate), so `kirva
// simulate` and the tests draw the same signal from one copy.
#pragma once

#include "gps_render.h"

namespace kirva_test {

using kirva_sim::GpsSignal;
using kirva_sim::GpsSignalOptions;
using kirva_sim::serial_levels;

}  // namespace kirva_test
