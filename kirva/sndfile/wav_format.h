// The bytes of a WAV that the layer writes itself: the sample coding it describes, the header
// chunks before the sample data and the tail after it.
#pragma once

#include <cstdint>
#include <optional>

#include "byte_order.h"
#include "station_items.h"

namespace kirva::sndfile {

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

// "RIFF" ... "fmt " ["fact"] ["inf1"] ["KIR1"], without "PAD " and "data".
ByteWriter build_header_chunks(const WavCoding& coding, const StationItems& items,
                               const HeaderSizes& sizes);

// The number of PPS marks that go into a file: n_pulses of the held record, bounded by the
// table held, so the "KIR1" count always equals the "KIR2" entries written.
int64_t pulses_to_write(const StationItems& items);

// The tail after the sample data: "KIR2" when station info and marks are held, else empty.
ByteWriter build_tail(const WavCoding& coding, const StationItems& items);

}  // namespace kirva::sndfile
