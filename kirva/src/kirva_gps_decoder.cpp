// The GPS timing decoder: PPS pulses and serial NMEA bursts in one audio channel become PPS
// time marks.
//
// Edges are the difference of two samples two frames apart.  A rise of at least pps_delta
// starts a candidate pulse, a fall of the right distance accepts it; the serial burst that
// follows is cut into runs between edges of at least nmea_delta, each run standing for as many
// bits as its length holds, and the bits become characters for decode_nmea.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "check.h"
#include "kirva.h"
#include "kirva_gps_internal.h"
#include "kirva_nmea.h"
#include "mem.h"

static_assert(sizeof(long) == 8, "frame positions and counts are 64-bit");
static_assert(sizeof(KirvaGPSDecoder) == 5368);
static_assert(offsetof(KirvaGPSDecoder, nmea) == 48);
static_assert(offsetof(KirvaGPSDecoder, glue_frames) == 5240);
static_assert(offsetof(KirvaGPSDecoder, pps) == 5336);

namespace {

constexpr double kMaxBitRate = 38400.0;
constexpr long kEdgeLen = 2;
constexpr long kInitialCapacity = 300;
constexpr long kBitsPerListening = 1560;
constexpr int kGlueSamples = static_cast<int>(sizeof(KirvaGPSDecoder::glue_frames) / sizeof(short));
// The carried frames and the copy of a block's first frames: 2 * edge_len frames.
constexpr int kMaxChannels = kGlueSamples / (2 * static_cast<int>(kEdgeLen));
// Derived lengths are converted to integers only below this, where doubles are exact.
constexpr double kMaxLength = 4503599627370496.0;  // 2^52

// The edge scan is the decoder's inner loop; GCC vectorises it only when asked to at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#define KIRVA_VECTORIZE __attribute__((optimize("tree-vectorize")))
#else
#define KIRVA_VECTORIZE
#endif

enum State : int {
    kWaitPulse = 2,
    kInPulse = 1,
    kWaitBurst = -1,
    kBurstRise = -2,  // at the level reached by a rise: runs are 0 bits
    kBurstFall = -3,  // at the level reached by a fall: runs are 1 bits
};

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// The parameters that a decoder can work with; everything else is refused at creation.
bool parameters_usable(int channel, int n_channels, double pps_duration, double bit_rate,
                       double sample_rate, short pps_delta, short nmea_delta) {
    if (n_channels < 1 || n_channels > kMaxChannels) return false;
    if (channel < 1 || channel > n_channels) return false;
    if (!positive_finite(pps_duration) || !positive_finite(sample_rate)) return false;
    // An edge threshold below 1 would make every frame an edge: a burst would never close.
    if (pps_delta < 1 || nmea_delta < 1) return false;
    const double bit_len = sample_rate / bit_rate;
    const double pps_len = sample_rate * pps_duration + 0.5;
    const double nmea_len = sample_rate * (kBitsPerListening / bit_rate) + 0.5;
    if (!(pps_len < kMaxLength && nmea_len < kMaxLength && sample_rate < kMaxLength))
        return false;
    // A burst is listened to for nmea_len + 2 * error_len samples (edges are placed one frame
    // early, hence the slack); at the nominal bit length all of it must fit the bit store.
    const double window = std::floor(nmea_len) + 2.0 * std::floor(std::floor(pps_len) / 20.0);
    return (window + 2.0 * kEdgeLen) / bit_len + 1.0 <= static_cast<double>(kGpsBitStoreBits);
}

// Integer part, by truncation toward zero, of a value known to be in range.
long integer_part(double v) { return static_cast<long>(v); }

}  // namespace

