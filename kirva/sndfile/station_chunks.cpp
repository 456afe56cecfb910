/*
 * Serialises and parses the station chunks of RIFF/RIFX WAVE files and builds the pieces the layer
 * places around libsndfile. ByteWriter and ByteReader handle fixed-width integers and doubles in
 * either byte order, and kir1_encode/kir1_decode map SF_KIRVA_INFO to the fixed "KIR1" body.
 * scan_wav walks the chunk list once, decoding KIR1, KIR2 and inf1 into a WavScan and recording
 * their byte ranges. From those ranges, build_view makes a segment list that hides the chunks and
 * restates the RIFF size. For writing, wav_coding_for picks the coding, build_header_chunks lays
 * out the header chunks and build_tail emits "KIR2".
 */
#include "station_chunks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace kirva::sndfile {

// These fix the public struct sizes that C callers and the decoders depend on.
static_assert(sizeof(SF_KIRVA_INFO) == 664, "SF_KIRVA_INFO must have the layout of KirvaFileInfo");
static_assert(sizeof(SF_KIRVA_PULSE) == 16);
static_assert(sizeof(SF_SL_INFO) == 64);

// ---------------------------------------------------------------------------------------------
// Byte order

void ByteWriter::put(uint64_t v, int n) {
    // Example: put(0x1234, 2) gives bytes 34 12 in little endian and 12 34 in big endian. Only the
    // low n bytes of v are written.
    for (int i = 0; i < n; ++i) {
        int shift = big_ ? 8 * (n - 1 - i) : 8 * i;
        out_.push_back(static_cast<uint8_t>(v >> shift));
    }
}

void ByteWriter::id(const char (&fourcc)[5]) { bytes(fourcc, 4); }
void ByteWriter::u16(uint16_t v) { put(v, 2); }
void ByteWriter::u32(uint32_t v) { put(v, 4); }
void ByteWriter::u64(uint64_t v) { put(v, 8); }

void ByteWriter::f64(double v) {
    // NaN fails the comparison and is written unchanged.
    if (std::fabs(v) < 1e-30) v = 0.0;  // also turns -0.0 and denormals into +0.0
    put(std::bit_cast<uint64_t>(v), 8);
}

void ByteWriter::bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
}

void ByteWriter::zeros(size_t n) { out_.insert(out_.end(), n, 0); }

// Overwrites four bytes already written, in the writer's byte order; offset + 4 must not exceed
// the bytes written so far.
void ByteWriter::patch_u32(size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        int shift = big_ ? 8 * (3 - i) : 8 * i;
        out_[offset + i] = static_cast<uint8_t>(v >> shift);
    }
}

bool ByteReader::get(uint64_t& v, int n, size_t offset) const {
    // Written so that offset + n cannot overflow. On false, v is left untouched.
    if (offset > in_.size() || in_.size() - offset < static_cast<size_t>(n)) return false;
    uint64_t r = 0;
    for (int i = 0; i < n; ++i) {
        int shift = big_ ? 8 * (n - 1 - i) : 8 * i;
        r |= static_cast<uint64_t>(in_[offset + i]) << shift;
    }
    v = r;
    return true;
}

bool ByteReader::u16(uint16_t& v, size_t offset) const {
    uint64_t r;
    if (!get(r, 2, offset)) return false;
    v = static_cast<uint16_t>(r);
    return true;
}

bool ByteReader::u32(uint32_t& v, size_t offset) const {
    uint64_t r;
    if (!get(r, 4, offset)) return false;
    v = static_cast<uint32_t>(r);
    return true;
}

bool ByteReader::u64(uint64_t& v, size_t offset) const { return get(v, 8, offset); }

bool ByteReader::f64(double& v, size_t offset) const {
    uint64_t r;
    if (!get(r, 8, offset)) return false;
    v = std::bit_cast<double>(r);
    return true;
}

bool ByteReader::bytes(void* p, size_t n, size_t offset) const {
    if (offset > in_.size() || in_.size() - offset < n) return false;
    std::memcpy(p, in_.data() + offset, n);
    return true;
}

// ---------------------------------------------------------------------------------------------
// "KIR1"

