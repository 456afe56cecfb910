// The options of `kirva record`, and the text forms of durations and sizes they take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gps_options.h"
#include "kirva.h"

namespace kirva_cli {

struct RecordOptions {
    std::string outdir;
    GpsOptions gps;
    std::string device = "default";
    std::string input;  // empty: the ALSA device
    unsigned rate = 48000;
    int channels = 2;
    std::string station;
    std::string file_length = "5m";
    std::string duration;  // empty: until stopped
    bool keep_gps_channel = false;
    bool store_nominal_rate = false;  // the nominal rate into the records, not the measured one
    double nominal_rate = 0.0;        // what ppm are measured against; 0: the standard rate
    std::string sync_interval = "10s";
    std::string min_free;  // empty: no limit
    std::string status;    // empty: no status file
    double buffer_seconds = 4.0;
    bool rate_given = false;      // --rate on the command line (a WAV input states its own)
    bool channels_given = false;  // --channels likewise
};

// "90", "90s", "5m", "1h", "1h30m", "2d", "0.5s": a duration in microseconds; nothing for
// anything else or a negative duration.
std::optional<int64_t> parse_duration(std::string_view text);

// "1000000", "500k", "200M", "2G", "1T" (powers of 1024; an optional "B" or "iB"): bytes.
std::optional<uint64_t> parse_size(std::string_view text);

// The standard sound-card rate nearest the stated one within 0.1 %, else the stated rate.
double nominal_rate(double stated_rate);

}  // namespace kirva_cli
