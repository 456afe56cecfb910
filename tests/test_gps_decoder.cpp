// The GPS decoder: creation and reset, the demodulator's rules, the streaming call.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "gps_signal.h"
#include "kirva.h"
#include "kirva_gps_internal.h"
#include "nmea_sentences.h"

// Found by argument-dependent lookup, so it lives beside KirvaPPS.
static bool operator==(const KirvaPPS& a, const KirvaPPS& b) {
    // Two marks count as equal when both their frame position and their time match.
    return a.position == b.position && a.time == b.time;
}

namespace {

using kirva_test::GpsSignal;
using kirva_test::GpsSignalOptions;

// unique_ptr calls its deleter only for a non-null pointer. That matters here because
// kirva_free_gps_decoder aborts on NULL, as the last test shows.
struct DecoderDeleter {
    void operator()(KirvaGPSDecoder* d) const { kirva_free_gps_decoder(d); }
};
using Decoder = std::unique_ptr<KirvaGPSDecoder, DecoderDeleter>;

// Thresholds for the pulse and serial detectors. The hand-drawn lines below jump by 16000 for
// pulses and 6000 for serial bits, so a serial jump passes only the second threshold.
constexpr short kPpsDelta = 8000;
constexpr short kNmeaDelta = 3000;

// The defaults give a mono decoder on channel 1 at 48000 Hz and 4800 bit/s with a 0.1 s pulse.
// That makes bit_len 48000 / 4800 = 10 samples, pps_len 0.1 * 48000 = 4800 and nmea_len 1560 * 10
// = 15600.
Decoder make_decoder(int mode = 0, int channel = 1, int n_channels = 1, double pps_duration = 0.1,
                     double bit_rate = 4800, double sample_rate = 48000) {
    return Decoder(kirva_new_gps_decoder(mode, channel, n_channels, pps_duration, bit_rate,
                                         sample_rate, kPpsDelta, kNmeaDelta));
}

// Matches the decoder to a synthesized signal. The signal's inversion flag picks the mode, and
// each threshold is half the amplitude the signal draws.
Decoder decoder_for(const GpsSignalOptions& o) {
    return Decoder(kirva_new_gps_decoder(o.inverted ? KIRVA_SIGNAL_INVERSION : 0, o.channel,
                                         o.n_channels, o.pps_duration, o.bit_rate, o.sample_rate,
                                         static_cast<short>(o.pps_amplitude / 2),
                                         static_cast<short>(o.nmea_amplitude / 2)));
}

// Copies the first n_pps entries of the mark table, so the result outlives the decoder.
std::vector<KirvaPPS> marks(const KirvaGPSDecoder* d) { return {d->pps, d->pps + d->n_pps}; }

// Decodes a mono signal given as levels, in one block.
long feed(KirvaGPSDecoder* d, const std::vector<short>& x) {
    // With one channel the sample count is the frame count. Passing nullptr asks for no pointer to
    // the new marks.
    return kirva_decode_gps(d, x.data(), static_cast<long>(x.size()), nullptr);
}

// ---- Creation, reset, release -------------------------------------------------------------

TEST(GpsDecoderLifecycle, DerivedLengthsAndInitialState) {
    // A new decoder waits for a pulse (state 2), has room for 300 marks and counts frames from 0.
    // Its frames pointer sits six shorts into the zeroed glue_frames.
    Decoder d = make_decoder(0, 2, 3);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->channel, 2);
    EXPECT_EQ(d->n_channels, 3);
    EXPECT_EQ(d->bit_rate, 4800.0);
    EXPECT_EQ(d->sample_rate, 48000.0);
    EXPECT_EQ(d->pps_delta, kPpsDelta);
    EXPECT_EQ(d->nmea_delta, kNmeaDelta);
    EXPECT_EQ(d->bit_len, 10.0);
    EXPECT_EQ(d->nmea_len, 15600);
    EXPECT_EQ(d->pps_len, 4800);
    EXPECT_EQ(d->error_len, 240);
    EXPECT_EQ(d->edge_len, 2);
    EXPECT_EQ(d->state, 2);
    EXPECT_EQ(d->n_pps, 0);
    EXPECT_EQ(d->pps_capacity, 300);
    EXPECT_EQ(d->frame_id, 0);
    EXPECT_EQ(d->frames, d->glue_frames + 6);
    EXPECT_EQ(d->latitude, 0.0);
    EXPECT_EQ(d->longitude, 0.0);
    EXPECT_EQ(d->altitude, 0.0);
    for (short s : d->glue_frames) EXPECT_EQ(s, 0);
}

