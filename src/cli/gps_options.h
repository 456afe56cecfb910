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

// The decoder's settings as the command line gives them: the recording layer's one type.
using GpsOptions = kirva_recording::GpsSettings;

// Adds --gps-channel (required or not) and the decoder's tuning options to a subcommand.
void add_gps_options(CLI::App* command, GpsOptions& options, bool channel_required);

// Reads the open recording from its current position to the end in blocks and decodes the
// GPS channel (see kirva_recording::decode_recording).
using kirva_recording::decode_recording;

}  // namespace kirva_cli
