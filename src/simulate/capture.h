// A sound card's raw capture as `kirva simulate` draws it: the GPS receiver's PPS pulses and
// NMEA bursts on one channel, a tone (or the renderer's noise) on the others, the card's clock
// off by `ppm`.  `kirva simulate` and the Python package's example both render it.
#pragma once

#include <set>
#include <string>

#include "gps_render.h"

namespace kirva_sim {

struct CaptureOptions {
    int rate = 48000;  // the card's nominal rate, Hz
    int channels = 2;
    int gps_channel = 2;  // from 1
    double ppm = 0.0;     // how fast the card's clock runs
    KirvaTime start = 0;  // UTC time of frame 0, microseconds since 1970
    std::string talker = "GP";
    std::set<long> dropped;  // pulses (counted from the first) whose burst is not sent
    double tone = 0.0;       // Hz on the other channels; 0: noise only
    double noise = 200.0;    // RMS in sample units
};

class Capture {
public:
    explicit Capture(const CaptureOptions& options);
    // Writes the next n_frames interleaved frames; successive calls continue the capture.
    void render(short* frames, long n_frames);
    // The UTC second of the first pulse: at least 50 ms after frame 0, so its rise is seen.
    KirvaTime first_pulse_time() const { return signal_.options().first_time; }

private:
    CaptureOptions options_;
    GpsSignal signal_;
    long written_ = 0;
};

}  // namespace kirva_sim