TEST(GpsDecoderLifecycle, RoundsDerivedLengthsHalfUp) {
    // 22050 / 2400: nmea_len 14332.5 rounds up; 0.1 s gives 2205 samples and error_len 110.
    Decoder d = make_decoder(0, 1, 1, 0.1, 2400, 22050);
    ASSERT_TRUE(d);
    EXPECT_DOUBLE_EQ(d->bit_len, 9.1875);
    EXPECT_EQ(d->nmea_len, 14333);
    EXPECT_EQ(d->pps_len, 2205);
    EXPECT_EQ(d->error_len, 110);
}

// 38400 bit/s is the largest rate accepted; the next double above it is already refused.
TEST(GpsDecoderLifecycle, HighestBitRate) {
    EXPECT_TRUE(make_decoder(0, 1, 1, 0.1, 38400));
    EXPECT_FALSE(make_decoder(0, 1, 1, 0.1, std::nextafter(38400.0, 1e9)));
}

// Channels are numbered from 1 to n_channels, and n_channels may be 1 to 8. Pulse length and both
// rates must be positive and finite, and extreme values such as a 1e300 sample rate or a 1e-300
// bit rate are refused too. The pulse threshold must be positive and the serial one not negative.
TEST(GpsDecoderLifecycle, RefusesWhatCannotWork) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        int channel, n_channels;
        double pps_duration, bit_rate, sample_rate;
        short pps_delta, nmea_delta;
    } cases[] = {
        {"channel 0", 0, 2, 0.1, 4800, 48000, 8000, 3000},
        {"channel beyond frame", 3, 2, 0.1, 4800, 48000, 8000, 3000},
        {"no channels", 1, 0, 0.1, 4800, 48000, 8000, 3000},
        {"nine channels", 1, 9, 0.1, 4800, 48000, 8000, 3000},
        {"zero pulse", 1, 1, 0.0, 4800, 48000, 8000, 3000},
        {"negative pulse", 1, 1, -0.1, 4800, 48000, 8000, 3000},
        {"NaN pulse", 1, 1, nan, 4800, 48000, 8000, 3000},
        {"infinite pulse", 1, 1, inf, 4800, 48000, 8000, 3000},
        {"zero bit rate", 1, 1, 0.1, 0, 48000, 8000, 3000},
        {"negative bit rate", 1, 1, 0.1, -4800, 48000, 8000, 3000},
        {"NaN bit rate", 1, 1, 0.1, nan, 48000, 8000, 3000},
        {"zero sample rate", 1, 1, 0.1, 4800, 0, 8000, 3000},
        {"negative sample rate", 1, 1, 0.1, 4800, -48000, 8000, 3000},
        {"NaN sample rate", 1, 1, 0.1, 4800, nan, 8000, 3000},
        {"infinite sample rate", 1, 1, 0.1, 4800, inf, 8000, 3000},
        {"huge sample rate", 1, 1, 0.1, 4800, 1e300, 8000, 3000},
        {"tiny bit rate", 1, 1, 0.1, 1e-300, 48000, 8000, 3000},
        {"zero pulse threshold", 1, 1, 0.1, 4800, 48000, 0, 3000},
        {"negative serial threshold", 1, 1, 0.1, 4800, 48000, 8000, -1},
        // 1560 + 38400 * 11 / 10 bits would not fit the 40960-bit store.
        {"window beyond store", 1, 1, 11.0, 38400, 48000, 8000, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kirva_new_gps_decoder(0, c.channel, c.n_channels, c.pps_duration, c.bit_rate,
                                        c.sample_rate, c.pps_delta, c.nmea_delta),
                  nullptr);
    }
    // The limits themselves are accepted.
    EXPECT_TRUE(make_decoder(0, 8, 8));
    // 9 s at 38400 bit/s needs 1560 + 38400 * 9 / 10 = 36120 bits, which fits in the 40960-bit
    // store. The 11 s case needed 43800.
    EXPECT_TRUE(make_decoder(0, 1, 1, 9.0, 38400));
}

