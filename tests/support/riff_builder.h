// Builds RIFF/RIFX WAVE files byte by byte for tests: chunks in any order, any size field,
// with or without pad bytes, and reads numbers back out of written files.
#pragma once

#include <cstdint>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "owned.h"
#include "sndfile_kirva.h"

namespace kirva::test {

using Bytes = std::vector<uint8_t>;

// Numbers in a chosen byte order.
class ByteOrder {
public:
    explicit ByteOrder(bool big_endian) : big_(big_endian) {}
    void put(Bytes& out, uint64_t v, int n) const;
    uint64_t get(std::span<const uint8_t> in, size_t offset, int n) const;
    uint16_t u16(std::span<const uint8_t> in, size_t offset) const {
        return uint16_t(get(in, offset, 2));
    }
    uint32_t u32(std::span<const uint8_t> in, size_t offset) const {
        return uint32_t(get(in, offset, 4));
    }
    uint64_t u64(std::span<const uint8_t> in, size_t offset) const { return get(in, offset, 8); }
    double f64(std::span<const uint8_t> in, size_t offset) const;
    bool big() const { return big_; }

private:
    bool big_;
};

class RiffBuilder {
public:
    explicit RiffBuilder(bool big_endian = false) : order_(big_endian) {}

    // A chunk whose size field is the body's length, with a pad byte after an odd body.
    RiffBuilder& chunk(std::string_view id, const Bytes& body);
    // A chunk with any size field and no pad byte: the body is written as given.
    RiffBuilder& raw_chunk(std::string_view id, uint32_t size_field, const Bytes& body);
    // Bytes as they are.
    RiffBuilder& raw(const Bytes& bytes);

    RiffBuilder& fmt(uint16_t tag, int channels, int samplerate, int bits);
    RiffBuilder& data16(const std::vector<int16_t>& samples);
    // Station chunks carry no pad byte.
    RiffBuilder& kir1(const SF_KIRVA_INFO& info);
    RiffBuilder& kir2(const std::vector<SF_KIRVA_PULSE>& marks);
    RiffBuilder& inf1(std::string_view text);

    // The file: "RIFF"/"RIFX", size (length - 8, or `riff_size` when given), "WAVE", chunks.
    Bytes bytes() const;
    Bytes bytes_with_riff_size(uint32_t riff_size) const;

    const ByteOrder& order() const { return order_; }

    // A "KIR1" body laid out field by field, independent of the layer's own encoder.
    Bytes kir1_body(const SF_KIRVA_INFO& info) const;

private:
    ByteOrder order_;
    Bytes body_;
};

// A station-info record with a distinct value in every stored field.
SF_KIRVA_INFO sample_station_info();
// n PPS marks, one second apart at 8000 frames a second.
std::vector<SF_KIRVA_PULSE> sample_marks(size_t n);

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& bytes);

// Offset of the first chunk with this id in a RIFF/RIFX file (walking standard chunks with pad
// bytes, station chunks without), or -1.
long find_chunk(const Bytes& file, std::string_view id, bool big_endian);

using KsfPtr = kirva::Resource<KSNDFILE, ksf_close>;

}  // namespace kirva::test
