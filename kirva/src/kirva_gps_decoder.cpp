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
static_assert(sizeof(KirvaGPSStats) == 104);
static_assert(sizeof(KirvaGPSDecoder) % alignof(GpsHidden) == 0);

namespace {

constexpr long kInitialCapacity = 300;
constexpr long kBitsPerListening = 1560;
constexpr int kGlueSamples = static_cast<int>(sizeof(KirvaGPSDecoder::glue_frames) / sizeof(short));
// The carried frames and the copy of a block's first frames: 2 * edge_len frames.
constexpr int kMaxChannels = kGlueSamples / (2 * static_cast<int>(kEdgeLen));
// Derived lengths are converted to integers only below this, where doubles are exact.
constexpr double kMaxLength = 4503599627370496.0;  // 2^52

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
    if (!(pps_len < kMaxLength && nmea_len < kMaxLength && sample_rate < kMaxLength)) return false;
    // A burst is listened to for nmea_len + 2 * error_len samples (edges are placed one frame
    // early, hence the slack); at the nominal bit length all of it must fit the bit store.
    const double window = std::floor(nmea_len) + 2.0 * std::floor(std::floor(pps_len) / 20.0);
    return (window + 2.0 * kEdgeLen) / bit_len + 1.0 <= static_cast<double>(kGpsBitStoreBits);
}

// Integer part, by truncation toward zero, of a value known to be in range.
long integer_part(double v) { return static_cast<long>(v); }

}  // namespace

extern "C" KIRVA_API KirvaGPSDecoder* kirva_new_gps_decoder(int mode, int channel, int n_channels,
                                                            double pps_duration, double bit_rate,
                                                            double sample_rate, short pps_delta,
                                                            short nmea_delta) {
    // Also refuses a NaN rate.
    if (!(bit_rate > 0.0 && bit_rate <= KIRVA_GPS_MAX_BIT_RATE)) return nullptr;
    if (!parameters_usable(channel, n_channels, pps_duration, bit_rate, sample_rate, pps_delta,
                           nmea_delta))
        return nullptr;

    // The counters and the run table live behind the public record, in the same allocation.
    auto* decoder =
        static_cast<KirvaGPSDecoder*>(mem_alloc(sizeof(KirvaGPSDecoder) + sizeof(GpsHidden)));
    if (decoder == nullptr) return nullptr;
    std::memset(decoder, 0, sizeof(KirvaGPSDecoder) + sizeof(GpsHidden));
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
    for (int len = 0; len < kGpsRunTableLen; ++len) {
        const long bits = integer_part(static_cast<double>(len) / decoder->bit_len + 0.5);
        gps_hidden(decoder).run_bits[len] = static_cast<uint16_t>(std::min(bits, 65535L));
    }
    long shortest = 0;
    while (shortest < kGpsRunTableLen && gps_hidden(decoder).run_bits[shortest] == 0) ++shortest;
    gps_hidden(decoder).shortest_counted_run = shortest;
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
    gps_hidden(decoder).stats = KirvaGPSStats{};
}

extern "C" KIRVA_API void kirva_free_gps_decoder(KirvaGPSDecoder* decoder) {
    KIRVA_CHECK(decoder != NULL);
    std::free(decoder->pps);
    std::free(decoder);
}

// ---- Shared by both demodulators ---------------------------------------------------------

namespace {

bool bit_at(const KirvaGPSDecoder* d, long k) {
    return (static_cast<unsigned char>(d->nmea[k / 8]) >> (k % 8)) & 1u;
}

// Turns the stored bits into characters in place: a start bit (not tested), eight data bits
// from the least significant, then any 1 bits (stop bit, idle line) are skipped.  Each
// character consumes at least nine bits, so byte m is free when character m is written.
int assemble_characters(KirvaGPSDecoder* d, long n_bits) {
    int m = 0;
    long k = 0;
    const auto* store = reinterpret_cast<const unsigned char*>(d->nmea);
    while (k < n_bits - 8) {
        // The eight data bits k + 1 ... k + 8 lie in the bytes of their first and last bit.
        const long first = k + 1;
        const unsigned pair = store[first / 8] | static_cast<unsigned>(store[(first + 7) / 8]) << 8;
        d->nmea[m++] = static_cast<char>((pair >> (first % 8)) & 0xffu);
        k += 9;
        while (k < n_bits && bit_at(d, k)) ++k;
    }
    d->nmea[m] = '$';
    return m;
}

void count_fault(KirvaGPSStats& stats, NmeaFault fault) {
    switch (fault) {
        case NmeaFault::kNone: break;
        case NmeaFault::kNoSentence: ++stats.no_sentence; break;
        case NmeaFault::kGarbled: ++stats.garbled; break;
        case NmeaFault::kOtherTalker: ++stats.other_talker; break;
        case NmeaFault::kOtherSentence: ++stats.other_sentence; break;
        case NmeaFault::kNoRmc: ++stats.no_rmc; break;
        case NmeaFault::kNoFix: ++stats.no_fix; break;
    }
}

}  // namespace

