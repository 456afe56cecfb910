// The fast GPS demodulator against the reference: the same signals, cut into the same blocks,
// must leave identical marks, decoder records and counters after every block, with vectors
// and with plain loops.  And the counters say what the channel showed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gps_signal.h"
#include "kirva.h"
#include "kirva_gps_internal.h"
#include "nmea_sentences.h"

// Runs five demodulator variants side by side over rendered GPS signals and over synthetic step
// signals, checks them against the reference, and then checks the decoder counters on their own.
// Each variant gets the same blocks. After each block, every variant's marks, raw decoder record
// and counters are compared with the reference decoder at index 0. cases() builds the signal and
// decoder settings, and split() picks reproducible block lengths from a seed. snapshot() captures
// a decoder's state with its per-decoder pointers zeroed, and expect_same() compares two captures.
// decode_stats() renders a signal, decodes it in one call and returns the counters for the
// GpsDecoderStats tests.
long decode_gps_fast_portable(KirvaGPSDecoder* decoder, const short* frames, long n_frames,
                              GpsLanes lanes);

namespace {

using kirva_test::GpsSignal;
using kirva_test::GpsSignalOptions;

// Lets unique_ptr release decoders through kirva_free_gps_decoder, so decoders are freed even when
// an ASSERT returns early from a test.
struct DecoderDeleter {
    void operator()(KirvaGPSDecoder* d) const { kirva_free_gps_decoder(d); }
};
using Decoder = std::unique_ptr<KirvaGPSDecoder, DecoderDeleter>;

// The fast demodulator again, built with the portable vector code that targets other than
// x86 run (tests/CMakeLists.txt).
long decode_gps_portable(KirvaGPSDecoder* d, const short* frames, long n_frames) {
    // Adapts the lane-parameterised entry point to the GpsDemodulator shape, with the lane count
    // fixed at kWidest.
    return decode_gps_fast_portable(d, frames, n_frames, GpsLanes::kWidest);
}

constexpr int kN = 5;
// Index 0 must stay the reference: the tests snapshot d[0] and compare every other index against
// it, and kNames is read with the same index.
constexpr GpsDemodulator kDemodulators[kN] = {decode_gps_reference, decode_gps, decode_gps_narrow,
                                              decode_gps_plain, decode_gps_portable};
constexpr const char* kNames[kN] = {"reference", "fast", "fast, 8 lanes", "fast, plain loops",
                                    "fast, portable vectors"};

// One scenario: options for the renderer plus the settings passed to kirva_new_gps_decoder, so
// signal and decoder can be made to disagree.
struct Case {
    std::string what;
    GpsSignalOptions signal;
    int channel = 0;  // decoded channel; 0: the signal's
    // Passed unchanged as the decoder's mode flags; the cases set KIRVA_GPS_ANY_TALKER or
    // KIRVA_SIGNAL_INVERSION here.
    int mode = 0;
    // Thresholds given to the decoder as pps_delta and nmea_delta; only the lowered-threshold and
    // noise-channel cases change them.
    short pps_delta = 8000;
    short nmea_delta = 3000;
    double decoder_rate = 0.0;  // 0: the signal's
    int dc_offset = 0;          // added to the GPS channel, saturating
    // The other channels: the renderer's loud noise, silence, or a quiet hiss of a few units.
    // Loud noise hides a kernel that reads the wrong channel; silence and hiss do not.
    enum Others { kLoud, kSilent, kQuiet } others = kLoud;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    // Every case starts from AC coupling at 5 Hz, a 12 kHz low pass and noise rms 200, and the
    // lambda then overrides only what that case is about.
    auto add = [&](std::string what, auto change) {
        Case c;
        c.what = std::move(what);
        c.signal.ac_coupling_hz = 5;
        c.signal.low_pass_hz = 12000;
        c.signal.noise_rms = 200;
        change(c);
        all.push_back(std::move(c));
    };
    add("stereo, channel 1, noise 200", [](Case&) {});
    // Turns off all three defaults, so this is the one case with an unfiltered, noiseless signal.
    add("stereo, channel 2, clean", [](Case& c) {
        c.signal.channel = 2;
        c.signal.noise_rms = 0;
        c.signal.ac_coupling_hz = 0;
        c.signal.low_pass_hz = 0;
    });
    for (double rms : {600.0, 1500.0, 3000.0})
        add("noise " + std::to_string(static_cast<int>(rms)),
            [rms](Case& c) { c.signal.noise_rms = rms; });
    add("mono", [](Case& c) { c.signal.n_channels = 1; });
    add("3 channels, channel 3", [](Case& c) {
        c.signal.n_channels = 3;
        c.signal.channel = 3;
    });
    add("4 channels, channel 2", [](Case& c) {
        c.signal.n_channels = 4;
        c.signal.channel = 2;
    });
    add("8 channels, channel 8", [](Case& c) {
        c.signal.n_channels = 8;
        c.signal.channel = 8;
    });
    add("44.1 kHz", [](Case& c) { c.signal.sample_rate = 44100; });
    add("GN talker, any talker", [](Case& c) {
        c.signal.burst = [](long, KirvaTime t) {
            return kirva_test::gprmc(t, 50.8, 4.3, "GN") +
                   kirva_test::gpgga(t, 50.8, 4.3, 99, "GN");
        };
        c.mode = KIRVA_GPS_ANY_TALKER;
    });
    // Same GN burst as the case above but with mode 0, so the decoder rejects each burst; the
    // variants must still agree on how they fail.
    add("GN talker, GP only", [](Case& c) {
        c.signal.burst = [](long, KirvaTime t) {
            return kirva_test::gprmc(t, 50.8, 4.3, "GN") +
                   kirva_test::gpgga(t, 50.8, 4.3, 99, "GN");
        };
    });
    add("inverted", [](Case& c) {
        c.signal.inverted = true;
        c.mode = KIRVA_SIGNAL_INVERSION;
    });
    // The signal is inverted but the mode lacks KIRVA_SIGNAL_INVERSION, so the decoder sees every
    // pulse upside down.
    add("inverted signal, normal decoder", [](Case& c) { c.signal.inverted = true; });
    // Applied to the rendered frames in the test body, not by the renderer.
    add("DC offset -20000, clipped", [](Case& c) { c.dc_offset = -20000; });
    add("DC offset +12000, clipped", [](Case& c) { c.dc_offset = 12000; });
    add("every other burst dropped, one garbled", [](Case& c) {
        // k numbers the bursts: odd ones send nothing, and burst 2 has bit 0 of character 10
        // flipped.
        c.signal.burst = [](long k, KirvaTime t) {
            if (k % 2 == 1) return std::string();
            std::string s = kirva_test::gprmc(t, 50.8, 4.3) + kirva_test::gpgga(t, 50.8, 4.3, 9);
            if (k == 2) s[10] ^= 1;
            return s;
        };
    });
    add("signal 100 ppm fast", [](Case& c) {
        // 48000 × 1.0001 = 48004.8 and 48000 × 0.9999 = 47995.2, so the decoder's assumed rate is
        // 100 ppm off the signal's.
        c.decoder_rate = 48000;
        c.signal.sample_rate = 48004.8;
    });
    add("signal 100 ppm slow", [](Case& c) {
        c.decoder_rate = 48000;
        c.signal.sample_rate = 47995.2;
    });
    add("a tenth of the level", [](Case& c) {
        c.signal.pps_amplitude /= 10;
        c.signal.nmea_amplitude /= 10;
        c.signal.noise_rms = 20;
    });
    // Same weak signal as the previous case, with both thresholds also divided by ten.
    add("a tenth of the level, thresholds lowered", [](Case& c) {
        c.signal.pps_amplitude /= 10;
        c.signal.nmea_amplitude /= 10;
        c.signal.noise_rms = 20;
        c.pps_delta = 800;
        c.nmea_delta = 300;
    });
    // Decodes channel 2 of the stereo signal, which holds the renderer's noise instead of the GPS
    // signal.
    add("noise channel read by mistake", [](Case& c) { c.channel = 2; });
    // Thresholds of 1 on the noise channel let the smallest sample differences reach the threshold
    // comparisons.
    add("noise channel, thresholds 1", [](Case& c) {
        c.channel = 2;
        c.pps_delta = 1;
        c.nmea_delta = 1;
    });
    add("two frames per serial bit: every run counts", [](Case& c) {
        // At 9600 frames/s, with the low pass off and loud noise.
        c.signal.sample_rate = 9600;
        c.signal.low_pass_hz = 0;
        c.signal.noise_rms = 1000;
    });
    add("9600 bit/s, 0.05 s pulse", [](Case& c) {
        c.signal.bit_rate = 9600;
        c.signal.pps_duration = 0.05;
    });
    // Every frame width the kernels serve, the GPS channel in each place, the others silent or
    // quiet.
    for (int n_channels : {2, 4, 8})
        for (int channel = 1; channel <= n_channels; ++channel)
            for (Case::Others others : {Case::kSilent, Case::kQuiet})
                add(std::to_string(n_channels) + " channels, channel " + std::to_string(channel) +
                        (others == Case::kSilent ? ", the others silent" : ", the others quiet"),
                    [=](Case& c) {
                        // The three widths give 2 + 4 + 8 = 14 channel positions, each built
                        // twice, once silent and once quiet: 28 cases.
                        c.signal.n_channels = n_channels;
                        c.signal.channel = channel;
                        c.others = others;
                    });
    return all;
}

// One decoder's state after a block, in a form that two decoders can be compared on.
struct Snapshot {
    std::vector<KirvaPPS> marks;
    std::vector<unsigned char> record;  // everything but the table pointer and capacity
    KirvaGPSStats stats;
};

Snapshot snapshot(const KirvaGPSDecoder* d) {
    Snapshot s;
    // Copies the marks out of the decoder's table so they survive the later blocks.
    s.marks.assign(d->pps, d->pps + d->n_pps);
    // pps, pps_capacity and frames are zeroed in the copy because they differ between decoders
    // that are otherwise in the same state; all other bytes must match.
    KirvaGPSDecoder copy = *d;
    copy.pps = nullptr;
    copy.pps_capacity = 0;
    copy.frames = nullptr;
    s.record.resize(sizeof copy);
    std::memcpy(s.record.data(), &copy, sizeof copy);
    kirva_gps_decoder_stats(d, &s.stats);
    return s;
}

void expect_same(const Snapshot& a, const Snapshot& b, const char* who) {
    SCOPED_TRACE(who);
    // ASSERT returns from expect_same when the counts differ, so the loop below never indexes past
    // the shorter vector.
    ASSERT_EQ(a.marks.size(), b.marks.size());
    for (size_t k = 0; k < a.marks.size(); ++k) {
        EXPECT_EQ(a.marks[k].position, b.marks[k].position) << "mark " << k;
        EXPECT_EQ(a.marks[k].time, b.marks[k].time) << "mark " << k;
    }
    EXPECT_TRUE(a.record == b.record) << "decoder records differ";
    // Compared byte for byte, so a new field in KirvaGPSStats is covered without touching this
    // code.
    EXPECT_EQ(std::memcmp(&a.stats, &b.stats, sizeof a.stats), 0) << "counters differ";
}

// Block lengths: one block, 64k frames, random lengths up to 200,000 frames, and tiny ones.
std::vector<long> split(long n, int how, uint32_t seed) {
    // how 0 gives one block of n, and the last block is always cut to what remains: n = 150000
    // with how 1 gives 65536, 65536, 18928.
    std::vector<long> blocks;
    // Seeded, so a failing split can be rerun with the same lengths.
    std::mt19937 random(seed);
    // A zero-length draw from how 3 adds a block of 0 frames without advancing, which checks that
    // empty calls leave every variant unchanged.
    for (long at = 0; at < n;) {
        long len = n;
        if (how == 1) len = 65536;
        if (how == 2) len = std::uniform_int_distribution<long>(1, 200000)(random);
        if (how == 3)
            len = std::uniform_int_distribution<long>(0, 2)(random) == 0
                      ? std::uniform_int_distribution<long>(0, 9)(random)
                      : std::uniform_int_distribution<long>(1, 7000)(random);
        len = std::min(len, n - at);
        blocks.push_back(len);
        at += len;
    }
    return blocks;
}

TEST(GpsDemodulators, FastAgreesWithReferenceAfterEveryBlock) {
    constexpr long kSeconds = 4;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        GpsSignal signal(c.signal);
        const GpsSignalOptions& o = c.signal;
        // For example, 4 × 48000 = 192000 frames, or 176400 at 44.1 kHz.
        const long n = static_cast<long>(kSeconds * o.sample_rate);
        std::vector<short> frames = signal.render(n);
        if (c.dc_offset != 0)
            for (long i = 0; i < n; ++i) {
                // Frames are interleaved, so channel c (1-based) of frame i is at i × n_channels +
                // c − 1: with 4 channels, channel 2 of frame 10 is at 41.
                short& s = frames[static_cast<size_t>(i * o.n_channels + o.channel - 1)];
                // The sum is formed in int and clamped, so it saturates at the short limits
                // instead of wrapping.
                s = static_cast<short>(std::clamp(s + c.dc_offset, -32768, 32767));
            }
        if (c.others != Case::kLoud) {
            // A fixed seed gives the same hiss on each run, with levels from −6 to 6.
            std::mt19937 hiss(7);
            std::uniform_int_distribution<int> level(-6, 6);
            for (size_t i = 0; i < frames.size(); ++i)
                if (static_cast<int>(i % static_cast<size_t>(o.n_channels)) != o.channel - 1)
                    frames[i] = c.others == Case::kSilent ? 0 : static_cast<short>(level(hiss));
        }
        // Zero in the case means using the signal's own channel and rate.
        const int channel = c.channel != 0 ? c.channel : o.channel;
        const double rate = c.decoder_rate != 0 ? c.decoder_rate : o.sample_rate;
        if (c.others != Case::kLoud) {
            // Every pulse of the clean channel is a mark, so that a variant that loses them
            // cannot agree with the reference by finding nothing either.
            Decoder reference(kirva_new_gps_decoder(c.mode, channel, o.n_channels, o.pps_duration,
                                                    o.bit_rate, rate, c.pps_delta, c.nmea_delta));
            ASSERT_TRUE(reference);
            ASSERT_GE(
                decode_gps_block(reference.get(), frames.data(), n, nullptr, decode_gps_reference),
                0);
            // With the other channels quiet, one mark is expected per rendered second: four.
            EXPECT_EQ(reference->n_pps, kSeconds) << "the reference found too few marks";
        }
        for (int how = 0; how < 4; ++how) {
            SCOPED_TRACE("split " + std::to_string(how));
            // New decoders for each split, so every split starts from a fresh state.
            Decoder d[kN];
            for (Decoder& one : d) {
                one.reset(kirva_new_gps_decoder(c.mode, channel, o.n_channels, o.pps_duration,
                                                o.bit_rate, rate, c.pps_delta, c.nmea_delta));
                ASSERT_TRUE(one);
            }
            long at = 0;
            // The seed 17 + how differs between split kinds but is the same on every run.
            for (long len : split(n, how, 17u + static_cast<uint32_t>(how))) {
                long found[kN];
                for (int k = 0; k < kN; ++k)
                    found[k] = decode_gps_block(d[k].get(), frames.data() + at * o.n_channels, len,
                                                nullptr, kDemodulators[k]);
                at += len;
                const Snapshot reference = snapshot(d[0].get());
                for (int k = 1; k < kN; ++k) {
                    // The return values must match before the state is compared.
                    ASSERT_EQ(found[k], found[0]) << kNames[k] << " at " << at;
                    expect_same(reference, snapshot(d[k].get()), kNames[k]);
                    // FAIL returns from the test body, so the first block where any variant
                    // diverges ends the test and reports where that block ends.
                    if (HasFailure()) FAIL() << "after the block ending at frame " << at;
                }
            }
        }
    }
}

