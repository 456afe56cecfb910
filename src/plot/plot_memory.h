// The pictures' two large blocks (the pixels and the spectrogram's cells): zero-filled and,
// where the system allows it, backed by huge pages, so that a short-lived program does not
// spend a good part of its run on a page fault for every 4 kB it first touches.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace kirva_cli {

struct LargeFree {
    void operator()(void* p) const { std::free(p); }
};

template <typename T>
using LargeBlock = std::unique_ptr<T[], LargeFree>;

// `bytes` zero bytes, released with free(); null when memory cannot be had.
void* large_zeroed(size_t bytes);

template <typename T>
LargeBlock<T> large_block(size_t count) {
    return LargeBlock<T>(static_cast<T*>(large_zeroed(count * sizeof(T))));
}

}  // namespace kirva_cli
