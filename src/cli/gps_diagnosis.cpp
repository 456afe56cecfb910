/*
 * Turns the GPS decoder's counters into messages: few_marks decides whether a channel needs
 * explaining, channel_summary states what was seen and which stages failed, and likely_help picks
 * one cause, in a fixed order of checks, possibly decoding the file again with lower thresholds.
 * diagnosis joins the two, and stats_json exports the counters.
 */
#include "gps_diagnosis.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kirva_cli {

namespace {

// Below this largest rise a channel carries no GPS output at all (a receiver's pulse is
// thousands of units high even on a quiet card).
constexpr int kSilent = 100;

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

std::string plural(long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Example: a 60-second recording needs at least 29 marks, half of 58.
bool few_marks(const DecodedGps& decoded, double seconds) {
    // The first and last seconds may lack a whole pulse and burst.
    return decoded.marks.empty() ||
           static_cast<double>(decoded.marks.size()) < 0.5 * (seconds - 2.0);
}

std::string channel_summary(const DecodedGps& decoded, const GpsOptions& o) {
    const KirvaGPSStats& s = decoded.stats;
    std::string text = "largest rise over two frames " + std::to_string(s.largest_rise) +
                       " (--pps-delta " + std::to_string(o.pps_delta) + "), " +
                       plural(s.rises, "rise", "rises") + ", " +
                       plural(s.pulses, "pulse", "pulses") + " of the right length, " +
                       plural(s.bursts, "burst", "bursts") + " read";
    // Only nonzero counters are listed, in this order.
    const std::pair<long, const char*> failures[] = {
        {s.no_burst, "no serial burst"},
        {s.no_sentence, "no sentence"},
        {s.garbled, "checksum or cut short"},
        {s.other_talker, "another talker"},
        {s.other_sentence, "not RMC and GGA"},
        {s.no_rmc, "no RMC"},
        {s.no_fix, "no fix"},
    };
    std::string why;
    for (const auto& [n, what] : failures)
        if (n > 0) why += (why.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    if (!why.empty()) text += " (failed: " + why + ")";
    return text;
}

std::string likely_help(const DecodedGps& decoded, const GpsOptions& o, double seconds,
                        const std::string& path) {
    const KirvaGPSStats& s = decoded.stats;
    const std::string no_signal =
        "no GPS signal on this channel: check --gps-channel and the "
        "receiver's cable";
    if (s.largest_rise < kSilent) return "the channel is nearly silent; " + no_signal;
    if (s.largest_rise < o.pps_delta) {
        // Half the largest rise for the pulse, and the serial threshold in the same proportion.
        GpsOptions lower = o;
        lower.pps_delta = std::max(1, s.largest_rise / 2);
        lower.nmea_delta = std::max(1, static_cast<int>(static_cast<long>(lower.pps_delta) *
                                                        o.nmea_delta / std::max(1, o.pps_delta)));
        const std::string options = "--pps-delta " + std::to_string(lower.pps_delta) +
                                    " --nmea-delta " + std::to_string(lower.nmea_delta);
        // Without a path, or when reopening or decoding fails, the options are only suggested, not
        // tried.
        if (path.empty()) return "try " + options;
        std::string error;
        std::optional<Recording> again = open_recording(path, &error);
        DecodedGps retry;
        if (!again || !decode_recording(*again, lower, retry, &error)) return "try " + options;
        // The lower thresholds count as help only if they find more marks than the first decode.
        if (retry.marks.size() > decoded.marks.size())
            return options + " give " +
                   plural(static_cast<long>(retry.marks.size()), "mark", "marks");
        return "the rises stay below --pps-delta and " + options + " find no more marks; " +
               no_signal;
    }
    // Far more rises than one a second: for 60 seconds, more than 92.
    if (static_cast<double>(s.rises) > 1.5 * seconds + 2.0)
        return "the channel rises far more often than once a second: it looks like audio or "
               "noise, not a GPS receiver's output; check --gps-channel";
    if (s.pulses == 0)
        return "no rise was followed by a fall after --pulse " + number(o.pulse) +
               " s: check --pulse, or give --inverted if the pulse goes negative";
    // The checks below each need bursts and a failure accounting for at least half of them; the
    // first that holds is the answer.
    if (s.no_burst * 2 >= s.bursts && s.bursts > 0)
        return "no serial data followed the pulses: try a lower --nmea-delta, e.g. " +
               std::to_string(std::max(1, o.nmea_delta / 3));
    if (s.other_talker * 2 >= s.bursts && s.bursts > 0)
        return "the receiver sends RMC/GGA of another talker: drop --gp-talker-only";
    if (s.no_fix * 2 >= s.bursts && s.bursts > 0)
        return "the receiver had no fix: its RMC sentences carry no time";
    if ((s.no_rmc + s.other_sentence) * 2 >= s.bursts && s.bursts > 0)
        return "the first two sentences after the pulse are not RMC and GGA: set the "
               "receiver to send them first";
    if ((s.garbled + s.no_sentence) * 2 >= s.bursts && s.bursts > 0)
        return "the bursts do not decode: check --bit-rate (" + number(o.bit_rate) +
               " bit/s) or try a lower --nmea-delta";
    // Nothing points at a cause; diagnosis then gives the summary alone.
    return "";
}

std::string diagnosis(const DecodedGps& decoded, const GpsOptions& o, double seconds,
                      const std::string& path) {
    const std::string help = likely_help(decoded, o, seconds, path);
    return "the channel showed " + channel_summary(decoded, o) + (help.empty() ? "" : "; " + help);
}

nlohmann::ordered_json stats_json(const KirvaGPSStats& s) {
    return {{"largest_rise", s.largest_rise},
            {"rises", s.rises},
            {"pulses", s.pulses},
            {"bursts", s.bursts},
            {"no_burst", s.no_burst},
            {"no_sentence", s.no_sentence},
            {"garbled", s.garbled},
            {"other_talker", s.other_talker},
            {"other_sentence", s.other_sentence},
            {"no_rmc", s.no_rmc},
            {"no_fix", s.no_fix},
            {"marks", s.marks}};
}

}  // namespace kirva_cli