TEST(GpsDecoderLifecycle, ShortPulseGivesNoToleranceAndNeverAccepts) {
    // 0.0003 s at 48000: pps_len 14, error_len 0; the strict length test refuses every pulse.
    Decoder d = make_decoder(0, 1, 1, 0.0003);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->pps_len, 14);
    EXPECT_EQ(d->error_len, 0);
    std::vector<short> x(100, 0);
    // Even a pulse of exactly pps_len samples leaves the decoder back in state 2.
    for (int i = 10; i < 10 + 14; ++i) x[i] = 16000;
    feed(d.get(), x);
    EXPECT_EQ(d->state, 2);
}

TEST(GpsDecoderLifecycle, ResetKeepsTheGrownTableAndIgnoresItsArgument) {
    // 301 seconds at 8000 Hz, 2400 bit/s: the table doubles once, to 600.
    GpsSignalOptions o;
    o.sample_rate = 8000;
    o.bit_rate = 2400;
    o.n_channels = 1;
    GpsSignal signal(o);
    Decoder d = decoder_for(o);
    ASSERT_TRUE(d);
    std::vector<short> block(8000);
    const KirvaPPS* before = nullptr;
    for (int s = 0; s < 301; ++s) {
        signal.render(block.data(), 8000);
        ASSERT_GE(kirva_decode_gps(d.get(), block.data(), 8000, nullptr), 0);
        if (s == 10) before = d->pps;
    }
    (void)before;
    // One mark per second for 301 seconds, so the 301st overflows the first 300 entries.
    ASSERT_EQ(d->n_pps, 301);
    EXPECT_EQ(d->pps_capacity, 600);
    for (long k = 0; k < 301; ++k) ASSERT_TRUE(d->pps[k] == signal.expected_mark(k)) << k;

    for (long n_frames : {0L, -5L, 123456789L}) {
        SCOPED_TRACE(n_frames);
        // These fields are set to other values first, so the checks below show reset clearing
        // them.
        d->state = -2;
        d->latitude = 1.0;
        d->glue_frames[3] = 77;
        // For any argument, even a negative one, reset clears the marks, frame count, state, bit
        // store, stored positions and glue history. It keeps the grown capacity and the lengths
        // derived at creation.
        kirva_reset_gps_decoder(d.get(), n_frames);
        EXPECT_EQ(d->n_pps, 0);
        EXPECT_EQ(d->pps_capacity, 600);
        EXPECT_EQ(d->frame_id, 0);
        EXPECT_EQ(d->state, 2);
        EXPECT_EQ(d->n_bits, 0);
        EXPECT_EQ(d->start, 0);
        EXPECT_EQ(d->end, 0);
        EXPECT_EQ(d->last_pps, 0);
        EXPECT_EQ(d->latitude, 0.0);
        EXPECT_EQ(d->glue_frames[3], 0);
        EXPECT_EQ(d->nmea_len, 5200);  // the derived lengths stay
        EXPECT_EQ(d->pps_len, 800);
    }
}

// ---- The demodulator's rules, on hand-made signals -----------------------------------------

// A mono line at 48000 Hz: pulses and serial levels drawn sample by sample.
struct Line {
    // A mono line, so the index of each sample is its frame number.
    std::vector<short> x;
    void level(long n, short v) { x.insert(x.end(), static_cast<size_t>(n), v); }
};

