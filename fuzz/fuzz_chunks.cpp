// Whole files through the layer's open: the chunk walk, the view that libsndfile reads, the
// station commands and the frame reads.
//
// Hostile files are large (a chunk size near 4 GiB over a sparse file, millions of tiny
// chunks), so an input may end with a trailer that grows the file it describes:
//   "KZX1", u16 unit, u32 repeat, u32 extend (little-endian, 14 bytes)
// The last `unit` bytes before the trailer are repeated `repeat` more times, then the file is
// extended by `extend` bytes of zeros without writing them.  Seeds stay a few hundred bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sndfile_kirva.h"

namespace {

constexpr size_t kTrailer = 14;
constexpr uint64_t kMaxRepeatedBytes = 8ull << 20;  // a million tiny chunks, in a second
constexpr uint64_t kMaxExtend = 8ull << 30;         // sparse: costs no memory by itself

uint32_t le(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t put = write(fd, p, n);
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// Writes the file that the input describes into fd.
bool build_file(int fd, const uint8_t* data, size_t size) {
    size_t body = size;
    uint32_t unit = 0, repeat = 0;
    uint64_t extend = 0;
    if (size >= kTrailer && std::memcmp(data + size - kTrailer, "KZX1", 4) == 0) {
        const uint8_t* t = data + size - kTrailer + 4;
        body = size - kTrailer;
        unit = std::min<uint32_t>(le(t, 2), static_cast<uint32_t>(body));
        repeat = le(t + 2, 4);
        extend = std::min<uint64_t>(le(t + 6, 4), kMaxExtend / 4096) * 4096;
        if (unit == 0) repeat = 0;
        if (static_cast<uint64_t>(unit) * repeat > kMaxRepeatedBytes)
            repeat = static_cast<uint32_t>(kMaxRepeatedBytes / unit);
    }
    if (!write_all(fd, data, body)) return false;
    if (repeat > 0) {
        std::vector<uint8_t> block;
        const uint8_t* u = data + body - unit;
        const uint32_t per_block = std::max<uint32_t>(1, (1u << 20) / unit);
        for (uint32_t i = 0; i < std::min(repeat, per_block); ++i)
            block.insert(block.end(), u, u + unit);
        for (uint32_t done = 0; done < repeat;) {
            const uint32_t n = std::min(per_block, repeat - done);
            if (!write_all(fd, block.data(), static_cast<size_t>(n) * unit)) return false;
            done += n;
        }
    }
    if (extend > 0) {
        const off_t end = lseek(fd, 0, SEEK_END);
        if (end < 0 || ftruncate(fd, end + static_cast<off_t>(extend)) != 0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("fuzz_chunks", 0);
    if (fd < 0) return 0;
    if (!build_file(fd, data, size)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    SF_INFO info{};
    KSNDFILE* f = ksf_open(path.c_str(), SFM_READ, &info);
    if (f != nullptr) {
        SF_KIRVA_INFO k;
        if (ksf_command(f, SFC_GET_KIRVA_INFO, &k, sizeof k) == 1 && k.n_pulses > 0 &&
            k.n_pulses <= 65536) {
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
