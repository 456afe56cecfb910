// Frame-buffer utilities: drop or compare one channel of interleaved 16-bit frames, and the
// form of BE/FR station location codes.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "check.h"
#include "kirva.h"

namespace {

// Arguments outside the contract (channel outside 1..n_chs, no channels, a negative count) make
// the calls below do nothing rather than touch memory outside the caller's buffer.
bool channel_in_range(int ch, int n_chs) { return n_chs >= 1 && ch >= 1 && ch <= n_chs; }

bool is_country_prefix(std::string_view prefix) {
    return prefix == "be" || prefix == "BE" || prefix == "fr" || prefix == "FR";
}

// Copies n frames of W channels from `in` to `out` without channel Skip (counted from 0).  The
// two ranges must not overlap, which lets the compiler gather whole vectors of samples.
template <size_t W, size_t Skip>
__attribute__((noinline)) void copy_without(const short* __restrict in, short* __restrict out,
                                            size_t n) {
    if constexpr (W == 2) {
        for (size_t k = 0; k < n; ++k) out[k] = in[2 * k + (Skip == 0)];
    } else {
        // Two fixed-size moves a frame: a few register loads and stores each.
        for (size_t k = 0; k < n; ++k) {
            std::memcpy(out + k * (W - 1), in + k * W, Skip * sizeof(short));
            std::memcpy(out + k * (W - 1) + Skip, in + k * W + Skip + 1,
                        (W - 1 - Skip) * sizeof(short));
        }
    }
}

// The same for any width, with the width and channel known only at run time.
__attribute__((noinline)) void copy_without_any(const short* __restrict in, short* __restrict out,
                                                size_t n, size_t width, size_t skip) {
    for (size_t k = 0; k < n; ++k, in += width) {
        for (size_t j = 0; j < skip; ++j) *out++ = in[j];
        for (size_t j = skip + 1; j < width; ++j) *out++ = in[j];
    }
}

using CopyWithout = void (*)(const short*, short*, size_t);

template <size_t W, size_t... Skip>
constexpr std::array<CopyWithout, W> copies_for(std::index_sequence<Skip...>) {
    return {&copy_without<W, Skip>...};
}

// The common layouts, a receiver's signal beside the GPS channel and a few more, get loops of
// their own; every channel of them.
CopyWithout fixed_copy(size_t width, size_t skip) {
    static constexpr auto two = copies_for<2>(std::make_index_sequence<2>{});
    static constexpr auto three = copies_for<3>(std::make_index_sequence<3>{});
    static constexpr auto four = copies_for<4>(std::make_index_sequence<4>{});
    switch (width) {
        case 2: return two[skip];
        case 3: return three[skip];
        case 4: return four[skip];
        default: return nullptr;
    }
}

}  // namespace

extern "C" KIRVA_API void kirva_remove_channel_short(short* frames, int32_t n_frames, int ch,
                                                     int n_chs) {
    KIRVA_CHECK(frames != NULL);
    if (n_frames <= 0 || !channel_in_range(ch, n_chs) || n_chs == 1) return;

    // One pass toward the start.  Frame k moves from k * width to k * (width - 1): never
    // forward, so every sample is read before it is overwritten.  Frames [a, b) can be copied
    // as a block that does not overlap its source once b * (width - 1) <= a * width, that is
    // once the block is at most a / (width - 1) frames long; so after a few frames moved one
    // by one the blocks double (for two channels) and a buffer takes a handful of them.  Wide
    // frames move one by one until a block can hold a whole frame.
    const size_t width = static_cast<size_t>(n_chs);
    const size_t kept = width - 1;
    const size_t skip = static_cast<size_t>(ch - 1);
    const size_t n = static_cast<size_t>(n_frames);
    const CopyWithout fixed = fixed_copy(width, skip);

    size_t done = std::min(n, std::max<size_t>(16, kept));
    for (size_t k = 0; k < done; ++k)
        for (size_t j = 0; j < width; ++j)
            if (j != skip) frames[k * kept + j - (j > skip)] = frames[k * width + j];
    while (done < n) {
        const size_t block = std::min(n - done, done / kept);
        const short* in = frames + done * width;
        short* out = frames + done * kept;
        if (fixed != nullptr)
            fixed(in, out, block);
        else
            copy_without_any(in, out, block, width, skip);
        done += block;
    }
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
