/*
 * Writes and reads the fixed-width numbers of a RIFF or RIFX container. ByteWriter appends them to
 * its own buffer, high byte first when big_ is set. ByteReader reads them at offsets the caller
 * gives, from a span it does not own, and checks each read against the span's end.
 */
#include "byte_order.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace kirva::sndfile {

void ByteWriter::put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
        // Byte i of n takes the bits from shift upward. For big-endian with n = 4, i = 0 gives
        // shift 24, so the top byte goes first. Only the low n bytes of v are written.
        int shift = big_ ? 8 * (n - 1 - i) : 8 * i;
        out_.push_back(static_cast<uint8_t>(v >> shift));
    }
}

void ByteWriter::id(const char (&fourcc)[5]) { bytes(fourcc, 4); }
void ByteWriter::u16(uint16_t v) { put(v, 2); }
void ByteWriter::u32(uint32_t v) { put(v, 4); }
void ByteWriter::u64(uint64_t v) { put(v, 8); }

void ByteWriter::f64(double v) {
    if (std::fabs(v) < 1e-30) v = 0.0;  // also turns -0.0 and denormals into +0.0
    put(std::bit_cast<uint64_t>(v), 8);
}

void ByteWriter::bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
}

void ByteWriter::zeros(size_t n) { out_.insert(out_.end(), n, 0); }

// Overwrites four bytes already written, such as a size learned later, so offset + 4 must not pass
// size().
void ByteWriter::patch_u32(size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        int shift = big_ ? 8 * (3 - i) : 8 * i;
        out_[offset + i] = static_cast<uint8_t>(v >> shift);
    }
}

bool ByteReader::get(uint64_t& v, int n, size_t offset) const {
    // The test subtracts rather than adds, so offset + n cannot overflow. Size 10, offset 8, n 4
    // gives 2 < 4, which returns false and leaves v untouched.
    if (offset > in_.size() || in_.size() - offset < static_cast<size_t>(n)) return false;
    uint64_t r = 0;
    for (int i = 0; i < n; ++i) {
        int shift = big_ ? 8 * (n - 1 - i) : 8 * i;
        r |= static_cast<uint64_t>(in_[offset + i]) << shift;
    }
    v = r;
    return true;
}

bool ByteReader::u16(uint16_t& v, size_t offset) const {
    uint64_t r;
    if (!get(r, 2, offset)) return false;
    v = static_cast<uint16_t>(r);
    return true;
}

bool ByteReader::u32(uint32_t& v, size_t offset) const {
    uint64_t r;
    if (!get(r, 4, offset)) return false;
    v = static_cast<uint32_t>(r);
    return true;
}

bool ByteReader::u64(uint64_t& v, size_t offset) const { return get(v, 8, offset); }

bool ByteReader::f64(double& v, size_t offset) const {
    uint64_t r;
    if (!get(r, 8, offset)) return false;
    v = std::bit_cast<double>(r);
    return true;
}

bool ByteReader::bytes(void* p, size_t n, size_t offset) const {
    if (offset > in_.size() || in_.size() - offset < n) return false;
    std::memcpy(p, in_.data() + offset, n);
    return true;
}

}  // namespace kirva::sndfile
