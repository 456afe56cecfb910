// A recording's station record as JSON: what `kirva info --json` prints, and the station file
// that `kirva stamp --station` reads back (the same keys, so an edited info output is a valid
// station file).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kirva.h"

namespace kirva_cli {

// Every field of the record under its name in kirva.h (the reserved bytes excepted), plus
// `kind`, `start` as ISO-8601 text, `start_us` and `duration_s`.  No `path`, no `pps`.
nlohmann::ordered_json record_to_json(const KirvaFileInfo& info);

// {"path": PATH} with bytes that are not UTF-8 replaced by U+FFFD, and then (only for such a
// path) "path_bytes": the exact path with those bytes as "\xHH" and backslashes doubled, so
// that the printed JSON is valid UTF-8 and still names the file.
nlohmann::ordered_json path_json(const std::string& path);

// "YYYY-MM-DDTHH:MM:SS[.ffffff]Z" (fewer fraction digits allowed) to microseconds.
std::optional<KirvaTime> parse_utc(std::string_view text);

// Applies a station file's object to `info`.  Keys that describe the recording's sound
// (path, kind, format, n_channels, n_frames, duration, duration_s, n_pps, pps) are accepted
// and ignored, since they follow from the frames and marks; any other key of the record must
// have the right type and range.  False with *error set for an unknown key, a wrong type or a
// value out of range.
bool apply_station_json(const nlohmann::json& object, KirvaFileInfo& info, std::string* error);

}  // namespace kirva_cli
