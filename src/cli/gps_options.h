// The GPS decoder's options as the subcommands take them; decoding itself is the recording
// layer's.
#pragma once

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "cli_common.h"
#include "gps.h"
#include "kirva.h"

namespace kirva_cli {

using kirva_recording::DecodedGps;

struct GpsOptions {
    int channel = 0;  // from 1; 0: not given
    double bit_rate = kirva_recording::kDefaultBitRate;
    double pulse = kirva_recording::kDefaultPulse;
    int pps_delta = kirva_recording::kDefaultPpsDelta;
    int nmea_delta = kirva_recording::kDefaultNmeaDelta;
    bool inverted = false;
    bool gp_talker_only = false;
};

// Adds --gps-channel (required or not) and the decoder's tuning options to a subcommand.
void add_gps_options(CLI::App* command, GpsOptions& options, bool channel_required);

// The recording layer's settings for these options.
kirva_recording::GpsSettings gps_settings(const GpsOptions& options);

// Reads the open recording from its current position to the end in blocks and decodes the
// GPS channel (see kirva_recording::decode_recording).
bool decode_recording(Recording& recording, const GpsOptions& options, DecodedGps& result,
                      std::string* error, const std::function<void(KirvaCount)>& progress = {});

}  // namespace kirva_cli