TEST(GpsDemodulator, PulseLengthAcceptanceWindow) {
    // Rise detected at r = 100, fall at f: the pulse is accepted exactly when f - r + 1 lies
    // in 4561..5039.  The fall is a one-frame dip, so that only frame f shows it (a step
    // would show again one frame later).
    struct Case {
        long length;  // f - r + 1
        bool accepted;
    } cases[] = {{4560, false}, {4561, true}, {4800, true}, {5039, true}, {5040, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Decoder d = make_decoder();
        Line line;
        line.level(100, 0);
        line.level(c.length - 1, 16000);
        line.level(1, 0);
        line.level(100, 16000);
        feed(d.get(), line.x);
        // A state below zero means the pulse was accepted. A refused pulse leaves state 1, because
        // the high samples after the dip begin a new candidate.
        EXPECT_EQ(d->state < 0, c.accepted);
        EXPECT_EQ(d->state == 1, !c.accepted);
        if (c.accepted) {
            // last_pps is kept relative to frame_id, so their sum is the pulse's absolute frame:
            // 99, one before the frame where the rise was detected.
            EXPECT_EQ(d->last_pps + d->frame_id, 99);
        }
    }
}

TEST(GpsDemodulator, PulseWindowClosesBeforeALateFall) {
    // Rise detected at frame 100: the candidate is dropped at frame 100 + 4800 + 480.
    Decoder d = make_decoder();
    Line line;
    line.level(100, 0);
    line.level(5280, 16000);
    feed(d.get(), line.x);
    EXPECT_EQ(d->state, 1);
    // Frames 0 to 5379 leave the candidate standing. Frame 5380 = 100 + pps_len + 2 * error_len
    // ends it.
    line.x.assign(1, 16000);
    feed(d.get(), line.x);  // frame 5380 = end
    EXPECT_EQ(d->state, 2);
}

// A decoder that has just accepted a pulse whose rise was detected at frame 100; the line
// has reached frame 100 + 4800 + 10.
Decoder after_pulse(Line& line) {
    Decoder d = make_decoder();
    line.level(100, 0);
    line.level(4800, 16000);
    line.level(10, 0);
    feed(d.get(), line.x);
    // State -1 means the pulse was accepted and the decoder now waits for the serial burst.
    EXPECT_EQ(d->state, -1);
    return d;
}

TEST(GpsDemodulator, BurstMustBeginWithinTheWaitingWindow) {
    // The pulse starts at frame 99; the waiting window closes 47520 frames later, and an
    // edge at that very frame still counts.
    for (long rise_at : {99L + 47520, 99L + 47521}) {
        SCOPED_TRACE(rise_at);
        Line line;
        Decoder d = after_pulse(line);
        const long done = static_cast<long>(line.x.size());
        line.x.clear();
        // The line so far has done frames, so this pads with low samples up to the rise. 47520 is
        // 48000 minus 2 * error_len.
        line.level(rise_at - done, 0);
        line.level(3, 6000);
        feed(d.get(), line.x);
        // An edge inside the window starts the burst (state -2). One frame later the decoder gives
        // up and waits for the next pulse (state 2).
        EXPECT_EQ(d->state, rise_at == 99 + 47520 ? -2 : 2);
    }
}

TEST(GpsDemodulator, BurstIsListenedToForItsWindow) {
    Line line;
    Decoder d = after_pulse(line);
    line.x.clear();
    line.level(1000, 0);
    // frame_id counts the frames already fed, so this is the absolute frame of the single rising
    // sample.
    const long first_rise = d->frame_id + 1000;
    line.level(1, 6000);
    feed(d.get(), line.x);
    ASSERT_EQ(d->state, -2);
    // The window closes 15600 + 480 frames after the first rise's detection.
    line.x.assign(static_cast<size_t>(first_rise + 16080 - d->frame_id), 6000);
    feed(d.get(), line.x);
    EXPECT_EQ(d->state, -2);
    line.x.assign(1, 6000);
    feed(d.get(), line.x);
    EXPECT_EQ(d->state, 2);
}

// Each run counts round(run / bit_len) bits, with halves rounding up. At bit_len 10, 4 samples
// give 0 bits, 5 give 1, 14 give 1, 15 give 2 and 25 give 3.
TEST(GpsDemodulator, RunLengthGivesTheBitCount) {
    struct Case {
        long run;
        long bits;
    } cases[] = {{4, 0}, {5, 1}, {10, 1}, {14, 1}, {15, 2}, {24, 2}, {25, 3}, {90, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.run);
        Line line;
        Decoder d = after_pulse(line);
        // A high run of c.run samples (0 bits), then a low run of c.run samples (1 bits).
        line.x.clear();
        line.level(50, 0);
        line.level(c.run, 6000);
        line.level(c.run, 0);
        // The final rise ends the low run, so the low run's bits are counted too.
        line.level(1, 6000);
        feed(d.get(), line.x);
        ASSERT_EQ(d->state, -2);
        ASSERT_EQ(d->n_bits, 2 * c.bits);
        for (long k = 0; k < 2 * c.bits; ++k) {
            // Bits are packed into nmea from the lowest bit of each byte up. High runs store zeros
            // and low runs store ones, so the first c.bits are 0.
            const bool bit = (static_cast<unsigned char>(d->nmea[k / 8]) >> (k % 8)) & 1u;
            EXPECT_EQ(bit, k >= c.bits) << k;
        }
    }
}

TEST(GpsDemodulator, OverlongBurstKeepsItsFirstBitsAndStaysInTheStore) {
    // 38400 bit/s at 4000 Hz with a serial threshold of 1: a run of one sample counts ten
    // bits, and a signal whose even frames climb while its odd frames sink shows an edge on
    // every frame, so the burst outlives its window and would store far more than 40960 bits.
    Decoder d(kirva_new_gps_decoder(0, 1, 1, 0.1, 38400, 4000, kPpsDelta, 1));
    ASSERT_TRUE(d);
    Line line;
    line.level(100, 0);
    line.level(399, 16000);
    line.level(10, 0);
    for (short m = 0; m < 30000; ++m) {
        line.level(1, static_cast<short>(1000 + m));
        line.level(1, static_cast<short>(-1000 - m));
    }
    line.level(100, 0);
    feed(d.get(), line.x);
    EXPECT_GT(d->state, 0);  // the burst closed (the last jump may start a candidate pulse)
    // n_bits stops at the size of the store instead of growing with the burst.
    EXPECT_EQ(d->n_bits, kGpsBitStoreBits);
    // A burst made only of edges gives no mark.
    EXPECT_EQ(d->n_pps, 0);
}

TEST(GpsDemodulator, ChannelRestingHighAfterResetDropsTheCandidate) {
    Decoder d = make_decoder();
    Line line;
    line.level(6000, 20000);
    feed(d.get(), line.x);
    EXPECT_EQ(d->state, 2);  // rise at frame 0 against the zero history, no fall, dropped
}

// ---- Marks from synthesized signals -----------------------------------------------------

GpsSignalOptions mono_48k() {
    GpsSignalOptions o;
    o.n_channels = 1;
    return o;
}

// Decodes the whole interleaved signal in one call, with the sample count divided by the channel
// count as the frame count. If the options are refused, it records a failed expectation and
// returns an empty list.
std::vector<KirvaPPS> decode_all(const GpsSignalOptions& o, const std::vector<short>& x) {
    Decoder d = decoder_for(o);
    EXPECT_TRUE(d);
    if (!d) return {};
    kirva_decode_gps(d.get(), x.data(), static_cast<long>(x.size()) / o.n_channels, nullptr);
    return marks(d.get());
}

TEST(GpsDecoderMarks, TwoPulsesOneSecondApart) {
    GpsSignalOptions o = mono_48k();
    GpsSignal signal(o);
    const std::vector<short> x = signal.render(static_cast<long>(2.2 * 48000));
    const std::vector<KirvaPPS> got = decode_all(o, x);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0] == signal.expected_mark(0));
    EXPECT_TRUE(got[1] == signal.expected_mark(1));
    // Marks one second apart differ by 48000 frames and 1000000 time units.
    EXPECT_EQ(got[1].position - got[0].position, 48000);
    EXPECT_EQ(got[1].time - got[0].time, 1000000);
    EXPECT_EQ(got[0].time, kirva_mktime(2013, 3, 23, 12, 35, 19, 0));
}

