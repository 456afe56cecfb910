// Ten-minute recordings through the GPS decoder: every pulse must give its mark, with the
// frame position and time that the synthesizer put into the signal, despite AC coupling,
// rounded edges, noise and random block boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "gps_signal.h"
#include "kirva.h"
#include "nmea_sentences.h"

namespace {

using kirva_test::GpsSignal;
using kirva_test::GpsSignalOptions;

struct Recording {
    double sample_rate;
    double bit_rate;
    bool inverted;
};

class GpsRecording : public testing::TestWithParam<Recording> {};

TEST_P(GpsRecording, EveryMarkWithItsPositionAndTime) {
    const Recording r = GetParam();
    GpsSignalOptions o;
    o.sample_rate = r.sample_rate;
    o.bit_rate = r.bit_rate;
    o.n_channels = 2;
    o.channel = 2;
    o.inverted = r.inverted;
    o.first_pulse = 0.1;
    o.ac_coupling_hz = 5;
    // The low-pass corner is a quarter of the sample rate: 5512.5 Hz at 22,050 Hz and 12,000 Hz at
    // 48,000 Hz, which rounds the pulse edges.
    o.low_pass_hz = r.sample_rate / 4;
    o.noise_rms = 200;
    o.latitude = -12.345678;
    o.longitude = 123.456789;
    o.altitude = 1234.5;
    GpsSignal signal(o);

    // The unique_ptr hands the decoder to kirva_free_gps_decoder on every exit, including a failed
    // ASSERT. The inversion flag is set only for inverted cases.
    std::unique_ptr<KirvaGPSDecoder, void (*)(KirvaGPSDecoder*)> decoder(
        kirva_new_gps_decoder(r.inverted ? KIRVA_SIGNAL_INVERSION : 0, o.channel, o.n_channels,
                              o.pps_duration, o.bit_rate, o.sample_rate, 8000, 3000),
        kirva_free_gps_decoder);
    ASSERT_TRUE(decoder);

    // Rendered and decoded block by block, up to a second each, so memory stays small.
    const long n_seconds = 600;
    // At 22,050 Hz this is 600 × 22,050 = 13,230,000 frames.
    const long n_frames = static_cast<long>(n_seconds * r.sample_rate);
    // Seeding with the sample rate gives each case its own block boundaries, and the same
    // boundaries on every run.
    std::mt19937 random(static_cast<unsigned>(r.sample_rate));
    std::uniform_int_distribution<long> block_len(1, static_cast<long>(r.sample_rate));
    // The buffer holds sample_rate frames of two interleaved channels, enough for the longest
    // block that block_len can draw.
    std::vector<short> block(static_cast<size_t>(r.sample_rate) * 2);
    std::vector<KirvaPPS> got;
    for (long at = 0; at < n_frames;) {
        // The last block is clipped so the total is exactly n_frames.
        const long n = std::min(block_len(random), n_frames - at);
        signal.render(block.data(), n);
        KirvaPPS* pps = nullptr;
        const long found = kirva_decode_gps(decoder.get(), block.data(), n, &pps);
        ASSERT_GE(found, 0);
        // Marks from each block are appended in call order, so marks are counted across block
        // boundaries.
        got.insert(got.end(), pps, pps + found);
        at += n;
    }

    // The signal has one pulse per second, so 600 seconds must give exactly 600 marks.
    ASSERT_EQ(got.size(), static_cast<size_t>(n_seconds));
    for (long k = 0; k < n_seconds; ++k) {
        const KirvaPPS want = signal.expected_mark(k);
        ASSERT_EQ(got[k].position, want.position) << "pulse " << k;
        ASSERT_EQ(got[k].time, want.time) << "pulse " << k;
    }
    EXPECT_NEAR(decoder->latitude, kirva_test::nmea_latitude(o.latitude), 1e-12);
    EXPECT_NEAR(decoder->longitude, kirva_test::nmea_longitude(o.longitude), 1e-12);
    EXPECT_DOUBLE_EQ(decoder->altitude, o.altitude);
}

INSTANTIATE_TEST_SUITE_P(Rates, GpsRecording,
                         testing::Values(Recording{22050, 2400, false},
                                         Recording{48000, 4800, false},
                                         Recording{48000, 4800, true}),
                         [](const testing::TestParamInfo<Recording>& info) {
                             // Names each case by its rate, for example "22050Hz" or
                             // "48000HzInverted".
                             return std::to_string(static_cast<int>(info.param.sample_rate)) +
                                    "Hz" + (info.param.inverted ? "Inverted" : "");
                         });

}  // namespace
