/*
 * Wraps malloc, calloc and realloc so that every failed allocation sets errno to ENOMEM and goes
 * through one process-wide handler, which the C API can read and replace. The default handler
 * prints the requested size to stderr and exits with status 1.
 */
#include "mem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

#ifdef KIRVA_APP_BUILD
constexpr const char* kOomMessage = "Failed to allocate %lu bytes of memory\n";
#else
constexpr const char* kOomMessage = "Failed to allocate %lu bytes of memory";
#endif

void* default_oom_handler(size_t size) {
    std::fprintf(stderr, kOomMessage, static_cast<unsigned long>(size));
    std::exit(1);
}

// Read at every failed allocation; callers set it once at start-up.
MemOomHandler oom_handler = default_oom_handler;

// The handler's return value becomes the allocator's result; with no handler set, the failed call
// returns nullptr with errno already set.
void* out_of_memory(size_t size) {
    errno = ENOMEM;
    return oom_handler ? oom_handler(size) : nullptr;
}

}  // namespace

void* mem_alloc(size_t size) {
    void* p = std::malloc(size);
    return p ? p : out_of_memory(size);
}

void* mem_alloc0(size_t size) {
    void* p = std::calloc(size, 1);
    return p ? p : out_of_memory(size);
}

void* mem_realloc(void* p, size_t size) {
    void* q = std::realloc(p, size);
    return q ? q : out_of_memory(size);
}

MemOomHandler mem_get_oom_handler() { return oom_handler; }

void mem_set_oom_handler(MemOomHandler handler) { oom_handler = handler; }

extern "C" {
KIRVA_API KirvaErrorOOMHandler kirva_get_oom_handler(void) { return mem_get_oom_handler(); }
KIRVA_API void kirva_set_oom_handler(KirvaErrorOOMHandler handler) { mem_set_oom_handler(handler); }
}
