// The sound-file layer's entry points.  A WAV file being read is walked for its station chunks
// and then handed to libsndfile as a virtual file with those chunks cut out; a WAV file being
// written gets its header and tail from the layer while libsndfile codes the frames into a raw
// virtual file that starts at the data offset.  Every other file is libsndfile's alone.
#include "sndfile_kirva.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "sl_text.h"
#include "station_chunks.h"

using namespace kirva::sndfile;

namespace {

constexpr uint32_t kMagic = 0x4B534E44;  // "KSND": a live handle of the layer
constexpr int kSfeSystem = 2;             // libsndfile's number for an operating-system error

// The text of the last failed open, and of a command or close on an invalid handle.
thread_local std::string g_last_error = "No Error.";
thread_local int g_last_errnum = SFE_NO_ERROR;

void set_last_error(int errnum, std::string text) {
    g_last_errnum = errnum;
    g_last_error = std::move(text);
}

// After libsndfile refused an open or a handle.
void take_libsndfile_error() { set_last_error(sf_error(nullptr), sf_strerror(nullptr)); }

// libsndfile keeps the error of a failed open in one process-wide slot, which an open in
// another thread overwrites.  Opens are serialised with the read of that slot, so a caller
// opening files on several threads gets its own open's text.
std::mutex g_open_mutex;

template <typename Open>
SNDFILE* open_libsndfile(Open open) {
    std::lock_guard lock(g_open_mutex);
    SNDFILE* sf = open();
    if (sf == nullptr) take_libsndfile_error();
    return sf;
}

enum class Kind {
    Plain,     // libsndfile alone: not a WAV, or a WAV coding the layer does not write itself
    WavRead,   // libsndfile reads a view of the file without its station chunks
    WavWrite,  // the layer writes header and tail, libsndfile the frames
};

std::string system_error_text(int errnum) {
    return std::string("System error : ") + std::strerror(errnum) + ".";
}

const char* layer_error_text(int errnum) {
    switch (errnum) {
        case SFE_NO_ERROR: return "No Error.";
        case SFE_MALLOC_FAILED: return "Internal malloc () failed.";
        case SFE_INTERNAL: return "Unspecified internal error.";
        case SFE_BAD_COMMAND_PARAM: return "Bad parameter passed to function sf_command.";
        case SFE_CMD_HAS_DATA: return "Error : Command fails because file already has audio data.";
        default: return "Unspecified internal error.";
    }
}

// Reads a file descriptor with pread, so the view never disturbs a file position.
struct FdSource final : ByteSource {
    int fd;
    int64_t len;
    explicit FdSource(int f) : fd(f), len(0) {
        struct stat st;
        if (fstat(fd, &st) == 0) len = st.st_size;
    }
    int64_t length() const override { return len; }
    bool read(int64_t offset, void* buf, size_t n) const override {
        auto* p = static_cast<char*>(buf);
        while (n > 0) {
            ssize_t got = pread(fd, p, n, offset);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
            offset += got;
        }
        return true;
    }
};

bool pwrite_all(int fd, const void* buf, size_t n, int64_t offset) {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t put = pwrite(fd, p, n, offset);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
        offset += put;
    }
    return true;
}

uint32_t clamp32(int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX)); }

sf_count_t seek_to(sf_count_t& pos, sf_count_t length, sf_count_t offset, int whence) {
    sf_count_t base = whence == SEEK_CUR ? pos : whence == SEEK_END ? length : 0;
    if (base + offset < 0) return -1;
    pos = base + offset;
    return pos;
}

}  // namespace

struct KSNDFILE {
    uint32_t magic = kMagic;
    Kind kind = Kind::Plain;
    int mode = 0;
    int fd = -1;
    SNDFILE* sf = nullptr;
    SF_INFO info{};
    StationItems items;

    // Error state of the layer; when `layer_error` is false libsndfile's own state applies.
    int error = SFE_NO_ERROR;
    bool layer_error = false;
    std::string error_text;

    std::string log;      // the station-chunk lines
    std::string log_out;  // what ksf_log last returned

    // Reading: the view that libsndfile sees.
    std::vector<ViewSegment> view;
    sf_count_t view_length = 0;
    sf_count_t view_pos = 0;
    // The file bytes last read ahead for small reads (see read_file).
    std::array<uint8_t, 4096> ahead;
    sf_count_t ahead_offset = 0;
    sf_count_t ahead_length = 0;

