// Frame-buffer utilities: drop or compare one channel of interleaved 16-bit frames, and the
// form of BE/FR station location codes.
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "check.h"
#include "kirva.h"

namespace {

// Arguments outside the contract (channel outside 1..n_chs, no channels, a negative count) make
// the calls below do nothing rather than touch memory outside the caller's buffer.
bool channel_in_range(int ch, int n_chs) { return n_chs >= 1 && ch >= 1 && ch <= n_chs; }

bool is_country_prefix(std::string_view prefix) {
    return prefix == "be" || prefix == "BE" || prefix == "fr" || prefix == "FR";
}

}  // namespace

extern "C" KIRVA_API void kirva_remove_channel_short(short* frames, int32_t n_frames, int ch,
                                                     int n_chs) {
    KIRVA_CHECK(frames != NULL);
    if (n_frames <= 0 || !channel_in_range(ch, n_chs)) return;

    // Between two removed samples lie the n_chs - 1 samples that end one frame and begin the
    // next; each such run moves as one block toward the start.  The samples before the first
    // removed one are already in place.
    const size_t width = static_cast<size_t>(n_chs);
    const size_t kept = width - 1;
    const size_t offset = static_cast<size_t>(ch - 1);
    const size_t last = static_cast<size_t>(n_frames) - 1;
    short* dest = frames + offset;
    for (size_t k = 0; k < last; ++k) {
        std::memmove(dest, frames + k * width + offset + 1, kept * sizeof(short));
        dest += kept;
    }
    std::memmove(dest, frames + last * width + offset + 1, (width - offset - 1) * sizeof(short));
}

extern "C" KIRVA_API int kirva_compare_channel_short(const short* frames, int32_t n_frames,
                                                     int delta, int ch1, int ch2, int n_chs) {
    KIRVA_CHECK(frames != NULL && delta >= 0 && ch1 <= n_chs && ch2 <= n_chs);
    // Nothing can be said about channels that do not exist or a negative count: not the same.
    if (n_frames < 0 || !channel_in_range(ch1, n_chs) || !channel_in_range(ch2, n_chs)) return 0;

    const size_t width = static_cast<size_t>(n_chs);
    const short* a = frames + (ch1 - 1);
    const short* b = frames + (ch2 - 1);
    const size_t count = static_cast<size_t>(n_frames);
    for (size_t k = 0; k < count; ++k) {
        // int arithmetic: 32767 - (-32768) must not wrap.
        const int difference = std::abs(static_cast<int>(a[k * width]) - b[k * width]);
        if (difference >= delta) return 0;
    }
    return 1;
}

extern "C" KIRVA_API int kirva_is_vmo_location(const char* location) {
    if (location == nullptr) return 0;
    const std::string_view code(location);
    if (code.size() != 6 || !is_country_prefix(code.substr(0, 2))) return 0;
    for (char c : code.substr(2))
        if (!std::isalpha(static_cast<unsigned char>(c))) return 0;
    return 1;
}
