// Owners of C resources: a unique_ptr whose deleter calls the resource's release function, so
// every file says what releases a pointer instead of defining its own deleter.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace kirva {

// Calls `release` on a non-null pointer.  errno is kept, so the errno of a failing step
// survives the clean-up on the way out.
template <auto release>
struct Releaser {
    template <typename T>
    void operator()(T* p) const noexcept {
        const int saved = errno;
        release(p);
        errno = saved;
    }
};

inline void free_block(void* p) noexcept { std::free(p); }

// A block from malloc, calloc, realloc or mem_alloc; T may be an array type.
template <typename T>
using Owned = std::unique_ptr<T, Releaser<free_block>>;

// Anything else released by one call: Resource<KSNDFILE, ksf_close>, Resource<double[], fftw_free>.
template <typename T, auto release>
using Resource = std::unique_ptr<T, Releaser<release>>;

}  // namespace kirva
