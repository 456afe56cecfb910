#include "gps_options.h"

#include <memory>

namespace kirva_cli {

namespace {

constexpr int32_t kBlockFrames = 65536;

struct DecoderDeleter {
    void operator()(KirvaGPSDecoder* d) const { kirva_free_gps_decoder(d); }
};

}  // namespace

void add_gps_options(CLI::App* command, GpsOptions& o, bool channel_required) {
    auto* channel = command->add_option("--gps-channel", o.channel,
                                        "Channel (from 1) that carries the GPS receiver's output");
    channel->check(CLI::Range(1, static_cast<int>(KIRVA_MAX_CHANNELS)));
    if (channel_required) channel->required();
    command->add_option("--bit-rate", o.bit_rate, "Serial bit rate of the NMEA burst, bit/s")
        ->capture_default_str()
        ->check(CLI::Range(1.0, 38400.0));
    command->add_option("--pulse", o.pulse, "Length of the PPS pulse, seconds")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    command->add_option("--pps-delta", o.pps_delta,
                        "Rise over two frames that starts a pulse, in sample units")
        ->capture_default_str()
        ->check(CLI::Range(1, 32767));
    command->add_option("--nmea-delta", o.nmea_delta,
                        "Edge over two frames between serial bits, in sample units")
        ->capture_default_str()
        ->check(CLI::Range(1, 32767));
    command->add_flag("--inverted", o.inverted, "The GPS signal's polarity is reversed");
    command->add_flag("--gp-talker-only", o.gp_talker_only,
                      "Take only $GPRMC/$GPGGA, not the $GN.. sentences of multi-constellation "
                      "receivers");
}

int gps_mode(const GpsOptions& o) {
    return (o.inverted ? KIRVA_SIGNAL_INVERSION : 0) | (o.gp_talker_only ? 0 : KIRVA_GPS_ANY_TALKER);
}

bool decode_recording(Recording& recording, const GpsOptions& o, DecodedGps& result,
                      std::string* error, const std::function<void(KirvaCount)>& progress) {
    const int n_channels = recording.info.n_channels;
    if (o.channel < 1 || o.channel > n_channels) {
        *error = "GPS channel " + std::to_string(o.channel) + " is not in the recording (" +
                 std::to_string(n_channels) + " channel" + (n_channels == 1 ? "" : "s") + ")";
        return false;
    }
    std::unique_ptr<KirvaGPSDecoder, DecoderDeleter> decoder(kirva_new_gps_decoder(
        gps_mode(o), o.channel, n_channels, o.pulse, o.bit_rate, recording.info.sample_rate,
        static_cast<short>(o.pps_delta), static_cast<short>(o.nmea_delta)));
    if (!decoder) {
        *error = "the GPS decoder cannot work with these parameters";
        return false;
    }
    std::vector<short> block(static_cast<size_t>(kBlockFrames) * static_cast<size_t>(n_channels));
    KirvaCount read = 0;
    for (;;) {
        const int32_t n = kirva_read_short(recording.file.get(), block.data(), kBlockFrames);
        if (n < 0) {
            *error = "read error";
            return false;
        }
        if (n == 0) break;
        KirvaPPS* found = nullptr;
        long got = kirva_decode_gps(decoder.get(), block.data(), n, &found);
        if (got < 0) {
            *error = "out of memory while decoding";
            return false;
        }
        result.marks.insert(result.marks.end(), found, found + got);
        if (got > 0) {
            result.latitude = decoder->latitude;
            result.longitude = decoder->longitude;
            result.altitude = decoder->altitude;
            result.have_position = true;
        }
        read += n;
        if (progress) progress(read);
    }
    return true;
}

}  // namespace kirva_cli
