#include "date_time.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

const int days_per_month[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool in_range(time_t t) { return t >= INT32_MIN && t <= INT32_MAX; }

bool valid_broken_down(int year, int month, int day, int hour, int minute) {
    if (year < 0 || year > 2037) return false;
    if (month < 1 || month > 12) return false;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return false;
    return day >= 1 && day <= days_per_month[is_leap_year(year) ? 1 : 0][month - 1];
}

// UTC conversion of calendar fields.  timegm answers -1 both for a failure and for
// 1969-12-31T23:59:59, so errno tells the two apart.
std::optional<time_t> utc_from_fields(std::tm& tm) {
    errno = 0;
    time_t t = timegm(&tm);
    if (t == -1 && errno != 0) return std::nullopt;
    if (!in_range(t)) return std::nullopt;
    return t;
}

std::optional<time_t> utc_from_calendar(int year, int month, int day, int hour, int minute,
                                        int second) {
    if (!valid_broken_down(year, month, day, hour, minute)) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return utc_from_fields(tm);
}

// The clock, kept to the non-negative 32-bit range.
std::optional<time_t> clock_now() {
    time_t now = std::time(nullptr);
    if (now < 0 || now > INT32_MAX) return std::nullopt;
    return now;
}

// Moving by n_seconds, where n_seconds is the caller's count times the unit.  The product and
// the sum are formed exactly in 64 bits and the result must lie in 0 to INT32_MAX: a 32-bit
// wrap-around would turn a move of many years into a small, wrong, "successful" one.
int date_time_add(DateTime* dt, int64_t n_seconds) {
    int64_t sum = static_cast<int64_t>(dt->t) + n_seconds;
    if (sum < 0 || sum > INT32_MAX) return -1;
    dt->t = static_cast<time_t>(sum);
    return 0;
}

}  // namespace

int date_time(DateTime* dt, int year, int month, int day, int hour, int minute, int second,
              long /*nanosecond*/) {
    std::optional<time_t> t = utc_from_calendar(year, month, day, hour, minute, second);
    if (!t) return -1;
    dt->t = *t;
    return 0;
}

int date_time_from_iso8601(DateTime* dt, const char* iso8601) {
    short year = 0, month = 1, day = 1, hour = 0, minute = 0;
    int consumed = -1;
    int converted = 0;
    int wanted = 0;
    switch (std::strlen(iso8601)) {
        case 4:
            wanted = 1;
            converted = std::sscanf(iso8601, "%4hd%n", &year, &consumed);
            break;
        case 7:
            wanted = 2;
            converted = std::sscanf(iso8601, "%4hd-%2hd%n", &year, &month, &consumed);
            break;
        case 10:
            wanted = 3;
            converted = std::sscanf(iso8601, "%4hd-%2hd-%2hd%n", &year, &month, &day, &consumed);
            break;
        case 13:
            wanted = 4;
            converted = std::sscanf(iso8601, "%4hd-%2hd-%2hdT%2hd%n", &year, &month, &day, &hour,
                                    &consumed);
            break;
        case 16:
            wanted = 5;
            converted = std::sscanf(iso8601, "%4hd-%2hd-%2hdT%2hd:%2hd%n", &year, &month, &day,
                                    &hour, &minute, &consumed);
            break;
        default: return -1;
    }
    // Every field of the form, and nothing after it: "2012-1x" is not a month.
    if (converted != wanted || consumed != static_cast<int>(std::strlen(iso8601))) return -1;
    return date_time(dt, year, month, day, hour, minute, 0, 0);
}

int date_time_now(DateTime* dt) {
    std::optional<time_t> now = clock_now();
    if (!now) return -1;
    dt->t = *now;
    return 0;
}

int date_time_today(DateTime* dt) {
    std::optional<time_t> now = clock_now();
    if (!now) return -1;
    std::tm tm{};
    if (gmtime_r(&*now, &tm) == nullptr) return -1;
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    std::optional<time_t> start = utc_from_fields(tm);
    if (!start) return -1;
    dt->t = *start;
    return 0;
}

int date_time_add_seconds(DateTime* dt, int n_seconds) { return date_time_add(dt, n_seconds); }

int date_time_add_minutes(DateTime* dt, int n_minutes) {
    return date_time_add(dt, int64_t{n_minutes} * 60);
}

int date_time_add_hours(DateTime* dt, int n_hours) {
    return date_time_add(dt, int64_t{n_hours} * 3600);
}

int date_time_add_days(DateTime* dt, int n_days) {
    return date_time_add(dt, int64_t{n_days} * 86400);
}

int date_time_get_hour(const DateTime* dt) {
    std::tm tm{};
    if (gmtime_r(&dt->t, &tm) == nullptr) return -1;
    return tm.tm_hour;
}

void date_time_reset_minutes(DateTime* dt) { dt->t = dt->t / 3600 * 3600; }

void date_time_reset_hours(DateTime* dt) { dt->t = dt->t / 86400 * 86400; }

int date_time_compare(const void* lhs, const void* rhs) {
    time_t l = static_cast<const DateTime*>(lhs)->t;
    time_t r = static_cast<const DateTime*>(rhs)->t;
    return l > r ? 1 : (l < r ? -1 : 0);
}

size_t date_time_format(const DateTime* dt, char* str, size_t len, const char* format) {
    std::tm tm{};
    size_t written = 0;
    if (gmtime_r(&dt->t, &tm) != nullptr) written = std::strftime(str, len, format, &tm);
    // strftime leaves the buffer undefined when the text does not fit.
    if (written == 0 && len > 0) str[0] = '\0';
    return written;
}
