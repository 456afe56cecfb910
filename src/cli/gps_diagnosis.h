// What a GPS channel showed when it gave no mark, or far fewer marks than the recording has
// seconds, and the option most likely to help: from the decoder's counters.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "gps_options.h"

namespace kirva_cli {

// True when the marks fall short of the recording's seconds by more than half.
bool few_marks(const DecodedGps& decoded, double seconds);

// "largest rise over two frames 1600 (--pps-delta 8000), 0 rises, 0 pulses, 0 bursts read".
std::string channel_summary(const DecodedGps& decoded, const GpsOptions& options);

// The option, or the check, most likely to bring the marks: "--pps-delta 800 --nmea-delta 300
// give 10 marks"; empty when the counters point at nothing.  When the rises stayed below
// --pps-delta, the recording at `path` is decoded once more with thresholds below its largest
// rise, to tell a weak GPS signal from none.
std::string likely_help(const DecodedGps& decoded, const GpsOptions& options, double seconds,
                        const std::string& path);

// The summary and the help in one sentence, for messages.
std::string diagnosis(const DecodedGps& decoded, const GpsOptions& options, double seconds,
                      const std::string& path);

// The counters as a JSON object.
nlohmann::ordered_json stats_json(const KirvaGPSStats& stats);

}  // namespace kirva_cli
