// Synthesized GPS timing signals: once a second a positive-going PPS pulse, then a burst of
// 8N1 serial NMEA sentences, in one channel of interleaved 16-bit frames.
//
// The serial line rests low; a rise begins a character (start bit); data bits go least
// significant first, a 0 bit at the high level and a 1 bit at the low level; the stop bit is
// low.  Optionally the polarity is inverted, the signal passes a first-order low-pass (a
// rounded edge) and a first-order high-pass (a sound card's AC coupling), and noise is added.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kirva.h"

namespace kirva_sim {

struct GpsSignalOptions {
    double sample_rate = 48000.0;
    double bit_rate = 4800.0;
    double pps_duration = 0.1;  // seconds the pulse stays high
    int n_channels = 2;
    int channel = 1;           // the GPS channel, from 1; the others carry loud noise
    double first_pulse = 0.1;  // seconds from the first frame to the first pulse
    KirvaTime first_time = 1364042119000000;  // 2013-03-23 12:35:19 UTC, time of pulse 0
    double nmea_delay = 0.01;                 // seconds from the pulse's end to the burst's start
    double pps_amplitude = 16000.0;
    double nmea_amplitude = 6000.0;
    double latitude = 50.841234;
    double longitude = -4.358333;
    double altitude = 545.4;
    bool inverted = false;
    double low_pass_hz = 0.0;     // corner of the edge-rounding low-pass; 0: none
    double ac_coupling_hz = 0.0;  // corner of the AC-coupling high-pass; 0: none
    double noise_rms = 0.0;
    uint32_t seed = 1;
    // Text of the burst after pulse k whose time is t; by default $GPRMC then $GPGGA.
    std::function<std::string(long k, KirvaTime t)> burst;
};

class GpsSignal {
public:
    explicit GpsSignal(GpsSignalOptions options);

    // Writes the next n_frames interleaved frames; successive calls continue the signal.
    void render(short* frames, long n_frames);
    std::vector<short> render(long n_frames);

    // First frame at the high level of pulse k.
    KirvaCount pulse_frame(long k) const;
    // The mark that pulse k should give: the decoder places a clean rise one frame before
    // the first high frame (the middle of the two frames whose difference shows it).
    KirvaPPS expected_mark(long k) const;
    // Pulse k's burst text as sent.
    std::string burst_text(long k) const;
    const GpsSignalOptions& options() const { return options_; }

private:
    double clean_level(KirvaCount frame);
    void start_pulse(long k);

    GpsSignalOptions options_;
    KirvaCount next_frame_ = 0;
    long pulse_ = -1;  // pulse whose second the next frame lies in (-1: before)
    KirvaCount pulse_start_ = 0;
    KirvaCount next_pulse_start_ = 0;
    long pulse_frames_ = 0;
    double burst_offset_ = 0.0;  // frames from the pulse's start to the burst's first bit
    double bit_len_ = 0.0;
    std::vector<uint8_t> burst_high_;  // level of each serial bit: 1 high, 0 low
    double low_pass_gain_ = 1.0;
    double high_pass_gain_ = 1.0;
    double low_pass_state_ = 0.0;
    double high_pass_in_ = 0.0;
    double high_pass_out_ = 0.0;
    double gaussian();

    uint64_t random_;
    uint32_t other_ = 12345;
};

// Line levels of a serial text: per character a start bit, eight data bits from the least
// significant, a stop bit; 1 marks the high level.
std::vector<uint8_t> serial_levels(const std::string& text);

}  // namespace kirva_sim
