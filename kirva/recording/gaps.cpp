#include "gaps.h"

#include <cmath>

namespace kirva_recording {

std::vector<Gap> find_gaps(std::span<const KirvaPPS> marks, std::span<const unsigned char> flags) {
    std::vector<Gap> gaps;
    const KirvaPPS* previous = nullptr;
    for (size_t i = 0; i < marks.size() && i < flags.size(); ++i) {
        if (flags[i] != KIRVA_MARK_USED) continue;
        if (previous != nullptr) {
            const auto seconds =
                std::llround(static_cast<double>(marks[i].time - previous->time) / 1e6);
            if (seconds > 1) gaps.push_back({previous->time, seconds - 1});
        }
        previous = &marks[i];
    }
    return gaps;
}

}  // namespace kirva_recording
