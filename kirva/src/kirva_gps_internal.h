// The GPS demodulator behind kirva_decode_gps, visible to the tests.
#pragma once

#include "kirva.h"

// Bits of a burst that the decoder record can store.
constexpr long kGpsBitStoreBits = static_cast<long>(sizeof(KirvaGPSDecoder::nmea)) * 8;

// Runs the demodulator over n_frames interleaved frames whose two preceding frames lie in
// memory directly before `frames`; returns the number of marks appended, or -1 when the mark
// table could not grow (the decoder's state is then that of the piece's start).
long decode_gps(KirvaGPSDecoder* decoder, const short* frames, long n_frames);
