// Whole files through the layer's open: the chunk walk, the view that libsndfile reads, the
// station commands and the frame reads.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sndfile_kirva.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("fuzz_chunks", 0);
    if (fd < 0) return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    SF_INFO info{};
    KSNDFILE* f = ksf_open(path.c_str(), SFM_READ, &info);
    if (f != nullptr) {
        SF_KIRVA_INFO k;
        if (ksf_command(f, SFC_GET_KIRVA_INFO, &k, sizeof k) == 1 && k.n_pulses > 0 &&
            k.n_pulses <= 4096) {
            std::vector<SF_KIRVA_PULSE> marks(static_cast<size_t>(k.n_pulses));
            ksf_command(f, SFC_GET_KIRVA_PULSES, marks.data(), static_cast<int>(k.n_pulses * 16));
        }
        SF_SL_INFO sl;
        ksf_command(f, SFC_GET_SL_INFO, &sl, sizeof sl);
        if (info.channels > 0 && info.channels <= 64) {
            std::vector<double> frames(static_cast<size_t>(info.channels) * 256);
            ksf_readf_double(f, frames.data(), 256);
        }
        ksf_log(f);
        ksf_close(f);
    }
    close(fd);
    return 0;
}
