// Recordings of every kind, made with the library itself: for the demo, the tests and the
// benchmark.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "kirva.h"
#include "sndfile_kirva.h"

namespace samples {

// A station record for the Bedour beacon heard at station BEABCD, antenna system 1.
KirvaFileInfo station_info(int version, double sample_rate, int n_channels, KirvaTime start);

// Marks once a second from start: position i * rate, time start + i seconds.
std::vector<KirvaPPS> pps_marks(int n, double sample_rate, KirvaTime start);

// A station recording ("KIR1", and "KIR2" when marks are given) of n_frames frames.
// Returns an empty string on success, else the library's message.
std::string write_station(const std::string& path, const KirvaFileInfo& info,
                          std::span<const KirvaPPS> pps, int n_frames);

// A plain 16-bit WAV written by libsndfile alone.
std::string write_plain_wav(const std::string& path, int sample_rate, int n_channels, int n_frames);

// A WAV with a Spectrum Lab "inf1" chunk.
std::string write_spectrum_lab(const std::string& path, const SF_SL_INFO& sl, int sample_rate,
                               int n_channels, int n_frames);

// A file that no reader takes for a recording.
std::string write_garbage(const std::string& path);

// The demo folder: one recording of each kind and one that fails to open.
std::string make_demo_folder(const std::string& folder);

}  // namespace samples
