/*
 * Builds RIFF or RIFX WAVE byte images for tests, and reads values back from them. ByteOrder
 * writes and reads integers of a chosen width in little- or big-endian order, and RiffBuilder uses
 * it to append chunks to body_. bytes() then prepends the 12-byte header. Free helpers supply
 * sample station info and pulse marks, move bytes to and from files, and locate a chunk by walking
 * the chunk headers the same way the builder lays them out.
 */
#include "riff_builder.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kirva::test {

// Writes the low n bytes of v, most significant first when big_. For example, v=0x0102 with n=2
// gives 01 02 big-endian and 02 01 little-endian.
void ByteOrder::put(Bytes& out, uint64_t v, int n) const {
    for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (big_ ? 8 * (n - 1 - i) : 8 * i)));
}

uint64_t ByteOrder::get(std::span<const uint8_t> in, size_t offset, int n) const {
    // The range is checked before any byte is read, so a short buffer throws rather than returning
    // a partial value.
    if (offset + n > in.size()) throw std::out_of_range("read past the end of the bytes");
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t(in[offset + i]) << (big_ ? 8 * (n - 1 - i) : 8 * i);
    return v;
}

double ByteOrder::f64(std::span<const uint8_t> in, size_t offset) const {
    // The byte order applies to the whole 64-bit word, and bit_cast then reinterprets those bits
    // as an IEEE double.
    return std::bit_cast<double>(get(in, offset, 8));
}

static void put_id(Bytes& out, std::string_view id) {
    if (id.size() != 4) throw std::invalid_argument("chunk id must have 4 characters");
    out.insert(out.end(), id.begin(), id.end());
}

// The size field holds the unpadded length, and an odd body gets one zero pad byte. A 3-byte body
// therefore records size 3 but occupies 4 bytes after the 8-byte header.
RiffBuilder& RiffBuilder::chunk(std::string_view id, const Bytes& body) {
    raw_chunk(id, uint32_t(body.size()), body);
    if (body.size() & 1) body_.push_back(0);
    return *this;
}

// The size field is written exactly as given and no pad is added, so tests can build chunks whose
// size disagrees with their body.
RiffBuilder& RiffBuilder::raw_chunk(std::string_view id, uint32_t size_field, const Bytes& body) {
    put_id(body_, id);
    order_.put(body_, size_field, 4);
    body_.insert(body_.end(), body.begin(), body.end());
    return *this;
}

RiffBuilder& RiffBuilder::raw(const Bytes& bytes) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return *this;
}

// block_align is channels*bits/8, and the byte rate is samplerate*block_align. With 2 channels, 16
// bits and 8000 Hz that gives 4 and 32000. The 16-byte body is even, so it is never padded.
RiffBuilder& RiffBuilder::fmt(uint16_t tag, int channels, int samplerate, int bits) {
    Bytes b;
    const int block_align = channels * bits / 8;
    order_.put(b, tag, 2);
    order_.put(b, uint64_t(channels), 2);
    order_.put(b, uint64_t(samplerate), 4);
    order_.put(b, uint64_t(samplerate * block_align), 4);
    order_.put(b, uint64_t(block_align), 2);
    order_.put(b, uint64_t(bits), 2);
    return chunk("fmt ", b);
}

RiffBuilder& RiffBuilder::data16(const std::vector<int16_t>& samples) {
    Bytes b;
    // Casting to uint16_t keeps the two's-complement bits, so -1 is written as FF FF.
    for (int16_t s : samples) order_.put(b, uint16_t(s), 2);
    return chunk("data", b);
}

// Fields are packed with no alignment gaps at the byte offsets noted beside each line. Character
// arrays are copied in full, including bytes after any terminator. A total other than 626 throws
// logic_error.
Bytes RiffBuilder::kir1_body(const SF_KIRVA_INFO& k) const {
    Bytes b;
    auto f64 = [&](double v) { order_.put(b, std::bit_cast<uint64_t>(v), 8); };
    order_.put(b, uint16_t(k.version), 2);                    // 0
    f64(k.sample_rate);                                       // 2
    f64(k.lo_frequency);                                      // 10
    order_.put(b, uint64_t(k.start), 8);                      // 18
    order_.put(b, uint64_t(k.n_pulses), 8);                   // 26
    f64(k.beacon_latitude);                                   // 34
    f64(k.beacon_longitude);                                  // 42
    f64(k.beacon_altitude);                                   // 50
    f64(k.beacon_frequency);                                  // 58
    f64(k.beacon_power);                                      // 66
    order_.put(b, uint16_t(k.beacon_polarisation), 2);        // 74
    order_.put(b, uint16_t(k.antenna_id), 2);                 // 76
    f64(k.antenna_latitude);                                  // 78
    f64(k.antenna_longitude);                                 // 86
    f64(k.antenna_altitude);                                  // 94
    f64(k.antenna_azimuth);                                   // 102
    f64(k.antenna_elevation);                                 // 110
    b.insert(b.end(), k.beacon_code, k.beacon_code + 6);      // 118
    b.insert(b.end(), k.observer_code, k.observer_code + 6);  // 124
    b.insert(b.end(), k.station_code, k.station_code + 6);    // 130
    b.insert(b.end(), k.description, k.description + 234);    // 136
    b.insert(b.end(), k.reserved, k.reserved + 256);          // 370
    if (b.size() != 626) throw std::logic_error("KIR1 body must be 626 bytes");
    return b;
}

