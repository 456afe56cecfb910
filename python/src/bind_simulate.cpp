// The simulated raw capture of `kirva simulate` as an int16 array: the GPS receiver's output
// on one channel (the shared renderer of src/simulate), a tone or noise on the others.  It
// gives kirva.example() a real-looking station signal without a receiver.
#include <cmath>
#include <cstdint>
#include <string>

#include "binding_common.h"
#include "capture.h"

namespace kirva_python {

namespace {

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

    kirva_sim::CaptureOptions c;
    c.rate = rate;
    c.channels = channels;
    c.gps_channel = gps_channel;
    c.ppm = ppm;
    c.start = start;
    c.tone = tone;
    c.noise = noise;
    py::array_t<int16_t> frames(
        {static_cast<py::ssize_t>(n_frames), static_cast<py::ssize_t>(channels)});
    int16_t* out = frames.mutable_data();
    {
        py::gil_scoped_release unlocked;
        kirva_sim::Capture(c).render(out, n_frames);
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
