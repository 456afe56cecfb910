#include "gps_options.h"

#include <algorithm>
#include <memory>

namespace kirva_cli {

namespace {

constexpr int32_t kBlockFrames = 65536;
// Samples a block holds at most, so a recording of many channels reads shorter blocks
// instead of a larger buffer.
constexpr int32_t kBlockSamples = 1 << 19;

// The decoder reads frames of at most this many channels in place.
constexpr int kDecoderChannels = 8;

// Channel `offset` (from 0) of n interleaved frames of `stride` samples, into out.
void copy_channel(const short* in, short* out, int32_t n, int stride, int offset) {
    for (int32_t f = 0; f < n; ++f) out[f] = in[static_cast<ptrdiff_t>(f) * stride + offset];
}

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
    // The decoder reads the interleaved frames in place, which is faster than copying its
    // channel out first; only frames wider than it reads have the channel copied out.
    const bool extract = n_channels > kDecoderChannels;
    std::unique_ptr<KirvaGPSDecoder, DecoderDeleter> decoder(kirva_new_gps_decoder(
        gps_mode(o), extract ? 1 : o.channel, extract ? 1 : n_channels, o.pulse, o.bit_rate,
        recording.info.sample_rate, static_cast<short>(o.pps_delta),
        static_cast<short>(o.nmea_delta)));
    if (!decoder) {
        *error = "the GPS decoder cannot work with these parameters (sample rate " +
                 std::to_string(recording.info.sample_rate) + " Hz, bit rate " +
                 std::to_string(o.bit_rate) + " bit/s, pulse " + std::to_string(o.pulse) + " s)";
        return false;
    }
    const int32_t block_frames = std::min(kBlockFrames, kBlockSamples / n_channels);
    std::vector<short> block(static_cast<size_t>(block_frames) * static_cast<size_t>(n_channels));
    std::vector<short> gps(extract ? static_cast<size_t>(block_frames) : 0);
    KirvaCount read = 0;
    for (;;) {
        const int32_t n = kirva_read_short(recording.file.get(), block.data(), block_frames);
        if (n < 0) {
            *error = "read error";
            return false;
        }
        if (n == 0) break;
        const short* frames = block.data();
        if (extract) {
            copy_channel(block.data(), gps.data(), n, n_channels, o.channel - 1);
            frames = gps.data();
        }
        KirvaPPS* found = nullptr;
        long got = kirva_decode_gps(decoder.get(), frames, n, &found);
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
    kirva_gps_decoder_stats(decoder.get(), &result.stats);
    return true;
}

}  // namespace kirva_cli
