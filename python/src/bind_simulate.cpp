// The simulated raw capture of `kirva simulate` as an int16 array: the GPS receiver's output
// on one channel (the shared renderer of src/simulate), a tone or noise on the others.  It
// gives kirva.example() a real-looking station signal without a receiver.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>

#include "binding_common.h"
#include "gps_render.h"
#include "nmea_text.h"

namespace kirva_python {

namespace {

// As `kirva simulate` draws it: the first pulse at least this long after frame 0, so that its
// rise is seen; the tone's amplitude; the AC coupling of a sound card's input.
constexpr KirvaTime kFirstPulseMargin = 50000;
constexpr double kToneAmplitude = 8000.0;
constexpr double kAcCouplingHz = 2.0;
constexpr double kLowPassHz = 20000.0;
// 512 MiB of samples: far beyond an example, short of exhausting a small machine.
constexpr long kMaxSamples = 1L << 28;

py::array simulate_capture(long n_frames, int rate, int channels, int gps_channel, double ppm,
                           KirvaTime start, double tone, double noise) {
    if (n_frames < 1) throw py::value_error("frames must be at least 1");
    if (rate < 1000 || rate > 768000)
        throw py::value_error("rate must lie between 1000 and 768000");
    if (channels < 1 || channels > static_cast<int>(KIRVA_MAX_CHANNELS))
        throw py::value_error("channels must lie between 1 and " +
                              std::to_string(KIRVA_MAX_CHANNELS));
    if (gps_channel < 1 || gps_channel > channels)
        throw py::value_error("gps_channel must be one of the channels, counted from 1");
    if (n_frames > kMaxSamples / channels)
        throw py::value_error("at most " + std::to_string(kMaxSamples) + " samples");
    if (!(std::fabs(ppm) <= 1000.0)) throw py::value_error("ppm must lie within +-1000");
    if (!(tone >= 0.0) || !std::isfinite(tone)) throw py::value_error("tone must be >= 0 Hz");
    if (!(noise >= 0.0 && noise <= 10000.0))
        throw py::value_error("noise must lie between 0 and 10000");

    // One pulse at each whole UTC second of the card's true clock.
    KirvaTime first_time = (start + 999999) / 1000000 * 1000000;
    if (first_time - start < kFirstPulseMargin) first_time += 1000000;
    kirva_sim::GpsSignalOptions g;
    g.sample_rate = rate * (1.0 + ppm * 1e-6);
    g.n_channels = channels;
    g.channel = gps_channel;
    g.first_time = first_time;
    g.first_pulse = static_cast<double>(first_time - start) / 1e6;
    g.noise_rms = noise;
    g.ac_coupling_hz = kAcCouplingHz;
    g.low_pass_hz = kLowPassHz < g.sample_rate / 2 ? kLowPassHz : 0.0;
    g.burst = [g](long, KirvaTime t) {
        return kirva_sim::gprmc(t, g.latitude, g.longitude) +
               kirva_sim::gpgga(t, g.latitude, g.longitude, g.altitude);
    };

    py::array_t<int16_t> frames(
        {static_cast<py::ssize_t>(n_frames), static_cast<py::ssize_t>(channels)});
    int16_t* out = frames.mutable_data();
    {
        py::gil_scoped_release unlocked;
        kirva_sim::GpsSignal signal(g);
        signal.render(out, n_frames);
        for (long f = 0; f < n_frames && tone > 0.0; ++f) {
            const double phase =
                2.0 * std::numbers::pi * tone * static_cast<double>(f) / g.sample_rate;
            const auto v = static_cast<int16_t>(std::lround(kToneAmplitude * std::sin(phase)));
            for (int ch = 1; ch <= channels; ++ch)
                if (ch != gps_channel) out[f * channels + ch - 1] = v;
        }
    }
    return frames;
}

}  // namespace

void bind_simulate(py::module_& m) {
    m.def("simulate_capture", &simulate_capture, py::arg("frames"), py::arg("rate"),
          py::arg("channels"), py::arg("gps_channel"), py::arg("ppm"), py::arg("start"),
          py::arg("tone"), py::arg("noise"),
          "The raw capture of `kirva simulate` as int16 frames (frames, channels): PPS pulses "
          "and $GPRMC/$GPGGA bursts on gps_channel (from 1), a tone (Hz; 0: noise) on the "
          "others; start is the time of frame 0, microseconds since 1970.");
}

}  // namespace kirva_python