    // Writing: the frames live at data_offset .. data_offset + raw_length.
    WavCoding coding;
    sf_count_t data_offset = 0;
    sf_count_t raw_length = 0;
    sf_count_t raw_pos = 0;
    bool write_called = false;
    StationItems committed;  // the items in the header written before the first frames
    bool tail_written = false;
    bool auto_header = false;

    KSNDFILE() = default;
    KSNDFILE(const KSNDFILE&) = delete;
    KSNDFILE& operator=(const KSNDFILE&) = delete;
    ~KSNDFILE() {
        if (sf != nullptr) sf_close(sf);
        if (fd >= 0) ::close(fd);
        magic = 0;
    }

    void set_error(int errnum, std::string text = {}) {
        error = errnum;
        layer_error = true;
        error_text = text.empty() ? layer_error_text(errnum) : std::move(text);
    }
};

namespace {

bool valid(const KSNDFILE* f) { return f != nullptr && f->magic == kMagic; }

// ---------------------------------------------------------------------------------------------
// The view of a file being read

sf_count_t view_filelen(void* user) { return static_cast<KSNDFILE*>(user)->view_length; }

sf_count_t view_seek(sf_count_t offset, int whence, void* user) {
    auto* f = static_cast<KSNDFILE*>(user);
    return seek_to(f->view_pos, f->view_length, offset, whence);
}

// libsndfile parses a header with many reads of a few bytes each: small reads are served from
// one block read ahead, so opening a recording costs a few system calls instead of dozens.
// Reads of a block or more go to the file directly.
ssize_t read_file(KSNDFILE& f, uint8_t* out, sf_count_t n, sf_count_t offset) {
    const auto block = static_cast<sf_count_t>(f.ahead.size());
    if (n >= block) return pread(f.fd, out, static_cast<size_t>(n), offset);
    if (offset < f.ahead_offset || offset + n > f.ahead_offset + f.ahead_length) {
        ssize_t got = pread(f.fd, f.ahead.data(), f.ahead.size(), offset);
        if (got < 0) return got;
        f.ahead_offset = offset;
        f.ahead_length = got;
    }
    const sf_count_t available = std::min(n, f.ahead_offset + f.ahead_length - offset);
    if (available <= 0) return 0;
    std::memcpy(out, f.ahead.data() + (offset - f.ahead_offset), static_cast<size_t>(available));
    return available;
}

sf_count_t view_read(void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<KSNDFILE*>(user);
    auto* out = static_cast<uint8_t*>(ptr);
    sf_count_t done = 0;
    // The first segment that ends after the position.
    auto seg = std::upper_bound(f->view.begin(), f->view.end(), f->view_pos,
                                [](sf_count_t pos, const ViewSegment& s) {
                                    return pos < s.view_offset + s.length;
                                });
    for (; seg != f->view.end() && done < count; ++seg) {
        const sf_count_t inside = f->view_pos - seg->view_offset;
        const sf_count_t n = std::min(count - done, seg->length - inside);
        if (seg->file_offset < 0) {
            std::memcpy(out + done, seg->held.data() + inside, static_cast<size_t>(n));
        } else {
            ssize_t got = read_file(*f, out + done, n, seg->file_offset + inside);
            if (got <= 0) break;
            done += got;
            f->view_pos += got;
            if (got < n) break;
            continue;
        }
        done += n;
        f->view_pos += n;
    }
    return done;
}

sf_count_t no_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t view_tell(void* user) { return static_cast<KSNDFILE*>(user)->view_pos; }

SF_VIRTUAL_IO view_io = {view_filelen, view_seek, view_read, no_write, view_tell};

// ---------------------------------------------------------------------------------------------
// The raw sample data of a file being written

sf_count_t raw_filelen(void* user) { return static_cast<KSNDFILE*>(user)->raw_length; }

sf_count_t raw_seek(sf_count_t offset, int whence, void* user) {
    auto* f = static_cast<KSNDFILE*>(user);
    return seek_to(f->raw_pos, f->raw_length, offset, whence);
}

sf_count_t raw_read(void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<KSNDFILE*>(user);
    const sf_count_t n = std::clamp<sf_count_t>(f->raw_length - f->raw_pos, 0, count);
    ssize_t got = n > 0 ? pread(f->fd, ptr, static_cast<size_t>(n), f->data_offset + f->raw_pos) : 0;
    if (got <= 0) return 0;
    f->raw_pos += got;
    return got;
}

sf_count_t raw_write(const void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<KSNDFILE*>(user);
    if (!pwrite_all(f->fd, ptr, static_cast<size_t>(count), f->data_offset + f->raw_pos)) return 0;
    f->raw_pos += count;
    f->raw_length = std::max(f->raw_length, f->raw_pos);
    return count;
}

sf_count_t raw_tell(void* user) { return static_cast<KSNDFILE*>(user)->raw_pos; }

SF_VIRTUAL_IO raw_io = {raw_filelen, raw_seek, raw_read, raw_write, raw_tell};

// A sink that lets libsndfile check a format for writing without touching the disk.
struct NullFile {
    sf_count_t pos = 0, length = 0;
};
sf_count_t null_filelen(void* user) { return static_cast<NullFile*>(user)->length; }
sf_count_t null_seek(sf_count_t offset, int whence, void* user) {
    auto* n = static_cast<NullFile*>(user);
    return seek_to(n->pos, n->length, offset, whence);
}
sf_count_t null_read(void*, sf_count_t, void*) { return 0; }
sf_count_t null_write(const void*, sf_count_t count, void* user) {
    auto* n = static_cast<NullFile*>(user);
    n->pos += count;
    n->length = std::max(n->length, n->pos);
    return count;
}
sf_count_t null_tell(void* user) { return static_cast<NullFile*>(user)->pos; }
SF_VIRTUAL_IO null_io = {null_filelen, null_seek, null_read, null_write, null_tell};

// ---------------------------------------------------------------------------------------------
// Header and tail of a WAV being written

// Writes the header at the start of the file.  `file_length` is the final length at close,
// or -1 while the file is still growing.  Without frames the data offset follows the header.
int write_header(KSNDFILE& f, sf_count_t file_length = -1, const StationItems* items = nullptr) {
    if (items == nullptr) items = &f.items;
    const bool has_data = f.raw_length > 0 || f.tail_written;
    const sf_count_t frames = f.raw_length / std::max(1, f.coding.block_align());
    ByteWriter w = build_header_chunks(f.coding, *items, HeaderSizes{0, 0, clamp32(frames)});
    const sf_count_t h = static_cast<sf_count_t>(w.size());
    const sf_count_t d = f.data_offset;
    if (d - h - 16 > 0) {
        w.id("PAD ");
        w.u32(clamp32(d - h - 16));
        w.zeros(static_cast<size_t>(d - h - 16));
    }
    w.id("data");
    w.u32(clamp32(f.raw_length));
    if (has_data && static_cast<sf_count_t>(w.size()) != d) {
        f.log += "Oooops : has_data && psf->dataoffset != psf->headindex\n";
        return SFE_INTERNAL;
    }
    const sf_count_t header_end = static_cast<sf_count_t>(w.size());
    if (file_length < 0) file_length = header_end + f.raw_length + (f.raw_length & 1);
    w.patch_u32(4, clamp32(file_length - 8));
    if (!pwrite_all(f.fd, w.data().data(), w.size(), 0)) return kSfeSystem;
    if (!has_data) {
        f.data_offset = header_end;
        f.committed = *items;
    }
    return SFE_NO_ERROR;
}

// The length of the header for these items, "PAD " and "data" included.
sf_count_t header_length(const WavCoding& coding, const StationItems& items, sf_count_t d) {
    const sf_count_t h = static_cast<sf_count_t>(build_header_chunks(coding, items, {}).size());
    return d - h - 16 > 0 ? d : h + 8;
}

void fail_system(KSNDFILE& f) { f.set_error(kSfeSystem, system_error_text(errno)); }

int report(KSNDFILE& f, int err) {
    if (err == kSfeSystem) fail_system(f);
    else if (err != SFE_NO_ERROR) f.set_error(err);
    return err;
}

// Tail and final header; the frames have been flushed by libsndfile already.
int finish_wav(KSNDFILE& f) {
    if (f.raw_length == 0) {
        // No frame was written: let the data start follow the header with the station chunks.
        if (int err = write_header(f); err != SFE_NO_ERROR) return err;
    }
    // Station chunks that no longer fit before the frames (station info first set after them)
    // fail the close, but the file still gets its final sizes with the items it started with,
    // so the frames stay readable.
    int result = SFE_NO_ERROR;
    const StationItems* items = &f.items;
    if (header_length(f.coding, f.items, f.data_offset) != f.data_offset) {
        f.log += "Oooops : has_data && psf->dataoffset != psf->headindex\n";
        result = SFE_INTERNAL;
        items = &f.committed;
    }
    const sf_count_t data_end = f.data_offset + f.raw_length;
    ByteWriter tail = build_tail(f.coding, *items);
    std::vector<uint8_t> bytes;
    if (f.raw_length & 1) bytes.push_back(0);  // the data chunk's pad byte
    bytes.insert(bytes.end(), tail.data().begin(), tail.data().end());
    if (!bytes.empty() && !pwrite_all(f.fd, bytes.data(), bytes.size(), data_end))
        return kSfeSystem;
    const sf_count_t file_length = data_end + static_cast<sf_count_t>(bytes.size());
    if (ftruncate(f.fd, file_length) != 0) return kSfeSystem;
    f.tail_written = true;
    const int err = write_header(f, file_length, items);
    return err != SFE_NO_ERROR ? err : result;
}

// ---------------------------------------------------------------------------------------------
// Open

KSNDFILE* adopt_plain(std::unique_ptr<KSNDFILE> f, SNDFILE* sf, int mode, const SF_INFO& info) {
    if (sf == nullptr) return nullptr;
    f->kind = Kind::Plain;
    f->sf = sf;
    f->mode = mode;
    f->info = info;
    return f.release();
}

// A file that libsndfile reads or writes alone.
KSNDFILE* open_plain(std::unique_ptr<KSNDFILE> f, const char* path, int mode, SF_INFO* info) {
    SNDFILE* sf = open_libsndfile([&] { return sf_open(path, mode, info); });
    return adopt_plain(std::move(f), sf, mode, *info);
}

KSNDFILE* open_read(const char* path, SF_INFO* info) {
    auto f = std::make_unique<KSNDFILE>();
    f->fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (f->fd < 0) return open_plain(std::move(f), path, SFM_READ, info);

    FdSource src(f->fd);
    bool big_endian = false;
    if (!is_riff_wave(src, &big_endian)) {
        ::close(f->fd);
        f->fd = -1;
        return open_plain(std::move(f), path, SFM_READ, info);
    }

    WavScan scan;
    if (int err = scan_wav(src, scan); err != SFE_NO_ERROR) {
        set_last_error(err, layer_error_text(err));
        return nullptr;
    }
    f->view = build_view(scan, src.length());
    f->view_length = f->view.empty() ? 0 : f->view.back().view_offset + f->view.back().length;
    f->sf = open_libsndfile([&] { return sf_open_virtual(&view_io, SFM_READ, info, f.get()); });
    if (f->sf == nullptr) return nullptr;
    f->kind = Kind::WavRead;
    f->mode = SFM_READ;
    f->info = *info;
    f->items = std::move(scan.items);
    f->log = std::move(scan.log);
    return f.release();
}

KSNDFILE* open_write(const char* path, SF_INFO* info) {
    auto f = std::make_unique<KSNDFILE>();
    const std::optional<WavCoding> coding = wav_coding_for(*info);
    if (!coding) return open_plain(std::move(f), path, SFM_WRITE, info);

    // libsndfile judges the format, with its own error texts, before the file is created.
    {
        NullFile sink;
        SF_INFO probe = *info;
        SNDFILE* check =
            open_libsndfile([&] { return sf_open_virtual(&null_io, SFM_WRITE, &probe, &sink); });
        if (check == nullptr) return nullptr;
        sf_close(check);
    }

    f->fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (f->fd < 0) {
        set_last_error(kSfeSystem, system_error_text(errno));
        return nullptr;
    }
    f->kind = Kind::WavWrite;
    f->mode = SFM_WRITE;
    f->info = *info;
    f->coding = *coding;

    SF_INFO raw{};
    raw.samplerate = info->samplerate;
    raw.channels = info->channels;
    raw.format = SF_FORMAT_RAW | coding->raw_subformat |
                 (coding->big_endian ? SF_ENDIAN_BIG : SF_ENDIAN_LITTLE);
    f->sf = open_libsndfile([&] { return sf_open_virtual(&raw_io, SFM_WRITE, &raw, f.get()); });
    if (f->sf == nullptr) return nullptr;
    if (write_header(*f) != SFE_NO_ERROR) {
        set_last_error(kSfeSystem, system_error_text(errno));
        return nullptr;
    }
    return f.release();
}

// ---------------------------------------------------------------------------------------------
// The six station commands

bool set_applies(const KSNDFILE& f) {
    const int container = f.info.format & SF_FORMAT_TYPEMASK;
    const bool wav = container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX;
    const bool writing = f.mode == SFM_WRITE || f.mode == SFM_RDWR;
    // A WAV coding that libsndfile writes alone has no place for station chunks.
    return wav && writing && f.kind == Kind::WavWrite;
}

int get_sl_info(KSNDFILE& f, void* data, int datasize) {
    if (!f.items.sl_info) return 0;
    if (data == nullptr || datasize != static_cast<int>(sizeof(SF_SL_INFO))) {
        f.set_error(SFE_BAD_COMMAND_PARAM);
        return 0;
    }
    return sl_text_decode(*f.items.sl_info, static_cast<SF_SL_INFO*>(data));
}

int set_sl_info(KSNDFILE& f, const void* data, int datasize) {
    if (!set_applies(f)) return 0;
    if (f.write_called) {
        f.set_error(SFE_CMD_HAS_DATA);
        return 0;
    }
    if (data == nullptr || datasize != static_cast<int>(sizeof(SF_SL_INFO))) {
        f.set_error(SFE_BAD_COMMAND_PARAM);
        return 0;
    }
    f.items.sl_info.reset();
    try {
        std::optional<std::vector<char>> text = sl_text_encode(*static_cast<const SF_SL_INFO*>(data));
        if (!text) return 0;
        f.items.sl_info = std::move(*text);
        return 1;
    } catch (const std::bad_alloc&) {
        f.set_error(SFE_MALLOC_FAILED);
        return 0;
    }
}

int get_kirva_info(KSNDFILE& f, void* data, int datasize) {
    if (!f.items.kirva_info) return 0;
    if (data == nullptr || datasize != static_cast<int>(sizeof(SF_KIRVA_INFO))) {
        f.set_error(SFE_BAD_COMMAND_PARAM);
        return 0;
    }
    std::memcpy(data, &*f.items.kirva_info, sizeof(SF_KIRVA_INFO));
    return 1;
}

int set_kirva_info(KSNDFILE& f, const void* data, int datasize) {
    if (!set_applies(f)) return 0;
    if (data == nullptr || datasize != static_cast<int>(sizeof(SF_KIRVA_INFO))) {
        f.set_error(SFE_BAD_COMMAND_PARAM);
        return 0;
    }
    SF_KIRVA_INFO copy;
    std::memcpy(&copy, data, sizeof copy);
    f.items.kirva_info = copy;
    return 1;
}

int get_kirva_pulses(KSNDFILE& f, void* data, int datasize) {
    if (!f.items.kirva_info || !f.items.pulses || f.items.kirva_info->n_pulses <= 0) return 0;
    const int64_t n_pulses = f.items.kirva_info->n_pulses;
    const auto expected = static_cast<int32_t>(static_cast<uint32_t>(n_pulses) * 16u);
    if (data == nullptr || datasize != expected || datasize < 0) {
        f.set_error(SFE_BAD_COMMAND_PARAM);
        return 0;
    }
    // A table shorter than the record's count has no values for the missing marks.
    const std::vector<SF_KIRVA_PULSE>& table = *f.items.pulses;
    if (static_cast<uint64_t>(n_pulses) > table.size()) return 0;
    std::memcpy(data, table.data(), static_cast<size_t>(datasize));
    return 1;
}

int set_kirva_pulses(KSNDFILE& f, const void* data, int datasize) {
    if (!set_applies(f)) return 0;
    // Without station info the count has nowhere to go; refuse rather than lose the marks.
    if (data == nullptr || datasize < 0 || !f.items.kirva_info) {
        f.set_error(SFE_BAD_COMMAND_PARAM);
        return 0;
    }
    f.items.pulses.reset();
    try {
        const size_t n = static_cast<uint32_t>(datasize) / kPulseSize;
        std::vector<SF_KIRVA_PULSE> table(n);
        if (n > 0) std::memcpy(table.data(), data, n * kPulseSize);
        f.items.pulses = std::move(table);
        f.items.kirva_info->n_pulses = static_cast<int64_t>(n);
        return 1;
    } catch (const std::bad_alloc&) {
        f.set_error(SFE_MALLOC_FAILED);
        return 0;
    }
}

int station_command(KSNDFILE& f, int command, void* data, int datasize) {
    f.set_error(SFE_NO_ERROR);
    switch (command) {
        case SFC_GET_SL_INFO: return get_sl_info(f, data, datasize);
        case SFC_SET_SL_INFO: return set_sl_info(f, data, datasize);
        case SFC_GET_KIRVA_INFO: return get_kirva_info(f, data, datasize);
        case SFC_SET_KIRVA_INFO: return set_kirva_info(f, data, datasize);
        case SFC_GET_KIRVA_PULSES: return get_kirva_pulses(f, data, datasize);
        case SFC_SET_KIRVA_PULSES: return set_kirva_pulses(f, data, datasize);
        default: return 0;
    }
}

bool is_station_command(int command) {
    return command >= SFC_GET_SL_INFO && command <= SFC_SET_KIRVA_PULSES;
}

// libsndfile's commands on a WAV the layer writes: those about the container are answered
// here, the others go to the raw coder.
int writer_command(KSNDFILE& f, int command, void* data, int datasize) {
    switch (command) {
        case SFC_UPDATE_HEADER_NOW:
            f.set_error(SFE_NO_ERROR);
            report(f, write_header(f));
            return 0;
        case SFC_SET_UPDATE_HEADER_AUTO:
            f.set_error(SFE_NO_ERROR);
            f.auto_header = datasize != 0;
            return f.auto_header ? SF_TRUE : SF_FALSE;
        case SFC_GET_CURRENT_SF_INFO:
            if (data == nullptr || datasize != static_cast<int>(sizeof(SF_INFO))) break;
            f.set_error(SFE_NO_ERROR);
            *static_cast<SF_INFO*>(data) = f.info;
            static_cast<SF_INFO*>(data)->frames = f.raw_length / std::max(1, f.coding.block_align());
            return 0;
        default: break;
    }
    f.layer_error = false;
    return sf_command(f.sf, command, data, datasize);
}

template <typename T, typename Fn>
sf_count_t write_frames(KSNDFILE* f, const T* ptr, sf_count_t frames, Fn libsndfile_write) {
    if (!valid(f)) return libsndfile_write(nullptr, ptr, frames);
    if (f->kind != Kind::WavWrite) {
        f->layer_error = false;
        return libsndfile_write(f->sf, ptr, frames);
    }
    f->write_called = true;
    if (f->raw_length == 0 && report(*f, write_header(*f)) != SFE_NO_ERROR) return 0;
    f->layer_error = false;
    const sf_count_t n = libsndfile_write(f->sf, ptr, frames);
    // The frames are in the file whatever the header update gives; its failure stays in the
    // error state, as with libsndfile's own automatic update.
    if (f->auto_header) report(*f, write_header(*f));
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry points

extern "C" KSNDFILE* ksf_open(const char* path, int mode, SF_INFO* info) {
    try {
        if (path == nullptr || info == nullptr) {
            set_last_error(SFE_KIRVA_BAD_OPEN, "Error : ksf_open needs a path and an SF_INFO.");
            return nullptr;
        }
        switch (mode) {
            case SFM_READ: return open_read(path, info);
            case SFM_WRITE: return open_write(path, info);
            case SFM_RDWR:
                set_last_error(SFE_KIRVA_BAD_OPEN,
                              "Error : files are opened for reading or for writing, not both.");
                return nullptr;
            default: {
                // libsndfile refuses the mode with its own text.
                return open_plain(std::make_unique<KSNDFILE>(), path, mode, info);
            }
        }
    } catch (const std::bad_alloc&) {
        set_last_error(SFE_MALLOC_FAILED, layer_error_text(SFE_MALLOC_FAILED));
        return nullptr;
    }
}

extern "C" int ksf_close(KSNDFILE* file) {
    if (!valid(file)) return sf_close(nullptr);
    std::unique_ptr<KSNDFILE> f(file);
    int err = SFE_NO_ERROR;
    if (f->sf != nullptr) {
        err = sf_close(f->sf);
        f->sf = nullptr;
    }
    if (f->kind == Kind::WavWrite) {
        try {
            int tail_err = finish_wav(*f);
            if (tail_err == kSfeSystem) set_last_error(kSfeSystem, system_error_text(errno));
            if (tail_err != SFE_NO_ERROR) err = tail_err;
        } catch (const std::bad_alloc&) {
            err = SFE_MALLOC_FAILED;
        }
    }
    return err;
}

extern "C" sf_count_t ksf_readf_short(KSNDFILE* file, short* ptr, sf_count_t frames) {
    if (!valid(file)) return sf_readf_short(nullptr, ptr, frames);
    file->layer_error = false;
    return sf_readf_short(file->sf, ptr, frames);
}

extern "C" sf_count_t ksf_readf_double(KSNDFILE* file, double* ptr, sf_count_t frames) {
    if (!valid(file)) return sf_readf_double(nullptr, ptr, frames);
    file->layer_error = false;
    return sf_readf_double(file->sf, ptr, frames);
}

extern "C" sf_count_t ksf_writef_short(KSNDFILE* file, const short* ptr, sf_count_t frames) {
    try {
        return write_frames(file, ptr, frames, [](SNDFILE* sf, const short* p, sf_count_t n) {
            return sf_writef_short(sf, p, n);
        });
    } catch (const std::bad_alloc&) {
        file->set_error(SFE_MALLOC_FAILED);
        return 0;
    }
}

extern "C" sf_count_t ksf_writef_double(KSNDFILE* file, const double* ptr, sf_count_t frames) {
    try {
        return write_frames(file, ptr, frames, [](SNDFILE* sf, const double* p, sf_count_t n) {
            return sf_writef_double(sf, p, n);
        });
    } catch (const std::bad_alloc&) {
        file->set_error(SFE_MALLOC_FAILED);
        return 0;
    }
}

extern "C" sf_count_t ksf_seek(KSNDFILE* file, sf_count_t frames, int whence) {
    if (!valid(file)) return sf_seek(nullptr, frames, whence);
    file->layer_error = false;
    return sf_seek(file->sf, frames, whence);
}

extern "C" int ksf_command(KSNDFILE* file, int command, void* data, int datasize) {
    if (!valid(file)) {
        int r = sf_command(nullptr, command, data, datasize);
        take_libsndfile_error();
        return r;
    }
    try {
        if (is_station_command(command)) return station_command(*file, command, data, datasize);
        if (file->kind == Kind::WavWrite) return writer_command(*file, command, data, datasize);
        file->layer_error = false;
        return sf_command(file->sf, command, data, datasize);
    } catch (const std::bad_alloc&) {
        file->set_error(SFE_MALLOC_FAILED);
        return 0;
    }
}

extern "C" int ksf_error(KSNDFILE* file) {
    if (file == nullptr) return g_last_errnum;
    if (!valid(file)) return sf_error(nullptr);
    return file->layer_error ? file->error : sf_error(file->sf);
}

extern "C" const char* ksf_strerror(KSNDFILE* file) {
    if (file == nullptr) return g_last_error.c_str();
    if (!valid(file)) return "Not a valid SNDFILE* pointer.";
    return file->layer_error ? file->error_text.c_str() : sf_strerror(file->sf);
}

extern "C" const char* ksf_log(KSNDFILE* file) {
    if (!valid(file)) return "";
    try {
        std::vector<char> own(64 * 1024, '\0');
        if (file->sf != nullptr) sf_command(file->sf, SFC_GET_LOG_INFO, own.data(), static_cast<int>(own.size()));
        file->log_out = file->log;
        file->log_out += own.data();
        return file->log_out.c_str();
    } catch (const std::bad_alloc&) {
        return "";
    }
}