TEST(GpsDecoderMarks, PositionOfTheLastBurst) {
    GpsSignalOptions o = mono_48k();
    o.n_channels = 4;
    o.channel = 3;
    // A four-channel frame read on channel 3. After one burst the decoder holds the position that
    // burst carried.
    GpsSignal signal(o);
    const std::vector<short> x = signal.render(48000);
    Decoder d = decoder_for(o);
    kirva_decode_gps(d.get(), x.data(), 48000, nullptr);
    ASSERT_EQ(d->n_pps, 1);
    EXPECT_NEAR(d->latitude, kirva_test::nmea_latitude(o.latitude), 1e-12);
    EXPECT_NEAR(d->longitude, kirva_test::nmea_longitude(o.longitude), 1e-12);
    EXPECT_DOUBLE_EQ(d->altitude, o.altitude);
}

TEST(GpsDecoderMarks, BurstsThatDoNotDecodeGiveNoMark) {
    GpsSignalOptions o = mono_48k();
    // Six pulses fall in 5.9 s. Bursts 0 to 3 give no mark: one is missing, one has a damaged
    // checksum, one has two GGA sentences and no RMC, and one has a void RMC. So only pulses 4 and
    // 5 yield marks.
    o.burst = [o](long k, KirvaTime t) -> std::string {
        const std::string good = kirva_test::gprmc(t, 1, 2) + kirva_test::gpgga(t, 1, 2, 3);
        switch (k) {
            case 0: return "";  // no burst at all
            case 1: {           // a damaged checksum
                std::string bad = good;
                // Flipping the lowest bit of the first checksum character makes the checksum
                // disagree with the sentence.
                bad[bad.find('*') + 1] ^= 1;
                return bad;
            }
            case 2: return kirva_test::gpgga(t, 1, 2, 3) + kirva_test::gpgga(t, 1, 2, 3);
            case 3:
                return kirva_test::nmea_sentence("GPRMC,,V,,,,,,,,,,N") +
                       kirva_test::gpgga(t, 1, 2, 3);
            default: return good;
        }
    };
    GpsSignal signal(o);
    const std::vector<KirvaPPS> got = decode_all(o, signal.render(static_cast<long>(5.9 * 48000)));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0] == signal.expected_mark(4));
    EXPECT_TRUE(got[1] == signal.expected_mark(5));
}