RiffBuilder& RiffBuilder::kir1(const SF_KIRVA_INFO& info) {
    return raw_chunk("KIR1", 626, kir1_body(info));
}

// Each mark takes 16 bytes, pos then time, so the size field is always even and needs no pad.
RiffBuilder& RiffBuilder::kir2(const std::vector<SF_KIRVA_PULSE>& marks) {
    Bytes b;
    for (const SF_KIRVA_PULSE& m : marks) {
        order_.put(b, uint64_t(m.pos), 8);
        order_.put(b, uint64_t(m.time), 8);
    }
    return raw_chunk("KIR2", uint32_t(b.size()), b);
}

RiffBuilder& RiffBuilder::inf1(std::string_view text) {
    // An odd-length text gets no pad byte, which matches how find_chunk steps over inf1.
    return raw_chunk("inf1", uint32_t(text.size()), Bytes(text.begin(), text.end()));
}

Bytes RiffBuilder::bytes_with_riff_size(uint32_t riff_size) const {
    Bytes out;
    put_id(out, order_.big() ? "RIFX" : "RIFF");
    order_.put(out, riff_size, 4);
    put_id(out, "WAVE");
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
}

// The +4 counts the "WAVE" form type that precedes the body.
Bytes RiffBuilder::bytes() const { return bytes_with_riff_size(uint32_t(body_.size() + 4)); }

SF_KIRVA_INFO sample_station_info() {
    SF_KIRVA_INFO k;
    // Zeroing first gives the reserved bytes and the unused tails of the character fields a
    // defined content.
    std::memset(&k, 0, sizeof k);
    k.version = 3;
    k.sample_rate = 8000.25;
    k.lo_frequency = 49969000.5;
    k.start = 1339200000123456;
    k.n_pulses = 0;
    k.beacon_latitude = 45.5;
    k.beacon_longitude = -73.25;
    k.beacon_altitude = 120.0;
    k.beacon_frequency = 49970000.0;
    k.beacon_power = 10.0;
    k.beacon_polarisation = 2;
    k.antenna_id = 7;
    k.antenna_latitude = 46.75;
    k.antenna_longitude = -71.125;
    k.antenna_altitude = 80.5;
    k.antenna_azimuth = 270.0;
    k.antenna_elevation = 12.5;
    // The 6 bytes copied are five characters plus the terminator.
    std::memcpy(k.beacon_code, "BCN01", 6);
    std::memcpy(k.observer_code, "OBS02", 6);
    std::memcpy(k.station_code, "STA03", 6);
    std::strcpy(k.description, "Test station, roof antenna");
    return k;
}

std::vector<SF_KIRVA_PULSE> sample_marks(size_t n) {
    std::vector<SF_KIRVA_PULSE> marks(n);
    for (size_t i = 0; i < n; ++i)
        marks[i] = SF_KIRVA_PULSE{int64_t(8000 * i + 17), int64_t(1339200001000000 + 1000000 * i)};
    return marks;
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // The stream state is checked only after the write, so a failure to open and a failed write
    // both end up in this throw.
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Returns the offset of the matching chunk header, or -1 once fewer than 8 bytes remain. KIR1,
// KIR2 and inf1 are stepped over without a pad byte, while other odd-sized chunks skip one. For
// example, a 16-byte fmt chunk at offset 12 leads to the next header at 36.
long find_chunk(const Bytes& file, std::string_view id, bool big_endian) {
    ByteOrder order(big_endian);
    size_t pos = 12;
    while (pos + 8 <= file.size()) {
        std::string_view here(reinterpret_cast<const char*>(file.data() + pos), 4);
        uint64_t size = order.u32(file, pos + 4);
        if (here == id) return long(pos);
        bool station = here == "KIR1" || here == "KIR2" || here == "inf1";
        pos += 8 + size + (station ? 0 : (size & 1));
    }
    return -1;
}

}  // namespace kirva::test
