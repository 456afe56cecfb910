// KirvaTime from calendar fields and back to text.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kirva.h"

namespace {

// %Y, %M and %D are year, month and day, %h, %m and %s are hour, minute and second, and %u is
// six-digit microseconds.
constexpr const char* kIso = "%Y-%M-%DT%h:%m:%s.%u";

// The buffer is filled with 'Z' first, so any byte the formatter leaves unwritten shows up in the
// result instead of passing as a zero; a null result turns into "(null)".
std::string format(KirvaTime t, const char* fmt = kIso) {
    char buffer[64];
    std::memset(buffer, 'Z', sizeof buffer);
    const char* result = kirva_format_time(buffer, fmt, t);
    return result ? std::string(result) : std::string("(null)");
}

TEST(MakeTime, KnownValues) {
    // KirvaTime counts microseconds since 1970-01-01T00:00:00 UTC: 1325376000 seconds times 10^6.
    EXPECT_EQ(kirva_mktime(2012, 1, 1, 0, 0, 0, 0), 1325376000000000);
    EXPECT_EQ(kirva_mktime(2013, 6, 15, 12, 34, 56, 789), 1371299696000789);
    EXPECT_EQ(kirva_mktime(1970, 1, 1, 0, 0, 0, 0), 0);
}

TEST(MakeTime, NormalisesOutOfRangeFields) {
    // Fields out of range carry over: 2012 is a leap year, so February 30 becomes March 1, and
    // month 13 becomes January of the next year.
    EXPECT_EQ(kirva_mktime(2012, 2, 30, 0, 0, 0, 0), kirva_mktime(2012, 3, 1, 0, 0, 0, 0));
    EXPECT_EQ(kirva_mktime(2012, 13, 1, 0, 0, 0, 0), kirva_mktime(2013, 1, 1, 0, 0, 0, 0));
    EXPECT_EQ(kirva_mktime(2012, 1, 1, 0, 0, 60, 0), kirva_mktime(2012, 1, 1, 0, 1, 0, 0));
    // The microseconds are added unchanged, whatever their range.
    EXPECT_EQ(kirva_mktime(2012, 1, 1, 0, 0, 0, -1), 1325375999999999);
    EXPECT_EQ(kirva_mktime(2012, 1, 1, 0, 0, 0, 2000000), 1325376002000000);
}

TEST(MakeTime, WideRangeWithSixtyFourBitSeconds) {
    // 1969-12-31T23:59:59 is a real time, not the failure value of the conversion.
    EXPECT_EQ(kirva_mktime(1969, 12, 31, 23, 59, 59, 0), -1000000);
    // 2147483648 seconds is 2^31, one past the largest signed 32-bit count of seconds.
    EXPECT_EQ(kirva_mktime(2038, 1, 19, 3, 14, 8, 0), 2147483648000000);
    EXPECT_EQ(kirva_mktime(2111, 3, 23, 0, 0, 0, 0), 4456512000000000);
    // Beyond what 64-bit microseconds can hold.
    EXPECT_EQ(kirva_mktime(INT32_MAX, 1, 1, 0, 0, 0, 0), -1);
    EXPECT_EQ(kirva_mktime(INT32_MIN, 1, 1, 0, 0, 0, 0), -1);
}

TEST(FormatTime, StandardPattern) {
    EXPECT_EQ(format(1325376000123456), "2012-01-01T00:00:00.123456");
    EXPECT_EQ(format(1325376000000000), "2012-01-01T00:00:00.000000");
    EXPECT_EQ(format(kirva_mktime(2013, 6, 15, 12, 34, 56, 789)), "2013-06-15T12:34:56.000789");
    // The last microsecond before 2^31 seconds.
    EXPECT_EQ(format(2147483647999999), "2038-01-19T03:14:07.999999");
    EXPECT_EQ(format(kirva_mktime(9999, 12, 31, 23, 59, 59, 999999)), "9999-12-31T23:59:59.999999");
}

TEST(FormatTime, NegativeTimesAreRealCalendarTimes) {
    // Negative times round down to the earlier second: -1 µs is .999999 of 23:59:59, not a
    // negative fraction.
    EXPECT_EQ(format(-1), "1969-12-31T23:59:59.999999");
    EXPECT_EQ(format(-1000000), "1969-12-31T23:59:59.000000");
    EXPECT_EQ(format(kirva_mktime(1901, 12, 13, 20, 45, 52, 5)), "1901-12-13T20:45:52.000005");
}

TEST(FormatTime, YearsOutsideFourDigitsFailWithoutWriting) {
    char buffer[8] = "keep";
    // Any year beyond 9999 or below 0 makes the call return null before anything is written.
    EXPECT_EQ(kirva_format_time(buffer, kIso, kirva_mktime(10000, 1, 1, 0, 0, 0, 0)), nullptr);
    EXPECT_EQ(kirva_format_time(buffer, kIso, kirva_mktime(-1, 1, 1, 0, 0, 0, 0)), nullptr);
    EXPECT_EQ(kirva_format_time(buffer, kIso, INT64_MAX), nullptr);
    EXPECT_EQ(kirva_format_time(buffer, kIso, INT64_MIN), nullptr);
    EXPECT_STREQ(buffer, "keep");
}

TEST(FormatTime, Patterns) {
    EXPECT_EQ(format(0, "plain text"), "plain text");
    EXPECT_EQ(format(0, ""), "");
    // %% writes one literal percent sign.
    EXPECT_EQ(format(0, "100%%"), "100%");
    EXPECT_EQ(format(1325376000000000, "%D/%M/%Y %h%m%s"), "01/01/2012 000000");
}

TEST(FormatTime, UnknownDirectiveIsEinval) {
    // An unknown letter after %, or a % at the very end, makes the call return null and set errno
    // to EINVAL.
    for (const char* fmt : {"%x", "%y", "abc%", "%Y-%Q"}) {
        SCOPED_TRACE(fmt);
        errno = 0;
        char buffer[32];
        EXPECT_EQ(kirva_format_time(buffer, fmt, 0), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
}

}  // namespace