TEST(GpsDecoderMarks, InvertedSignalWithInversionModeGivesTheSameMarks) {
    GpsSignalOptions o = mono_48k();
    o.noise_rms = 100;
    GpsSignal signal(o);
    std::vector<short> x = signal.render(3 * 48000);
    const std::vector<KirvaPPS> plain = decode_all(o, x);
    ASSERT_EQ(plain.size(), 3u);
    // Negating every sample turns rises into falls; the inversion mode brings back the same marks.
    for (short& s : x) s = static_cast<short>(-s);
    o.inverted = true;
    EXPECT_TRUE(decode_all(o, x) == plain);
    // Without the mode the negated signal shows no pulse.
    o.inverted = false;
    EXPECT_TRUE(decode_all(o, x).empty());
}

TEST(GpsDecoderMarks, MultiConstellationReceiverNeedsTheAnyTalkerMode) {
    GpsSignalOptions o = mono_48k();
    o.noise_rms = 100;
    // Sentences with the GN talker give no mark by default. KIRVA_GPS_ANY_TALKER accepts them and
    // yields three marks and the GGA altitude.
    o.burst = [](long, KirvaTime t) {
        return kirva_test::gprmc(t, 47.5, 8.25, "GN") + kirva_test::gpgga(t, 47.5, 8.25, 410, "GN");
    };
    GpsSignal signal(o);
    const std::vector<short> x = signal.render(3 * 48000);
    EXPECT_TRUE(decode_all(o, x).empty());
    Decoder d(kirva_new_gps_decoder(KIRVA_GPS_ANY_TALKER, 1, 1, 0.1, 4800, 48000, 8000, 3000));
    kirva_decode_gps(d.get(), x.data(), static_cast<long>(x.size()), nullptr);
    ASSERT_EQ(d->n_pps, 3);
    for (long k = 0; k < 3; ++k) EXPECT_TRUE(d->pps[k] == signal.expected_mark(k));
    EXPECT_DOUBLE_EQ(d->altitude, 410.0);
}

