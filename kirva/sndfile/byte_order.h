// Numbers of a RIFF (little-endian) or RIFX (big-endian) container, written and read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kirva::sndfile {

// Appends numbers in the container's byte order.
class ByteWriter {
public:
    explicit ByteWriter(bool big_endian) : big_(big_endian) {}
    void id(const char (&fourcc)[5]);
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    // A double of magnitude below 1e-30 is stored as +0.0.
    void f64(double v);
    void bytes(const void* p, size_t n);
    void zeros(size_t n);
    void patch_u32(size_t offset, uint32_t v);
    size_t size() const { return out_.size(); }
    std::vector<uint8_t>& data() { return out_; }

private:
    void put(uint64_t v, int n);
    bool big_;
    std::vector<uint8_t> out_;
};

// Reads numbers in the container's byte order; a read past the end gives false and changes
// nothing, so a short body leaves the remaining fields as they were.
class ByteReader {
public:
    ByteReader(std::span<const uint8_t> bytes, bool big_endian) : in_(bytes), big_(big_endian) {}
    bool u16(uint16_t& v, size_t offset) const;
    bool u32(uint32_t& v, size_t offset) const;
    bool u64(uint64_t& v, size_t offset) const;
    bool f64(double& v, size_t offset) const;
    bool bytes(void* p, size_t n, size_t offset) const;

private:
    bool get(uint64_t& v, int n, size_t offset) const;
    std::span<const uint8_t> in_;
    bool big_;
};

}  // namespace kirva::sndfile
