// Byte-level code of the RIFF/RIFX WAVE container as the sound-file layer owns it: the station
// chunks "KIR1", "KIR2" and "inf1", the chunk walk of a file being opened, and the header and
// tail that the layer writes around libsndfile's sample data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sndfile_kirva.h"

namespace kirva::sndfile {

inline constexpr uint32_t kKir1BodySize = 626;
inline constexpr uint32_t kPulseSize = 16;

// The station items of one open file.
struct StationItems {
    std::optional<std::vector<char>> sl_info;
    std::optional<SF_KIRVA_INFO> kirva_info;
    std::optional<std::vector<SF_KIRVA_PULSE>> pulses;
};

// Appends numbers in the container's byte order.
class ByteWriter {
public:
    explicit ByteWriter(bool big_endian) : big_(big_endian) {}
    void id(const char (&fourcc)[5]);
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    // A double of magnitude below 1e-30 is stored as +0.0.
    void f64(double v);
    void bytes(const void* p, size_t n);
    void zeros(size_t n);
    void patch_u32(size_t offset, uint32_t v);
    size_t size() const { return out_.size(); }
    std::vector<uint8_t>& data() { return out_; }

private:
    void put(uint64_t v, int n);
    bool big_;
    std::vector<uint8_t> out_;
};

// Reads numbers in the container's byte order; a read past the end gives false and changes
// nothing, so a short body leaves the remaining fields as they were.
class ByteReader {
public:
    ByteReader(std::span<const uint8_t> bytes, bool big_endian) : in_(bytes), big_(big_endian) {}
    bool u16(uint16_t& v, size_t offset) const;
    bool u32(uint32_t& v, size_t offset) const;
    bool u64(uint64_t& v, size_t offset) const;
    bool f64(double& v, size_t offset) const;
    bool bytes(void* p, size_t n, size_t offset) const;

private:
    bool get(uint64_t& v, int n, size_t offset) const;
    std::span<const uint8_t> in_;
    bool big_;
};

// "KIR1" body (626 bytes) from a record, and back.  Decoding a body shorter than 626 bytes
// fills the fields it holds completely and leaves the others zero.
void kir1_encode(ByteWriter& w, const SF_KIRVA_INFO& info, int64_t n_pulses);
SF_KIRVA_INFO kir1_decode(std::span<const uint8_t> body, bool big_endian);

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

// What the chunk walk of a RIFF/RIFX WAVE file found.
struct WavScan {
    bool big_endian = false;
    uint32_t riff_size = 0;
    std::vector<ByteRange> station_ranges;  // whole station chunks as stored, in file order
    StationItems items;
    std::string log;
};

// True when the source starts with "RIFF"/"RIFX" <size> "WAVE".
bool is_riff_wave(const ByteSource& src, bool* big_endian);

// Walks every chunk of a RIFF/RIFX WAVE file and keeps copies of the station chunks.  Bodies
// are read only as far as the file reaches, so no allocation exceeds the file's length.
// Returns SFE_NO_ERROR or SFE_MALLOC_FAILED.
int scan_wav(const ByteSource& src, WavScan& scan);

// One piece of the view of a file that libsndfile reads: bytes of the file, or bytes held.
struct ViewSegment {
    int64_t view_offset;
    int64_t length;
    int64_t file_offset;         // -1: bytes held in `held`
    std::vector<uint8_t> held;
};

// The file with its station chunks cut out and the RIFF size reduced by the bytes cut.
std::vector<ViewSegment> build_view(const WavScan& scan, int64_t file_length);

// Sample coding of a WAV that the layer writes itself.
struct WavCoding {
    bool big_endian = false;  // RIFX
    bool extensible = false;  // WAVE_FORMAT_EXTENSIBLE
    uint16_t format_tag = 1;  // 1 PCM, 3 IEEE float, 6 A-law, 7 mu-law
    uint16_t bits = 16;
    int channels = 1;
    int samplerate = 8000;
    int raw_subformat = SF_FORMAT_PCM_16;  // what libsndfile codes the frames as
    int block_align() const { return channels * (bits / 8); }
};

// The coding of an SF_INFO format the layer writes itself, or nullopt when libsndfile must
// write the whole file (other containers and compressed encodings).
std::optional<WavCoding> wav_coding_for(const SF_INFO& info);

struct HeaderSizes {
    uint32_t riff_size;
    uint32_t data_size;
    uint32_t frames;  // for "fact"
};

// "RIFF" ... "fmt " ["fact"] ["inf1"] ["KIR1"], without "PAD " and "data": h bytes.
ByteWriter build_header_chunks(const WavCoding& coding, const StationItems& items,
                               const HeaderSizes& sizes);

// The number of PPS marks that go into the file: n_pulses of the held record, bounded by
// the table held, so the "KIR1" count always equals the "KIR2" entries written.
int64_t pulses_to_write(const StationItems& items);

// The tail after the sample data: "KIR2" when station info and marks are held, else empty.
ByteWriter build_tail(const WavCoding& coding, const StationItems& items);

}  // namespace kirva::sndfile
