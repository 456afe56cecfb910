// Always-on assertion for programming errors (null handles, channel numbers out of range).
// Unlike assert() it survives NDEBUG: a caller's misuse must stop the process in release
// builds too, with the condition as written.
#pragma once

namespace kirva {
[[noreturn]] void assertion_failed(const char* condition, const char* file, int line,
                                   const char* function) noexcept;
}

#define KIRVA_CHECK(condition)          \
    ((condition) ? static_cast<void>(0) \
                 : ::kirva::assertion_failed(#condition, __FILE__, __LINE__, __func__))
