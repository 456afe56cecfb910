/*
 * Builds test recordings in code: a station record with distinct values, interleaved sample
 * patterns, PPS marks one second apart, WAV files written through bare libsndfile, and copies of
 * the library's records as the layer's records. The functions share no state and may be called in
 * any order.
 */
#include "station_recording.h"

#include <sndfile.h>

#include <cstdio>
#include <cstring>

namespace kirva::test {

namespace {

// Copies at most six characters and always terminates: "BEDOUR" gives n = 6 and field[6] = '\0'; a
// longer code is cut to its first six characters.
void copy_code(char (&field)[7], const char* code) {
    const size_t n = strnlen(code, sizeof field - 1);
    std::memcpy(field, code, n);
    field[n] = '\0';
}

}  // namespace

KirvaFileInfo make_station_info(double sample_rate, int n_channels) {
    KirvaFileInfo info{};
    info.version = 3;
    info.n_channels = n_channels;
    info.sample_rate = sample_rate;
    info.lo_frequency = 49969000.25;
    info.start = 1325376000123456;
    info.beacon_latitude = 50.0972;
    info.beacon_longitude = 4.5847;
    info.beacon_altitude = 231.5;
    info.beacon_frequency = 49970000.0;
    info.beacon_power = 150.0;
    info.beacon_polarisation = KIRVA_RHCP;
    info.antenna_id = 5;
    info.antenna_latitude = 50.7981;
    info.antenna_longitude = -4.3578;
    info.antenna_altitude = 120.25;
    info.antenna_azimuth = 135.5;
    info.antenna_elevation = 42.75;
    copy_code(info.beacon_code, "BEDOUR");
    copy_code(info.observer_code, "OBS123");
    copy_code(info.station_code, "BEUCCL");
    std::snprintf(info.description, sizeof info.description, "%s",
                  "Yagi on the roof, second receiver");
    return info;
}

std::vector<short> make_frames(int64_t n_frames, int n_channels) {
    std::vector<short> frames(static_cast<size_t>(n_frames * n_channels));
    // Each sample is k * (31 + 17c) + 1000c taken mod 65536, minus 32768, so it fits a short.
    // Frame 1 of channel 0 is -32737, and frame 0 of channel 1 is -31768.
    for (int64_t k = 0; k < n_frames; ++k)
        for (int c = 0; c < n_channels; ++c)
            frames[k * n_channels + c] =
                static_cast<short>((k * (31 + 17 * c) + 1000 * c) % 65536 - 32768);
    return frames;
}

std::vector<KirvaPPS> make_marks(int n_marks, double sample_rate, KirvaTime start) {
    std::vector<KirvaPPS> marks(n_marks);
    for (int i = 0; i < n_marks; ++i) {
        // The position is i * sample_rate truncated, plus 7. At 5512.5 Hz, mark 1 lands on frame
        // 5519.
        marks[i].position = static_cast<KirvaCount>(i * sample_rate) + 7;
        marks[i].time = start + i * KirvaTime{1000000};
    }
    return marks;
}

bool write_sndfile(const std::string& path, int format, int sample_rate, int n_channels,
                   const std::vector<short>& frames) {
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = n_channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    // ok needs every frame to be written, and the file is closed either way.
    const sf_count_t n = static_cast<sf_count_t>(frames.size() / n_channels);
    const bool ok = sf_writef_short(file, frames.data(), n) == n;
    return sf_close(file) == 0 && ok;
}

SF_KIRVA_INFO to_layer(const KirvaFileInfo& info) {
    // A byte copy; the build stops if the two records differ in size.
    static_assert(sizeof(SF_KIRVA_INFO) == sizeof(KirvaFileInfo));
    SF_KIRVA_INFO record;
    std::memcpy(&record, &info, sizeof record);
    return record;
}

std::vector<SF_KIRVA_PULSE> to_layer(const std::vector<KirvaPPS>& marks) {
    std::vector<SF_KIRVA_PULSE> table(marks.size());
    for (size_t i = 0; i < marks.size(); ++i) table[i] = {marks[i].position, marks[i].time};
    return table;
}

}  // namespace kirva::test