int gps_close_burst(KirvaGPSDecoder* d, bool listened, long n_bits, long last_pps,
                    KirvaGPSStats& stats) {
    ++stats.bursts;
    const int n_chars = assemble_characters(d, n_bits);
    double lat = 0.0, lng = 0.0, alt = 0.0;
    NmeaFault fault = NmeaFault::kNone;
    const KirvaTime t = decode_nmea(d->nmea, n_chars, &lat, &lng, &alt,
                                    (d->mode & KIRVA_GPS_ANY_TALKER) != 0, &fault);
    // A burst without $GPRMC decodes to 0, the epoch: it carries no time, so no mark.
    if (t == -1 || t == 0) {
        if (!listened)
            ++stats.no_burst;
        else
            count_fault(stats, fault == NmeaFault::kNone ? NmeaFault::kNoRmc : fault);
        return 0;
    }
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
    d->pps[d->n_pps].position = last_pps + d->frame_id;
    d->pps[d->n_pps].time = t;
    ++d->n_pps;
    d->latitude = lat;
    d->longitude = lng;
    d->altitude = alt;
    return 1;
}

// ---- The reference demodulator -----------------------------------------------------------

namespace {

// The demodulator's working copy of the record's state for one piece; written back only when
// the piece completes.
struct Demod {
    KirvaGPSDecoder* d;
    const short* x;  // sample of the GPS channel in frame 0 of the piece
    long stride;
    bool inverted;
    int state;
    long n_bits;
    long start;
    long end;
    long last_pps;
    KirvaGPSStats stats;

    // Difference over edge_len frames, polarity applied.
    int delta(long i) const {
        const int diff = x[i * stride] - x[(i - kEdgeLen) * stride];
        return inverted ? -diff : diff;
    }
    bool rise(long i, int threshold) const { return delta(i) >= threshold; }
    bool fall(long i, int threshold) const { return delta(i) <= -threshold; }

    // Stores the run that ends with an edge detected at frame i as `bit` bits.
    void append_run(long i, bool bit) {
        const long count = integer_part(static_cast<double>((i - 1) - start) / d->bit_len + 0.5);
        n_bits = gps_append_bits(d, n_bits, count, bit);
    }
};

}  // namespace