extern "C" KIRVA_API KirvaGPSDecoder* kirva_new_gps_decoder(int mode, int channel,
                                                           int n_channels, double pps_duration,
                                                           double bit_rate, double sample_rate,
                                                           short pps_delta, short nmea_delta) {
    // Also refuses a NaN rate.
    if (!(bit_rate > 0.0 && bit_rate <= kMaxBitRate)) return nullptr;
    if (!parameters_usable(channel, n_channels, pps_duration, bit_rate, sample_rate, pps_delta,
                           nmea_delta))
        return nullptr;

    auto* decoder = static_cast<KirvaGPSDecoder*>(mem_alloc(sizeof(KirvaGPSDecoder)));
    if (decoder == nullptr) return nullptr;
    std::memset(decoder, 0, sizeof *decoder);
    decoder->pps_capacity = kInitialCapacity;
    decoder->pps = static_cast<KirvaPPS*>(mem_alloc(kInitialCapacity * sizeof(KirvaPPS)));
    if (decoder->pps == nullptr) {
        std::free(decoder);
        return nullptr;
    }

    decoder->mode = mode;
    decoder->channel = channel;
    decoder->n_channels = n_channels;
    decoder->bit_rate = bit_rate;
    decoder->sample_rate = sample_rate;
    decoder->pps_delta = pps_delta;
    decoder->nmea_delta = nmea_delta;
    decoder->edge_len = kEdgeLen;
    decoder->bit_len = sample_rate / bit_rate;
    decoder->nmea_len = integer_part(sample_rate * (kBitsPerListening / bit_rate) + 0.5);
    decoder->pps_len = integer_part(sample_rate * pps_duration + 0.5);
    decoder->error_len = decoder->pps_len / 20;
    decoder->frames = decoder->glue_frames + kEdgeLen * n_channels;
    kirva_reset_gps_decoder(decoder, 0);
    return decoder;
}

extern "C" KIRVA_API void kirva_reset_gps_decoder(KirvaGPSDecoder* decoder, long n_frames) {
    KIRVA_CHECK(decoder != NULL);
    (void)n_frames;  // frame counting always restarts at 0
    decoder->n_bits = 0;
    decoder->start = 0;
    decoder->end = 0;
    decoder->n_pps = 0;
    decoder->frame_id = 0;
    decoder->last_pps = 0;
    decoder->state = kWaitPulse;
    std::memset(decoder->glue_frames, 0, sizeof decoder->glue_frames);
    decoder->latitude = 0.0;
    decoder->longitude = 0.0;
    decoder->altitude = 0.0;
}

extern "C" KIRVA_API void kirva_free_gps_decoder(KirvaGPSDecoder* decoder) {
    KIRVA_CHECK(decoder != NULL);
    std::free(decoder->pps);
    std::free(decoder);
}

namespace {

// The demodulator's working copy of the record's state for one piece; written back only when
// the piece completes.  Stride is the frame size when known at compile time (mono and stereo
// recordings, which lets the compiler vectorise the edge scan), 0 otherwise.
template <long Stride>
struct Demod {
    KirvaGPSDecoder* d;
    const short* x;  // sample of the GPS channel in frame 0 of the piece
    long runtime_stride;
    bool inverted;
    int state;
    long n_bits;
    long start;
    long end;
    long last_pps;

    long stride() const { return Stride != 0 ? Stride : runtime_stride; }

    // Difference over edge_len frames, polarity applied.
    int delta(long i) const {
        const long stride = this->stride();
        const int diff = x[i * stride] - x[(i - kEdgeLen) * stride];
        return inverted ? -diff : diff;
    }
    bool rise(long i, int threshold) const { return delta(i) >= threshold; }
    bool fall(long i, int threshold) const { return delta(i) <= -threshold; }

    // First frame in [i, limit) with an edge of the given direction, or limit.  The chunked
    // test keeps the common case, long stretches without edges, free of per-frame branches.
    template <bool Rise>
    long scan(long i, long limit, int threshold) const {
        return (Rise != inverted) ? scan_raw<true>(i, limit, threshold)
                                  : scan_raw<false>(i, limit, threshold);
    }

    // First frame with x[i] - x[i-2] >= threshold (Up) or <= -threshold.
    template <bool Up>
    KIRVA_VECTORIZE long scan_raw(long i, long limit, int threshold) const {
        const long stride = this->stride();
        constexpr long kChunk = 16;
        for (; i + kChunk <= limit; i += kChunk) {
            const short* p = x + i * stride;
            const short* q = p - kEdgeLen * stride;
            int any = 0;
            for (long k = 0; k < kChunk; ++k) {
                const int diff = p[k * stride] - q[k * stride];
                any |= Up ? diff >= threshold : diff <= -threshold;
            }
            if (any) break;
        }
        for (; i < limit; ++i) {
            const int diff = x[i * stride] - x[(i - kEdgeLen) * stride];
            if (Up ? diff >= threshold : diff <= -threshold) return i;
        }
        return limit;
    }