namespace kir1 {
// Offsets of the fields in the 626-byte body.
constexpr size_t version = 0, sample_rate = 2, lo_frequency = 10, start = 18, n_pulses = 26,
                 beacon_latitude = 34, beacon_longitude = 42, beacon_altitude = 50,
                 beacon_frequency = 58, beacon_power = 66, beacon_polarisation = 74,
                 antenna_id = 76, antenna_latitude = 78, antenna_longitude = 86,
                 antenna_altitude = 94, antenna_azimuth = 102, antenna_elevation = 110,
                 beacon_code = 118, observer_code = 124, station_code = 130, description = 136,
                 reserved = 370;
// Codes take 6 bytes and the description 234, each one less than its array in SF_KIRVA_INFO.
constexpr size_t code_size = 6, description_size = 234, reserved_size = 256;
static_assert(reserved + reserved_size == kKir1BodySize);
}  // namespace kir1

// Fields go in the order of the kir1 offsets, 626 bytes in all. The count written is the n_pulses
// argument, not info.n_pulses, and the reserved area is always zeros.
void kir1_encode(ByteWriter& w, const SF_KIRVA_INFO& info, int64_t n_pulses) {
    w.u16(static_cast<uint16_t>(info.version));
    w.f64(info.sample_rate);
    w.f64(info.lo_frequency);
    w.u64(static_cast<uint64_t>(info.start));
    w.u64(static_cast<uint64_t>(n_pulses));
    w.f64(info.beacon_latitude);
    w.f64(info.beacon_longitude);
    w.f64(info.beacon_altitude);
    w.f64(info.beacon_frequency);
    w.f64(info.beacon_power);
    w.u16(static_cast<uint16_t>(info.beacon_polarisation));
    w.u16(static_cast<uint16_t>(info.antenna_id));
    w.f64(info.antenna_latitude);
    w.f64(info.antenna_longitude);
    w.f64(info.antenna_altitude);
    w.f64(info.antenna_azimuth);
    w.f64(info.antenna_elevation);
    w.bytes(info.beacon_code, kir1::code_size);
    w.bytes(info.observer_code, kir1::code_size);
    w.bytes(info.station_code, kir1::code_size);
    w.bytes(info.description, kir1::description_size);
    w.zeros(kir1::reserved_size);
}

SF_KIRVA_INFO kir1_decode(std::span<const uint8_t> body, bool big_endian) {
    SF_KIRVA_INFO info;
    std::memset(&info, 0, sizeof info);
    ByteReader r(body, big_endian);
    uint16_t u16v;
    uint64_t u64v;
    // Each field is set only when the body reaches its offset. A body cut short by the file's end,
    // or emptied by a failed read, leaves the remaining fields zero.
    if (r.u16(u16v, kir1::version)) info.version = u16v;
    r.f64(info.sample_rate, kir1::sample_rate);
    r.f64(info.lo_frequency, kir1::lo_frequency);
    // start and n_pulses are stored unsigned; values above INT64_MAX come back negative.
    if (r.u64(u64v, kir1::start)) info.start = static_cast<int64_t>(u64v);
    if (r.u64(u64v, kir1::n_pulses)) info.n_pulses = static_cast<int64_t>(u64v);
    r.f64(info.beacon_latitude, kir1::beacon_latitude);
    r.f64(info.beacon_longitude, kir1::beacon_longitude);
    r.f64(info.beacon_altitude, kir1::beacon_altitude);
    r.f64(info.beacon_frequency, kir1::beacon_frequency);
    r.f64(info.beacon_power, kir1::beacon_power);
    if (r.u16(u16v, kir1::beacon_polarisation)) info.beacon_polarisation = u16v;
    if (r.u16(u16v, kir1::antenna_id)) info.antenna_id = u16v;
    r.f64(info.antenna_latitude, kir1::antenna_latitude);
    r.f64(info.antenna_longitude, kir1::antenna_longitude);
    r.f64(info.antenna_altitude, kir1::antenna_altitude);
    r.f64(info.antenna_azimuth, kir1::antenna_azimuth);
    r.f64(info.antenna_elevation, kir1::antenna_elevation);
    // The zeroing above leaves each code and the description followed by a NUL in its larger
    // array.
    r.bytes(info.beacon_code, kir1::code_size, kir1::beacon_code);
    r.bytes(info.observer_code, kir1::code_size, kir1::observer_code);
    r.bytes(info.station_code, kir1::code_size, kir1::station_code);
    r.bytes(info.description, kir1::description_size, kir1::description);
    return info;
}

// ---------------------------------------------------------------------------------------------
// Reading: the chunk walk