// Piecewise-constant signals whose steps are one unit either side of the thresholds and whose
// pulses end one frame either side of the acceptance limits: the boundaries that natural
// signals seldom hit.
TEST(GpsDemodulators, FastAgreesWithReferenceOnBoundarySteps) {
    // 4800 frames/s, 480 bit/s, 0.1 s: pps_len 480, error_len 24, bit_len 10.
    constexpr short kPps = 900, kNmea = 300;
    // The GPS-like signal goes on the last channel; with one channel there is nothing else.
    for (int n_channels : {1, 2, 3}) {
        for (uint32_t seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE("channels " + std::to_string(n_channels) + ", seed " +
                         std::to_string(seed));
            std::mt19937 random(seed);
            // pick(n) draws 0 to n − 1 from the seeded generator, so each seed repeats its signal.
            auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
            std::vector<short> mono;
            int level = 0;
            auto push = [&](int len) {
                // A ramp over two frames makes half-size differences, a jump full ones.
                if (pick(3) == 0 && !mono.empty())
                    mono.push_back(static_cast<short>((mono.back() + level) / 2));
                mono.insert(mono.end(), static_cast<size_t>(len), static_cast<short>(level));
            };
            auto step = [&](int threshold, int sign) {
                // Moves the level by threshold − 1, threshold or threshold + 1, for example 299,
                // 300 or 301 for kNmea, kept within the short range.
                level = std::clamp(level + sign * (threshold - 1 + pick(3)), -32768, 32767);
            };
            while (mono.size() < 60000) {
                if (pick(3) == 0) {
                    // A pulse whose length lies at one of the acceptance limits, or anywhere.
                    const int sign = pick(4) == 0 ? -1 : 1;
                    step(kPps, sign);
                    // Lengths 440–519 spread around 480, while 455–458 and 501–504 straddle 456
                    // and 504, which are 480 ∓ 24.
                    const int len = pick(3) == 0 ? 440 + pick(80) : (pick(2) ? 455 : 501) + pick(4);
                    push(len);
                    step(kPps, -sign);
                    push(1 + pick(200));
                } else {
                    // Serial-like steps, some within two frames of each other.
                    step(kNmea, pick(2) ? 1 : -1);
                    push(pick(2) ? 1 + pick(3) : 1 + pick(40));
                }
                // About one iteration in fifty, the level drops back to zero, so the steps do not
                // pile up against the clamp limits.
                if (pick(50) == 0) level = 0;
            }
            std::vector<short> frames(mono.size() * static_cast<size_t>(n_channels));
            for (size_t i = 0; i < mono.size(); ++i)
                for (int c = 0; c < n_channels; ++c)
                    frames[i * static_cast<size_t>(n_channels) + static_cast<size_t>(c)] =
                        c == n_channels - 1 ? mono[i] : static_cast<short>(i * 7919);
            const long n = static_cast<long>(mono.size());
            // Odd seeds use mode 1 and even seeds mode 0.
            const int mode = static_cast<int>(seed % 2);
            Decoder d[kN];
            for (Decoder& one : d)
                one.reset(kirva_new_gps_decoder(mode, n_channels, n_channels, 0.1, 480, 4800, kPps,
                                                kNmea));
            long at = 0;
            // seed % 4 picks the split kind, so each of the four kinds gets three of the twelve
            // seeds.
            for (long len : split(n, static_cast<int>(seed % 4), seed)) {
                for (int k = 0; k < kN; ++k)
                    decode_gps_block(d[k].get(), frames.data() + at * n_channels, len, nullptr,
                                     kDemodulators[k]);
                at += len;
                for (int k = 1; k < kN; ++k) {
                    expect_same(snapshot(d[0].get()), snapshot(d[k].get()), kNames[k]);
                    if (HasFailure()) FAIL() << "after the block ending at frame " << at;
                }
            }
        }
    }
}

