/*
 * Writes sample recordings through three writers. The Kirva library writes a station record and
 * PPS marks, libsndfile writes a plain WAV, and the ksf calls write a WAV with a Spectrum Lab
 * record. A plain text file stands beside them and is no recording. Each writer returns an empty
 * string on success or a message. make_demo_folder runs the writers in order and stops at the
 * first message. All audio is the same quiet tone.
 */
#include "tools/samples.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace samples {

namespace {

// A quiet 1 kHz tone, so the files sound like something when played.
std::vector<short> tone(int n_frames, int n_channels, double sample_rate) {
    // Every channel of a frame carries the same sample, with an amplitude of 3000.
    std::vector<short> frames(static_cast<size_t>(n_frames) * n_channels);
    for (int i = 0; i < n_frames; ++i)
        for (int c = 0; c < n_channels; ++c)
            frames[static_cast<size_t>(i) * n_channels + c] =
                static_cast<short>(3000.0 * std::sin(2.0 * M_PI * 1000.0 * i / sample_rate));
    return frames;
}

}  // namespace

KirvaFileInfo station_info(int version, double sample_rate, int n_channels, KirvaTime start) {
    // Value-initialized, so every field not set below is zero.
    KirvaFileInfo info{};
    info.version = version;
    info.n_channels = n_channels;
    info.sample_rate = sample_rate;
    info.lo_frequency = 49969000.0;
    info.start = start;
    info.beacon_latitude = 50.0972;
    info.beacon_longitude = 4.5847;
    info.beacon_altitude = 231.0;
    info.beacon_frequency = 49970000.0;
    info.beacon_power = 150.0;
    info.beacon_polarisation = KIRVA_RHCP;
    info.antenna_id = 1;
    info.antenna_latitude = 50.4;
    info.antenna_longitude = 4.6;
    info.antenna_altitude = 120.5;
    info.antenna_azimuth = 180.0;
    info.antenna_elevation = 30.0;
    std::strcpy(info.beacon_code, "BEDOUR");
    std::strcpy(info.observer_code, "OBS001");
    std::strcpy(info.station_code, "BEABCD");
    std::strcpy(info.description, "sample recording");
    return info;
}

std::vector<KirvaPPS> pps_marks(int n, double sample_rate, KirvaTime start) {
    std::vector<KirvaPPS> marks(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        marks[static_cast<size_t>(i)] = {static_cast<KirvaCount>(std::llround(i * sample_rate)),
                                         start + static_cast<KirvaTime>(i) * 1000000};
    return marks;
}

std::string write_station(const std::string& path, const KirvaFileInfo& info,
                          std::span<const KirvaPPS> pps, int n_frames) {
    KirvaError* error = nullptr;
    // A copy, because kirva_open_file takes the record through a non-const pointer.
    KirvaFileInfo record = info;
    KirvaFile* file = kirva_open_file(path.c_str(), KIRVA_FILE_WRITE, &record, &error);
    if (file == nullptr) {
        // The message is copied into a string before kirva_free_error releases the error.
        std::string message = error != nullptr ? error->message : "kirva_open_file failed";
        kirva_free_error(error);
        return message;
    }
    std::vector<short> frames = tone(n_frames, info.n_channels, info.sample_rate);
    bool ok = kirva_write_short(file, frames.data(), n_frames) == n_frames;
    // Each call comes before "&& ok", so a failed frame write still lets the marks be written and
    // the file be closed.
    if (!pps.empty())
        ok = kirva_write_pps(file, pps.data(), static_cast<int32_t>(pps.size())) ==
                 static_cast<int32_t>(pps.size()) &&
             ok;
    ok = kirva_close_file(file) == 0 && ok;
    return ok ? "" : "writing " + path + " failed";
}

std::string write_plain_wav(const std::string& path, int sample_rate, int n_channels,
                            int n_frames) {
    SF_INFO sf_info{};
    sf_info.samplerate = sample_rate;
    sf_info.channels = n_channels;
    sf_info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &sf_info);
    // sf_strerror(nullptr) reports why the last sf_open failed.
    if (file == nullptr) return sf_strerror(nullptr);
    std::vector<short> frames = tone(n_frames, n_channels, sample_rate);
    bool ok = sf_writef_short(file, frames.data(), n_frames) == n_frames;
    ok = sf_close(file) == 0 && ok;
    return ok ? "" : "writing " + path + " failed";
}

std::string write_spectrum_lab(const std::string& path, const SF_SL_INFO& sl, int sample_rate,
                               int n_channels, int n_frames) {
    SF_INFO sf_info{};
    sf_info.samplerate = sample_rate;
    sf_info.channels = n_channels;
    sf_info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    KSNDFILE* file = ksf_open(path.c_str(), SFM_WRITE, &sf_info);
    if (file == nullptr) return ksf_strerror(nullptr);
    SF_SL_INFO record = sl;
    // Set right after opening, before any frames; the code takes a return of 1 as success.
    bool ok = ksf_command(file, SFC_SET_SL_INFO, &record, sizeof record) == 1;
    std::vector<short> frames = tone(n_frames, n_channels, sample_rate);
    ok = ksf_writef_short(file, frames.data(), n_frames) == n_frames && ok;
    ok = ksf_close(file) == 0 && ok;
    return ok ? "" : "writing " + path + " failed";
}

std::string write_garbage(const std::string& path) {
    // unique_ptr closes the file on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!out) return std::strerror(errno);
    std::fputs("This is not a recording.\n", out.get());
    return "";
}

std::string make_demo_folder(const std::string& folder) {
    std::error_code ignored;
    // Creates the subfolder that the Spectrum Lab file needs. A failure here is ignored and shows
    // up when that file cannot be opened.
    std::filesystem::create_directories(folder + "/spectrum_lab", ignored);
    const KirvaTime start = kirva_mktime(2012, 1, 1, 0, 0, 0, 250000);
    const double rate = 5512.5;
    KirvaFileInfo info = station_info(3, rate, 2, start);
    // Five marks one second apart, at frames 0, 5513, 11025 and onward. Their times start 750000
    // µs after the recording's start.
    std::vector<KirvaPPS> marks = pps_marks(5, rate, start + 750000);
    // rate * 5 is 27562.5, which is cut to 27562 frames, about five seconds.
    std::string error = write_station(folder + "/RAD_BEDOUR_20120101_0000_BEABCD_SYS001.wav", info,
                                      marks, static_cast<int>(rate * 5));
    if (error.empty())
        error =
            write_plain_wav(folder + "/RAD_BEDOUR_20120101_0005_BEABCD_SYS002.wav", 8000, 1, 8000);
    if (error.empty()) {
        SF_SL_INFO sl{};
        sl.sample_rate = 11025.0;
        sl.radio_frequency = 49970000.0;
        sl.unix_date_time = 1325376600.5;
        // One second at 11025 Hz, the same rate as the record's sample_rate.
        error =
            write_spectrum_lab(folder + "/spectrum_lab/RAD_BEDOUR_20120101_0010_BEABCD_SYS003.wav",
                               sl, 11025, 1, 11025);
    }
    if (error.empty()) error = write_garbage(folder + "/broken.wav");
    return error;
}

}  // namespace samples