TEST(GpsDecoderMarks, PositionsBeyond32BitsDoNotWrap) {
    GpsSignalOptions o = mono_48k();
    GpsSignal signal(o);
    const std::vector<short> x = signal.render(2 * 48000);
    Decoder d = decoder_for(o);
    const long origin = (1L << 31) - 50000;  // as if 12.4 hours had passed
    d->frame_id = origin;
    // Mark positions count from frame_id, so the second mark lands beyond INT32_MAX and must be
    // stored without truncation.
    kirva_decode_gps(d.get(), x.data(), 2 * 48000, nullptr);
    ASSERT_EQ(d->n_pps, 2);
    EXPECT_EQ(d->pps[1].position, origin + signal.expected_mark(1).position);
    EXPECT_GT(d->pps[1].position, INT32_MAX);
}

// ---- The streaming call ----------------------------------------------------------------

TEST(GpsDecodeStream, EmptyBlockChangesNothing) {
    GpsSignalOptions o = mono_48k();
    GpsSignal signal(o);
    const std::vector<short> x = signal.render(30000);
    Decoder d = decoder_for(o);
    kirva_decode_gps(d.get(), x.data(), 30000, nullptr);
    // After decoding into a burst, a zero-length call must return 0, set the out pointer to
    // nullptr and leave every byte of the decoder unchanged.
    std::vector<unsigned char> before(sizeof(KirvaGPSDecoder));
    std::memcpy(before.data(), d.get(), before.size());
    KirvaPPS* pps = d->pps;
    EXPECT_EQ(kirva_decode_gps(d.get(), x.data(), 0, &pps), 0);
    EXPECT_EQ(pps, nullptr);
    EXPECT_EQ(std::memcmp(before.data(), d.get(), before.size()), 0);
}

TEST(GpsDecodeStream, ReturnsThisBlocksMarks) {
    GpsSignalOptions o = mono_48k();
    GpsSignal signal(o);
    Decoder d = decoder_for(o);
    std::vector<short> block(48000);
    long total = 0;
    for (int s = 0; s < 4; ++s) {
        signal.render(block.data(), 48000);
        // A non-null garbage value, to show the call writes the pointer on every return.
        KirvaPPS* pps = reinterpret_cast<KirvaPPS*>(&block);  // must be overwritten
        const long n = kirva_decode_gps(d.get(), block.data(), 48000, &pps);
        ASSERT_GE(n, 0);
        // With no mark the pointer is nullptr. Otherwise it points at the first new table entry,
        // d->pps + total.
        if (n == 0) {
            EXPECT_EQ(pps, nullptr);
        } else {
            EXPECT_EQ(pps, d->pps + total);
            for (long k = 0; k < n; ++k) EXPECT_TRUE(pps[k] == signal.expected_mark(total + k));
        }
        total += n;
    }
    EXPECT_EQ(total, 4);
    EXPECT_EQ(d->n_pps, 4);
}

// Decodes x in blocks whose lengths come from `next`, checking each call's count.
template <typename Next>
std::vector<KirvaPPS> decode_in_blocks(const GpsSignalOptions& o, const std::vector<short>& x,
                                       Next next) {
    Decoder d = decoder_for(o);
    const long n_frames = static_cast<long>(x.size()) / o.n_channels;
    long total = 0;
    for (long at = 0; at < n_frames;) {
        // next() may return 0, so empty calls are mixed in. The returned counts must add up to
        // n_pps, so no mark is counted twice or lost at a block boundary.
        const long n = std::min(next(), n_frames - at);
        const long found = kirva_decode_gps(d.get(), x.data() + at * o.n_channels, n, nullptr);
        EXPECT_GE(found, 0);
        total += found;
        at += n;
    }
    EXPECT_EQ(total, d->n_pps);
    return marks(d.get());
}

