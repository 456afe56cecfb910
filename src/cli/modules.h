// The parts of the toolbox that pull in large libraries (drawing, sound) are modules loaded
// on first use from the program's own library folder, so `kirva pps` or `kirva --help` start
// without them.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "plot_module.h"

namespace kirva_cli {

// The drawing module; nullptr with *error set when it cannot be loaded.
const PlotModule* plot_module(std::string* error);

// Writes `path` whole or not at all: `write` fills a temporary file beside it, which then
// replaces `path`.  False with *error set when any step fails (nothing is left behind).
bool write_whole_file(const std::string& path,
                      const std::function<bool(FILE* stream, std::string* error)>& write,
                      std::string* error);

}  // namespace kirva_cli
