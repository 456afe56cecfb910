/*
 * Hands out zero-filled blocks that free() releases: requests of 1 MB or more are aligned to 2 MB,
 * rounded up to whole 2 MB pages and advised for huge pages, smaller ones come from malloc.
 */
#include "plot_memory.h"

#include <sys/mman.h>

#include <cstring>

namespace kirva_cli {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}

void* large_zeroed(size_t bytes) {
    // A request of zero bytes becomes one, so success always yields a non-null pointer.
    if (bytes == 0) bytes = 1;
    void* p = nullptr;
    if (bytes >= kHugePage / 2) {
        // For example 3 MB rounds up to 4 MB.
        const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        if (posix_memalign(&p, kHugePage, rounded) != 0) return nullptr;
        madvise(p, rounded, MADV_HUGEPAGE);  // advice only: without huge pages all still works
    } else {
        p = std::malloc(bytes);
        if (p == nullptr) return nullptr;
    }
    std::memset(p, 0, bytes);
    return p;
}

}  // namespace kirva_cli
