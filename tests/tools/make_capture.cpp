// kirva-make-capture: writes a raw capture as a station's sound card records it, with the GPS
// receiver's output (PPS pulse, then RMC and GGA at 4800 bit/s) on one channel, for the
// toolbox's tests, benchmarks and demo.  A plain 16-bit WAV, streamed in blocks.
//
//   kirva-make-capture OUT.wav [--seconds S] [--rate HZ] [--ppm P] [--channels N]
//       [--gps-channel K] [--noise RMS] [--tone HZ] [--start UNIX_SECONDS]
//       [--drop-burst K[,K...]] [--wrong-time K:SECONDS[,K:SECONDS...]] [--talker GP|GN]
//       [--talker-from K] [--level F] [--raw]
//
// --wrong-time labels pulse K's burst with a time SECONDS (may be negative) away from its own,
// as a receiver does after a cold start, at a week rollover or with a garbled burst.
// --raw writes the frames alone (signed 16-bit little-endian, interleaved), as `arecord -t raw`
// gives them to a recorder; --talker-from K switches to the --talker talker from pulse K on
// (GP before it).
#include <getopt.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gps_signal.h"
#include "nmea_sentences.h"

namespace {

struct Options {
    std::string out;
    double seconds = 60.0;
    double rate = 48000.0;  // nominal rate, written into the header
    double ppm = 0.0;       // how far the sound card's true rate is from the nominal one
    int channels = 2;
    int gps_channel = 1;
    double noise = 200.0;          // RMS of the noise on the GPS channel
    double tone = 0.0;             // a sine on the other channels instead of loud noise; 0: noise
    long long start = 1364042119;  // UTC seconds of the first pulse
    std::set<long> dropped;        // pulses whose burst is not sent: no mark there
    std::map<long, long long> wrong;  // pulse -> seconds its burst's time is off
    std::string talker = "GP";
    double level = 1.0;    // scale of the pulse and the serial data; 0: no GPS signal
    long talker_from = 0;  // pulses before this one use GP
    bool raw = false;
};

int usage() {
    std::fprintf(stderr,
                 "usage: kirva-make-capture OUT.wav [--seconds S] [--rate HZ] [--ppm P] "
                 "[--channels N] [--gps-channel K] [--noise RMS] [--tone HZ] "
                 "[--start UNIX_SECONDS] [--drop-burst K,...] [--wrong-time K:SECONDS,...] "
                 "[--talker GP|GN] [--talker-from K] [--level F] [--raw]\n");
    return 2;
}

bool parse(int argc, char** argv, Options& o) {
    static const option longs[] = {{"seconds", required_argument, nullptr, 's'},
                                   {"rate", required_argument, nullptr, 'r'},
                                   {"ppm", required_argument, nullptr, 'p'},
                                   {"channels", required_argument, nullptr, 'c'},
                                   {"gps-channel", required_argument, nullptr, 'g'},
                                   {"noise", required_argument, nullptr, 'n'},
                                   {"tone", required_argument, nullptr, 't'},
                                   {"start", required_argument, nullptr, 'S'},
                                   {"drop-burst", required_argument, nullptr, 'd'},
                                   {"talker", required_argument, nullptr, 'T'},
                                   {"level", required_argument, nullptr, 'L'},
                                   {"wrong-time", required_argument, nullptr, 'w'},
                                   {"talker-from", required_argument, nullptr, 'F'},
                                   {"raw", no_argument, nullptr, 'R'},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", longs, nullptr)) != -1) {
        switch (c) {
            case 's': o.seconds = std::atof(optarg); break;
            case 'r': o.rate = std::atof(optarg); break;
            case 'p': o.ppm = std::atof(optarg); break;
            case 'c': o.channels = std::atoi(optarg); break;
            case 'g': o.gps_channel = std::atoi(optarg); break;
            case 'n': o.noise = std::atof(optarg); break;
            case 't': o.tone = std::atof(optarg); break;
            case 'S': o.start = std::atoll(optarg); break;
            case 'd': {
                std::stringstream list(optarg);
                std::string item;
                while (std::getline(list, item, ',')) o.dropped.insert(std::atol(item.c_str()));
                break;
            }
            case 'w': {
                std::stringstream list(optarg);
                std::string item;
                while (std::getline(list, item, ',')) {
                    const size_t colon = item.find(':');
                    if (colon == std::string::npos) return false;
                    o.wrong[std::atol(item.substr(0, colon).c_str())] =
                        std::atoll(item.substr(colon + 1).c_str());
                }
                break;
            }
            case 'T': o.talker = optarg; break;
            case 'L': o.level = std::atof(optarg); break;
            case 'F': o.talker_from = std::atol(optarg); break;
            case 'R': o.raw = true; break;
            default: return false;
        }
    }
    if (optind + 1 != argc) return false;
    o.out = argv[optind];
    return o.seconds > 0 && o.rate >= 1000 && o.channels >= 1 && o.channels <= 8 &&
           o.gps_channel >= 1 && o.gps_channel <= o.channels && o.talker.size() == 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) return usage();

