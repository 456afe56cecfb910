// Recordings for tests and benchmarks, built in code: station records, sample patterns, and
// WAV files written by bare libsndfile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kirva.h"
#include "sndfile_kirva.h"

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

// The library's records as the sound-file layer's records (the same layout), for building
// files with the layer's test builders.
SF_KIRVA_INFO to_layer(const KirvaFileInfo& info);
std::vector<SF_KIRVA_PULSE> to_layer(const std::vector<KirvaPPS>& marks);

}  // namespace kirva::test
