// The station items that one open file holds: the Spectrum Lab text, the station-info record
// and the PPS table, as read from the file or as set by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sndfile_kirva.h"

namespace kirva::sndfile {

inline constexpr uint32_t kKir1BodySize = 626;
inline constexpr uint32_t kPulseSize = 16;

struct StationItems {
    std::optional<std::vector<char>> sl_info;
    std::optional<SF_KIRVA_INFO> kirva_info;
    // The table set on a file being written.  A file being read leaves its "KIR2" entries in
    // the file until they are asked for (MarkRange).
    std::optional<std::vector<SF_KIRVA_PULSE>> pulses;
};

}  // namespace kirva::sndfile
