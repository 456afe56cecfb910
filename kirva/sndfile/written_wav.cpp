// Station WAV files whose writer stopped before closing them (a power cut, a killed process, a
// full disk): what they hold, and completing them.  The header that the layer rewrites while a
// file grows says how far the frames had got at that moment; the frames on the disk may reach
// further, and are kept as far as they are whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "chunk_walk.h"
#include "file_io.h"
#include "layer_error.h"
#include "sndfile_kirva.h"
#include "station_items.h"
#include "wav_format.h"
#include "wav_writer.h"

using namespace kirva::sndfile;

namespace {

constexpr int64_t kChunkHeader = 8;

// An open descriptor, closed on every path.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Fault open_existing(const char* path, bool write, Fd& out) {
    out.fd = ::open(path, (write ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (out.fd < 0) return Fault::system(errno);
    struct stat st;
    if (fstat(out.fd, &st) != 0) return Fault::system(errno);
    if (!S_ISREG(st.st_mode)) return Fault::of(SFE_KIRVA_NOT_A_FILE);
    if (fcntl(out.fd, F_SETFL, fcntl(out.fd, F_GETFL) & ~O_NONBLOCK) != 0)
        return Fault::system(errno);
    return Fault::none();
}

Fault not_station(const char* what) {
    return Fault{SFE_KIRVA_NOT_STATION_WAV, std::string("Error : ") + what + "."};
}

struct Inspection {
    SF_KIRVA_WRITTEN state{};
    WavCoding coding;
    StationItems items;
};

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Walks the chunks in front of the frames: "fmt " (16-bit PCM), "KIR1" and "data".  Only
// little-endian RIFF: that is what the layer writes on the machines that record.
Fault inspect(int fd, Inspection& out) {
    const FdSource src(fd);
    SF_KIRVA_WRITTEN& st = out.state;
    st.file_length = src.length();
    bool big_endian = false;
    if (!is_riff_wave(src, &big_endian) || big_endian) return not_station("not a RIFF WAVE file");
    WavScan scan;
    if (const int number = scan_wav(src, scan); number != SFE_NO_ERROR) return Fault::of(number);
    if (!scan.items.kirva_info) return not_station("no station record (\"KIR1\")");

    bool have_fmt = false;
    int64_t pos = 12;
    uint8_t head[8];
    for (;;) {
        if (pos + kChunkHeader > st.file_length || !src.read(pos, head, sizeof head))
            return not_station("no \"data\" chunk");
        const uint32_t size = le32(head + 4);
        if (std::memcmp(head, "fmt ", 4) == 0) {
            uint8_t fmt[16];
            if (size < sizeof fmt || !src.read(pos + kChunkHeader, fmt, sizeof fmt))
                return not_station("a short \"fmt \" chunk");
            const uint16_t tag = le16(fmt), channels = le16(fmt + 2), bits = le16(fmt + 14);
            if ((tag != 1 && tag != 0xFFFE) || bits != 16 || channels == 0)
                return not_station("not 16-bit PCM");
            SF_INFO info{};
            info.channels = channels;
            info.samplerate = static_cast<int>(le32(fmt + 4));
            info.format =
                (tag == 1 ? SF_FORMAT_WAV : SF_FORMAT_WAVEX) | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
            out.coding = *wav_coding_for(info);
            have_fmt = true;
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (!have_fmt) return not_station("no \"fmt \" chunk before the frames");
            st.data_offset = pos + kChunkHeader;
            st.data_bytes = size;
            break;
        }
        const bool station = std::memcmp(head, "KIR1", 4) == 0 ||
                             std::memcmp(head, "KIR2", 4) == 0 || std::memcmp(head, "inf1", 4) == 0;
        pos += kChunkHeader + size + (station ? 0 : (size & 1));
    }
    st.block_align = out.coding.block_align();
    st.whole_frames = (st.file_length - st.data_offset) / st.block_align;
    st.info = *scan.items.kirva_info;
    out.items.kirva_info = scan.items.kirva_info;
    out.items.sl_info = scan.items.sl_info;

    // Complete: every size agrees with the file, and "KIR2" holds what "KIR1" counts.
    const int64_t data_end = st.data_offset + st.data_bytes;
    int64_t end = data_end + (st.data_bytes & 1);
    if (scan.marks && end + kChunkHeader <= st.file_length) {
        st.kir2_entries = static_cast<int64_t>(scan.marks->entries);
        if (scan.marks->offset == end + kChunkHeader)
            end += kChunkHeader + st.kir2_entries * static_cast<int64_t>(kPulseSize);
    }
    st.complete = st.data_bytes % st.block_align == 0 && data_end <= st.file_length &&
                  end == st.file_length && static_cast<int64_t>(scan.riff_size) + 8 == end &&
                  st.info.n_pulses == st.kir2_entries;
    return Fault::none();
}

int fail(const Fault& fault) {
    set_last_error(fault);
    return fault.number;
}

}  // namespace

extern "C" int ksf_inspect_written(const char* path, SF_KIRVA_WRITTEN* state) {
    try {
        if (path == nullptr || state == nullptr) return fail(Fault::of(SFE_BAD_COMMAND_PARAM));
        Fd fd;
        if (Fault f = open_existing(path, false, fd)) return fail(f);
        Inspection found;
        if (Fault f = inspect(fd.fd, found)) return fail(f);
        *state = found.state;
        return SFE_NO_ERROR;
    } catch (const std::bad_alloc&) {
        return fail(Fault::of(SFE_MALLOC_FAILED));
    }
}

extern "C" int ksf_complete_written(const char* path, const SF_KIRVA_PULSE* pulses,
                                    int64_t n_pulses, int64_t frames) {
    try {
        if (path == nullptr || n_pulses < 0 || (n_pulses > 0 && pulses == nullptr))
            return fail(Fault::of(SFE_BAD_COMMAND_PARAM));
        Fd fd;
        if (Fault f = open_existing(path, true, fd)) return fail(f);
        Inspection found;
        if (Fault f = inspect(fd.fd, found)) return fail(f);
        const SF_KIRVA_WRITTEN& st = found.state;
        if (frames < 0 || frames > st.whole_frames) frames = st.whole_frames;

        StationItems items = found.items;
        items.pulses.emplace(pulses, pulses + n_pulses);
        items.kirva_info->n_pulses = n_pulses;
        std::string log;
        ErrorState errors;
        WavWriter writer(fd.fd, found.coding, log, errors);
        writer.resume(st.data_offset, frames * st.block_align, found.items);
        if (Fault f = writer.finish(items)) return fail(f);
        if (fsync(fd.fd) != 0) return fail(Fault::system(errno));
        return SFE_NO_ERROR;
    } catch (const std::bad_alloc&) {
        return fail(Fault::of(SFE_MALLOC_FAILED));
    }
}
