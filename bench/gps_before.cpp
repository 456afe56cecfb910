// The demodulator as it stood before the fast one: a chunked scan for the next edge (16
// frames per test, written for the compiler to vectorise), then the rules frame by frame.
// Kept here, out of the library, as the "before" of bench_gps: it gives the same marks.
#include <cstring>

#include "kirva.h"
#include "kirva_gps_internal.h"

// The edge scan is the inner loop; GCC vectorised it only when asked to at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#define KIRVA_VECTORIZE __attribute__((optimize("tree-vectorize")))
#else
#define KIRVA_VECTORIZE
#endif

namespace {

// The cast truncates toward zero, so the + 0.5 added by append_run rounds a non-negative value to
// nearest, halves up: 2.6 + 0.5 = 3.1 gives 3.
long integer_part(double v) { return static_cast<long>(v); }

// Stride is the frame size when known at compile time (mono and stereo), 0 otherwise.
template <long Stride>
struct Demod {
    // The decoder's running state, copied into locals for the loop and written back by demodulate
    // at the end of the block.
    KirvaGPSDecoder* d;
    // Points at the chosen channel's sample in frame 0; frame i's sample is at x[i * stride].
    const short* x;
    long runtime_stride;
    // Negates every difference, so a rise in the signal is a fall in the samples and the reverse.
    bool inverted;
    int state;
    long n_bits;
    // start and end are frame indices in the current block; a value carried from an earlier block
    // is negative.
    long start;
    long end;
    long last_pps;
    KirvaGPSStats stats;

    long stride() const { return Stride != 0 ? Stride : runtime_stride; }

    // An edge is a change of at least the threshold between frame i and the frame kEdgeLen before
    // it.
    int delta(long i) const {
        const long stride = this->stride();
        const int diff = x[i * stride] - x[(i - kEdgeLen) * stride];
        return inverted ? -diff : diff;
    }
    bool rise(long i, int threshold) const { return delta(i) >= threshold; }
    bool fall(long i, int threshold) const { return delta(i) <= -threshold; }

    template <bool Rise>
    long scan(long i, long limit, int threshold) const {
        // The raw direction is the wanted one unless the signal is inverted: an inverted rise is a
        // raw fall.
        return (Rise != inverted) ? scan_raw<true>(i, limit, threshold)
                                  : scan_raw<false>(i, limit, threshold);
    }

    // Skips whole 16-frame chunks in which no frame passes, ORing the tests without an early exit
    // so the compiler can vectorise, then finds the exact frame one by one. With i = 0 and limit =
    // 40, chunks 0 to 15 and 16 to 31 are tested, then frames from 32. Returns limit if no frame
    // passes.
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
            // Leaves i at the start of the chunk, so the frame loop below finds the first passing
            // frame inside it.
            if (any) break;
        }
        for (; i < limit; ++i) {
            const int diff = x[i * stride] - x[(i - kEdgeLen) * stride];
            if (Up ? diff >= threshold : diff <= -threshold) return i;
        }
        return limit;
    }

    // A bit at a time, as it was.
    void append_run(long i, bool bit) {
        // Bits in the run are its length over bit_len, rounded: a 26-frame run with bit_len 10
        // gives 2.6 + 0.5, so 3 bits.
        long count = integer_part(static_cast<double>((i - 1) - start) / d->bit_len + 0.5);
        // Clamps so writes stay within kGpsBitStoreBits; a negative count writes nothing and
        // leaves n_bits alone.
        if (count > kGpsBitStoreBits - n_bits) count = kGpsBitStoreBits - n_bits;
        auto* store = reinterpret_cast<unsigned char*>(d->nmea);
        for (long k = n_bits; k < n_bits + count; ++k) {
            // Bit k goes to byte k / 8, least significant bit first.
            const auto mask = static_cast<unsigned char>(1u << (k % 8));
            if (bit)
                store[k / 8] |= mask;
            else
                store[k / 8] &= static_cast<unsigned char>(~mask);
        }
        if (count > 0) n_bits += count;
    }
};

// Clamps the window's end to [i, n]: with i = 520 and n = 1000, an end of 500 gives 520 and
// nothing is scanned, and an end of 1500 gives 1000.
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
                    d->last_pps,
                    gps_hidden(d).stats};
    const int pps_delta = d->pps_delta;
    const int nmea_delta = d->nmea_delta;
    // A fall counts only within this many frames of the pulse's start.
    const long pulse_window = d->pps_len + 2 * d->error_len;
    // After an accepted pulse, bursts are sought for 0.99 s.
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
                // start is the frame just before the edge.
                m.start = i - 1;
                m.end = i + pulse_window;
                m.state = kInPulse;
                ++i;
                break;
            }
            case kInPulse: {
                const long limit = scan_limit(m.end, i, n);
                bool accepted = false;
                while (i < limit) {
                    i = m.template scan<false>(i, limit, pps_delta);
                    if (i == limit) break;
                    const long length = i - m.start;
                    const long miss = d->pps_len - length;
                    // The pulse is accepted only if its length differs from pps_len by less than
                    // error_len; a fall outside that is skipped and the search goes on.
                    if ((miss < 0 ? -miss : miss) < d->error_len) {
                        m.last_pps = m.start;
                        m.end = m.start + burst_window;
                        m.n_bits = 0;
                        m.state = kWaitBurst;
                        accepted = true;
                        ++i;
                        break;
                    }
                    ++i;
                }
                // Reaching the block's end with no decision keeps the state for the next block; a
                // window that ran out returns to waiting for a pulse.
                if (accepted || i == n) break;
                m.state = kWaitPulse;
                ++i;
                break;
            }
            case kWaitBurst:
            case kBurstRise:
            case kBurstFall: {
                // Waiting for a burst and having just seen a fall both look for a rise; having
                // just seen a rise looks for a fall.
                const bool want_rise = m.state != kBurstRise;
                const long limit = scan_limit(m.end, i, n);
                long j = want_rise ? m.template scan<true>(i, limit, nmea_delta)
                                   : m.template scan<false>(i, limit, nmea_delta);
                if (j == n) {
                    i = n;
                    break;
                }
                // The scan excludes limit itself, so frame limit is tested here; no edge there
                // means the window ended, and the burst is closed, with a flag for whether any
                // edge was seen. A negative result is returned as an error.
                if (j == limit && !(want_rise ? m.rise(j, nmea_delta) : m.fall(j, nmea_delta))) {
                    const int added =
                        gps_close_burst(d, m.state != kWaitBurst, m.n_bits, m.last_pps, m.stats);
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
                    // The run ending at a fall is stored as zeros, the run ending at a rise as
                    // ones.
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
            default: m.state = kWaitPulse; break;
        }
    }

    d->state = m.state;
    d->n_bits = m.n_bits;
    d->frame_id += n;
    // Shifts positions by the block length so they count from the next block's frame 0: a start of
    // 65530 in a 65536-frame block becomes -6.
    d->start = m.start - n;
    d->end = m.end - n;
    d->last_pps = m.last_pps - n;
    return marks;
}

}  // namespace

// One and two channels get a stride fixed at compile time; any other count reads it at run time.
long decode_gps_before(KirvaGPSDecoder* decoder, const short* frames, long n_frames) {
    switch (decoder->n_channels) {
        case 1: return demodulate<1>(decoder, frames, n_frames);
        case 2: return demodulate<2>(decoder, frames, n_frames);
        default: return demodulate<0>(decoder, frames, n_frames);
    }
}
