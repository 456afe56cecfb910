// Recordings for tests and benchmarks, built in code: station records, sample patterns, WAV
// files written by bare libsndfile, and RIFF byte images with arbitrary chunks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kirva.h"

namespace kirva::test {

// A station record with every field that "KIR1" carries set to a distinct value.
KirvaFileInfo make_station_info(double sample_rate, int n_channels);

// Interleaved frames with a different, full-range pattern in every channel.
std::vector<short> make_frames(int64_t n_frames, int n_channels);

// PPS marks one second apart, starting at `start`.
std::vector<KirvaPPS> make_marks(int n_marks, double sample_rate, KirvaTime start);

// Writes `frames` with bare libsndfile in the given format (e.g. SF_FORMAT_WAV|SF_FORMAT_PCM_U8);
// false when libsndfile refuses.
bool write_sndfile(const std::string& path, int format, int sample_rate, int n_channels,
                   const std::vector<short>& frames);

// A RIFF WAVE image chunk by chunk, little-endian, with no pad bytes added.
class RiffBuilder {
public:
    RiffBuilder& chunk(std::string_view id, const std::vector<uint8_t>& body);
    RiffBuilder& fmt_pcm16(int n_channels, int sample_rate);
    RiffBuilder& data(const std::vector<short>& samples);
    // A Spectrum Lab info chunk holding `text` and its NUL.
    RiffBuilder& inf1(std::string_view text);
    // A station-info chunk with the 626-byte body of `info`'s stored fields.
    RiffBuilder& kir1(const KirvaFileInfo& info);
    RiffBuilder& kir2(const std::vector<KirvaPPS>& marks);
    std::vector<uint8_t> bytes() const;
    void write(const std::string& path) const;

private:
    std::vector<uint8_t> chunks_;
};

}  // namespace kirva::test