    // Stores the run that ends with an edge detected at frame i as `bit` bits.  A burst that
    // would overflow the store keeps its first bits: the sentences come first in a burst.
    void append_run(long i, bool bit) {
        long count = integer_part(static_cast<double>((i - 1) - start) / d->bit_len + 0.5);
        if (count > kGpsBitStoreBits - n_bits) count = kGpsBitStoreBits - n_bits;
        auto* store = reinterpret_cast<unsigned char*>(d->nmea);
        for (long k = n_bits; k < n_bits + count; ++k) {
            const unsigned char mask = static_cast<unsigned char>(1u << (k % 8));
            if (bit)
                store[k / 8] |= mask;
            else
                store[k / 8] &= static_cast<unsigned char>(~mask);
        }
        if (count > 0) n_bits += count;
    }

    bool bit_at(long k) const {
        return (static_cast<unsigned char>(d->nmea[k / 8]) >> (k % 8)) & 1u;
    }

    // Turns the stored bits into characters in place: a start bit (not tested), eight data
    // bits from the least significant, then any 1 bits (stop bit, idle line) are skipped.
    // Each character consumes at least nine bits, so byte m is free when character m is
    // written.
    int assemble_characters() {
        int m = 0;
        long k = 0;
        while (k < n_bits - 8) {
            unsigned c = 0;
            for (int b = 0; b < 8; ++b) c |= static_cast<unsigned>(bit_at(k + 1 + b)) << b;
            d->nmea[m++] = static_cast<char>(c);
            k += 9;
            while (k < n_bits && bit_at(k)) ++k;
        }
        d->nmea[m] = '$';
        return m;
    }

    // Closes the burst of the accepted pulse; returns 1 when it added a mark, 0 when not, -1
    // when the table could not grow.
    int close_burst(long frame_id) {
        const int n_chars = assemble_characters();
        double lat = 0.0, lng = 0.0, alt = 0.0;
        const KirvaTime t = decode_nmea(d->nmea, n_chars, &lat, &lng, &alt,
                                        (d->mode & KIRVA_GPS_ANY_TALKER) != 0);
        // A burst without $GPRMC decodes to 0, the epoch: it carries no time, so no mark.
        if (t == -1 || t == 0) return 0;
        if (d->n_pps == d->pps_capacity) {
            // A table too large to double is treated as a failed allocation.
            constexpr long kMaxCapacity = static_cast<long>(SIZE_MAX / 2 / sizeof(KirvaPPS));
            if (d->n_pps > kMaxCapacity / 2) return -1;
            const long capacity = d->n_pps > 0 ? 2 * d->n_pps : kInitialCapacity;
            auto* table = static_cast<KirvaPPS*>(
                mem_realloc(d->pps, static_cast<size_t>(capacity) * sizeof(KirvaPPS)));
            if (table == nullptr) return -1;
            d->pps = table;
            d->pps_capacity = capacity;
        }
        // 64-bit: a recording longer than 2^31 frames keeps correct positions.
        d->pps[d->n_pps].position = last_pps + frame_id;
        d->pps[d->n_pps].time = t;
        ++d->n_pps;
        d->latitude = lat;
        d->longitude = lng;
        d->altitude = alt;
        return 1;
    }
};

}  // namespace

