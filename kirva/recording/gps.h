// The GPS decoder's settings with their defaults and ranges, a decoder for one channel of
// frames of any width the library opens, and decoding a recording's GPS channel in blocks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kirva.h"
#include "recording_file.h"

namespace kirva_recording {

// The decoder's usual values for a 48 kHz recording of a 4800 bit/s receiver with a 0.1 s
// pulse, and the ranges the decoder takes.
constexpr double kDefaultBitRate = 4800.0;
constexpr double kMaxBitRate = KIRVA_GPS_MAX_BIT_RATE;
constexpr double kDefaultPulse = 0.1;    // seconds the PPS pulse stays high
constexpr int kDefaultPpsDelta = 8000;   // about half the pulse's height, in sample units
constexpr int kDefaultNmeaDelta = 3000;  // about half the serial swing, well below the pulse
constexpr int kMinDelta = 1;
constexpr int kMaxDelta = 32767;  // a rise between two 16-bit samples
constexpr int kMaxChannels = KIRVA_MAX_CHANNELS;

struct GpsSettings {
    int channel = 0;  // from 1; 0: not given
    double bit_rate = kDefaultBitRate;
    double pulse = kDefaultPulse;
    int pps_delta = kDefaultPpsDelta;
    int nmea_delta = kDefaultNmeaDelta;
    bool inverted = false;
    bool any_talker = true;  // also $GN.., $GL.. sentences of multi-constellation receivers
};

// The decoder's mode bits for these settings.
int gps_mode(const GpsSettings& settings);

// Empty when the settings (without the channel) are within their ranges, else what is wrong.
std::string settings_error(const GpsSettings& settings);

// The library's decoder over one channel of interleaved frames of 1 to kMaxChannels channels.
// The library's decoder reads frames of at most eight channels in place, which is faster than
// copying its channel out first; here only the GPS channel of wider frames is copied out and
// decoded as one channel.
class ChannelDecoder {
public:
    // Nothing, with *error set, when the channel is outside the frames or the decoder refuses
    // the settings.
    static std::unique_ptr<ChannelDecoder> create(const GpsSettings& settings, int n_channels,
                                                  double sample_rate, std::string* error);
    ~ChannelDecoder();
    ChannelDecoder(const ChannelDecoder&) = delete;
    ChannelDecoder& operator=(const ChannelDecoder&) = delete;

    // Decodes the next n interleaved frames; as kirva_decode_gps: the marks found in them
    // (*found points into the decoder's table when not null), or -1 when the table could not
    // grow.
    long decode(const short* frames, long n, KirvaPPS** found);

    // Starts over: no marks, positions from 0 at the next block.
    void reset();

    const KirvaGPSDecoder& state() const { return *decoder_; }
    int channel() const { return channel_; }
    int n_channels() const { return n_channels_; }

private:
    ChannelDecoder(KirvaGPSDecoder* decoder, int channel, int n_channels);

    KirvaGPSDecoder* decoder_;
    int channel_;
    int n_channels_;
    std::vector<short> scratch_;  // the GPS channel of wide frames
};

// Frames per block of a recording read for decoding: bounded in samples, so a recording of many
// channels reads shorter blocks instead of a larger buffer.
int32_t block_frames_for(int n_channels);

// Reads `file` (frames of decoder.n_channels() channels) from its current position to its end
// in blocks of block_frames frames and decodes them.  `block` (may be empty) is told the frames
// read so far and whether the block gave marks.  The frames read, or -1 with *error set when a
// read fails or the mark table cannot grow.
// `frames` (may be empty) gets each block after it was decoded, to use its frames in the same
// pass (a writer removes the GPS channel in place and writes them); false from it stops the
// read with its *error.
using BlockDone = std::function<void(KirvaCount read, long found)>;
using BlockFrames = std::function<bool(short* frames, int32_t n, std::string* error)>;
KirvaCount decode_file(KirvaFile* file, ChannelDecoder& decoder, int32_t block_frames,
                       std::string* error, const BlockDone& block = {},
                       const BlockFrames& frames = {});

struct DecodedGps {
    std::vector<KirvaPPS> marks;
    double latitude = 0.0, longitude = 0.0, altitude = 0.0;  // from the last burst with a mark
    bool have_position = false;
    KirvaGPSStats stats{};  // the decoder's counters at the end
};

// Reads the open recording from its current position to the end in blocks and decodes the
// GPS channel; `progress` (may be empty) gets the frames read so far.  False with *error set
// when the channel is outside the recording, the decoder refuses the parameters or a read
// fails.
bool decode_recording(Recording& recording, const GpsSettings& settings, DecodedGps& result,
                      std::string* error, const std::function<void(KirvaCount)>& progress = {},
                      const BlockFrames& frames = {});

}  // namespace kirva_recording
