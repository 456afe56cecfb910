/*
 * Registers the GPS-decoding options on a subcommand, binding each to a field of o and bounding it
 * with the decoder's limits. The options and the talker callback write into o by reference, so o
 * must outlive parsing, and its fields must hold their defaults before this call because
 * capture_default_str shows the current values in the help.
 */
#include "gps_options.h"

#include "commands.h"

namespace kirva_cli {

namespace gps = kirva_recording;

void add_gps_options(CLI::App* command, GpsOptions& o, bool channel_required) {
    auto* channel = command->add_option("--gps-channel", o.channel,
                                        "Channel (from 1) that carries the GPS receiver's output");
    channel->check(CLI::Range(1, gps::kMaxChannels));
    // The channel stays optional unless the caller asks for it, so commands that can do without
    // GPS share these options.
    if (channel_required) channel->required();
    command->add_option("--bit-rate", o.bit_rate, "Serial bit rate of the NMEA burst, bit/s")
        ->capture_default_str()
        ->check(CLI::Range(1.0, gps::kMaxBitRate))
        ->check(finite_number());
    command->add_option("--pulse", o.pulse, "Length of the PPS pulse, seconds")
        ->capture_default_str()
        ->check(CLI::PositiveNumber)
        ->check(finite_number());
    command
        ->add_option("--pps-delta", o.pps_delta,
                     "Rise over two frames that starts a pulse, in sample units")
        ->capture_default_str()
        ->check(CLI::Range(gps::kMinDelta, gps::kMaxDelta));
    command
        ->add_option("--nmea-delta", o.nmea_delta,
                     "Edge over two frames between serial bits, in sample units")
        ->capture_default_str()
        ->check(CLI::Range(gps::kMinDelta, gps::kMaxDelta));
    command->add_flag("--inverted", o.inverted, "The GPS signal's polarity is reversed");
    // A callback rather than a bound flag: giving the option clears any_talker, and leaving it out
    // keeps o's default.
    command->add_flag_callback(
        "--gp-talker-only", [&o] { o.any_talker = false; },
        "Take only $GPRMC/$GPGGA, not the $GN.. sentences of multi-constellation "
        "receivers");
}

}  // namespace kirva_cli
