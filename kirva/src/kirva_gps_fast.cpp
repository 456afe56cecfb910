// The GPS demodulator that kirva_decode_gps uses: the reference's rules (kirva_gps_decoder.cpp),
// applied only where a frame can change the result.
//
// Most frames cannot.  While the decoder waits for a pulse or a burst only an edge of one
// direction and one threshold matters, and a window of frames whose samples (with the two
// before it) span less than the threshold, max - min, holds no edge of either direction:
// every difference x[i] - x[i-2] lies within the span.  So the demodulator first measures the
// span of each 64-frame window of a chunk, with vectors, reading the interleaved frames in
// place; the rules then look at single frames only in windows whose span reaches the
// threshold in question, through bit masks of that window's rises and falls (for stereo, the
// channel is taken out of the frames first, so that one lane gives one bit).  Inside a
// candidate pulse only the frames where its fall would be accepted are looked at: a fall
// elsewhere changes nothing.  Runs shorter than the table made at creation take their bit
// count from it (the same double formula, computed once).
//
// The vectors: GCC and Clang vector extensions of 8 lanes everywhere (SSE2 where it helps on
// x86-64), and on x86-64 processors that have AVX2, checked at run time, kernels of 16 lanes.
// The tests run every variant beside the reference, the portable one included.
//
// The counters agree with the reference too: a window's largest rise can exceed the largest so
// far only when its span does, and only such windows are read again for it.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

// x86-64 always has SSE2, whose saturating subtraction and byte mask make the edge masks
// cheaper; every other target takes the portable vector code, which the tests also build and
// check on x86 (KIRVA_GPS_PORTABLE_VECTORS).
#if defined(__SSE2__) && !defined(KIRVA_GPS_PORTABLE_VECTORS)
#define KIRVA_GPS_SSE2 1
#include <emmintrin.h>
// Where the processor has AVX2 (checked at run time), the window kernels read twice as many
// samples per instruction; only they are built for it, so nothing else of the library needs it.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KIRVA_GPS_AVX2 1
#include <immintrin.h>
#define KIRVA_AVX2_TARGET __attribute__((target("avx2")))
#endif
#endif

// The tests build this file a second time under another name with the portable vectors.
#ifndef KIRVA_GPS_FAST_NAME
#define KIRVA_GPS_FAST_NAME decode_gps_fast
#endif

#include "kirva.h"
#include "kirva_gps_internal.h"

namespace {

constexpr long kWindow = 64;  // frames per span and per mask word
// Frames whose spans are measured before the rules run over them: their samples are still in
// the cache when the rules read them.
constexpr long kChunk = 4096;
constexpr long kWindowsPerChunk = kChunk / kWindow;

// Eight samples; GCC and Clang turn the operations into the target's vector instructions
// (SSE2, NEON, ...) or into plain code where there are none.
typedef short Vec __attribute__((vector_size(16)));

typedef unsigned short UVec __attribute__((vector_size(16)));
constexpr long kLanes = 8;

Vec load(const short* p) {
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
Vec vec_max(Vec a, Vec b) { return a > b ? a : b; }
Vec vec_min(Vec a, Vec b) { return a < b ? a : b; }

#if defined(__clang__)
#define KIRVA_SHUFFLE(v, ...) __builtin_shufflevector(v, v, __VA_ARGS__)
#else
#define KIRVA_SHUFFLE(v, ...) __builtin_shuffle(v, Vec{__VA_ARGS__})
#endif

// Folds v so that lane l < Stride holds the largest (Max) or smallest of lanes l, l + Stride,
// l + 2 Stride ...: the lanes of one channel.
template <long Stride, bool Max>
Vec fold_lanes(Vec v) {
    const auto pick = [](Vec a, Vec b) { return Max ? vec_max(a, b) : vec_min(a, b); };
    if constexpr (Stride <= 4) v = pick(v, KIRVA_SHUFFLE(v, 4, 5, 6, 7, 0, 1, 2, 3));
    if constexpr (Stride <= 2) v = pick(v, KIRVA_SHUFFLE(v, 2, 3, 0, 1, 6, 7, 4, 5));
    if constexpr (Stride <= 1) v = pick(v, KIRVA_SHUFFLE(v, 1, 0, 3, 2, 5, 4, 7, 6));
    return v;
}

// Lanes where x - y >= t (rises) and where x - y <= -t (falls), 1 <= t <= 32767, all ones.
// Exact: a saturated difference is beyond +-t exactly when the true one is.
void edges(Vec x, Vec y, short t, Vec& rise, Vec& fall) {
#if KIRVA_GPS_SSE2
    const Vec diff = reinterpret_cast<Vec>(
        _mm_subs_epi16(reinterpret_cast<__m128i>(x), reinterpret_cast<__m128i>(y)));
    rise = diff > static_cast<short>(t - 1);
    fall = diff < static_cast<short>(1 - t);
#else
    // Without a saturating subtraction: x - y >= t is x >= y + t where y + t does not
    // overflow, and impossible where it would.
    const auto plus_t = [t](Vec v) {
        return reinterpret_cast<Vec>(reinterpret_cast<UVec>(v) + static_cast<unsigned short>(t));
    };
    const Vec limit = Vec{} + static_cast<short>(32767 - t);
    rise = ~((y > limit) | (plus_t(y) > x));
    fall = ~((x > limit) | (plus_t(x) > y));
#endif
}

// x - y, saturated to the range of short: a rise beyond 32767 counts as 32767, as the counters
// keep it.
Vec subs(Vec x, Vec y) {
#if KIRVA_GPS_SSE2
    return reinterpret_cast<Vec>(
        _mm_subs_epi16(reinterpret_cast<__m128i>(x), reinterpret_cast<__m128i>(y)));
#else
    const Vec diff = reinterpret_cast<Vec>(reinterpret_cast<UVec>(x) - reinterpret_cast<UVec>(y));
    // Overflow where x and y differ in sign and the difference has not the sign of x.
    const Vec overflow = ((x ^ y) & (x ^ diff)) < 0;
    const Vec limit = (x >> 15) ^ (Vec{} + 32767);  // 32767, or -32768 where x < 0
    return (overflow & limit) | (~overflow & diff);
#endif
}

// Bit l is set where lane l of a is not 0, bit 8 + l where lane l of b is not 0 (lanes are
// all ones or 0).
uint32_t lane_bits(Vec a, Vec b) {
#if KIRVA_GPS_SSE2
    return static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_packs_epi16(reinterpret_cast<__m128i>(a), reinterpret_cast<__m128i>(b))));
#else
    uint32_t bits = 0;
    for (int l = 0; l < kLanes; ++l)
        bits |= static_cast<uint32_t>(a[l] != 0) << l | static_cast<uint32_t>(b[l] != 0)
                                                            << (l + kLanes);
    return bits;
#endif
}

