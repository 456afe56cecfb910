// The Spectrum Lab info text of an "inf1" chunk: "sr=5512.5 rf=49970000.000000000000 ...".
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "sndfile_kirva.h"

namespace kirva::sndfile {

// Decodes the text (ending at its first NUL or at the end of the bytes) into `info`, which is
// zeroed first.  1 when the whole text was decoded, 0 when decoding stopped early; the fields
// decoded before the stop keep their values.
int sl_text_decode(std::span<const char> text, SF_SL_INFO* info);

// Encodes the record; the result holds the text and its NUL.  nullopt when the formatter
// reports an error.  Throws std::bad_alloc when memory cannot be had.
std::optional<std::vector<char>> sl_text_encode(const SF_SL_INFO& info);

}  // namespace kirva::sndfile
