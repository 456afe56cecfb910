/*
 * Simulates a sound card's input. signal_options turns the capture options into a GPS signal with
 * a pulse on each whole UTC second and an NMEA burst per second. Capture::render fills blocks from
 * that signal, then writes a test tone on every other channel.
 */
#include "capture.h"

#include <cmath>
#include <numbers>

#include "nmea_text.h"

namespace kirva_sim {

namespace {

constexpr double kToneAmplitude = 8000.0;
constexpr KirvaTime kFirstPulseMargin = 50000;
// A sound card's input: AC-coupled, and rounded above 20 kHz where the rate allows.
constexpr double kAcCouplingHz = 2.0;
constexpr double kLowPassHz = 20000.0;

GpsSignalOptions signal_options(const CaptureOptions& o) {
    // The pulse of each whole UTC second; times are those of the sound card's true clock.
    KirvaTime first_time = (o.start + 999999) / 1000000 * 1000000;
    if (first_time - o.start < kFirstPulseMargin) first_time += 1000000;
    GpsSignalOptions g;
    // At 48000 Hz and 10 ppm the card runs at 48000.48 Hz.
    g.sample_rate = o.rate * (1.0 + o.ppm * 1e-6);
    g.n_channels = o.channels;
    g.channel = o.gps_channel;
    g.first_time = first_time;
    g.first_pulse = static_cast<double>(first_time - o.start) / 1e6;
    g.noise_rms = o.noise;
    g.ac_coupling_hz = kAcCouplingHz;
    g.low_pass_hz = kLowPassHz < g.sample_rate / 2 ? kLowPassHz : 0.0;
    // g is captured as it stands here, before burst is set; any second listed in dropped gets an
    // empty burst.
    g.burst = [talker = o.talker, dropped = o.dropped, g](long k, KirvaTime t) -> std::string {
        if (dropped.count(k) != 0) return "";
        return gprmc(t, g.latitude, g.longitude, talker.c_str()) +
               gpgga(t, g.latitude, g.longitude, g.altitude, talker.c_str());
    };
    return g;
}

}  // namespace

Capture::Capture(const CaptureOptions& options)
    : options_(options), signal_(signal_options(options)) {}

void Capture::render(short* frames, long n_frames) {
    signal_.render(frames, n_frames);
    const double rate = signal_.options().sample_rate;
    const int channels = options_.channels;
    for (long f = 0; f < n_frames && options_.tone > 0.0; ++f) {
        // written_ keeps the phase continuous across calls; the skewed rate is used, so the tone
        // follows the card's own clock.
        const double phase =
            2.0 * std::numbers::pi * options_.tone * static_cast<double>(written_ + f) / rate;
        const auto v = static_cast<short>(std::lround(kToneAmplitude * std::sin(phase)));
        for (int ch = 1; ch <= channels; ++ch)
            if (ch != options_.gps_channel) frames[f * channels + ch - 1] = v;
    }
    written_ += n_frames;
}

}  // namespace kirva_sim
