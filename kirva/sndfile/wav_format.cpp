/*
 * Turns an SF_INFO into the WAV coding the layer writes by hand, and builds the bytes around the
 * frames that libsndfile codes. wav_coding_for accepts only WAV or WAVEX containers with
 * uncompressed PCM, float or 8-bit companded subformats. build_header_chunks writes RIFF or RIFX,
 * "fmt ", an optional "fact", "inf1" and "KIR1" in that order, and leaves "PAD " and "data" to its
 * caller. build_tail writes the "KIR2" marks after the frames. Both use pulses_to_write, so the
 * count in "KIR1" matches the "KIR2" entries, and every field follows coding.big_endian.
 */
#include "wav_format.h"

#include <algorithm>
#include <bit>

#include "kir1.h"

namespace kirva::sndfile {

std::optional<WavCoding> wav_coding_for(const SF_INFO& info) {
    const int container = info.format & SF_FORMAT_TYPEMASK;
    if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) return std::nullopt;
    WavCoding c;
    c.extensible = container == SF_FORMAT_WAVEX;
    const int endian = info.format & SF_FORMAT_ENDMASK;
    // SF_ENDIAN_CPU resolves to the byte order of the machine the code is built for.
    c.big_endian = endian == SF_ENDIAN_BIG ||
                   (endian == SF_ENDIAN_CPU && std::endian::native == std::endian::big);
    c.channels = info.channels;
    c.samplerate = info.samplerate;
    c.raw_subformat = info.format & SF_FORMAT_SUBMASK;
    switch (c.raw_subformat) {
        case SF_FORMAT_PCM_U8:
            c.format_tag = 1;
            c.bits = 8;
            break;
        case SF_FORMAT_PCM_16:
            c.format_tag = 1;
            c.bits = 16;
            break;
        case SF_FORMAT_PCM_24:
            c.format_tag = 1;
            c.bits = 24;
            break;
        case SF_FORMAT_PCM_32:
            c.format_tag = 1;
            c.bits = 32;
            break;
        case SF_FORMAT_FLOAT:
            c.format_tag = 3;
            c.bits = 32;
            break;
        case SF_FORMAT_DOUBLE:
            c.format_tag = 3;
            c.bits = 64;
            break;
        case SF_FORMAT_ULAW:
            c.format_tag = 7;
            c.bits = 8;
            break;
        case SF_FORMAT_ALAW:
            c.format_tag = 6;
            c.bits = 8;
            break;
        default: return std::nullopt;
    }
    // WAVE_FORMAT_EXTENSIBLE is produced only for PCM and float, so A-law or mu-law asked as WAVEX
    // yields nullopt.
    if (c.extensible && c.format_tag > 3) return std::nullopt;
    return c;
}

namespace {

// The speaker positions that a WAVE_FORMAT_EXTENSIBLE file of n channels usually declares.
uint32_t channel_mask(int channels) {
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
    // With 2 channels of 16 bits, block_align is 4, and at 8000 Hz the bytes-per-second field is
    // 32000.
    const uint32_t block_align = static_cast<uint32_t>(c.block_align());
    // A 16-byte body ends at bits per sample. 18 adds the extension-size field, written as 0 for
    // non-PCM. 40 is 18 plus the 22 extension bytes that follow.
    const uint32_t fmt_size = c.extensible ? 40 : (c.format_tag == 1 ? 16 : 18);
    w.id("fmt ");
    w.u32(fmt_size);
    w.u16(c.extensible ? 0xFFFE : c.format_tag);               // 0: format tag
    w.u16(static_cast<uint16_t>(c.channels));                  // 2: channels
    w.u32(static_cast<uint32_t>(c.samplerate));                // 4: sample rate
    w.u32(static_cast<uint32_t>(c.samplerate) * block_align);  // 8: bytes per second
    w.u16(static_cast<uint16_t>(block_align));                 // 12: block align
    w.u16(c.bits);                                             // 14: bits per sample
    if (fmt_size == 16) return;
    w.u16(c.extensible ? 22 : 0);  // 16: size of the extension
    if (!c.extensible) return;
    w.u16(c.bits);                    // 18: valid bits
    w.u32(channel_mask(c.channels));  // 20: channel mask
    w.u32(c.format_tag);              // 24: sub-format GUID, KSDATAFORMAT_SUBTYPE_*
    static const uint8_t guid_tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                          0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    w.bytes(guid_tail, sizeof guid_tail);
}

}  // namespace

int64_t pulses_to_write(const StationItems& items) {
    if (!items.kirva_info || !items.pulses) return 0;
    // A negative n_pulses gives 0, and a count beyond the held table gives the table's size.
    int64_t n = std::clamp<int64_t>(items.kirva_info->n_pulses, 0,
                                    static_cast<int64_t>(items.pulses->size()));
    // Bounding n here makes n * kPulseSize in build_tail fit the 32-bit chunk size.
    return std::min<int64_t>(n, UINT32_MAX / kPulseSize);  // the "KIR2" size is 32 bits
}

ByteWriter build_header_chunks(const WavCoding& coding, const StationItems& items,
                               const HeaderSizes& sizes) {
    ByteWriter w(coding.big_endian);
    w.id(coding.big_endian ? "RIFX" : "RIFF");
    // A caller may pass 0 here and patch the u32 at offset 4 once the final length is known.
    w.u32(sizes.riff_size);
    w.id("WAVE");
    add_fmt(w, coding);
    if (coding.format_tag != 1) {  // every non-PCM WAV carries its frame count
        w.id("fact");
        w.u32(4);
        w.u32(sizes.frames);
    }
    if (items.sl_info) {
        w.id("inf1");
        w.u32(static_cast<uint32_t>(items.sl_info->size()));
        w.bytes(items.sl_info->data(), items.sl_info->size());
    }
    if (items.kirva_info) {
        w.id("KIR1");
        w.u32(kKir1BodySize);
        // This passes the bounded count, not the record's own n_pulses, so the header agrees with
        // the tail.
        kir1_encode(w, *items.kirva_info, pulses_to_write(items));
    }
    return w;
}

ByteWriter build_tail(const WavCoding& coding, const StationItems& items) {
    ByteWriter w(coding.big_endian);
    const int64_t n = pulses_to_write(items);
    // With no "KIR1" record, no marks table or an empty one, the tail is empty and nothing follows
    // the frames.
    if (n == 0) return w;
    w.id("KIR2");
    w.u32(static_cast<uint32_t>(n * kPulseSize));
    for (int64_t i = 0; i < n; ++i) {
        // Each entry is pos then time, 64 bits each, in the file's byte order.
        w.u64(static_cast<uint64_t>((*items.pulses)[i].pos));
        w.u64(static_cast<uint64_t>((*items.pulses)[i].time));
    }
    return w;
}

}  // namespace kirva::sndfile
