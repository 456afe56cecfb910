// The parts of the toolbox that pull in large libraries (drawing, sound) are modules loaded
// on first use from the program's own library folder, so `kirva pps` or `kirva --help` start
// without them.
#pragma once

#include <string>

#include "plot_module.h"

namespace kirva_cli {

// The drawing module; nullptr with *error set when it cannot be loaded.
const PlotModule* plot_module(std::string* error);

}  // namespace kirva_cli
