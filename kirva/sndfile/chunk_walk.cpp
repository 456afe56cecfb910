#include "chunk_walk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "byte_order.h"
#include "kir1.h"

namespace kirva::sndfile {

namespace {

bool id_is(const uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

// Serves the walk's small reads (chunk headers, "KIR1" bodies) from one window of the file, so
// a file of many small chunks costs one system call per window rather than one per chunk.
class Window {
public:
    explicit Window(const ByteSource& src) : src_(src), bytes_(kSize) {}

    // Exactly n bytes (n <= the window's size) at offset; false when the file ends before.
    bool read(int64_t offset, void* out, size_t n) {
        if (offset < start_ || offset + static_cast<int64_t>(n) > start_ + filled_) {
            const int64_t left = src_.length() - offset;
            const auto want = static_cast<size_t>(std::min<int64_t>(kSize, left));
            if (left < static_cast<int64_t>(n) || !src_.read(offset, bytes_.data(), want))
                return false;
            start_ = offset;
            filled_ = static_cast<int64_t>(want);
        }
        std::memcpy(out, bytes_.data() + (offset - start_), n);
        return true;
    }

private:
    static constexpr size_t kSize = 64 * 1024;
    const ByteSource& src_;
    std::vector<uint8_t> bytes_;
    int64_t start_ = 0;
    int64_t filled_ = 0;
};

template <typename... Args>
void log_line(WavScan& scan, const char* fmt, Args... args) {
    if (scan.log_lines < kLogLineLimit) {
        char line[128];
        int n = std::snprintf(line, sizeof line, fmt, args...);
        if (n > 0) scan.log.append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
    } else if (scan.log_lines == kLogLineLimit) {
        scan.log += "(further station chunk lines left out)\n";
    }
    ++scan.log_lines;
}

// How many of `size` body bytes the file holds.
size_t available(const ByteSource& src, int64_t offset, uint64_t size) {
    return static_cast<size_t>(
        std::clamp<int64_t>(src.length() - offset, 0, static_cast<int64_t>(size)));
}

void take_kir1(Window& window, const ByteSource& src, int64_t body, uint32_t size, WavScan& scan) {
    if (size != kKir1BodySize) {
        log_line(scan, "KIR1 : %u (should be %d)\n", size, static_cast<int>(kKir1BodySize));
        return;
    }
    log_line(scan, "KIR1 : %u\n", size);
    uint8_t bytes[kKir1BodySize];
    const size_t n = available(src, body, size);
    if (n > 0 && !window.read(body, bytes, n)) return;
    scan.items.kirva_info = kir1_decode(std::span<const uint8_t>(bytes, n), scan.big_endian);
}

void take_inf1(const ByteSource& src, int64_t body, uint32_t size, WavScan& scan) {
    log_line(scan, "Spectrum Lab : %u\n", size);
    scan.items.sl_info.reset();
    const size_t stored = available(src, body, size);
    std::vector<char> text(std::min(stored, kSlTextLimit));
    if (!text.empty() && !src.read(body, text.data(), text.size())) return;
    // The text ends at its first NUL; nothing after it is ever decoded.
    if (auto nul = std::find(text.begin(), text.end(), '\0'); nul != text.end()) {
        text.erase(nul + 1, text.end());
    } else if (stored > kSlTextLimit) {
        log_line(scan, "Spectrum Lab : longer than %d bytes, not kept\n",
                 static_cast<int>(kSlTextLimit));
        return;
    }
    scan.items.sl_info = std::move(text);
}

void take_kir2(const ByteSource& src, int64_t body, uint32_t size, WavScan& scan) {
    // A later chunk of a kind replaces an earlier one; a broken one leaves no table.
    scan.marks.reset();
    if (size % kPulseSize != 0) {
        log_line(scan, "KIR2 : %u (should be a multiple of %d)\n", size,
                 static_cast<int>(kPulseSize));
        return;
    }
    log_line(scan, "KIR2 : %u\n", size);
    scan.marks = MarkRange{body, available(src, body, size) / kPulseSize};  // whole entries only
}

// The sub-format GUID of WAVE_FORMAT_EXTENSIBLE holds a 32-bit and two 16-bit numbers, which a
// RIFX file should carry big-endian, and 8 bytes.  libsndfile reads them so, but peers write
// them otherwise (sox -B, which writes an extensible header for more than two channels, keeps
// the little-endian 16-bit numbers), so their files would not open.  A PCM sub-format in any of
// these orders is shown to libsndfile in the one it reads.
void take_rifx_fmt(Window& window, int64_t body, uint32_t size, WavScan& scan) {
    constexpr size_t kExtensibleSize = 40;  // the 16 bytes of PCM, 2 + 22 of the extension
    constexpr int64_t kGuidOffset = 24;
    uint8_t fmt[kExtensibleSize];
    if (!scan.big_endian || size < kExtensibleSize || !window.read(body, fmt, sizeof fmt)) return;
    if (fmt[0] != 0xFF || fmt[1] != 0xFE) return;  // format tag 0xFFFE, big-endian
    const uint8_t* guid = fmt + kGuidOffset;
    static const uint8_t tail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    static const uint8_t pcm_big[16] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10,
                                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    if (std::memcmp(guid + 8, tail, sizeof tail) != 0) return;
    // Data1 is 1 (PCM) in whatever order its bytes stand: one byte 1, the others 0.
    const auto ones = std::count(guid, guid + 4, uint8_t{1});
    const auto zeros = std::count(guid, guid + 4, uint8_t{0});
    const bool data23 = std::memcmp(guid + 4, "\x00\x00\x00\x10", 4) == 0 ||
                        std::memcmp(guid + 4, "\x00\x00\x10\x00", 4) == 0;
    if (ones != 1 || zeros != 3 || !data23 || std::memcmp(guid, pcm_big, 16) == 0) return;
    scan.patches.push_back(
        WavScan::Patch{body + kGuidOffset, std::vector<uint8_t>(pcm_big, pcm_big + 16)});
}

}  // namespace

bool read_marks(const ByteSource& src, const MarkRange& range, bool big_endian,
                std::span<SF_KIRVA_PULSE> out) {
    if (out.size() > range.entries) return false;
    if (out.empty()) return true;
    if (!src.read(range.offset, out.data(), out.size_bytes())) return false;
    for (SF_KIRVA_PULSE& mark : out) {
        uint8_t entry[kPulseSize];
        std::memcpy(entry, &mark, sizeof entry);
        const ByteReader r(entry, big_endian);
        uint64_t pos = 0, time = 0;
        r.u64(pos, 0);
        r.u64(time, 8);
        mark = SF_KIRVA_PULSE{static_cast<int64_t>(pos), static_cast<int64_t>(time)};
    }
    return true;
}

bool is_riff_wave(const ByteSource& src, bool* big_endian) {
    uint8_t head[12];
    if (src.length() < 12 || !src.read(0, head, sizeof head)) return false;
    bool riff = id_is(head, "RIFF"), rifx = id_is(head, "RIFX");
    if (!(riff || rifx) || !id_is(head + 8, "WAVE")) return false;
    if (big_endian) *big_endian = rifx;
    return true;
}

int scan_wav(const ByteSource& src, WavScan& scan) {
    try {
        if (!is_riff_wave(src, &scan.big_endian)) return SFE_NO_ERROR;
        const int64_t length = src.length();
        Window window(src);
        uint8_t head[8];
        window.read(4, head, 4);
        ByteReader(std::span<const uint8_t>(head, 4), scan.big_endian).u32(scan.riff_size, 0);

        int64_t pos = 12;
        while (pos + 8 <= length) {
            if (!window.read(pos, head, 8)) break;
            // libsndfile ends its walk at an identifier that is not text, and so does the
            // layer: a file of zeros is not walked eight bytes at a time.
            if (!std::all_of(head, head + 4, [](uint8_t c) { return c >= 0x20 && c < 0x7F; }))
                break;
            uint32_t size = 0;
            ByteReader(std::span<const uint8_t>(head, 8), scan.big_endian).u32(size, 4);
            const int64_t body = pos + 8;
            const bool kir1 = id_is(head, "KIR1"), kir2 = id_is(head, "KIR2"),
                       inf1 = id_is(head, "inf1");
            if (kir1 || kir2 || inf1) {
                if (++scan.station_chunks > kStationChunkLimit) {
                    scan.items = StationItems{};
                    return SFE_KIRVA_TOO_MANY_CHUNKS;
                }
                if (kir1) take_kir1(window, src, body, size, scan);
                if (kir2) take_kir2(src, body, size, scan);
                if (inf1) take_inf1(src, body, size, scan);
                // Station chunks carry no pad byte.
                const int64_t end = std::min<int64_t>(body + size, length);
                if (!scan.station_ranges.empty() && scan.station_ranges.back().end == pos)
                    scan.station_ranges.back().end = end;
                else
                    scan.station_ranges.push_back(ByteRange{pos, end});
                pos = body + size;
                continue;
            }
            if (id_is(head, "fmt ")) take_rifx_fmt(window, body, size, scan);
            if (id_is(head, "data") && scan.data_declared < 0) {
                scan.data_declared = size;
                scan.data_held = static_cast<int64_t>(available(src, body, size));
            }
            // A WAV whose writer never closed it: libsndfile takes the rest as sample data.
            if (id_is(head, "data") && size == 0 && scan.riff_size == 8) {
                scan.data_declared = scan.data_held = std::max<int64_t>(0, length - body);
                break;
            }
            pos = body + size + (size & 1);
        }
        return SFE_NO_ERROR;
    } catch (const std::bad_alloc&) {
        scan.items = StationItems{};
        return SFE_MALLOC_FAILED;
    }
}

std::vector<ViewSegment> build_view(const WavScan& scan, int64_t file_length) {
    std::vector<ViewSegment> view;
    int64_t view_pos = 0;
    auto add_range = [&](int64_t begin, int64_t end) {
        if (end <= begin) return;
        view.push_back(ViewSegment{view_pos, end - begin, begin, {}});
        view_pos += end - begin;
    };
    // A range of the file, with the bytes of the patches that lie inside it held instead.
    auto add_file = [&](int64_t begin, int64_t end) {
        for (const WavScan::Patch& p : scan.patches) {
            const auto n = static_cast<int64_t>(p.bytes.size());
            if (p.offset < begin || p.offset + n > end) continue;
            add_range(begin, p.offset);
            view.push_back(ViewSegment{view_pos, n, -1, p.bytes});
            view_pos += n;
            begin = p.offset + n;
        }
        add_range(begin, end);
    };

    // The RIFF size loses the station bytes that stood inside the RIFF body.
    const int64_t riff_end = 8 + static_cast<int64_t>(scan.riff_size);
    int64_t cut = 0;
    for (const ByteRange& r : scan.station_ranges)
        cut += std::max<int64_t>(0, std::min(r.end, riff_end) - std::max<int64_t>(r.begin, 8));
    const uint32_t riff_size =
        static_cast<uint32_t>(std::max<int64_t>(0, static_cast<int64_t>(scan.riff_size) - cut));

    add_file(0, 4);
    ByteWriter size_bytes(scan.big_endian);
    size_bytes.u32(riff_size);
    view.push_back(ViewSegment{view_pos, 4, -1, std::move(size_bytes.data())});
    view_pos += 4;

    int64_t pos = 8;
    for (const ByteRange& r : scan.station_ranges) {
        add_file(pos, r.begin);
        pos = r.end;
    }
    add_file(pos, file_length);
    return view;
}

}  // namespace kirva::sndfile