long decode_gps_reference(KirvaGPSDecoder* d, const short* frames, long n_frames) {
    Demod m{d,
            frames + (d->channel - 1),
            d->n_channels,
            (d->mode & KIRVA_SIGNAL_INVERSION) != 0,
            d->state,
            d->n_bits,
            d->start,
            d->end,
            d->last_pps,
            gps_hidden(d).stats};
    const int pps_delta = d->pps_delta;
    const int nmea_delta = d->nmea_delta;
    // The windows, in frames: a pulse must fall within its length and twice the tolerance of
    // its rise; the wait for a burst closes 0.99 s after the accepted pulse began; a burst is
    // listened to from its first edge for the listening time and twice the tolerance.
    const long pulse_window = d->pps_len + 2 * d->error_len;
    const long burst_window = integer_part(0.99 * d->sample_rate);
    const long listening_window = d->nmea_len + 2 * d->error_len;
    long marks = 0;

    for (long i = 0; i < n_frames; ++i) {
        const int delta = m.delta(i);
        // Counters only: the largest rise, limited to what a short difference can say.
        m.stats.largest_rise = std::max(m.stats.largest_rise, std::min(delta, 32767));
        switch (m.state) {
            case kBurstFall:  // rule 1
                if (delta >= nmea_delta) {
                    m.append_run(i, true);
                    m.start = i - 1;
                    m.state = kBurstRise;
                    continue;
                }
                break;
            case kBurstRise:  // rule 2
                if (delta <= -nmea_delta) {
                    m.append_run(i, false);
                    m.start = i - 1;
                    m.state = kBurstFall;
                    continue;
                }
                break;
            case kWaitBurst:  // rule 3
                if (delta >= nmea_delta) {
                    m.start = i - 1;
                    m.end = i + listening_window;
                    m.state = kBurstRise;
                    continue;
                }
                break;
            case kWaitPulse:  // rule 4
                if (delta >= pps_delta) {
                    m.start = i - 1;
                    m.end = i + pulse_window;
                    m.state = kInPulse;
                    ++m.stats.rises;
                }
                continue;
            case kInPulse: {  // rule 5
                const long miss = d->pps_len - (i - m.start);
                if (i >= m.end) {
                    m.state = kWaitPulse;
                } else if (delta <= -pps_delta && (miss < 0 ? -miss : miss) < d->error_len) {
                    m.last_pps = m.start;
                    m.end = m.start + burst_window;
                    m.n_bits = 0;
                    m.state = kWaitBurst;
                    ++m.stats.pulses;
                }
                continue;
            }
            default:
                // Only a caller's write to the public record could bring another value.
                m.state = kWaitPulse;
                continue;
        }
        // Rule 6: a burst state without an edge rule matched.
        if (i >= m.end) {
            const int added =
                gps_close_burst(d, m.state != kWaitBurst, m.n_bits, m.last_pps, m.stats);
            if (added < 0) return -1;
            marks += added;
            m.state = kWaitPulse;
        }
    }

    d->state = m.state;
    d->n_bits = m.n_bits;
    d->frame_id += n_frames;
    d->start = m.start - n_frames;
    d->end = m.end - n_frames;
    d->last_pps = m.last_pps - n_frames;
    m.stats.frames += n_frames;
    m.stats.marks = d->n_pps;
    gps_hidden(d).stats = m.stats;
    return marks;
}

long decode_gps(KirvaGPSDecoder* decoder, const short* frames, long n_frames) {
    return decode_gps_fast(decoder, frames, n_frames, GpsLanes::kWidest);
}

long decode_gps_narrow(KirvaGPSDecoder* decoder, const short* frames, long n_frames) {
    return decode_gps_fast(decoder, frames, n_frames, GpsLanes::kEight);
}

long decode_gps_plain(KirvaGPSDecoder* decoder, const short* frames, long n_frames) {
    return decode_gps_fast(decoder, frames, n_frames, GpsLanes::kNone);
}

long decode_gps_block(KirvaGPSDecoder* decoder, const short* frames, long n_frames, KirvaPPS** pps,
                      GpsDemodulator demodulate) {
    KIRVA_CHECK(decoder != NULL);
    KIRVA_CHECK(n_frames >= 0);
    KIRVA_CHECK(frames != NULL || n_frames == 0);
    const long nc = decoder->n_channels;
    const long n_head = n_frames < kEdgeLen ? n_frames : kEdgeLen;

    // The block's first frames go behind the carried ones, so that their differences reach
    // back across the block boundary.
    if (n_head > 0)
        std::memcpy(decoder->frames, frames, static_cast<size_t>(n_head * nc) * sizeof(short));
    const long first = demodulate(decoder, decoder->frames, n_head);
    if (first < 0) return -1;
    const long second =
        n_frames > n_head ? demodulate(decoder, frames + n_head * nc, n_frames - n_head) : 0;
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

extern "C" KIRVA_API long kirva_decode_gps(KirvaGPSDecoder* decoder, const short* frames,
                                           long n_frames, KirvaPPS** pps) {
    return decode_gps_block(decoder, frames, n_frames, pps, decode_gps);
}

extern "C" KIRVA_API void kirva_gps_decoder_stats(const KirvaGPSDecoder* decoder,
                                                  KirvaGPSStats* stats) {
    KIRVA_CHECK(decoder != NULL && stats != NULL);
    *stats = gps_hidden(decoder).stats;
}
