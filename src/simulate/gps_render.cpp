/*
 * Synthesizes a GPS receiver's timing line one frame at a time. clean_level derives the ideal
 * level of a frame from the current pulse's start and the serial bits of its burst. render then
 * shapes that level with the optional low-pass, high-pass, noise and inversion, and clamps it into
 * one channel of interleaved 16-bit frames. The pulse index, filter states, both random generators
 * and next_frame_ persist between calls, so consecutive render calls continue one signal. A
 * pulse's burst bits are built only when rendering crosses into that pulse's second.
 */
#include "gps_render.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "nmea_text.h"

namespace kirva_sim {

namespace {

// Gain of a first-order filter step with corner fc at the given rate.
double rc_of(double fc) { return 1.0 / (2.0 * std::numbers::pi * fc); }

}  // namespace

// Each character gives ten levels, hence the reserve. For 'A' (0x41, whose bits from the least
// significant are 1,0,0,0,0,0,1,0) the levels are 1, then 0,1,1,1,1,1,0,1, then 0.
std::vector<uint8_t> serial_levels(const std::string& text) {
    std::vector<uint8_t> levels;
    levels.reserve(text.size() * 10);
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        levels.push_back(1);  // start bit: the rise
        for (int b = 0; b < 8; ++b) levels.push_back(((byte >> b) & 1u) ? 0 : 1);
        levels.push_back(0);  // stop bit: back to rest
    }
    return levels;
}

// XOR with a constant that has bits above the 32-bit seed keeps the xorshift state nonzero for
// every seed, since a zero state would stay zero. The default burst captures a copy of the
// options, so its position and altitude are fixed at construction.
GpsSignal::GpsSignal(GpsSignalOptions options)
    : options_(std::move(options)), random_(0x9E3779B97F4A7C15ull ^ options_.seed) {
    if (!options_.burst) {
        const auto o = options_;
        options_.burst = [o](long, KirvaTime t) {
            return gprmc(t, o.latitude, o.longitude) +
                   gpgga(t, o.latitude, o.longitude, o.altitude);
        };
    }
    const double dt = 1.0 / options_.sample_rate;
    // With both corners at 0 the gains stay 1, and the low-pass in render becomes a pass-through.
    // Example: a 4800 Hz corner at 48000 Hz gives RC of about 3.32e-5 s and dt of 2.08e-5 s, so
    // the gain is near 0.386.
    if (options_.low_pass_hz > 0.0) low_pass_gain_ = dt / (rc_of(options_.low_pass_hz) + dt);
    if (options_.ac_coupling_hz > 0.0) {
        const double rc = rc_of(options_.ac_coupling_hz);
        high_pass_gain_ = rc / (rc + dt);
    }
    // With the defaults these are 4800 pulse frames, a first burst bit 5280 frames after the pulse
    // starts, and 10 frames per bit. burst_offset_ and bit_len_ stay fractional and are only cut
    // to a bit index in clean_level.
    pulse_frames_ = std::lround(options_.pps_duration * options_.sample_rate);
    burst_offset_ = pulse_frames_ + options_.nmea_delay * options_.sample_rate;
    bit_len_ = options_.sample_rate / options_.bit_rate;
    // pulse_ stays -1 until frame pulse_frame(0), which is 4800 by default, so every earlier frame
    // is at rest.
    next_pulse_start_ = pulse_frame(0);
}

KirvaCount GpsSignal::pulse_frame(long k) const {
    // Each pulse is computed from seconds rather than accumulated: pulse 2 with the defaults is at
    // 2.1 × 48000 = 100800.
    return std::llround((options_.first_pulse + static_cast<double>(k)) * options_.sample_rate);
}

KirvaPPS GpsSignal::expected_mark(long k) const {
    return KirvaPPS{pulse_frame(k) - 1, options_.first_time + k * 1000000LL};
}

std::string GpsSignal::burst_text(long k) const {
    return options_.burst(k, options_.first_time + k * 1000000LL);
}

void GpsSignal::start_pulse(long k) {
    pulse_ = k;
    pulse_start_ = pulse_frame(k);
    next_pulse_start_ = pulse_frame(k + 1);
    burst_high_ = serial_levels(burst_text(k));
}

// Approximately normal noise of unit variance: the sum of four uniform values, cheap enough
// for ten-minute recordings under the sanitizers.
double GpsSignal::gaussian() {
    double sum = 0.0;
    for (int k = 0; k < 4; ++k) {
        random_ ^= random_ << 13;
        random_ ^= random_ >> 7;
        random_ ^= random_ << 17;
        // Keeps the top 53 bits as a uniform value in [0, 1). Four of them sum to a mean of 2 and
        // a variance of 1/3, which the return line centres and scales by the square root of 3.
        sum += static_cast<double>(random_ >> 11) * 0x1.0p-53;
    }
    return (sum - 2.0) * 1.7320508075688772;  // variance 4/12, scaled to 1
}

double GpsSignal::clean_level(KirvaCount frame) {
    // Advances by at most one pulse per call, so it relies on render passing every frame in order.
    if (frame >= next_pulse_start_) start_pulse(pulse_ + 1);
    if (pulse_ < 0) return 0.0;
    const KirvaCount offset = frame - pulse_start_;
    if (offset < pulse_frames_) return options_.pps_amplitude;
    // Example with the defaults: frame 10100 of pulse 0 has offset 5300, so u = 20 and the level
    // is bit 2 of the burst. Frame 10000, at offset 5200, falls in the quiet gap (u = -80).
    const double u = static_cast<double>(offset) - burst_offset_;
    if (u < 0.0) return 0.0;
    const auto bit = static_cast<size_t>(u / bit_len_);
    if (bit >= burst_high_.size()) return 0.0;
    return burst_high_[bit] ? options_.nmea_amplitude : 0.0;
}

void GpsSignal::render(short* frames, long n_frames) {
    const int nc = options_.n_channels;
    for (long i = 0; i < n_frames; ++i, ++next_frame_) {
        double v = clean_level(next_frame_);
        // Always applied; with no low-pass corner the gain is 1 and the state just follows v.
        low_pass_state_ += low_pass_gain_ * (v - low_pass_state_);
        v = low_pass_state_;
        if (options_.ac_coupling_hz > 0.0) {
            high_pass_out_ = high_pass_gain_ * (high_pass_out_ + v - high_pass_in_);
            high_pass_in_ = v;
            v = high_pass_out_;
        }
        if (options_.noise_rms > 0.0) v += options_.noise_rms * gaussian();
        if (options_.inverted) v = -v;
        // The clamp stops at -32767 instead of the short minimum, so the range is symmetric.
        const auto sample = static_cast<short>(std::clamp(std::lround(v), -32767L, 32767L));
        for (int c = 0; c < nc; ++c) {
            if (c == options_.channel - 1) {
                frames[i * nc + c] = sample;
            } else {
                // Loud noise in the other channels: read by mistake, it would never decode.
                other_ = other_ * 1664525u + 1013904223u;
                frames[i * nc + c] = static_cast<short>(other_ >> 16);
            }
        }
    }
}

std::vector<short> GpsSignal::render(long n_frames) {
    // One short for every channel of every frame.
    std::vector<short> frames(static_cast<size_t>(n_frames * options_.n_channels));
    render(frames.data(), n_frames);
    return frames;
}

}  // namespace kirva_sim