// Bits 0, Stride, 2 Stride ... of w, packed into the low 64 / Stride bits.
template <long Stride>
uint64_t every_nth_bit(uint64_t w) {
    if constexpr (Stride == 1) {
        return w;
    } else if constexpr (Stride == 2) {
        w &= 0x5555555555555555u;
        w = (w | w >> 1) & 0x3333333333333333u;
        w = (w | w >> 2) & 0x0f0f0f0f0f0f0f0fu;
        w = (w | w >> 4) & 0x00ff00ff00ff00ffu;
        w = (w | w >> 8) & 0x0000ffff0000ffffu;
        return (w | w >> 16) & 0xffffffffu;
    } else if constexpr (Stride == 4) {
        w &= 0x1111111111111111u;
        w = (w | w >> 3) & 0x0303030303030303u;
        w = (w | w >> 6) & 0x000f000f000f000fu;
        w = (w | w >> 12) & 0x000000ff000000ffu;
        return (w | w >> 24) & 0xffffu;
    } else {
        static_assert(Stride == 8);
        w &= 0x0101010101010101u;
        w = (w | w >> 7) & 0x0003000300030003u;
        w = (w | w >> 14) & 0x0000000f0000000fu;
        return (w | w >> 28) & 0xffu;
    }
}

struct Span {
    int lo;
    int hi;
};

// Smallest and largest sample of one channel (lane `lane` of each frame) over kWindow frames
// of Stride samples starting at p and the two frames before them; Stride divides kLanes, so
// lane l of every vector holds channel l % Stride.  The frames before are read by vectors
// that may overlap the window's first ones: a sample read twice changes no extreme.
template <long Stride>
Span window_span_vectors(const short* p, int lane) {
    Vec lo = load(p), hi = lo;
    for (long k = -kEdgeLen * Stride; k < 0; k += kLanes) {
        const Vec v = load(p + k);
        lo = vec_min(lo, v);
        hi = vec_max(hi, v);
    }
#pragma GCC unroll 8
    for (long k = kLanes; k < kWindow * Stride; k += kLanes) {
        const Vec v = load(p + k);
        lo = vec_min(lo, v);
        hi = vec_max(hi, v);
    }
    return Span{fold_lanes<Stride, false>(lo)[lane], fold_lanes<Stride, true>(hi)[lane]};
}