// ---- What the counters say ----------------------------------------------------------------

KirvaGPSStats decode_stats(const GpsSignalOptions& o, int channel, int mode, short pps_delta,
                           short nmea_delta, long seconds = 3) {
    // Renders the signal and decodes it in one kirva_decode_gps call. Each frame must be counted,
    // and the marks counter must equal the decoder's n_pps.
    GpsSignal signal(o);
    const long n = static_cast<long>(seconds * o.sample_rate);
    const std::vector<short> frames = signal.render(n);
    Decoder d(kirva_new_gps_decoder(mode, channel, o.n_channels, o.pps_duration, o.bit_rate,
                                    o.sample_rate, pps_delta, nmea_delta));
    EXPECT_GE(kirva_decode_gps(d.get(), frames.data(), n, nullptr), 0);
    KirvaGPSStats stats;
    kirva_gps_decoder_stats(d.get(), &stats);
    EXPECT_EQ(stats.frames, n);
    EXPECT_EQ(stats.marks, d->n_pps);
    return stats;
}

TEST(GpsDecoderStats, CleanSignalCountsEveryPulseAndBurst) {
    GpsSignalOptions o;
    // Default signal, channel 1, mode 0 and the standard thresholds.
    const KirvaGPSStats s = decode_stats(o, 1, 0, 8000, 3000);
    EXPECT_EQ(s.marks, 3);
    EXPECT_EQ(s.pulses, 3);
    EXPECT_EQ(s.rises, 3);
    EXPECT_EQ(s.bursts, 3);
    EXPECT_EQ(s.largest_rise, 16000);
    // The seven failure counters together must be zero.
    EXPECT_EQ(s.no_burst + s.no_sentence + s.garbled + s.other_talker + s.other_sentence +
                  s.no_rmc + s.no_fix,
              0);
}

