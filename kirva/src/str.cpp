/*
 * Builds and compares NUL-terminated strings, allocating through mem_alloc and mem_realloc so that
 * failures go through the process-wide out-of-memory handler; an allocating function returns
 * nullptr only when that handler returns. Returned strings belong to the caller and are released
 * with free. Variadic functions take a list of strings ended by a null pointer.
 */
#include "str.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mem.h"

// Takes pointers to the elements of a char* array, the form qsort and bsearch pass, and compares
// the strings they point to.
int str_compare(const void* lhs, const void* rhs) {
    return std::strcmp(*static_cast<const char* const*>(lhs),
                       *static_cast<const char* const*>(rhs));
}

char* str_concat(char* dest, const char* s1, ...) {
    va_list ap;
    // With no destination the arguments are walked twice, once to size an exact block and once to
    // copy; an all-empty list gives nullptr rather than an empty string.
    if (dest == nullptr) {
        if (s1 == nullptr) return nullptr;
        size_t total = std::strlen(s1);
        va_start(ap, s1);
        for (const char* s = va_arg(ap, const char*); s != nullptr; s = va_arg(ap, const char*))
            total += std::strlen(s);
        va_end(ap);
        if (total == 0) return nullptr;
        dest = static_cast<char*>(mem_alloc(total + 1));
        if (dest == nullptr) return nullptr;
        dest[0] = '\0';
    }
    if (s1 == nullptr) return dest;
    // With a caller's buffer the strings are appended after its current text, and the buffer must
    // already have room for them and the NUL.
    char* end = dest + std::strlen(dest);
    end = ::stpcpy(end, s1);
    va_start(ap, s1);
    for (const char* s = va_arg(ap, const char*); s != nullptr; s = va_arg(ap, const char*))
        end = ::stpcpy(end, s);
    va_end(ap);
    return dest;
}

char* str_nfill(char* dest, size_t n, char c) {
    // A null dest gets a new block of n + 1 bytes; a given dest must hold that many.
    if (dest == nullptr) {
        dest = static_cast<char*>(mem_alloc(n + 1));
        if (dest == nullptr) return nullptr;
    }
    std::memset(dest, c, n);
    dest[n] = '\0';
    return dest;
}

char* str_dup(const char* str) {
    size_t size = std::strlen(str) + 1;
    auto* copy = static_cast<char*>(mem_alloc(size));
    if (copy != nullptr) std::memcpy(copy, str, size);
    return copy;
}

char* str_ndup(const char* str, size_t n) {
    auto* copy = static_cast<char*>(mem_alloc(n + 1));
    if (copy == nullptr) return nullptr;
    // strncpy stops at the NUL of str and pads the rest with NULs, so str_ndup("ab", 5) copies two
    // characters; the last byte is set regardless, which ends the copy when str is n or more long.
    std::strncpy(copy, str, n);
    copy[n] = '\0';
    return copy;
}

char* str_vaprint(const char* format, va_list ap) {
    size_t size = 64;
    auto* buffer = static_cast<char*>(mem_alloc(size));
    if (buffer == nullptr) return nullptr;
    for (;;) {
        va_list copy;
        // Each vsnprintf consumes its va_list, so every attempt formats from a fresh copy and ap
        // stays usable for the retry.
        va_copy(copy, ap);
        int count = std::vsnprintf(buffer, size, format, copy);
        va_end(copy);
        if (count < 0) {
            std::free(buffer);
            return nullptr;
        }
        if (static_cast<size_t>(count) < size) return buffer;
        // vsnprintf reports the full length it needed, so one resize to that length plus the NUL
        // makes the second attempt fit; a 100-character result grows the 64-byte buffer to 101.
        size = static_cast<size_t>(count) + 1;
        auto* bigger = static_cast<char*>(mem_realloc(buffer, size));
        if (bigger == nullptr) {
            std::free(buffer);
            return nullptr;
        }
        buffer = bigger;
    }
}

char* str_print(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char* text = str_vaprint(format, ap);
    va_end(ap);
    return text;
}

int str_has_prefix(const char* str, const char* prefix) {
    // An empty prefix matches any string.
    return std::strncmp(str, prefix, std::strlen(prefix)) == 0;
}

int str_has_suffix(const char* str, const char* suffix) {
    size_t n = std::strlen(str);
    size_t m = std::strlen(suffix);
    // Checking m <= n first keeps str + n - m inside str.
    return m <= n && std::memcmp(str + n - m, suffix, m) == 0;
}

char* str_format_duration(int64_t duration) {
    // A negative duration is written as a minus sign before the text of its magnitude;
    // the magnitude is taken unsigned so that INT64_MIN has one too.
    const bool negative = duration < 0;
    const uint64_t d =
        negative ? 0 - static_cast<uint64_t>(duration) : static_cast<uint64_t>(duration);
    // d is in milliseconds: 90061001 splits into 1 day, 1 hour, 1 minute, 1 second and 1
    // millisecond.
    const uint64_t days = d / 86400000;
    const uint64_t hours = d % 86400000 / 3600000;
    const uint64_t minutes = d % 3600000 / 60000;
    const uint64_t seconds = d % 60000 / 1000;
    const uint64_t millis = d % 1000;

    // 14 bytes hold HHh, MMm, SS.mmms and the NUL; days add their digits and a d, so 90061001
    // needs 16 bytes for the 15 characters of 1d01h01m01.001s.
    size_t size = 14 + (negative ? 1 : 0);
    if (days != 0) {
        size += 1;
        for (uint64_t v = days; v != 0; v /= 10) ++size;
    }
    auto* text = static_cast<char*>(mem_alloc(size));
    if (text == nullptr) return nullptr;

    char* p = text;
    char* end = text + size;
    if (negative) *p++ = '-';
    if (days != 0) p += std::snprintf(p, end - p, "%" PRIu64 "d", days);
    // Zero hours and minutes are left out while seconds always appear: -1500 gives -01.500s.
    if (hours != 0) p += std::snprintf(p, end - p, "%02" PRIu64 "h", hours);
    if (minutes != 0) p += std::snprintf(p, end - p, "%02" PRIu64 "m", minutes);
    std::snprintf(p, end - p, "%02" PRIu64 ".%03" PRIu64 "s", seconds, millis);
    return text;
}
