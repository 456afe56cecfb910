/*
 * Builds a station recording's RAD_ file name from its record and start, then proves the name by
 * parsing it back with kirva_parse_filename. The name is refused unless the parse yields the same
 * codes, antenna and start minute. Codes are checked first for characters that would break a path
 * or the name's '_' fields, and the library's parse errors are turned into messages about the
 * field at fault. station_can_be_named runs the same check with a fixed start.
 */
#include "station_name.h"

#include <cstdio>
#include <cstring>

#include "recording_file.h"

namespace kirva_recording {

namespace {

// A location code is also a part of a path and of log lines: printable ASCII only, and none of
// the characters that separate names or fields.
bool plain_code(const char* code) {
    // '_' separates the name's fields, and '/', '\\' and '.' would change the path or the
    // extension, so a code holding any of them is refused.
    for (const char* c = code; *c != '\0'; ++c)
        if (*c <= ' ' || *c > '~' || *c == '/' || *c == '\\' || *c == '_' || *c == '.')
            return false;
    return true;
}

}  // namespace

std::optional<std::string> station_file_name(const KirvaFileInfo& station, KirvaTime start,
                                             std::string* error) {
    if (!plain_code(station.beacon_code) || !plain_code(station.station_code)) {
        *error = "the codes \"" + std::string(station.beacon_code) + "\" and \"" +
                 station.station_code +
                 "\" must be printable letters and digits without _ / . or spaces";
        return std::nullopt;
    }
    // "%Y%M%D" gives 8 characters and "%h%m" gives 4, each with room for the terminator.
    char day[16] = {}, hm[8] = {};
    if (kirva_format_time(day, "%Y%M%D", start) == nullptr ||
        kirva_format_time(hm, "%h%m", start) == nullptr) {
        *error = "the start time cannot be written in a name";
        return std::nullopt;
    }
    char name[128];
    // An antenna_id of 3 gives "SYS003"; snprintf cuts the name at 127 characters rather than
    // overflow the buffer.
    std::snprintf(name, sizeof name, "RAD_%s_%s_%s_%s_SYS%03d.wav", station.beacon_code, day, hm,
                  station.station_code, station.antenna_id);
    KirvaFileInfo back{};
    KirvaError* e = nullptr;
    // A nonzero return means the library cannot read the name back.
    if (kirva_parse_filename(name, &back, &e) != 0) {
        const std::string why = take_error_text(e, "Invalid filename");
        std::string what = "the name " + std::string(name) + " would not be read back";
        // The library's texts are matched exactly; any other text keeps the generic "would not be
        // read back" message.
        if (why == "Invalid beacon")
            what = "the beacon code \"" + std::string(station.beacon_code) +
                   "\" is not a known beacon";
        else if (why == "Invalid location")
            what = "the station code \"" + std::string(station.station_code) +
                   "\" must have exactly 6 characters";
        else if (why == "Invalid antenna")
            what = "the antenna_id " + std::to_string(station.antenna_id) +
                   " must be 1 to 7 (SYS001 to SYS007)";
        *error = what + " (" + why + ")";
        return std::nullopt;
    }
    // Dividing both starts by 60000000 compares them to the minute, since the name holds no
    // seconds.
    if (std::strcmp(back.station_code, station.station_code) != 0 ||
        std::strcmp(back.beacon_code, station.beacon_code) != 0 ||
        back.antenna_id != station.antenna_id || back.start / 60000000 != start / 60000000) {
        *error = "the name " + std::string(name) + " would be read back as another station";
        return std::nullopt;
    }
    return std::string(name);
}

bool station_can_be_named(const KirvaFileInfo& station, std::string* error) {
    // Any minute will do: the codes and the antenna decide.
    return station_file_name(station, 1364041800000000, error).has_value();
}

}  // namespace kirva_recording
