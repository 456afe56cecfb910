// Decodes one minute of stereo 48 kHz GPS signal (the recording of bench_gps) once, in
// 64k-frame blocks, with the demodulator named on the command line: run it under
// `valgrind --tool=callgrind --toggle-collect=decode_gps_block` to count the instructions
// per frame of each demodulator, a figure that a loaded machine does not disturb.
#include <cstdio>
#include <cstring>
#include <vector>

#include "gps_signal.h"
#include "kirva.h"
#include "kirva_gps_internal.h"

long decode_gps_before(KirvaGPSDecoder* decoder, const short* frames, long n_frames);

int main(int argc, char** argv) {
    struct Named {
        const char* name;
        GpsDemodulator demodulator;
    };
    const Named demodulators[] = {{"fast", decode_gps},
                                  {"narrow", decode_gps_narrow},
                                  {"plain", decode_gps_plain},
                                  {"reference", decode_gps_reference},
                                  {"before", decode_gps_before}};
    const bool noise = argc > 2 && std::strcmp(argv[2], "noise") == 0;
    const Named* chosen = nullptr;
    for (const Named& d : demodulators)
        if (argc > 1 && std::strcmp(argv[1], d.name) == 0) chosen = &d;
    if (chosen == nullptr) {
        std::fprintf(stderr,
                     "usage: %s fast|narrow|plain|reference|before [noise]\n"
                     "decodes a minute of GPS signal (or of the noise channel beside it)\n",
                     argv[0]);
        return 2;
    }
    kirva_test::GpsSignalOptions o;
    o.n_channels = 2;
    o.channel = 2;
    o.ac_coupling_hz = 5;
    o.low_pass_hz = 12000;
    o.noise_rms = 200;
    kirva_test::GpsSignal signal(o);
    constexpr long kFrames = 60 * 48000;
    constexpr long kBlock = 65536;
    const std::vector<short> frames = signal.render(kFrames);
    KirvaGPSDecoder* d = kirva_new_gps_decoder(0, noise ? 1 : 2, 2, 0.1, 4800, 48000, 8000, 3000);
    for (long at = 0; at < kFrames; at += kBlock) {
        const long n = at + kBlock < kFrames ? kBlock : kFrames - at;
        if (decode_gps_block(d, frames.data() + at * 2, n, nullptr, chosen->demodulator) < 0)
            return 1;
    }
    std::printf("%s: %ld marks in %ld frames\n", chosen->name, d->n_pps, kFrames);
    kirva_free_gps_decoder(d);
    return 0;
}