namespace {

bool id_is(const uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

template <typename... Args>
void log_printf(std::string& log, const char* fmt, Args... args) {
    // Lines longer than 127 characters are cut; a failed format adds nothing.
    char line[128];
    int n = std::snprintf(line, sizeof line, fmt, args...);
    if (n > 0) log.append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

// Reads up to `size` body bytes, as far as the file reaches.
std::vector<uint8_t> read_body(const ByteSource& src, int64_t offset, uint32_t size) {
    // A stated size that runs past the file's end yields only the bytes present; a failed read
    // yields an empty body.
    int64_t avail = std::max<int64_t>(0, src.length() - offset);
    size_t n = static_cast<size_t>(std::min<int64_t>(size, avail));
    std::vector<uint8_t> body(n);
    if (n > 0 && !src.read(offset, body.data(), n)) body.clear();
    return body;
}

void take_kir1(const ByteSource& src, int64_t body, uint32_t size, WavScan& scan) {
    // A KIR1 of the wrong size is logged and skipped, which leaves any earlier record in place.
    if (size != kKir1BodySize) {
        log_printf(scan.log, "KIR1 : %u (should be %d)\n", size, static_cast<int>(kKir1BodySize));
        return;
    }
    log_printf(scan.log, "KIR1 : %u\n", size);
    scan.items.kirva_info = kir1_decode(read_body(src, body, size), scan.big_endian);
}

void take_inf1(const ByteSource& src, int64_t body, uint32_t size, WavScan& scan) {
    log_printf(scan.log, "Spectrum Lab : %u\n", size);
    // The earlier text is dropped before the new bytes are read, and the bytes are kept raw.
    scan.items.sl_info.reset();
    std::vector<uint8_t> bytes = read_body(src, body, size);
    scan.items.sl_info.emplace(bytes.begin(), bytes.end());
}

void take_kir2(const ByteSource& src, int64_t body, uint32_t size, WavScan& scan) {
    if (size % kPulseSize != 0) {
        log_printf(scan.log, "KIR2 : %u (should be a multiple of %d)\n", size,
                   static_cast<int>(kPulseSize));
        // A later chunk of a kind replaces an earlier one; a broken one leaves no table.
        scan.items.pulses.reset();
        return;
    }
    log_printf(scan.log, "KIR2 : %u\n", size);
    scan.items.pulses.reset();
    std::vector<uint8_t> bytes = read_body(src, body, size);
    ByteReader r(bytes, scan.big_endian);
    // Whole entries only: a 48-byte KIR2 of which the file holds 40 bytes gives two entries.
    std::vector<SF_KIRVA_PULSE> table(bytes.size() / kPulseSize);  // whole entries only
    for (size_t i = 0; i < table.size(); ++i) {
        uint64_t pos = 0, time = 0;
        r.u64(pos, i * kPulseSize);
        r.u64(time, i * kPulseSize + 8);
        table[i] = SF_KIRVA_PULSE{static_cast<int64_t>(pos), static_cast<int64_t>(time)};
    }
    scan.items.pulses = std::move(table);
}

}  // namespace

bool is_riff_wave(const ByteSource& src, bool* big_endian) {
    uint8_t head[12];
    // Needs all 12 bytes: "RIFF" or "RIFX", a size, then "WAVE". *big_endian is set only on
    // success.
    if (src.length() < 12 || !src.read(0, head, sizeof head)) return false;
    bool riff = id_is(head, "RIFF"), rifx = id_is(head, "RIFX");
    if (!(riff || rifx) || !id_is(head + 8, "WAVE")) return false;
    if (big_endian) *big_endian = rifx;
    return true;
}

int scan_wav(const ByteSource& src, WavScan& scan) {
    try {
        // A source that is not a WAVE returns success with an empty scan.
        if (!is_riff_wave(src, &scan.big_endian)) return SFE_NO_ERROR;
        const int64_t length = src.length();
        uint8_t head[8];
        src.read(4, head, 4);
        ByteReader(std::span<const uint8_t>(head, 4), scan.big_endian).u32(scan.riff_size, 0);

        int64_t pos = 12;
        // Each chunk header takes 8 bytes; the walk stops at the first header that does not fit or
        // cannot be read.
        while (pos + 8 <= length) {
            if (!src.read(pos, head, 8)) break;
            uint32_t size = 0;
            ByteReader(std::span<const uint8_t>(head, 8), scan.big_endian).u32(size, 4);
            const int64_t body = pos + 8;
            const bool kir1 = id_is(head, "KIR1"), kir2 = id_is(head, "KIR2"),
                       inf1 = id_is(head, "inf1");
            if (kir1 || kir2 || inf1) {
                if (kir1) take_kir1(src, body, size, scan);
                if (kir2) take_kir2(src, body, size, scan);
                if (inf1) take_inf1(src, body, size, scan);
                // Station chunks carry no pad byte.
                int64_t end = std::min<int64_t>(body + size, length);
                scan.station_ranges.push_back(ByteRange{pos, end});
                pos = body + size;
                continue;
            }
            // A WAV whose writer never closed it: libsndfile takes the rest as sample data.
            if (id_is(head, "data") && size == 0 && scan.riff_size == 8) break;
            // Other chunks are padded to even sizes: a 5-byte body at pos 12 puts the next header
            // at 12 + 8 + 5 + 1 = 26.
            pos = body + size + (size & 1);
        }
        return SFE_NO_ERROR;
    } catch (const std::bad_alloc&) {
        // Items decoded before the allocation failure are discarded.
        scan.items = StationItems{};
        return SFE_MALLOC_FAILED;
    }
}

// Each segment is either a range of the file (with its source offset) or literal bytes (source
// -1), placed back to back in view order.
std::vector<ViewSegment> build_view(const WavScan& scan, int64_t file_length) {
    std::vector<ViewSegment> view;
    int64_t view_pos = 0;
    auto add_file = [&](int64_t begin, int64_t end) {
        if (end <= begin) return;
        view.push_back(ViewSegment{view_pos, end - begin, begin, {}});
        view_pos += end - begin;
    };

    // The RIFF size loses the station bytes that stood inside the RIFF body.
    const int64_t riff_end = 8 + static_cast<int64_t>(scan.riff_size);
    int64_t cut = 0;
    for (const ByteRange& r : scan.station_ranges)
        cut += std::max<int64_t>(0, std::min(r.end, riff_end) - std::max<int64_t>(r.begin, 8));
    const uint32_t riff_size =
        static_cast<uint32_t>(std::max<int64_t>(0, static_cast<int64_t>(scan.riff_size) - cut));

    // The view keeps the file's tag but replaces its size field with the restated size, in the
    // file's byte order.
    add_file(0, 4);
    ByteWriter size_bytes(scan.big_endian);
    size_bytes.u32(riff_size);
    view.push_back(ViewSegment{view_pos, 4, -1, std::move(size_bytes.data())});
    view_pos += 4;

    int64_t pos = 8;
    // Ranges come from the walk in ascending, non-overlapping order, so copying the gaps between
    // them rebuilds the file without them. Empty gaps are dropped.
    for (const ByteRange& r : scan.station_ranges) {
        add_file(pos, r.begin);
        pos = r.end;
    }
    // Everything after the last station range is copied, including any bytes beyond the RIFF size.
    add_file(pos, file_length);
    return view;
}

// ---------------------------------------------------------------------------------------------
// Writing: header and tail

std::optional<WavCoding> wav_coding_for(const SF_INFO& info) {
    // nullopt for any container other than WAV or WAVEX.
    const int container = info.format & SF_FORMAT_TYPEMASK;
    if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) return std::nullopt;
    WavCoding c;
    c.extensible = container == SF_FORMAT_WAVEX;
    const int endian = info.format & SF_FORMAT_ENDMASK;
    // SF_ENDIAN_CPU follows the host; SF_ENDIAN_FILE and SF_ENDIAN_LITTLE give little endian.
    c.big_endian = endian == SF_ENDIAN_BIG ||
                   (endian == SF_ENDIAN_CPU && std::endian::native == std::endian::big);
    c.channels = info.channels;
    c.samplerate = info.samplerate;
    c.raw_subformat = info.format & SF_FORMAT_SUBMASK;
    // Standard WAV format tags: 1 integer PCM, 3 IEEE float, 6 A-law, 7 µ-law. Other subformats
    // get nullopt.
    switch (c.raw_subformat) {
        case SF_FORMAT_PCM_U8: c.format_tag = 1; c.bits = 8; break;
        case SF_FORMAT_PCM_16: c.format_tag = 1; c.bits = 16; break;
        case SF_FORMAT_PCM_24: c.format_tag = 1; c.bits = 24; break;
        case SF_FORMAT_PCM_32: c.format_tag = 1; c.bits = 32; break;
        case SF_FORMAT_FLOAT: c.format_tag = 3; c.bits = 32; break;
        case SF_FORMAT_DOUBLE: c.format_tag = 3; c.bits = 64; break;
        case SF_FORMAT_ULAW: c.format_tag = 7; c.bits = 8; break;
        case SF_FORMAT_ALAW: c.format_tag = 6; c.bits = 8; break;
        default: return std::nullopt;
    }
    // An extensible header is built only for PCM and float codings.
    if (c.extensible && c.format_tag > 3) return std::nullopt;
    return c;
}

namespace {

// The speaker positions that a WAVE_FORMAT_EXTENSIBLE file of n channels usually declares.
uint32_t channel_mask(int channels) {
    // Other channel counts get mask 0.
    switch (channels) {
        case 1: return 0x4;
        case 2: return 0x3;
        case 4: return 0x33;
        case 6: return 0x3F;
        case 8: return 0x63F;
        default: return 0;
    }
}

void add_fmt(ByteWriter& w, const WavCoding& c) {
    const uint32_t block_align = static_cast<uint32_t>(c.block_align());
    // The fmt body is 16 bytes for PCM, 18 for other tags (with a zero extension size), and 40 for
    // extensible.
    const uint32_t fmt_size = c.extensible ? 40 : (c.format_tag == 1 ? 16 : 18);
    w.id("fmt ");
    w.u32(fmt_size);
    w.u16(c.extensible ? 0xFFFE : c.format_tag);             // 0: format tag
    w.u16(static_cast<uint16_t>(c.channels));                  // 2: channels
    w.u32(static_cast<uint32_t>(c.samplerate));                // 4: sample rate
    // Bytes per second are computed in 32 bits: 48000 Hz with 4-byte frames gives 192000.
    w.u32(static_cast<uint32_t>(c.samplerate) * block_align);  // 8: bytes per second
    w.u16(static_cast<uint16_t>(block_align));                 // 12: block align
    w.u16(c.bits);                                             // 14: bits per sample
    if (fmt_size == 16) return;
    w.u16(c.extensible ? 22 : 0);  // 16: size of the extension
    if (!c.extensible) return;
    w.u16(c.bits);                        // 18: valid bits
    w.u32(channel_mask(c.channels));      // 20: channel mask
    // The sub-format begins with the format tag; the fixed tail below completes it.
    w.u32(c.format_tag);                  // 24: sub-format GUID, KSDATAFORMAT_SUBTYPE_*
    static const uint8_t guid_tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                          0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    w.bytes(guid_tail, sizeof guid_tail);
}

}  // namespace

int64_t pulses_to_write(const StationItems& items) {
    // A count needs both the record and the table. It is clamped to [0, table size] and to
    // 4294967295 / 16 = 268435455 entries, so the KIR2 size fits in 32 bits.
    if (!items.kirva_info || !items.pulses) return 0;
    int64_t n = std::clamp<int64_t>(items.kirva_info->n_pulses, 0,
                                    static_cast<int64_t>(items.pulses->size()));
    return std::min<int64_t>(n, UINT32_MAX / kPulseSize);  // the "KIR2" size is 32 bits
}

ByteWriter build_header_chunks(const WavCoding& coding, const StationItems& items,
                               const HeaderSizes& sizes) {
    ByteWriter w(coding.big_endian);
    w.id(coding.big_endian ? "RIFX" : "RIFF");
    w.u32(sizes.riff_size);
    w.id("WAVE");
    add_fmt(w, coding);
    // fact is also written for an extensible float coding, whose tag is 3.
    if (coding.format_tag != 1) {  // every non-PCM WAV carries its frame count
        w.id("fact");
        w.u32(4);
        w.u32(sizes.frames);
    }
    if (items.sl_info) {
        w.id("inf1");
        // The inf1 bytes go in exactly as stored, with no pad byte, just as the reader expects
        // none.
        w.u32(static_cast<uint32_t>(items.sl_info->size()));
        w.bytes(items.sl_info->data(), items.sl_info->size());
    }
    if (items.kirva_info) {
        w.id("KIR1");
        w.u32(kKir1BodySize);
        // KIR1 states the count that build_tail actually writes, so header and tail agree.
        kir1_encode(w, *items.kirva_info, pulses_to_write(items));
    }
    return w;
}

ByteWriter build_tail(const WavCoding& coding, const StationItems& items) {
    ByteWriter w(coding.big_endian);
    const int64_t n = pulses_to_write(items);
    // When the count is 0, no KIR2 chunk is written at all.
    if (n == 0) return w;
    w.id("KIR2");
    w.u32(static_cast<uint32_t>(n * kPulseSize));
    for (int64_t i = 0; i < n; ++i) {
        w.u64(static_cast<uint64_t>((*items.pulses)[i].pos));
        w.u64(static_cast<uint64_t>((*items.pulses)[i].time));
    }
    return w;
}

}  // namespace kirva::sndfile
