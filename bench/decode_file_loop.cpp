// The baseline of the Python decode benchmark: a recording's GPS channel decoded block by block
// through the library's public API, as a station tool in C++ would.  Prints the number of marks
// and the seconds from open to close.
//
//     kirva-decode-loop RECORDING CHANNEL [BLOCK_FRAMES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kirva.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RECORDING CHANNEL [BLOCK_FRAMES]\n", argv[0]);
        return 2;
    }
    const int channel = std::atoi(argv[2]);
    const int block = argc > 3 ? std::atoi(argv[3]) : 65536;
    const auto start = std::chrono::steady_clock::now();

    KirvaFileInfo info;
    KirvaError* error = nullptr;
    KirvaFile* file = kirva_open_file(argv[1], KIRVA_FILE_READ, &info, &error);
    if (file == nullptr) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error->message);
        kirva_free_error(error);
        return 1;
    }
    if (channel < 1 || channel > info.n_channels || block < 1) {
        std::fprintf(stderr, "%s: bad channel or block size\n", argv[1]);
        return 2;
    }
    KirvaGPSDecoder* decoder = kirva_new_gps_decoder(KIRVA_GPS_ANY_TALKER, channel, info.n_channels,
                                                     0.1, 4800.0, info.sample_rate, 8000, 3000);
    if (decoder == nullptr) {
        std::fprintf(stderr, "%s: the decoder refuses the recording's parameters\n", argv[1]);
        return 1;
    }
    std::vector<short> frames(static_cast<size_t>(block) * info.n_channels);
    for (;;) {
        const int32_t n = kirva_read_short(file, frames.data(), block);
        if (n <= 0) break;
        kirva_decode_gps(decoder, frames.data(), n, nullptr);
        if (n < block) break;
    }
    const long marks = decoder->n_pps;
    kirva_free_gps_decoder(decoder);
    kirva_close_file(file);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%ld %.6f\n", marks, elapsed.count());
    return 0;
}