// Spans of n_windows whole windows from p, one after another; returns the largest.
template <long Stride>
int window_spans_vectors(const short* p, int lane, long n_windows, int* spans) {
    int largest = 0;
    for (long w = 0; w < n_windows; ++w) {
        const Span s = window_span_vectors<Stride>(p + w * kWindow * Stride, lane);
        spans[w] = s.hi - s.lo;
        largest = spans[w] > largest ? spans[w] : largest;
    }
    return largest;
}

// The samples of one channel of stereo frames: lane l of the result holds the channel's sample
// of frame l of a (l < 4) or of frame l - 4 of b.  select is 1 in the channel's lanes, 0 in the
// other's: each pair of lanes becomes one 32-bit value, the channel's sample.
#if KIRVA_GPS_SSE2
__m128i stereo_channel(__m128i a, __m128i b, __m128i select) {
    return _mm_packs_epi32(_mm_madd_epi16(a, select), _mm_madd_epi16(b, select));
}

// Rises and falls of one channel of stereo frames over kWindow frames from p: with the
// channel taken out first, one bit of the masks comes from one lane.
void window_masks_stereo(const short* p, int lane, short t, bool inverted, uint64_t& rises,
                         uint64_t& falls) {
    const __m128i select = lane == 0 ? _mm_set1_epi32(1) : _mm_set1_epi32(1 << 16);
    const __m128i rise_above = _mm_set1_epi16(static_cast<short>(t - 1));
    const __m128i fall_below = _mm_set1_epi16(static_cast<short>(1 - t));
    const auto at = [p](long k) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    };
    uint64_t r = 0, f = 0;
#pragma GCC unroll 4
    for (long k = 0; k < 2 * kWindow; k += 4 * kLanes) {
        // Frames k / 2 ... k / 2 + 15, and the frames two before each.
        const __m128i x0 = stereo_channel(at(k), at(k + kLanes), select);
        const __m128i x1 = stereo_channel(at(k + 2 * kLanes), at(k + 3 * kLanes), select);
        const __m128i y0 = stereo_channel(at(k - 4), at(k + kLanes - 4), select);
        const __m128i y1 = stereo_channel(at(k + 2 * kLanes - 4), at(k + 3 * kLanes - 4), select);
        const __m128i d0 = inverted ? _mm_subs_epi16(y0, x0) : _mm_subs_epi16(x0, y0);
        const __m128i d1 = inverted ? _mm_subs_epi16(y1, x1) : _mm_subs_epi16(x1, y1);
        const auto rb = static_cast<uint32_t>(_mm_movemask_epi8(
            _mm_packs_epi16(_mm_cmpgt_epi16(d0, rise_above), _mm_cmpgt_epi16(d1, rise_above))));
        const auto fb = static_cast<uint32_t>(_mm_movemask_epi8(
            _mm_packs_epi16(_mm_cmpgt_epi16(fall_below, d0), _mm_cmpgt_epi16(fall_below, d1))));
        r |= static_cast<uint64_t>(rb) << (k / 2);
        f |= static_cast<uint64_t>(fb) << (k / 2);
    }
    rises = r;
    falls = f;
}
#endif

// Largest rise (sign reversed when inverted) of one channel over kWindow frames of Stride
// samples from p, counted up to 32767 as the counters keep it.
template <long Stride>
int window_largest_rise_vectors(const short* p, int lane, bool inverted) {
    Vec best = Vec{} - 32767 - 1;
    for (long k = 0; k < kWindow * Stride; k += kLanes) {
        const Vec x = load(p + k), y = load(p + k - kEdgeLen * Stride);
        best = vec_max(best, inverted ? subs(y, x) : subs(x, y));
    }
    return fold_lanes<Stride, true>(best)[lane];
}

// Rises and falls of at least t of one channel over kWindow frames of Stride samples from p
// (whose two preceding frames are readable): bit b for frame b.  Stride divides kLanes.
template <long Stride>
void window_masks_vectors(const short* p, int lane, short t, bool inverted, uint64_t& rises,
                          uint64_t& falls) {
    constexpr long kWordFrames = 64 / Stride;
    uint64_t r_all = 0, f_all = 0;
    for (long w = 0; w < Stride; ++w) {
        uint64_t r = 0, f = 0;
        for (long k = 0; k < 64; k += 2 * kLanes) {
            const short* s = p + w * 64 + k;
            Vec x0 = load(s), x1 = load(s + kLanes);
            Vec y0 = load(s - kEdgeLen * Stride), y1 = load(s + kLanes - kEdgeLen * Stride);
            if (inverted) {
                std::swap(x0, y0);
                std::swap(x1, y1);
            }
            Vec r0, f0, r1, f1;
            edges(x0, y0, t, r0, f0);
            edges(x1, y1, t, r1, f1);
            r |= static_cast<uint64_t>(lane_bits(r0, r1)) << k;
            f |= static_cast<uint64_t>(lane_bits(f0, f1)) << k;
        }
        r_all |= every_nth_bit<Stride>(r >> lane) << (w * kWordFrames);
        f_all |= every_nth_bit<Stride>(f >> lane) << (w * kWordFrames);
    }
    rises = r_all;
    falls = f_all;
}

