// Stretches without a PPS mark, from a timing fit's flags.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kirva.h"

namespace kirva_recording {

struct Gap {
    KirvaTime after;  // time of the last mark before the gap
    int64_t seconds;  // whole seconds without a mark
};

// Between consecutive marks that the fit used (flag KIRVA_MARK_USED), every step of more than
// one whole second.  `flags` has one entry per mark, as kirva_fit_pps fills it.
std::vector<Gap> find_gaps(std::span<const KirvaPPS> marks, std::span<const unsigned char> flags);

}  // namespace kirva_recording
