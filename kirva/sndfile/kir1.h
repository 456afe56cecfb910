// The "KIR1" station-info chunk: a fixed 626-byte body with the stored fields of SF_KIRVA_INFO.
#pragma once

#include <cstdint>
#include <span>

#include "byte_order.h"
#include "sndfile_kirva.h"

namespace kirva::sndfile {

// Appends the 626-byte body of a record, with `n_pulses` as its mark count.
void kir1_encode(ByteWriter& w, const SF_KIRVA_INFO& info, int64_t n_pulses);

// The record of a body.  A body shorter than 626 bytes fills the fields it holds completely and
// leaves the others zero; what the chunk does not carry is zero.
SF_KIRVA_INFO kir1_decode(std::span<const uint8_t> body, bool big_endian);

}  // namespace kirva::sndfile