// A three-channel signal on channel 2, with AC coupling, a low-pass filter and noise, must give
// the same three marks whether decoded in one call, frame by frame or in random blocks.
TEST(GpsDecodeStream, BlockSplittingNeverChangesTheMarks) {
    GpsSignalOptions o;
    o.sample_rate = 22050;
    o.bit_rate = 2400;
    o.n_channels = 3;
    o.channel = 2;
    o.ac_coupling_hz = 5;
    o.low_pass_hz = 22050 / 4.0;
    o.noise_rms = 200;
    GpsSignal signal(o);
    const std::vector<short> x = signal.render(static_cast<long>(3.5 * 22050));
    const std::vector<KirvaPPS> whole = decode_all(o, x);
    ASSERT_EQ(whole.size(), 3u);
    for (long k = 0; k < 3; ++k) EXPECT_TRUE(whole[k] == signal.expected_mark(k));

    EXPECT_TRUE(decode_in_blocks(o, x, [] { return 1L; }) == whole);
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        // Mostly tiny blocks and empty calls, now and then a long one.
        std::uniform_int_distribution<long> small(0, 5), large(0, 20000), pick(0, 9);
        auto next = [&] { return pick(random) == 0 ? large(random) : small(random); };
        EXPECT_TRUE(decode_in_blocks(o, x, next) == whole);
    }
}

TEST(GpsDecodeStream, TableThatCannotGrowFailsAndResetRecovers) {
    GpsSignalOptions o = mono_48k();
    GpsSignal signal(o);
    const std::vector<short> x = signal.render(2 * 48000);
    Decoder d = decoder_for(o);
    // Decode up to the middle of the first burst, then pretend the table is too large to
    // double.
    const long half = 15000;
    ASSERT_EQ(kirva_decode_gps(d.get(), x.data(), half, nullptr), 0);
    KirvaPPS* const table = d->pps;
    d->n_pps = d->pps_capacity = LONG_MAX / 4;
    const int state = d->state;
    const long n_bits = d->n_bits, start = d->start, end = d->end, last_pps = d->last_pps;
    const long frame_id = d->frame_id;
    KirvaPPS* pps = table;
    // The call fails with -1 when a mark found in this block must be stored, and it leaves the out
    // pointer untouched.
    EXPECT_EQ(kirva_decode_gps(d.get(), x.data() + half, 48000 - half, &pps), -1);
    EXPECT_EQ(pps, table);  // untouched
    // The failing piece (the block after its first two frames) left its starting state.
    EXPECT_EQ(d->state, state);
    EXPECT_EQ(d->n_bits, n_bits);
    // start, end and last_pps are kept relative to frame_id, so the two committed frames move them
    // down by 2 while frame_id moves up by 2.
    EXPECT_EQ(d->frame_id, frame_id + 2);
    EXPECT_EQ(d->start, start - 2);
    EXPECT_EQ(d->end, end - 2);
    EXPECT_EQ(d->last_pps, last_pps - 2);
    EXPECT_EQ(d->pps, table);

    // A caller continues with a reset; frames then count from the reset.
    d->n_pps = 0;
    d->pps_capacity = 300;
    kirva_reset_gps_decoder(d.get(), 0);
    EXPECT_EQ(kirva_decode_gps(d.get(), x.data(), 2 * 48000, nullptr), 2);
    EXPECT_TRUE(d->pps[1] == signal.expected_mark(1));
}

TEST(GpsDecodeStreamDeath, ProgrammingErrorsStopTheProcess) {
    // The threadsafe style runs each death statement in a fresh run of the test binary. Each
    // expected text is the condition of the assertion that fails.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(kirva_decode_gps(nullptr, nullptr, 0, nullptr), "decoder != NULL");
    EXPECT_DEATH(kirva_reset_gps_decoder(nullptr, 0), "decoder != NULL");
    EXPECT_DEATH(kirva_free_gps_decoder(nullptr), "decoder != NULL");
    Decoder d = make_decoder();
    short frames[4] = {};
    EXPECT_DEATH(kirva_decode_gps(d.get(), frames, -1, nullptr), "n_frames >= 0");
    EXPECT_DEATH(kirva_decode_gps(d.get(), nullptr, 4, nullptr), "frames != NULL");
}

}  // namespace
