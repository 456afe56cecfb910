// The station settings file (the JSON object of `kirva info --json`, or an array of one such
// object): one reader with its limits, for every program that takes `--station FILE`, so the
// same fault gives the same message everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kirva_recording {

// A station file is a few kilobytes; `kirva info --json --pps` of a day-long recording (86,400
// marks) is some 8 MB.  Beyond these limits the file is not one.
inline constexpr std::uintmax_t kStationFileMax = 16u << 20;
inline constexpr int kStationDepthMax = 16;

// The settings object, or nothing with *error set to the reason (without the path): "cannot
// be read: ...", "is larger than a station file can be (16 MB)", "not a JSON station file:
// nested deeper than 16 levels", "not a JSON station file: <parser's words>", "not a JSON
// station file: an object (or an array of one object) is expected".
std::optional<nlohmann::json> read_station_settings(const std::string& path, std::string* error);

}  // namespace kirva_recording