namespace {

// Where a scan for the next edge stops: at the close of the open window, but not before `i`
// (a window that has already closed is tested at `i`) and not past the block's `n` frames.
long scan_limit(long window_end, long i, long n) {
    return window_end < n ? (window_end > i ? window_end : i) : n;
}

template <long Stride>
long demodulate(KirvaGPSDecoder* d, const short* frames, long n_frames) {
    Demod<Stride> m{d,
            frames + (d->channel - 1),
            d->n_channels,
            (d->mode & KIRVA_SIGNAL_INVERSION) != 0,
            d->state,
            d->n_bits,
            d->start,
            d->end,
            d->last_pps};
    const int pps_delta = d->pps_delta;
    const int nmea_delta = d->nmea_delta;
    // The windows, in frames: a pulse must fall within its length and twice the tolerance of
    // its rise; the wait for a burst closes 0.99 s after the accepted pulse began; a burst is
    // listened to from its first edge for the listening time and twice the tolerance.
    const long pulse_window = d->pps_len + 2 * d->error_len;
    const long burst_window = integer_part(0.99 * d->sample_rate);
    const long listening_window = d->nmea_len + 2 * d->error_len;
    const long n = n_frames;
    long marks = 0;
    long i = 0;

    while (i < n) {
        switch (m.state) {
            case kWaitPulse: {
                i = m.template scan<true>(i, n, pps_delta);
                if (i == n) break;
                m.start = i - 1;
                m.end = i + pulse_window;
                m.state = kInPulse;
                ++i;
                break;
            }
            case kInPulse: {
                // The window's close is tested before the fall: a fall at `end` is too late.
                const long limit = scan_limit(m.end, i, n);
                bool accepted = false;
                while (i < limit) {
                    i = m.template scan<false>(i, limit, pps_delta);
                    if (i == limit) break;
                    const long length = i - m.start;
                    const long miss = d->pps_len - length;
                    if ((miss < 0 ? -miss : miss) < d->error_len) {
                        m.last_pps = m.start;
                        m.end = m.start + burst_window;
                        m.n_bits = 0;
                        m.state = kWaitBurst;
                        accepted = true;
                        ++i;
                        break;
                    }
                    ++i;  // a fall of the wrong length is ignored
                }
                if (accepted || i == n) break;
                m.state = kWaitPulse;  // i >= end: candidate pulse dropped
                ++i;
                break;
            }
            case kWaitBurst:
            case kBurstRise:
            case kBurstFall: {
                // Edge rules precede the close: the burst closes at the first frame at or
                // after `end` that shows no edge.
                const bool want_rise = m.state != kBurstRise;
                const long limit = scan_limit(m.end, i, n);
                long j = want_rise ? m.template scan<true>(i, limit, nmea_delta)
                                   : m.template scan<false>(i, limit, nmea_delta);
                if (j == n) {
                    i = n;
                    break;
                }
                if (j == limit && !(want_rise ? m.rise(j, nmea_delta) : m.fall(j, nmea_delta))) {
                    const long frame_id = d->frame_id;
                    const int added = m.close_burst(frame_id);
                    if (added < 0) return -1;
                    marks += added;
                    m.state = kWaitPulse;
                    i = j + 1;
                    break;
                }
                if (m.state == kWaitBurst) {
                    m.start = j - 1;
                    m.end = j + listening_window;
                    m.state = kBurstRise;
                } else if (m.state == kBurstRise) {
                    m.append_run(j, false);
                    m.start = j - 1;
                    m.state = kBurstFall;
                } else {
                    m.append_run(j, true);
                    m.start = j - 1;
                    m.state = kBurstRise;
                }
                i = j + 1;
                break;
            }
            default:
                // Only a caller's write to the public record could bring another value.
                m.state = kWaitPulse;
                break;
        }
    }

    d->state = m.state;
    d->n_bits = m.n_bits;
    d->frame_id += n;
    d->start = m.start - n;
    d->end = m.end - n;
    d->last_pps = m.last_pps - n;
    return marks;
}

}  // namespace

long decode_gps(KirvaGPSDecoder* decoder, const short* frames, long n_frames) {
    switch (decoder->n_channels) {
        case 1: return demodulate<1>(decoder, frames, n_frames);
        case 2: return demodulate<2>(decoder, frames, n_frames);
        default: return demodulate<0>(decoder, frames, n_frames);
    }
}

extern "C" KIRVA_API long kirva_decode_gps(KirvaGPSDecoder* decoder, const short* frames,
                                          long n_frames, KirvaPPS** pps) {
    KIRVA_CHECK(decoder != NULL);
    KIRVA_CHECK(n_frames >= 0);
    KIRVA_CHECK(frames != NULL || n_frames == 0);
    const long nc = decoder->n_channels;
    const long n_head = n_frames < kEdgeLen ? n_frames : kEdgeLen;

    // The block's first frames go behind the carried ones, so that their differences reach
    // back across the block boundary.
    if (n_head > 0)
        std::memcpy(decoder->frames, frames, static_cast<size_t>(n_head * nc) * sizeof(short));
    const long first = decode_gps(decoder, decoder->frames, n_head);
    if (first < 0) return -1;
    const long second =
        n_frames > n_head ? decode_gps(decoder, frames + n_head * nc, n_frames - n_head) : 0;
    if (second < 0) return -1;

    if (n_head == kEdgeLen) {
        std::memcpy(decoder->glue_frames, frames + (n_frames - kEdgeLen) * nc,
                    static_cast<size_t>(kEdgeLen * nc) * sizeof(short));
    } else if (n_head > 0) {
        std::memmove(decoder->glue_frames, decoder->glue_frames + n_head * nc,
                     static_cast<size_t>(kEdgeLen * nc) * sizeof(short));
    }

    const long found = first + second;
    if (pps != nullptr) *pps = found > 0 ? decoder->pps + (decoder->n_pps - found) : nullptr;
    return found;
}
