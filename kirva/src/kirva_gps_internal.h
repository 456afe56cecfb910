// The GPS demodulator behind kirva_decode_gps, visible to the tests.
//
// Two demodulators give the same marks, the same record and the same counters after every
// piece: the reference, which applies the rules frame by frame as they are written, and the
// fast one, which kirva_decode_gps uses.  The tests run both on the same signals.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "kirva.h"

// Bits of a burst that the decoder record can store.
constexpr long kGpsBitStoreBits = static_cast<long>(sizeof(KirvaGPSDecoder::nmea)) * 8;

// Frames between the two samples whose difference is an edge.
constexpr long kEdgeLen = 2;

// The demodulator's states, as the record's `state` holds them.
enum GpsState : int {
    kWaitPulse = 2,
    kInPulse = 1,
    kWaitBurst = -1,
    kBurstRise = -2,  // at the level reached by a rise: runs are 0 bits
    kBurstFall = -3,  // at the level reached by a fall: runs are 1 bits
};

// Runs of fewer frames than this get their bit count from a table made at creation.
constexpr int kGpsRunTableLen = 512;

// What the decoder keeps behind its public record, in the same allocation.
struct GpsHidden {
    KirvaGPSStats stats;
    // Bits of a run of L frames: exactly the integer part of L / bit_len + 0.5 in doubles.
    uint16_t run_bits[kGpsRunTableLen];
    // The shortest run that counts at least one bit (kGpsRunTableLen when the table has none).
    long shortest_counted_run;
};

inline GpsHidden& gps_hidden(KirvaGPSDecoder* decoder) {
    return *reinterpret_cast<GpsHidden*>(decoder + 1);
}
inline const GpsHidden& gps_hidden(const KirvaGPSDecoder* decoder) {
    return *reinterpret_cast<const GpsHidden*>(decoder + 1);
}

// Each runs a demodulator over n_frames interleaved frames whose two preceding frames lie in
// memory directly before `frames`; returns the number of marks appended, or -1 when the mark
// table could not grow (the decoder's state and counters are then those of the piece's
// start).
using GpsDemodulator = long (*)(KirvaGPSDecoder* decoder, const short* frames, long n_frames);

// The rules frame by frame.
long decode_gps_reference(KirvaGPSDecoder* decoder, const short* frames, long n_frames);
// The fast demodulator with the widest vectors the processor has: the one kirva_decode_gps
// uses.
long decode_gps(KirvaGPSDecoder* decoder, const short* frames, long n_frames);
// The same algorithm with 8-lane vectors only, as where the processor has no wider ones.
long decode_gps_narrow(KirvaGPSDecoder* decoder, const short* frames, long n_frames);
// The same algorithm with plain loops only, as on a target without vectors.
long decode_gps_plain(KirvaGPSDecoder* decoder, const short* frames, long n_frames);

// The vectors the fast demodulator may use.
enum class GpsLanes { kNone, kEight, kWidest };
long decode_gps_fast(KirvaGPSDecoder* decoder, const short* frames, long n_frames, GpsLanes lanes);

// kirva_decode_gps with the demodulator chosen.
long decode_gps_block(KirvaGPSDecoder* decoder, const short* frames, long n_frames, KirvaPPS** pps,
                      GpsDemodulator demodulator);

// ---- Shared by both demodulators ---------------------------------------------------------

// Writes the low `count` bits of `bits` (count <= 56) as bits n_bits ... of the store, as
// far as it reaches (a burst that would overflow it keeps its first bits: the sentences come
// first); returns the new bit count.
inline long gps_store_bits(KirvaGPSDecoder* d, long n_bits, uint64_t bits, long count) {
    auto* store = reinterpret_cast<unsigned char*>(d->nmea);
    const long byte = n_bits / 8;
    const long offset = n_bits % 8;
    // Bit k of the store is bit k % 8 of byte k / 8: on a little-endian machine, bit k of a
    // 64-bit word read from byte 0, so up to 56 bits at any offset are one read-modify-write.
    if (std::endian::native == std::endian::little &&
        byte + 8 <= static_cast<long>(sizeof d->nmea) && n_bits + count <= kGpsBitStoreBits) {
        uint64_t word;
        std::memcpy(&word, store + byte, sizeof word);
        const uint64_t mask = ((uint64_t{1} << count) - 1) << offset;
        word = (word & ~mask) | (bits << offset & mask);
        std::memcpy(store + byte, &word, sizeof word);
        return n_bits + count;
    }
    for (long k = 0; k < count && n_bits < kGpsBitStoreBits; ++k, ++n_bits) {
        const auto mask = static_cast<unsigned char>(1u << (n_bits % 8));
        if ((bits >> k) & 1)
            store[n_bits / 8] |= mask;
        else
            store[n_bits / 8] &= static_cast<unsigned char>(~mask);
    }
    return n_bits;
}

// Sets (bit true) or clears bits n_bits to n_bits + count - 1 of the store, as far as it
// reaches; returns the new bit count.  Inline: a burst appends a run every few bits.
inline long gps_append_bits(KirvaGPSDecoder* d, long n_bits, long count, bool bit) {
    // A burst that would overflow the store keeps its first bits: the sentences come first.
    if (count > kGpsBitStoreBits - n_bits) count = kGpsBitStoreBits - n_bits;
    if (count <= 0) return n_bits;
    if (count <= 56) return gps_store_bits(d, n_bits, bit ? (uint64_t{1} << count) - 1 : 0, count);
    auto* store = reinterpret_cast<unsigned char*>(d->nmea);
    for (long k = n_bits, left = count; left > 0;) {
        const long at = k % 8;
        const long take = 8 - at < left ? 8 - at : left;
        const auto mask = static_cast<unsigned char>(((1u << take) - 1u) << at);
        if (bit)
            store[k / 8] |= mask;
        else
            store[k / 8] &= static_cast<unsigned char>(~mask);
        k += take;
        left -= take;
    }
    return n_bits + count;
}

// Closes the burst of the accepted pulse: assembles the characters, reads the sentences and
// appends a mark.  `listened` is false when no serial edge came at all.  Returns 1 when it
// added a mark, 0 when not (counting the reason in stats), -1 when the table could not grow.
int gps_close_burst(KirvaGPSDecoder* decoder, bool listened, long n_bits, long last_pps,
                    KirvaGPSStats& stats);
