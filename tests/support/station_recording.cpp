#include "station_recording.h"

#include <sndfile.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kirva::test {

namespace {

void put_u16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_double(std::vector<uint8_t>& out, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    put_u64(out, bits);
}

void put_text(std::vector<uint8_t>& out, const char* text, size_t width) {
    const size_t n = strnlen(text, width);
    out.insert(out.end(), text, text + n);
    out.insert(out.end(), width - n, 0);
}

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
    std::snprintf(info.description, sizeof info.description, "%s", "Yagi on the roof, second receiver");
    return info;
}

std::vector<short> make_frames(int64_t n_frames, int n_channels) {
    std::vector<short> frames(static_cast<size_t>(n_frames * n_channels));
    for (int64_t k = 0; k < n_frames; ++k)
        for (int c = 0; c < n_channels; ++c)
            frames[k * n_channels + c] = static_cast<short>((k * (31 + 17 * c) + 1000 * c) % 65536 - 32768);
    return frames;
}

std::vector<KirvaPPS> make_marks(int n_marks, double sample_rate, KirvaTime start) {
    std::vector<KirvaPPS> marks(n_marks);
    for (int i = 0; i < n_marks; ++i) {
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
    const sf_count_t n = static_cast<sf_count_t>(frames.size() / n_channels);
    const bool ok = sf_writef_short(file, frames.data(), n) == n;
    return sf_close(file) == 0 && ok;
}

RiffBuilder& RiffBuilder::chunk(std::string_view id, const std::vector<uint8_t>& body) {
    if (id.size() != 4) throw std::invalid_argument("chunk identifiers have 4 characters");
    chunks_.insert(chunks_.end(), id.begin(), id.end());
    put_u32(chunks_, static_cast<uint32_t>(body.size()));
    chunks_.insert(chunks_.end(), body.begin(), body.end());
    return *this;
}

RiffBuilder& RiffBuilder::fmt_pcm16(int n_channels, int sample_rate) {
    std::vector<uint8_t> body;
    put_u16(body, 1);  // WAVE_FORMAT_PCM
    put_u16(body, static_cast<uint32_t>(n_channels));
    put_u32(body, static_cast<uint32_t>(sample_rate));
    put_u32(body, static_cast<uint32_t>(sample_rate * n_channels * 2));  // byte rate
    put_u16(body, static_cast<uint32_t>(n_channels * 2));                // block align
    put_u16(body, 16);                                                     // bits per sample
    return chunk("fmt ", body);
}

RiffBuilder& RiffBuilder::data(const std::vector<short>& samples) {
    std::vector<uint8_t> body;
    for (short s : samples) put_u16(body, static_cast<uint16_t>(s));
    return chunk("data", body);
}

RiffBuilder& RiffBuilder::inf1(std::string_view text) {
    std::vector<uint8_t> body(text.begin(), text.end());
    body.push_back(0);
    return chunk("inf1", body);
}

RiffBuilder& RiffBuilder::kir1(const KirvaFileInfo& info) {
    std::vector<uint8_t> body;
    put_u16(body, static_cast<uint32_t>(info.version));          // 0
    put_double(body, info.sample_rate);                           // 2
    put_double(body, info.lo_frequency);                          // 10
    put_u64(body, static_cast<uint64_t>(info.start));             // 18
    put_u64(body, static_cast<uint64_t>(info.n_pps));             // 26
    put_double(body, info.beacon_latitude);                       // 34
    put_double(body, info.beacon_longitude);                      // 42
    put_double(body, info.beacon_altitude);                       // 50
    put_double(body, info.beacon_frequency);                      // 58
    put_double(body, info.beacon_power);                          // 66
    put_u16(body, static_cast<uint32_t>(info.beacon_polarisation));  // 74
    put_u16(body, static_cast<uint32_t>(info.antenna_id));           // 76
    put_double(body, info.antenna_latitude);                      // 78
    put_double(body, info.antenna_longitude);                     // 86
    put_double(body, info.antenna_altitude);                      // 94
    put_double(body, info.antenna_azimuth);                       // 102
    put_double(body, info.antenna_elevation);                     // 110
    put_text(body, info.beacon_code, 6);                          // 118
    put_text(body, info.observer_code, 6);                        // 124
    put_text(body, info.station_code, 6);                         // 130
    put_text(body, info.description, 234);                        // 136
    body.resize(626, 0);                                          // 370: reserved
    return chunk("KIR1", body);
}

RiffBuilder& RiffBuilder::kir2(const std::vector<KirvaPPS>& marks) {
    std::vector<uint8_t> body;
    for (const KirvaPPS& mark : marks) {
        put_u64(body, static_cast<uint64_t>(mark.position));
        put_u64(body, static_cast<uint64_t>(mark.time));
    }
    return chunk("KIR2", body);
}

std::vector<uint8_t> RiffBuilder::bytes() const {
    std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
    put_u32(out, static_cast<uint32_t>(chunks_.size() + 4));
    out.insert(out.end(), {'W', 'A', 'V', 'E'});
    out.insert(out.end(), chunks_.begin(), chunks_.end());
    return out;
}

void RiffBuilder::write(const std::string& path) const {
    const std::vector<uint8_t> image = bytes();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace kirva::test