    kirva_test::GpsSignalOptions g;
    g.sample_rate = o.rate * (1.0 + o.ppm * 1e-6);  // the card's true rate
    g.n_channels = o.channels;
    g.channel = o.gps_channel;
    g.first_time = o.start * 1000000LL;
    g.noise_rms = o.noise;
    g.pps_amplitude *= o.level;
    g.nmea_amplitude *= o.level;
    g.ac_coupling_hz = 2.0;
    g.low_pass_hz = 20000.0 < g.sample_rate / 2 ? 20000.0 : 0.0;
    const std::string talker = o.talker;
    const auto dropped = o.dropped;
    const auto wrong = o.wrong;
    const long talker_from = o.talker_from;
    g.burst = [talker, talker_from, dropped, wrong, g](long k, KirvaTime t) -> std::string {
        if (dropped.count(k) != 0) return "";
        if (const auto w = wrong.find(k); w != wrong.end()) t += w->second * 1000000LL;
        const char* who = k >= talker_from ? talker.c_str() : "GP";
        return kirva_test::gprmc(t, g.latitude, g.longitude, who) +
               kirva_test::gpgga(t, g.latitude, g.longitude, g.altitude, who);
    };
    kirva_test::GpsSignal signal(g);

    SF_INFO sfinfo{};
    sfinfo.samplerate = static_cast<int>(std::lround(o.rate));
    sfinfo.channels = o.channels;
    sfinfo.format = o.raw ? SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE
                          : SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open(o.out.c_str(), SFM_WRITE, &sfinfo);
    if (out == nullptr) {
        std::fprintf(stderr, "kirva-make-capture: %s: %s\n", o.out.c_str(), sf_strerror(nullptr));
        return 1;
    }
    const long total = std::lround(o.seconds * o.rate);
    const long block = 65536;
    std::vector<short> frames(static_cast<size_t>(block) * o.channels);
    long written = 0;
    bool ok = true;
    while (ok && written < total) {
        const long n = std::min(block, total - written);
        signal.render(frames.data(), n);
        if (o.tone > 0.0) {
            for (long f = 0; f < n; ++f) {
                const double phase = 2.0 * std::numbers::pi * o.tone *
                                     static_cast<double>(written + f) / g.sample_rate;
                const auto v = static_cast<short>(std::lround(8000.0 * std::sin(phase)));
                for (int ch = 1; ch <= o.channels; ++ch)
                    if (ch != o.gps_channel)
                        frames[static_cast<size_t>(f * o.channels + ch - 1)] = v;
            }
        }
        ok = sf_writef_short(out, frames.data(), n) == n;
        written += n;
    }
    if (sf_close(out) != 0 || !ok) {
        std::fprintf(stderr, "kirva-make-capture: %s: write failed\n", o.out.c_str());
        std::remove(o.out.c_str());
        return 1;
    }
    return 0;
}
