/*
 * Builds the texts shown when a GPS channel gave no PPS mark, including a second decode that
 * checks whether another talker was the cause.
 */
#include "talker_hint.h"

namespace kirva_cli {

std::string no_marks_message(int channel) {
    return "no PPS marks found on channel " + std::to_string(channel);
}

// Returns empty when any talker was already allowed, when the file no longer opens or decodes, or
// when the retry also finds no mark.
std::string talker_hint(const std::string& path, const GpsOptions& options) {
    if (options.any_talker) return "";
    GpsOptions any = options;
    any.any_talker = true;
    std::string error;
    std::optional<Recording> again = open_recording(path, &error);
    if (!again) return "";
    DecodedGps decoded;
    if (!decode_recording(*again, any, decoded, &error) || decoded.marks.empty()) return "";
    return "the bursts carry RMC/GGA sentences of another talker than $GP (a multi-constellation "
           "receiver sends $GNRMC and $GNGGA): " +
           std::to_string(decoded.marks.size()) + " marks decode without --gp-talker-only";
}

}  // namespace kirva_cli