#if KIRVA_GPS_AVX2
// The same kernels with 16 lanes.  Lane l of a 16-lane vector holds channel l % Stride, as in
// 8 lanes; folding its halves first leaves the 8-lane case.
KIRVA_AVX2_TARGET inline __m256i load_wide(const short* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Bit l set where lane l of a (l < 16) or lane l - 16 of b is all ones.
KIRVA_AVX2_TARGET uint32_t lane_bits_wide(__m256i a, __m256i b) {
    // The pack works within each 128-bit half: the 64-bit quarters come out as a0 b0 a1 b1.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xd8);
    return static_cast<uint32_t>(_mm256_movemask_epi8(packed));
}

template <long Stride>
KIRVA_AVX2_TARGET Span window_span_wide(const short* p, int lane) {
    // The two frames before the window, with some of its own when Stride < 8.
    __m256i lo = load_wide(p - kEdgeLen * Stride), hi = lo;
#pragma GCC unroll 8
    for (long k = 0; k < kWindow * Stride; k += 2 * kLanes) {
        const __m256i v = load_wide(p + k);
        lo = _mm256_min_epi16(lo, v);
        hi = _mm256_max_epi16(hi, v);
    }
    const __m128i lo8 = _mm_min_epi16(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
    const __m128i hi8 = _mm_max_epi16(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
    return Span{fold_lanes<Stride, false>(reinterpret_cast<Vec>(lo8))[lane],
                fold_lanes<Stride, true>(reinterpret_cast<Vec>(hi8))[lane]};
}

template <long Stride>
KIRVA_AVX2_TARGET int window_spans_wide(const short* p, int lane, long n_windows, int* spans) {
    int largest = 0;
    for (long w = 0; w < n_windows; ++w) {
        const Span s = window_span_wide<Stride>(p + w * kWindow * Stride, lane);
        spans[w] = s.hi - s.lo;
        largest = spans[w] > largest ? spans[w] : largest;
    }
    return largest;
}

// As window_masks_stereo, with 16 lanes.
KIRVA_AVX2_TARGET inline __m256i stereo_channel_wide(__m256i a, __m256i b, __m256i select) {
    // The pack works within each 128-bit half: the 64-bit quarters come out as a0 b0 a1 b1.
    return _mm256_permute4x64_epi64(
        _mm256_packs_epi32(_mm256_madd_epi16(a, select), _mm256_madd_epi16(b, select)), 0xd8);
}

KIRVA_AVX2_TARGET void window_masks_stereo_wide(const short* p, int lane, short t, bool inverted,
                                                uint64_t& rises, uint64_t& falls) {
    const __m256i select = lane == 0 ? _mm256_set1_epi32(1) : _mm256_set1_epi32(1 << 16);
    const __m256i rise_above = _mm256_set1_epi16(static_cast<short>(t - 1));
    const __m256i fall_below = _mm256_set1_epi16(static_cast<short>(1 - t));
    uint64_t r = 0, f = 0;
#pragma GCC unroll 2
    for (long k = 0; k < 2 * kWindow; k += 8 * kLanes) {
        // Frames k / 2 ... k / 2 + 31, and the frames two before each.
        const short* s = p + k;
        const __m256i x0 = stereo_channel_wide(load_wide(s), load_wide(s + 16), select);
        const __m256i x1 = stereo_channel_wide(load_wide(s + 32), load_wide(s + 48), select);
        const __m256i y0 = stereo_channel_wide(load_wide(s - 4), load_wide(s + 12), select);
        const __m256i y1 = stereo_channel_wide(load_wide(s + 28), load_wide(s + 44), select);
        const __m256i d0 = inverted ? _mm256_subs_epi16(y0, x0) : _mm256_subs_epi16(x0, y0);
        const __m256i d1 = inverted ? _mm256_subs_epi16(y1, x1) : _mm256_subs_epi16(x1, y1);
        const uint32_t rb =
            lane_bits_wide(_mm256_cmpgt_epi16(d0, rise_above), _mm256_cmpgt_epi16(d1, rise_above));
        const uint32_t fb =
            lane_bits_wide(_mm256_cmpgt_epi16(fall_below, d0), _mm256_cmpgt_epi16(fall_below, d1));
        r |= static_cast<uint64_t>(rb) << (k / 2);
        f |= static_cast<uint64_t>(fb) << (k / 2);
    }
    rises = r;
    falls = f;
}

template <long Stride>
KIRVA_AVX2_TARGET int window_largest_rise_wide(const short* p, int lane, bool inverted) {
    __m256i best = _mm256_set1_epi16(-32768);
    for (long k = 0; k < kWindow * Stride; k += 2 * kLanes) {
        const __m256i x = load_wide(p + k), y = load_wide(p + k - kEdgeLen * Stride);
        best = _mm256_max_epi16(best, inverted ? _mm256_subs_epi16(y, x) : _mm256_subs_epi16(x, y));
    }
    const __m128i best8 =
        _mm_max_epi16(_mm256_castsi256_si128(best), _mm256_extracti128_si256(best, 1));
    return fold_lanes<Stride, true>(reinterpret_cast<Vec>(best8))[lane];
}

template <long Stride>
KIRVA_AVX2_TARGET void window_masks_wide(const short* p, int lane, short t, bool inverted,
                                         uint64_t& rises, uint64_t& falls) {
    constexpr long kWordFrames = 64 / Stride;
    const __m256i rise_above = _mm256_set1_epi16(static_cast<short>(t - 1));
    const __m256i fall_below = _mm256_set1_epi16(static_cast<short>(1 - t));
    uint64_t r_all = 0, f_all = 0;
    for (long w = 0; w < Stride; ++w) {
        uint64_t r = 0, f = 0;
        for (long k = 0; k < 64; k += 4 * kLanes) {
            const short* s = p + w * 64 + k;
            const __m256i x0 = load_wide(s), x1 = load_wide(s + 2 * kLanes);
            const __m256i y0 = load_wide(s - kEdgeLen * Stride);
            const __m256i y1 = load_wide(s + 2 * kLanes - kEdgeLen * Stride);
            const __m256i d0 = inverted ? _mm256_subs_epi16(y0, x0) : _mm256_subs_epi16(x0, y0);
            const __m256i d1 = inverted ? _mm256_subs_epi16(y1, x1) : _mm256_subs_epi16(x1, y1);
            r |= static_cast<uint64_t>(lane_bits_wide(_mm256_cmpgt_epi16(d0, rise_above),
                                                      _mm256_cmpgt_epi16(d1, rise_above)))
                 << k;
            f |= static_cast<uint64_t>(lane_bits_wide(_mm256_cmpgt_epi16(fall_below, d0),
                                                      _mm256_cmpgt_epi16(fall_below, d1)))
                 << k;
        }
        r_all |= every_nth_bit<Stride>(r >> lane) << (w * kWordFrames);
        f_all |= every_nth_bit<Stride>(f >> lane) << (w * kWordFrames);
    }
    rises = r_all;
    falls = f_all;
}

bool have_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#endif

long scan_limit(long window_end, long i, long n) {
    return window_end < n ? (window_end > i ? window_end : i) : n;
}

long integer_part(double v) { return static_cast<long>(v); }

struct FastDemod {
    KirvaGPSDecoder* d;
    const short* frames;  // frame 0 of the piece
    const short* x;       // its sample of the GPS channel
    long stride;
    int lane;  // channel - 1
    bool inverted;
    bool vectors;  // 8 lanes at least
    bool wide;     // 16 lanes
    long n;
    int state;
    long n_bits;
    long start;
    long end;
    long last_pps;
    KirvaGPSStats stats;

    // Spans of the windows of the chunk being decoded.
    long first_window = 0;
    int span[kWindowsPerChunk] = {};
    // Edges of one window at one threshold: bit b stands for frame window * kWindow + b.
    long mask_window = -1;
    int mask_threshold = 0;
    uint64_t rises = 0;
    uint64_t falls = 0;

    int delta(long i) const {
        const int diff = x[i * stride] - x[(i - kEdgeLen) * stride];
        return inverted ? -diff : diff;
    }

    // Span of frames [a, b) and the two before them, frame by frame: the windows that the
    // kernels do not measure (a piece's last, partial one; strides other than 1, 2, 4, 8).
    Span window_span(long a, long b) const {
        Span s{x[(a - kEdgeLen) * stride], x[(a - kEdgeLen) * stride]};
        for (long i = a - kEdgeLen + 1; i < b; ++i) {
            s.lo = std::min(s.lo, static_cast<int>(x[i * stride]));
            s.hi = std::max(s.hi, static_cast<int>(x[i * stride]));
        }
        return s;
    }

    // The largest rise over frames [a, b), counted up to 32767.
    int largest_rise(long a, long b) const {
#if KIRVA_GPS_AVX2
        if (wide && b - a == kWindow) {
            switch (stride) {
                case 1: return window_largest_rise_wide<1>(frames + a, lane, inverted);
                case 2: return window_largest_rise_wide<2>(frames + a * 2, lane, inverted);
                case 4: return window_largest_rise_wide<4>(frames + a * 4, lane, inverted);
                case 8: return window_largest_rise_wide<8>(frames + a * 8, lane, inverted);
                default: break;
            }
        }
#endif
        if (vectors && b - a == kWindow) {
            switch (stride) {
                case 1: return window_largest_rise_vectors<1>(frames + a, lane, inverted);
                case 2: return window_largest_rise_vectors<2>(frames + a * 2, lane, inverted);
                case 4: return window_largest_rise_vectors<4>(frames + a * 4, lane, inverted);
                case 8: return window_largest_rise_vectors<8>(frames + a * 8, lane, inverted);
                default: break;
            }
        }
        int best = -32768;
        for (long i = a; i < b; ++i) best = std::max(best, std::min(delta(i), 32767));
        return best;
    }

    // Spans of the windows of frames [cs, ce), and the largest rise among them.
    void measure(long cs, long ce) {
        first_window = cs / kWindow;
        // Whole windows by the kernels, one call for the chunk.
        long whole = vectors ? (ce - cs) / kWindow : 0;
        const short* p = frames + cs * stride;
        int largest = 0;
#if KIRVA_GPS_AVX2
        if (wide) {
            switch (stride) {
                case 1: largest = window_spans_wide<1>(p, lane, whole, span); break;
                case 2: largest = window_spans_wide<2>(p, lane, whole, span); break;
                case 4: largest = window_spans_wide<4>(p, lane, whole, span); break;
                case 8: largest = window_spans_wide<8>(p, lane, whole, span); break;
                default: whole = 0;
            }
        } else
#endif
        {
            switch (stride) {
                case 1: largest = window_spans_vectors<1>(p, lane, whole, span); break;
                case 2: largest = window_spans_vectors<2>(p, lane, whole, span); break;
                case 4: largest = window_spans_vectors<4>(p, lane, whole, span); break;
                case 8: largest = window_spans_vectors<8>(p, lane, whole, span); break;
                default: whole = 0;
            }
        }
        // Most chunks end here: no window can hold a rise above the largest so far.
        if (whole * kWindow == ce - cs &&
            (largest <= stats.largest_rise || stats.largest_rise >= 32767))
            return;
        for (long a = cs, w = 0; a < ce; a += kWindow, ++w) {
            const long b = std::min(a + kWindow, ce);
            if (w >= whole) {
                const Span s = window_span(a, b);
                span[w] = s.hi - s.lo;
            }
            // A rise is counted up to 32767 at most; no window can exceed that.
            if (span[w] > stats.largest_rise && stats.largest_rise < 32767)
                stats.largest_rise = std::max(stats.largest_rise, largest_rise(a, b));
        }
    }

    // The kernel that builds the masks of a whole window, chosen once: a window's masks are
    // built every 64 frames of a burst.
    using MaskKernel = void (*)(const short* p, int lane, short t, bool inverted, uint64_t& rises,
                                uint64_t& falls);
    MaskKernel mask_kernel = nullptr;

    void choose_mask_kernel() {
#if KIRVA_GPS_AVX2
        if (wide) {
            switch (stride) {
                case 1: mask_kernel = window_masks_wide<1>; return;
                case 2: mask_kernel = window_masks_stereo_wide; return;
                case 4: mask_kernel = window_masks_wide<4>; return;
                case 8: mask_kernel = window_masks_wide<8>; return;
                default: break;
            }
        }
#endif
        if (vectors) {
            switch (stride) {
                case 1: mask_kernel = window_masks_vectors<1>; return;
#if KIRVA_GPS_SSE2
                case 2: mask_kernel = window_masks_stereo; return;
#else
                case 2: mask_kernel = window_masks_vectors<2>; return;
#endif
                case 4: mask_kernel = window_masks_vectors<4>; return;
                case 8: mask_kernel = window_masks_vectors<8>; return;
                default: break;
            }
        }
    }

    void build_masks(long window, int threshold) {
        const long a = window * kWindow;
        const long b = std::min(a + kWindow, n);
        mask_window = window;
        mask_threshold = threshold;
        if (mask_kernel != nullptr && b - a == kWindow)
            return mask_kernel(frames + a * stride, lane, static_cast<short>(threshold), inverted,
                               rises, falls);
        uint64_t r = 0, f = 0;
        for (long i = a; i < b; ++i) {
            const int diff = delta(i);
            r |= static_cast<uint64_t>(diff >= threshold) << (i - a);
            f |= static_cast<uint64_t>(diff <= -threshold) << (i - a);
        }
        rises = r;
        falls = f;
    }

    // First frame in [i, limit) with a rise (Rise) or fall of the threshold, or limit; limit
    // lies within the chunk last measured.
    template <bool Rise>
    long next_edge(long i, long limit, int threshold) {
        while (i < limit) {
            long window = i / kWindow;
            if (span[window - first_window] < threshold) {
                // Quiet windows, the common case, are passed in a tight loop.
                const long last = (limit - 1) / kWindow;
                do {
                    ++window;
                } while (window <= last && span[window - first_window] < threshold);
                if (window > last) return limit;
                i = window * kWindow;
            }
            const long a = window * kWindow;
            const long window_end = std::min(a + kWindow, limit);
            if (window != mask_window || threshold != mask_threshold)
                build_masks(window, threshold);
            uint64_t m = (Rise ? rises : falls) >> (i - a);
            const long len = window_end - i;
            if (len < 64) m &= (uint64_t{1} << len) - 1;
            if (m != 0) return i + std::countr_zero(m);
            i = window_end;
        }
        return limit;
    }

    // Rules 1 and 2 over frames [i, stop), all before the burst's close: the accepted edges of
    // a window follow from its rise and fall masks without a branch per frame.  The level
    // (1 after an accepted rise) is a set/reset latch, rises setting and falls resetting it;
    // with carries c of R + ~F + level, bit b of the latch is R | (~F & c).  Each change of
    // the latch is an accepted edge and ends a run.
    void burst_edges(long i, long stop, int threshold) {
        uint64_t level = state == kBurstRise ? 1 : 0;
        PendingBits pending;
        // Frames before an edge within which another edge makes its run too short to count.
        const long short_run = std::min(gps_hidden(d).shortest_counted_run, 64L) - 1;
        while (i < stop) {
            const long window = i / kWindow;
            const long a = window * kWindow;
            const long window_end = std::min(a + kWindow, stop);
            if (span[window - first_window] >= threshold) {
                if (window != mask_window || threshold != mask_threshold)
                    build_masks(window, threshold);
                const long len = window_end - i;
                const uint64_t keep = len < 64 ? (uint64_t{1} << len) - 1 : ~uint64_t{0};
                const uint64_t r = (rises >> (i - a)) & keep;
                const uint64_t not_f = ~((falls >> (i - a)) & keep);
                const uint64_t carries = (r + not_f + level) ^ r ^ not_f;
                const uint64_t latch = r | (not_f & carries);
                const uint64_t accepted = (latch ^ (latch << 1 | level)) & keep;
                if (accepted != 0) {
                    // Runs shorter than the shortest counted one store nothing: only edges
                    // with no accepted edge in the frames before them need a look, and the
                    // window's first edge, whose run began in an earlier window.
                    uint64_t near = short_run > 0 ? accepted << 1 : 0;
                    for (long covered = 1; covered < short_run;) {
                        const long step = std::min(covered, short_run - covered);
                        near |= near << step;
                        covered += step;
                    }
                    const int first = std::countr_zero(accepted);
                    add_run(pending, i + first, (latch >> first) & 1);
                    // The others' runs began at the accepted edge before them, in this
                    // window: a length below 64, always in the table.
                    static_assert(kGpsRunTableLen > 64);
                    const uint16_t* run_bits = gps_hidden(d).run_bits;
                    uint64_t todo = accepted & ~near & ~(uint64_t{1} << first);
                    while (todo != 0) {
                        const int b = std::countr_zero(todo);
                        todo &= todo - 1;
                        const uint64_t before = accepted & ((uint64_t{1} << b) - 1);
                        add_bits(pending, run_bits[b - (63 - std::countl_zero(before))],
                                 (latch >> b) & 1);
                    }
                    start = i + (63 - std::countl_zero(accepted)) - 1;
                }
                level = (latch >> (len - 1)) & 1;
            }
            i = window_end;
        }
        flush(pending);
        state = level != 0 ? kBurstRise : kBurstFall;
    }

    // The bits of a burst's runs gather in a word, and go to the store a word at a time: a
    // run is a few bits.  At most 56, so that a word written at any bit offset holds them.
    struct PendingBits {
        uint64_t bits = 0;
        long count = 0;
    };

    long run_bits(long i) const {
        const long len = (i - 1) - start;
        return len >= 0 && len < kGpsRunTableLen
                   ? gps_hidden(d).run_bits[len]
                   : integer_part(static_cast<double>(len) / d->bit_len + 0.5);
    }

    void add_run(PendingBits& pending, long i, bool bit) {
        const long count = run_bits(i);
        if (count > 0) add_bits(pending, count, bit);
    }

    // count >= 0.
    void add_bits(PendingBits& pending, long count, bool bit) {
        if (pending.count + count > 56) {
            flush(pending);
            if (count > 56) {
                n_bits = gps_append_bits(d, n_bits, count, bit);
                return;
            }
        }
        pending.bits |= (bit ? (uint64_t{1} << count) - 1 : 0) << pending.count;
        pending.count += count;
    }

    void flush(PendingBits& pending) {
        if (pending.count == 0) return;
        n_bits = gps_store_bits(d, n_bits, pending.bits, pending.count);
        pending = PendingBits{};
    }

    void append_run(long i, bool bit) {
        const long count = run_bits(i);
        if (count > 0) n_bits = gps_append_bits(d, n_bits, count, bit);
    }
};

}  // namespace

long KIRVA_GPS_FAST_NAME(KirvaGPSDecoder* d, const short* frames, long n_frames, GpsLanes lanes) {
#if KIRVA_GPS_AVX2
    const bool wide = lanes == GpsLanes::kWidest && have_avx2();
#else
    const bool wide = false;
#endif
    FastDemod m{d,
                frames,
                frames + (d->channel - 1),
                d->n_channels,
                d->channel - 1,
                (d->mode & KIRVA_SIGNAL_INVERSION) != 0,
                lanes != GpsLanes::kNone,
                wide,
                n_frames,
                d->state,
                d->n_bits,
                d->start,
                d->end,
                d->last_pps,
                gps_hidden(d).stats};
    const int pps_delta = d->pps_delta;
    const int nmea_delta = d->nmea_delta;
    const long pulse_window = d->pps_len + 2 * d->error_len;
    const long burst_window = integer_part(0.99 * d->sample_rate);
    const long listening_window = d->nmea_len + 2 * d->error_len;
    // A fall detected at these frames after the pulse's start is accepted (strictly within
    // error_len of pps_len).
    const long accept_from = d->pps_len - d->error_len + 1;
    const long accept_to = d->pps_len + d->error_len;  // exclusive
    m.choose_mask_kernel();
    long marks = 0;
    long i = 0;

    for (long cs = 0; cs < n_frames; cs += kChunk) {
        // The rules run up to the chunk's end as if the piece ended there.
        const long ce = std::min(cs + kChunk, n_frames);
        m.measure(cs, ce);
        while (i < ce) {
            switch (m.state) {
                case kWaitPulse: {
                    i = m.next_edge<true>(i, ce, pps_delta);
                    if (i == ce) break;
                    m.start = i - 1;
                    m.end = i + pulse_window;
                    m.state = kInPulse;
                    ++m.stats.rises;
                    ++i;
                    break;
                }
                case kInPulse: {
                    const long limit = scan_limit(m.end, i, ce);
                    const long from = std::max(i, m.start + accept_from);
                    const long to = std::min(limit, m.start + accept_to);
                    if (from < to) {
                        const long j = m.next_edge<false>(from, to, pps_delta);
                        if (j < to) {
                            m.last_pps = m.start;
                            m.end = m.start + burst_window;
                            m.n_bits = 0;
                            m.state = kWaitBurst;
                            ++m.stats.pulses;
                            i = j + 1;
                            break;
                        }
                    }
                    i = limit;
                    if (i == ce) break;
                    m.state = kWaitPulse;  // i >= end: candidate pulse dropped
                    ++i;
                    break;
                }
                case kBurstRise:
                case kBurstFall:
                    if (i < m.end) {
                        // Up to the close, or the chunk's end.
                        const long stop = std::min(m.end, ce);
                        m.burst_edges(i, stop, nmea_delta);
                        i = stop;
                        break;
                    }
                    [[fallthrough]];
                case kWaitBurst: {
                    // Edge rules precede the close: the burst closes at the first frame at or
                    // after `end` that shows no edge.
                    const bool want_rise = m.state != kBurstRise;
                    const long limit = scan_limit(m.end, i, ce);
                    const long j = want_rise ? m.next_edge<true>(i, limit, nmea_delta)
                                             : m.next_edge<false>(i, limit, nmea_delta);
                    if (j == ce) {
                        i = ce;
                        break;
                    }
                    if (j == limit &&
                        !(want_rise ? m.delta(j) >= nmea_delta : m.delta(j) <= -nmea_delta)) {
                        const int added = gps_close_burst(d, m.state != kWaitBurst, m.n_bits,
                                                          m.last_pps, m.stats);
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
                    // Only a caller's write to the public record could bring another value;
                    // the reference gives such a frame no other effect.
                    m.state = kWaitPulse;
                    ++i;
                    break;
            }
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
