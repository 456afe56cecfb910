// The sound formats a recording is read from.
#pragma once

#include "sndfile_kirva.h"

namespace kirva {

// 16-bit PCM in any WAV that sound cards' tools write: RIFF or RIFX byte order, a plain or an
// extensible ("WAVEX", which sox and ffmpeg write for more than two channels) format header,
// or RF64, the WAV of captures past 4 GiB.  libsndfile decodes all of them to the same frames;
// the byte order only changes the endianness bits of the code, never what a frame holds.
inline bool is_readable_format(int format) {
    const int container = format & SF_FORMAT_TYPEMASK;
    const bool wav =
        container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX || container == SF_FORMAT_RF64;
    return wav && (format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
}

}  // namespace kirva
