// Station WAV files whose writer stopped before closing them (a power cut, a killed process, a
// full disk): what they hold, and completing them.  The header that the layer rewrites while a
// file grows says how far the frames had got at that moment; the frames on the disk may reach
// further, and are kept as far as they are whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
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
// The most channels a station recording may have (as the library allows).
constexpr uint16_t KIRVA_MAX_CHANNELS_LAYER = 256;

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

uint64_t le64(const uint8_t* p) {
    return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

bool is_station_chunk(const uint8_t* id) {
    return std::memcmp(id, "KIR1", 4) == 0 || std::memcmp(id, "KIR2", 4) == 0 ||
           std::memcmp(id, "inf1", 4) == 0;
}

// The tail a writer may have put behind its frames before it could rewrite the header: "KIR2"
// with n >= 1 marks of increasing position inside the frames before it, ending at the file's
// end.  Frames are never taken for a tail by chance: the id, the size, the alignment and
// every entry must agree.
struct Tail {
    int64_t offset = -1;  // of the chunk header
    int64_t entries = 0;
};

constexpr int64_t kTailSearchLimit = int64_t{64} << 20;

Tail find_tail(const FdSource& src, int64_t data_offset, int64_t from, int32_t align) {
    const int64_t length = src.length();
    const int64_t span = std::min(length - from, kTailSearchLimit);
    if (span < kChunkHeader + kPulseSize) return {};
    const int64_t base = length - span;
    std::string bytes(static_cast<size_t>(span), '\0');
    if (!src.read(base, bytes.data(), bytes.size())) return {};
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    for (int64_t n = 1;; ++n) {
        const int64_t at = length - kChunkHeader - n * kPulseSize;
        if (at < std::max(from, base)) return {};
        if ((at - data_offset) % align != 0) continue;
        const uint8_t* head = b + (at - base);
        if (std::memcmp(head, "KIR2", 4) != 0 || le32(head + 4) != n * kPulseSize) continue;
        const int64_t frames = (at - data_offset) / align;
        int64_t last = -1;
        bool ok = true;
        for (int64_t i = 0; i < n && ok; ++i) {
            const auto pos = static_cast<int64_t>(le64(head + kChunkHeader + i * kPulseSize));
            ok = pos > last && pos < frames;
            last = pos;
        }
        if (ok) return Tail{at, n};
    }
}

// Walks every chunk by its stated size.  A file is complete when the walk ends at the file's
// end (an odd last chunk may lack its pad byte; the RIFF size may be off by a pad byte) with
// one "data" chunk of whole frames, a "KIR1" and as many "KIR2" entries as "KIR1" counts,
// wherever the chunks stand.  A file that is not complete can be completed only in the layout
// of a recorder that stopped: "fmt " and "KIR1" in front of "data", then frames up to the end
// of the file or up to a "KIR2" tail.  Anything else is a file the layer does not understand
// and leaves alone.
Fault inspect(int fd, Inspection& out) {
    const FdSource src(fd);
    SF_KIRVA_WRITTEN& st = out.state;
    st.file_length = src.length();
    st.kir2_offset = -1;
    bool big_endian = false;
    if (!is_riff_wave(src, &big_endian) || big_endian) return not_station("not a RIFF WAVE file");
    WavScan scan;
    if (const int number = scan_wav(src, scan); number != SFE_NO_ERROR) return Fault::of(number);
    if (!scan.items.kirva_info) return not_station("no station record (\"KIR1\")");

    bool have_fmt = false, kir1_before_data = false, walk_ends = false, odd_last = false;
    int data_chunks = 0;
    int64_t kir2_offset = -1, kir2_size = -1;
    int64_t pos = 12;
    uint8_t head[8];
    while (pos + kChunkHeader <= st.file_length && src.read(pos, head, sizeof head)) {
        const uint32_t size = le32(head + 4);
        if (std::memcmp(head, "fmt ", 4) == 0 && !have_fmt) {
            uint8_t fmt[16];
            if (size < sizeof fmt || !src.read(pos + kChunkHeader, fmt, sizeof fmt))
                return not_station("a short \"fmt \" chunk");
            const uint16_t tag = le16(fmt), channels = le16(fmt + 2), align = le16(fmt + 12),
                           bits = le16(fmt + 14);
            const uint32_t rate = le32(fmt + 4);
            if ((tag != 1 && tag != 0xFFFE) || bits != 16) return not_station("not 16-bit PCM");
            if (channels == 0 || channels > KIRVA_MAX_CHANNELS_LAYER || rate == 0 ||
                rate > static_cast<uint32_t>(INT32_MAX) || align != channels * 2)
                return not_station("a \"fmt \" chunk with an impossible format");
            SF_INFO info{};
            info.channels = channels;
            info.samplerate = static_cast<int>(rate);
            info.format =
                (tag == 1 ? SF_FORMAT_WAV : SF_FORMAT_WAVEX) | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
            out.coding = *wav_coding_for(info);
            have_fmt = true;
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (++data_chunks == 1) {
                if (!have_fmt) return not_station("no \"fmt \" chunk before the frames");
                st.data_offset = pos + kChunkHeader;
                st.data_bytes = size;
            }
        } else if (std::memcmp(head, "KIR1", 4) == 0) {
            kir1_before_data = kir1_before_data || data_chunks == 0;
        } else if (std::memcmp(head, "KIR2", 4) == 0 && kir2_offset < 0) {
            kir2_offset = pos + kChunkHeader;
            kir2_size = size;
        }
        const bool station = is_station_chunk(head);
        odd_last = !station && (size & 1) != 0;
        pos += kChunkHeader + size + (station ? 0 : (size & 1));
        if (pos == st.file_length || (odd_last && pos == st.file_length + 1)) walk_ends = true;
    }
    if (data_chunks == 0) return not_station("no \"data\" chunk");
    st.block_align = out.coding.block_align();
    st.info = *scan.items.kirva_info;
    out.items.kirva_info = scan.items.kirva_info;
    out.items.sl_info = scan.items.sl_info;

    const int64_t data_end = st.data_offset + st.data_bytes;
    const int64_t riff_end = static_cast<int64_t>(scan.riff_size) + 8;
    st.data_last = data_end + (st.data_bytes & 1) == st.file_length || data_end == st.file_length;
    if (kir2_offset >= 0 && kir2_size % kPulseSize == 0) {
        st.kir2_offset = kir2_offset;
        st.kir2_entries = kir2_size / kPulseSize;
    }
    st.complete = walk_ends && data_chunks == 1 && st.data_bytes % st.block_align == 0 &&
                  data_end <= st.file_length && riff_end >= st.file_length - 1 &&
                  riff_end <= st.file_length + 1 &&
                  (kir2_offset < 0 || kir2_size % kPulseSize == 0) &&
                  (kir2_offset >= 0 ? st.kir2_entries : 0) == st.info.n_pulses;
    if (st.complete) {
        st.whole_frames = st.data_bytes / st.block_align;
        return Fault::none();
    }
    // Not complete: only a recorder's own layout is understood.
    st.kir2_offset = -1;
    st.kir2_entries = 0;
    st.completable = kir1_before_data;
    if (!st.completable) return Fault::none();
    const int64_t held = st.file_length - st.data_offset;
    st.stated_frames = std::min(st.data_bytes, held) / st.block_align;
    const Tail tail = find_tail(src, st.data_offset,
                                st.data_offset + st.stated_frames * st.block_align, st.block_align);
    if (tail.offset >= 0) {
        st.whole_frames = (tail.offset - st.data_offset) / st.block_align;
        st.kir2_offset = tail.offset + kChunkHeader;
        st.kir2_entries = tail.entries;
    } else {
        st.whole_frames = held / st.block_align;
    }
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
        // A complete file gains a tail only when its frames are its last chunk; an unfinished
        // one only in a recorder's layout.  Anything else stays as it is.
        if (st.complete ? !st.data_last : !st.completable)
            return fail(not_station("not in a layout that can be completed"));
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

extern "C" int ksf_read_written_marks(const char* path, const SF_KIRVA_WRITTEN* state,
                                      SF_KIRVA_PULSE* pulses, int64_t n_pulses) {
    try {
        if (path == nullptr || state == nullptr || n_pulses < 0 || n_pulses > state->kir2_entries ||
            (n_pulses > 0 && pulses == nullptr) || (n_pulses > 0 && state->kir2_offset < 0))
            return fail(Fault::of(SFE_BAD_COMMAND_PARAM));
        Fd fd;
        if (Fault f = open_existing(path, false, fd)) return fail(f);
        const FdSource src(fd.fd);
        std::string bytes(static_cast<size_t>(n_pulses) * kPulseSize, '\0');
        if (!src.read(state->kir2_offset, bytes.data(), bytes.size()))
            return fail(not_station("the marks cannot be read"));
        const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
        for (int64_t i = 0; i < n_pulses; ++i) {
            pulses[i].pos = static_cast<int64_t>(le64(b + i * kPulseSize));
            pulses[i].time = static_cast<int64_t>(le64(b + i * kPulseSize + 8));
        }
        return SFE_NO_ERROR;
    } catch (const std::bad_alloc&) {
        return fail(Fault::of(SFE_MALLOC_FAILED));
    }
}

extern "C" int ksf_holds_no_frame(const char* path) {
    try {
        Fd fd;
        if (path == nullptr || open_existing(path, false, fd)) return 0;
        const FdSource src(fd.fd);
        if (src.length() == 0) return 1;
        bool big_endian = false;
        if (!is_riff_wave(src, &big_endian) || big_endian) return 0;
        int64_t pos = 12;
        uint8_t head[8];
        while (pos + kChunkHeader <= src.length() && src.read(pos, head, sizeof head)) {
            if (std::memcmp(head, "data", 4) == 0) return pos + kChunkHeader == src.length();
            pos += kChunkHeader + le32(head + 4);
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}
