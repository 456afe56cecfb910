// What `pps` and `stamp` say when a GPS channel gave no mark.
#pragma once

#include <string>

#include "gps_options.h"

namespace kirva_cli {

// "no PPS marks found on channel N".
std::string no_marks_message(int channel);

// With --gp-talker-only and no mark: decodes the recording at `path` once more taking any
// talker; when that finds marks, the receiver sends $GN.. (or other) sentences and the text
// says so; otherwise empty.
std::string talker_hint(const std::string& path, const GpsOptions& options);

}  // namespace kirva_cli
