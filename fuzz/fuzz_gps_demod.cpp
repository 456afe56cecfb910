// The GPS demodulator on random blocks.  The input chooses valid decoder parameters, the
// block lengths and the samples; the same samples are then decoded in one block and in the
// chosen blocks, and both must give the same marks and the same state.  The fast demodulator
// (with vectors and with plain loops) and the reference also run side by side over the chosen
// blocks: after every block their marks, records and counters must be identical.
//
// Layout: byte 0 mode bit and channel count, byte 1 channel, byte 2 sample rate, byte 3 bit
// rate, byte 4 pulse length, bytes 5-8 the two thresholds, byte 9 the block-length seed, then
// little-endian 16-bit samples.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "kirva.h"
#include "kirva_gps_internal.h"

namespace {

constexpr size_t kHeader = 10;
constexpr double kSampleRates[] = {4800, 8000, 1000, 22050, 48000, 2400, 11025, 44100};
constexpr double kBitRates[] = {480, 2400, 4800, 1200, 38400, 300, 9600, 19200};
constexpr double kPulses[] = {0.1, 0.05, 0.2, 0.01, 0.001, 0.5, 0.0003, 12.0};

short threshold(const uint8_t* p) {
    const int v = (p[0] | (p[1] << 8)) & 0x7FFF;
    return static_cast<short>(v == 0 ? 1 : v);
}

struct Result {
    std::vector<KirvaPPS> marks;
    int state;
    long n_bits, frame_id, start, end, last_pps;
    double latitude, longitude, altitude;
};

bool same(const Result& a, const Result& b) {
    if (a.marks.size() != b.marks.size()) return false;
    for (size_t k = 0; k < a.marks.size(); ++k)
        if (a.marks[k].position != b.marks[k].position || a.marks[k].time != b.marks[k].time)
            return false;
    return a.state == b.state && a.n_bits == b.n_bits && a.frame_id == b.frame_id &&
           a.start == b.start && a.end == b.end && a.last_pps == b.last_pps &&
           std::memcmp(&a.latitude, &b.latitude, 3 * sizeof(double)) == 0;
}

Result result(const KirvaGPSDecoder* d) {
    return {std::vector<KirvaPPS>(d->pps, d->pps + d->n_pps),
            d->state,
            d->n_bits,
            d->frame_id,
            d->start,
            d->end,
            d->last_pps,
            d->latitude,
            d->longitude,
            d->altitude};
}

// Everything a demodulator leaves behind, but the table's address and capacity and the
// pointer into the record.
bool same_record(const KirvaGPSDecoder* a, const KirvaGPSDecoder* b) {
    KirvaGPSDecoder x = *a, y = *b;
    x.pps = y.pps = nullptr;
    x.frames = y.frames = nullptr;
    x.pps_capacity = y.pps_capacity = 0;
    if (std::memcmp(&x, &y, sizeof x) != 0) return false;
    if (std::memcmp(a->pps, b->pps, static_cast<size_t>(a->n_pps) * sizeof(KirvaPPS)) != 0)
        return false;
    KirvaGPSStats sa, sb;
    kirva_gps_decoder_stats(a, &sa);
    kirva_gps_decoder_stats(b, &sb);
    return std::memcmp(&sa, &sb, sizeof sa) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    const int mode = data[0] & 1;
    const int n_channels = 1 + ((data[0] >> 1) & 7);
    const int channel = 1 + data[1] % n_channels;
    KirvaGPSDecoder* d = kirva_new_gps_decoder(mode, channel, n_channels, kPulses[data[4] & 7],
                                               kBitRates[data[3] & 7], kSampleRates[data[2] & 7],
                                               threshold(data + 5), threshold(data + 7));
    if (d == nullptr) return 0;

    const long n_frames = static_cast<long>((size - kHeader) / (2 * n_channels));
    std::vector<short> frames(static_cast<size_t>(n_frames * n_channels));
    if (!frames.empty()) std::memcpy(frames.data(), data + kHeader, frames.size() * sizeof(short));

    long found = kirva_decode_gps(d, frames.data(), n_frames, nullptr);
    if (found != d->n_pps) std::abort();
    const Result whole = result(d);

    kirva_reset_gps_decoder(d, 0);
    // Fresh decoders: a reset keeps the bit store's old contents, which are compared too.
    constexpr GpsDemodulator kOthers[] = {decode_gps, decode_gps_reference, decode_gps_plain,
                                          decode_gps_narrow};
    KirvaGPSDecoder* others[std::size(kOthers)];
    for (KirvaGPSDecoder*& o : others)
        o = kirva_new_gps_decoder(mode, channel, n_channels, kPulses[data[4] & 7],
                                  kBitRates[data[3] & 7], kSampleRates[data[2] & 7],
                                  threshold(data + 5), threshold(data + 7));
    uint32_t seed = data[9] * 2654435761u + 1;
    long total = 0;
    for (long at = 0; at <= n_frames;) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        long n = (seed >> 8) % ((seed & 0x80) ? 4000 : 9);  // empty and tiny blocks, some long
        if (n > n_frames - at) n = n_frames - at;
        KirvaPPS* pps = nullptr;
        found = kirva_decode_gps(d, frames.data() + at * n_channels, n, &pps);
        if (found < 0 || (found > 0 && pps != d->pps + d->n_pps - found) ||
            (found == 0 && pps != nullptr))
            std::abort();
        for (size_t k = 0; k < std::size(kOthers); ++k) {
            if (decode_gps_block(others[k], frames.data() + at * n_channels, n, nullptr,
                                 kOthers[k]) != found ||
                !same_record(others[0], others[k]))
                std::abort();
        }
        total += found;
        at += n;
        if (at == n_frames && n == 0) break;
    }
    for (KirvaGPSDecoder* o : others) kirva_free_gps_decoder(o);
    if (total != d->n_pps || !same(whole, result(d))) std::abort();
    if (d->n_pps > d->pps_capacity || d->n_bits > 40960) std::abort();
    kirva_free_gps_decoder(d);
    return 0;
}