TEST(GpsDecoderStats, WeakSignalShowsItsLargestRiseBelowTheThreshold) {
    GpsSignalOptions o;
    o.pps_amplitude = 1600;
    o.nmea_amplitude = 600;
    // A rise of 1600 stays under the 8000 threshold, so no rise is counted, but largest_rise still
    // records it.
    const KirvaGPSStats s = decode_stats(o, 1, 0, 8000, 3000);
    EXPECT_EQ(s.marks, 0);
    EXPECT_EQ(s.rises, 0);
    EXPECT_EQ(s.largest_rise, 1600);
}

// Each reason gives every burst the same defect, so all three pulses get a burst that ends in that
// one counter, and no mark is made.
TEST(GpsDecoderStats, EachReasonABurstFailsIsCounted) {
    struct Reason {
        const char* what;
        std::function<std::string(long, KirvaTime)> burst;
        // Pointer to the counter this reason must raise, read below as s.*r.counter.
        long KirvaGPSStats::*counter;
        int mode = 0;
    };
    const Reason reasons[] = {
        {"no burst", [](long, KirvaTime) { return std::string(); }, &KirvaGPSStats::no_burst},
        {"no sentence", [](long, KirvaTime) { return std::string(40, 'x'); },
         &KirvaGPSStats::no_sentence},
        {"checksum",
         [](long, KirvaTime t) {
             std::string s = kirva_test::gprmc(t, 50, 4) + kirva_test::gpgga(t, 50, 4, 1);
             // Changes a character after the checksum was formed, so the checksum no longer
             // matches.
             s[12] ^= 2;
             return s;
         },
         &KirvaGPSStats::garbled},
        {"GN talker",
         [](long, KirvaTime t) {
             return kirva_test::gprmc(t, 50, 4, "GN") + kirva_test::gpgga(t, 50, 4, 1, "GN");
         },
         &KirvaGPSStats::other_talker},
        {"other sentence",
         [](long, KirvaTime t) {
             // The first sentence is a GSA, not one of the two types decoded.
             return kirva_test::nmea_sentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1") +
                    kirva_test::gprmc(t, 50, 4);
         },
         &KirvaGPSStats::other_sentence},
        {"no RMC",
         [](long, KirvaTime t) {
             // Two GGA and no RMC, so there is a position but no time.
             return kirva_test::gpgga(t, 50, 4, 1) + kirva_test::gpgga(t, 50, 4, 1);
         },
         &KirvaGPSStats::no_rmc},
        {"no fix",
         [](long, KirvaTime t) {
             // RMC with status V and empty time and date fields.
             return kirva_test::nmea_sentence("GPRMC,,V,,,,,,,,,,N") +
                    kirva_test::gpgga(t, 50, 4, 1);
         },
         &KirvaGPSStats::no_fix},
    };
    for (const Reason& r : reasons) {
        SCOPED_TRACE(r.what);
        GpsSignalOptions o;
        o.first_pulse = 0.005;  // the third pulse's wait for a burst ends within 3 s
        o.burst = r.burst;
        const KirvaGPSStats s = decode_stats(o, 1, r.mode, 8000, 3000);
        EXPECT_EQ(s.marks, 0);
        EXPECT_EQ(s.pulses, 3);
        EXPECT_EQ(s.bursts, 3);
        EXPECT_EQ(s.*r.counter, 3);
    }
}

TEST(GpsDecoderStats, ResetClearsTheCounters) {
    GpsSignalOptions o;
    GpsSignal signal(o);
    const std::vector<short> frames = signal.render(96000);
    Decoder d(kirva_new_gps_decoder(0, 1, 2, 0.1, 4800, 48000, 8000, 3000));
    // 96000 frames hold two pulses, so two marks.
    ASSERT_EQ(kirva_decode_gps(d.get(), frames.data(), 96000, nullptr), 2);
    kirva_reset_gps_decoder(d.get(), 0);
    KirvaGPSStats s;
    kirva_gps_decoder_stats(d.get(), &s);
    // Value-initialised, so every counter is zero; a reset must leave all the bytes the same.
    const KirvaGPSStats zero{};
    EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);
}

}  // namespace
