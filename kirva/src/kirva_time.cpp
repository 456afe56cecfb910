// UTC calendar conversion and formatting of KirvaTime.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "kirva.h"

// The record is shared with the sound-file layer and with callers: its layout is fixed.
static_assert(sizeof(KirvaPPS) == 16);
static_assert(sizeof(KirvaFileInfo) == 664);
static_assert(offsetof(KirvaFileInfo, n_frames) == 16);
static_assert(offsetof(KirvaFileInfo, sample_rate) == 24);
static_assert(offsetof(KirvaFileInfo, start) == 40);
static_assert(offsetof(KirvaFileInfo, n_pps) == 56);
static_assert(offsetof(KirvaFileInfo, beacon_polarisation) == 104);
static_assert(offsetof(KirvaFileInfo, antenna_id) == 108);
static_assert(offsetof(KirvaFileInfo, antenna_elevation) == 144);
static_assert(offsetof(KirvaFileInfo, beacon_code) == 152);
static_assert(offsetof(KirvaFileInfo, observer_code) == 159);
static_assert(offsetof(KirvaFileInfo, station_code) == 166);
static_assert(offsetof(KirvaFileInfo, description) == 173);
static_assert(offsetof(KirvaFileInfo, reserved) == 408);
static_assert(sizeof(time_t) == 8, "calendar conversion relies on 64-bit seconds");

namespace {

constexpr KirvaTime kMicrosPerSecond = 1000000;

// Years that "%Y" writes in its four columns; outside them the text would not fit the
// 27-byte buffers that callers size for the standard pattern.
constexpr int kFirstYear = 0;
constexpr int kLastYear = 9999;

}  // namespace

extern "C" KIRVA_API KirvaTime kirva_mktime(int32_t year, int32_t month, int32_t day, int32_t hour,
                                            int32_t minute, int32_t second, int32_t microsecond) {
    if (year < INT32_MIN + 1900) return -1;
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm() returns -1 both for failure and for 1969-12-31T23:59:59; errno tells them apart.
    errno = 0;
    time_t seconds = timegm(&tm);
    if (seconds == static_cast<time_t>(-1) && errno != 0) return -1;
    KirvaTime t;
    if (__builtin_mul_overflow(static_cast<KirvaTime>(seconds), kMicrosPerSecond, &t) ||
        __builtin_add_overflow(t, static_cast<KirvaTime>(microsecond), &t))
        return -1;
    return t;
}

extern "C" KIRVA_API char* kirva_format_time(char* str, const char* fmt, KirvaTime t) {
    // Floor division keeps the microseconds in 0..999999, so a time before 1970 is written as
    // its own calendar time (1969-12-31T23:59:59.999999 for -1).
    time_t seconds = static_cast<time_t>(t / kMicrosPerSecond);
    long micros = static_cast<long>(t % kMicrosPerSecond);
    if (micros < 0) {
        micros += kMicrosPerSecond;
        --seconds;
    }
    struct tm tm {};
    if (gmtime_r(&seconds, &tm) == nullptr) return nullptr;
    const long year = 1900L + tm.tm_year;
    if (year < kFirstYear || year > kLastYear) {
        errno = EOVERFLOW;
        return nullptr;
    }

    char* out = str;
    for (const char* p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            *out++ = *p;
            continue;
        }
        ++p;
        switch (*p) {
            case 'Y': out += std::sprintf(out, "%04ld", year); break;
            case 'M': out += std::sprintf(out, "%02d", tm.tm_mon + 1); break;
            case 'D': out += std::sprintf(out, "%02d", tm.tm_mday); break;
            case 'h': out += std::sprintf(out, "%02d", tm.tm_hour); break;
            case 'm': out += std::sprintf(out, "%02d", tm.tm_min); break;
            case 's': out += std::sprintf(out, "%02d", tm.tm_sec); break;
            case 'u': out += std::sprintf(out, "%06ld", micros); break;
            case '%': *out++ = '%'; break;
            default: errno = EINVAL; return nullptr;
        }
    }
    *out = '\0';
    return str;
}
