/*
 * Runs the library's GPS decoder over a recording in blocks and collects the PPS marks and
 * position it finds. ChannelDecoder owns one decoder and checks the settings before creating it.
 * decode_file reads blocks of 16-bit frames, feeds them to the decoder and reports progress
 * through optional callbacks. decode_recording joins the two for a Recording and copies the
 * results into DecodedGps. The decoder keeps its state across blocks, so the blocks form one
 * stream until reset() is called.
 */
#include "gps.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kirva_recording {

namespace {

constexpr int32_t kBlockFrames = 65536;
// block_frames_for keeps each block under this many samples: 4 channels give 65536 frames and 16
// channels give 32768.
constexpr int32_t kBlockSamples = 1 << 19;

// The library's decoder reads frames of at most this many channels in place.
constexpr int kDecoderChannels = 8;

// Channel `offset` (from 0) of n interleaved frames of `stride` samples, into out.
void copy_channel(const short* in, short* out, long n, int stride, int offset) {
    for (long f = 0; f < n; ++f) out[f] = in[static_cast<ptrdiff_t>(f) * stride + offset];
}

std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

int gps_mode(const GpsSettings& s) {
    return (s.inverted ? KIRVA_SIGNAL_INVERSION : 0) | (s.any_talker ? KIRVA_GPS_ANY_TALKER : 0);
}

std::string settings_error(const GpsSettings& s) {
    // The negated comparisons make NaN fail every check. An empty string means the settings are
    // usable.
    if (!(s.bit_rate > 0.0 && s.bit_rate <= kMaxBitRate))
        return "the bit rate must be above 0 and at most " + number_text(kMaxBitRate) + " bit/s";
    if (!(std::isfinite(s.pulse) && s.pulse > 0.0))
        return "the pulse must be a positive number of seconds";
    if (s.pps_delta < kMinDelta || s.pps_delta > kMaxDelta || s.nmea_delta < kMinDelta ||
        s.nmea_delta > kMaxDelta)
        return "the PPS and NMEA thresholds must be from " + std::to_string(kMinDelta) + " to " +
               std::to_string(kMaxDelta);
    return "";
}

std::unique_ptr<ChannelDecoder> ChannelDecoder::create(const GpsSettings& s, int n_channels,
                                                       double sample_rate, std::string* error) {
    // Channels are numbered from 1, and a recording with more than kMaxChannels channels is
    // refused here.
    if (s.channel < 1 || s.channel > n_channels || n_channels > kMaxChannels) {
        *error = "GPS channel " + std::to_string(s.channel) + " is not in the recording (" +
                 std::to_string(n_channels) + " channel" + (n_channels == 1 ? "" : "s") + ")";
        return nullptr;
    }
    std::string wrong = settings_error(s);
    if (wrong.empty() && !(std::isfinite(sample_rate) && sample_rate > 0.0))
        wrong = "the sample rate must be a positive number";
    // Beyond kDecoderChannels the decoder is built for a single channel, and decode() first copies
    // the chosen channel out of each block.
    const bool extract = n_channels > kDecoderChannels;
    KirvaGPSDecoder* decoder =
        wrong.empty() ? kirva_new_gps_decoder(gps_mode(s), extract ? 1 : s.channel,
                                              extract ? 1 : n_channels, s.pulse, s.bit_rate,
                                              sample_rate, static_cast<short>(s.pps_delta),
                                              static_cast<short>(s.nmea_delta))
                      : nullptr;
    // This branch covers both settings rejected above and a decoder the library refuses. The
    // message names the values and, when known, the reason.
    if (decoder == nullptr) {
        *error = "the GPS decoder cannot work with these parameters (sample rate " +
                 std::to_string(sample_rate) + " Hz, bit rate " + std::to_string(s.bit_rate) +
                 " bit/s, pulse " + std::to_string(s.pulse) + " s)" +
                 (wrong.empty() ? "" : ": " + wrong);
        return nullptr;
    }
    return std::unique_ptr<ChannelDecoder>(new ChannelDecoder(decoder, s.channel, n_channels));
}

ChannelDecoder::ChannelDecoder(KirvaGPSDecoder* decoder, int channel, int n_channels)
    : decoder_(decoder), channel_(channel), n_channels_(n_channels) {}

ChannelDecoder::~ChannelDecoder() { kirva_free_gps_decoder(decoder_); }

long ChannelDecoder::decode(const short* frames, long n, KirvaPPS** found) {
    if (n_channels_ > kDecoderChannels && n > 0) {
        // The scratch buffer only grows, so later blocks of equal or smaller size reuse it.
        if (scratch_.size() < static_cast<size_t>(n)) scratch_.resize(static_cast<size_t>(n));
        copy_channel(frames, scratch_.data(), n, n_channels_, channel_ - 1);
        frames = scratch_.data();
    }
    return kirva_decode_gps(decoder_, frames, n, found);
}

void ChannelDecoder::reset() { kirva_reset_gps_decoder(decoder_, 0); }

int32_t block_frames_for(int n_channels) {
    return std::min(kBlockFrames, kBlockSamples / std::max(n_channels, 1));
}

KirvaCount decode_file(KirvaFile* file, ChannelDecoder& decoder, int32_t block_frames,
                       std::string* error, const BlockDone& block_done, const BlockFrames& frames) {
    std::vector<short> block(static_cast<size_t>(block_frames) *
                             static_cast<size_t>(decoder.n_channels()));
    KirvaCount read = 0;
    for (;;) {
        // Reading stops when the file returns 0 frames; a negative count is treated as a read
        // error.
        const int32_t n = kirva_read_short(file, block.data(), block_frames);
        if (n < 0) {
            *error = "read error";
            return -1;
        }
        if (n == 0) break;
        // No mark pointer is requested here; marks accumulate in the decoder's own table.
        const long got = decoder.decode(block.data(), n, nullptr);
        if (got < 0) {
            *error = "out of memory while decoding";
            return -1;
        }
        // The frames callback sees each block after it is decoded. It can stop the run by
        // returning false and setting its own error.
        if (frames && !frames(block.data(), n, error)) return -1;
        read += n;
        // block_done receives the total frames read so far and the number of marks found in this
        // block.
        if (block_done) block_done(read, got);
    }
    return read;
}

bool decode_recording(Recording& recording, const GpsSettings& s, DecodedGps& result,
                      std::string* error, const std::function<void(KirvaCount)>& progress,
                      const BlockFrames& frames) {
    std::unique_ptr<ChannelDecoder> decoder =
        ChannelDecoder::create(s, recording.info.n_channels, recording.info.sample_rate, error);
    if (!decoder) return false;
    const KirvaGPSDecoder& state = decoder->state();
    // Only marks past the count taken here are copied, so only this run's marks reach the result.
    const long before = state.n_pps;
    const KirvaCount read = decode_file(
        recording.file.get(), *decoder, block_frames_for(recording.info.n_channels), error,
        [&](KirvaCount done, long found) {
            // The position is copied from the decoder only after a block that produced marks.
            if (found > 0) {
                result.latitude = state.latitude;
                result.longitude = state.longitude;
                result.altitude = state.altitude;
                result.have_position = true;
            }
            if (progress) progress(done);
        },
        frames);
    if (read < 0) return false;
    // The table is read after decoding ends, when its address and count are final.
    result.marks.insert(result.marks.end(), state.pps + before, state.pps + state.n_pps);
    kirva_gps_decoder_stats(&state, &result.stats);
    return true;
}

}  // namespace kirva_recording
