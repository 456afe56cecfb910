// Owned strings; every result is released with free().
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

int str_compare(const void* lhs, const void* rhs);
// Appends a null-terminated list of strings to dest (allocated when dest is null).
char* str_concat(char* dest, const char* s1, ...) __attribute__((sentinel));
char* str_nfill(char* dest, size_t n, char c);
char* str_dup(const char* str);
char* str_ndup(const char* str, size_t n);
char* str_vaprint(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));
char* str_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
int str_has_prefix(const char* str, const char* prefix);
int str_has_suffix(const char* str, const char* suffix);
// Duration in milliseconds as text: 1d01h01m01.001s, 04m59.999s, 00.000s.
char* str_format_duration(int64_t duration);
