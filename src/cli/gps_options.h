// The GPS decoder's options as the subcommands take them, and decoding a recording's GPS
// channel in blocks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli_common.h"
#include "kirva.h"

namespace kirva_cli {

struct GpsOptions {
    int channel = 0;  // from 1; 0: not given
    double bit_rate = 4800.0;
    double pulse = 0.1;       // seconds the PPS pulse stays high
    int pps_delta = 8000;     // rise, in sample units, that starts a pulse
    int nmea_delta = 3000;    // edge, in sample units, between serial bits
    bool inverted = false;
    bool gp_talker_only = false;
};

// Adds --gps-channel (required or not) and the decoder's tuning options to a subcommand.
void add_gps_options(CLI::App* command, GpsOptions& options, bool channel_required);

// The decoder's mode bits for these options.
int gps_mode(const GpsOptions& options);

struct DecodedGps {
    std::vector<KirvaPPS> marks;
    double latitude = 0.0, longitude = 0.0, altitude = 0.0;  // from the last GGA
    bool have_position = false;
    KirvaGPSStats stats{};  // the decoder's counters at the end
};

// Reads the open recording from its current position to the end in blocks and decodes the
// GPS channel; `progress` (may be empty) gets the frames read so far.  False with *error set
// when the channel is outside the recording, the decoder refuses the parameters or a read
// fails.
bool decode_recording(Recording& recording, const GpsOptions& options, DecodedGps& result,
                      std::string* error,
                      const std::function<void(KirvaCount)>& progress = {});

}  // namespace kirva_cli
