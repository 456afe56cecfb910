/*
 * Prints a failed KIRVA_CHECK's file, line, function and condition to standard error, then aborts.
 */
#include "check.h"

#include <cstdio>
#include <cstdlib>

namespace kirva {
void assertion_failed(const char* condition, const char* file, int line,
                      const char* function) noexcept {
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, condition);
    // Flushed before abort so the message is not lost.
    std::fflush(stderr);
    std::abort();
}
}  // namespace kirva
