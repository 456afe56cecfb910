// The chunk walk of a RIFF/RIFX WAVE file being opened: copies of the station chunks, and the
// view of the file that libsndfile reads, with those chunks cut out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "station_items.h"

namespace kirva::sndfile {

// A hostile file must not make an open cost more than what it keeps, so the walk bounds what it
// gathers per file.  A Spectrum Lab text is some 100 bytes: what lies beyond the first NUL is
// never decoded, and a text without a NUL in its first 64 KiB is not kept.
inline constexpr size_t kSlTextLimit = 64 * 1024;
// Station chunks one file may carry (a recording has two or three); more fail the open.
inline constexpr size_t kStationChunkLimit = 4096;
// Station-chunk lines in the file's log; one more line says that the rest was left out.
inline constexpr size_t kLogLineLimit = 64;

// Random access to the bytes of a file being opened.
struct ByteSource {
    virtual ~ByteSource() = default;
    virtual int64_t length() const = 0;
    // Reads exactly n bytes at offset; false when the file cannot give them.
    virtual bool read(int64_t offset, void* buf, size_t n) const = 0;
};

struct ByteRange {
    int64_t begin;
    int64_t end;
};

// The "KIR2" entries of a file being read.  A table can be as long as the file, so it is not
// copied at open: its entries are read when asked for, once, straight into the caller's table.
struct MarkRange {
    int64_t offset = 0;    // of the first entry
    uint64_t entries = 0;  // whole entries that the file holds
};

// Reads the first out.size() entries (no more than the range holds) in native order.
bool read_marks(const ByteSource& src, const MarkRange& range, bool big_endian,
                std::span<SF_KIRVA_PULSE> out);

// What the chunk walk of a RIFF/RIFX WAVE file found.
struct WavScan {
    bool big_endian = false;
    uint32_t riff_size = 0;
    std::vector<ByteRange> station_ranges;  // station chunks as stored, adjacent ones merged
    size_t station_chunks = 0;
    StationItems items;  // the text and the station info; marks stay in the file:
    std::optional<MarkRange> marks;
    // The first "data" chunk: its size as stated and the bytes of it the file holds.
    int64_t data_declared = -1;
    int64_t data_held = -1;
    std::string log;
    size_t log_lines = 0;
    // Bytes that the view shows in place of the file's: the PCM sub-format of an extensible
    // "fmt " in a RIFX file, in the byte order that libsndfile reads it in.
    struct Patch {
        int64_t offset;
        std::vector<uint8_t> bytes;
    };
    std::vector<Patch> patches;
};

// True when the source starts with "RIFF"/"RIFX" <size> "WAVE".
bool is_riff_wave(const ByteSource& src, bool* big_endian);

// Walks every chunk of a RIFF/RIFX WAVE file and keeps copies of "KIR1" and "inf1" and the
// place of "KIR2".  Bodies are read only as far as the file reaches.
// Returns SFE_NO_ERROR, SFE_MALLOC_FAILED or SFE_KIRVA_TOO_MANY_CHUNKS.
int scan_wav(const ByteSource& src, WavScan& scan);

// One piece of the view of a file that libsndfile reads: bytes of the file, or bytes held.
struct ViewSegment {
    int64_t view_offset;
    int64_t length;
    int64_t file_offset;  // -1: bytes held in `held`
    std::vector<uint8_t> held;
};

// The file with its station chunks cut out, the RIFF size reduced by the bytes cut and the
// patches applied.
std::vector<ViewSegment> build_view(const WavScan& scan, int64_t file_length);

}  // namespace kirva::sndfile
