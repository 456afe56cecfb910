// Calendar date and time: validation, ISO-8601 forms, moves, truncation, comparison, format.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "date_time.h"

namespace {

// A value that a test can recognise as "not touched by a failed call".
constexpr time_t untouched = 123456789;

// Renders a DateTime as UTC text down to the second. A zero return from date_time_format becomes
// "(none)", so a failed render shows up as a mismatch in the string comparison. The format tests
// below show that zero comes back when the text does not fit or the value cannot be split.
std::string utc_text(const DateTime& dt) {
    // 32 bytes leave room beyond the 19 characters and terminator of a normal timestamp.
    char text[32];
    if (date_time_format(&dt, text, sizeof text, "%Y-%m-%dT%H:%M:%S") == 0) return "(none)";
    return text;
}

// One row of the validation table: the six calendar fields in the order date_time takes them.
struct Fields {
    int year, month, day, hour, minute, second;
    const char* expected;  // UTC text, or nullptr when the call must fail
};

// Every row starts from the untouched value, so a rejected row is checked both by its -1 return
// and by dt.t staying as it was.
TEST(DateTime, FieldsAreValidatedAndConverted) {
    // Year 2038 is rejected as a field, yet the 32-bit limit is still reached through second
    // rollover. The extra 60 seconds carry to 2038-01-01T00:00:00, and then 18 days, 3 hours, 14
    // minutes and 7 seconds give 2038-01-19T03:14:07, while one second more fails.
    const Fields cases[] = {
        {2012, 2, 29, 0, 0, 0, "2012-02-29T00:00:00"},
        {2000, 2, 29, 12, 0, 0, "2000-02-29T12:00:00"},
        {2013, 2, 29, 0, 0, 0, nullptr},
        {1900, 2, 29, 0, 0, 0, nullptr},
        {2038, 1, 1, 0, 0, 0, nullptr},
        {2037, 12, 31, 23, 59, 59, "2037-12-31T23:59:59"},
        {2012, 1, 1, 24, 0, 0, nullptr},
        {2012, 1, 1, 23, 60, 0, nullptr},
        {2012, 1, 1, -1, 0, 0, nullptr},
        {2012, 0, 1, 0, 0, 0, nullptr},
        {2012, 13, 1, 0, 0, 0, nullptr},
        {2012, 4, 31, 0, 0, 0, nullptr},
        {2012, 4, 0, 0, 0, 0, nullptr},
        {-1, 1, 1, 0, 0, 0, nullptr},
        // Seconds are not validated: they roll over into the neighbouring minutes.
        {2012, 1, 1, 10, 59, 60, "2012-01-01T11:00:00"},
        {2012, 1, 1, 10, 0, -1, "2012-01-01T09:59:59"},
        {2012, 12, 31, 23, 59, 60, "2013-01-01T00:00:00"},
        // The signed 32-bit range: from 1901-12-13T20:45:52 to 2038-01-19T03:14:07.
        {1901, 12, 13, 20, 45, 52, "1901-12-13T20:45:52"},
        {1901, 12, 13, 20, 45, 51, nullptr},
        {0, 1, 1, 0, 0, 0, nullptr},
        {2037, 12, 31, 23, 59, 60 + 18 * 86400 + 3 * 3600 + 14 * 60 + 7, "2038-01-19T03:14:07"},
        {2037, 12, 31, 23, 59, 60 + 18 * 86400 + 3 * 3600 + 14 * 60 + 8, nullptr},
        // The second before the epoch is a valid time, not timegm's failure value.
        {1969, 12, 31, 23, 59, 59, "1969-12-31T23:59:59"},
    };
    for (const Fields& c : cases) {
        // Labels each row with its fields, so a failure names the case that broke.
        SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                     std::to_string(c.day) + " " + std::to_string(c.hour) + ":" +
                     std::to_string(c.minute) + ":" + std::to_string(c.second));
        DateTime dt{untouched};
        // Each row passes 999999999L as the last argument. The expected texts, such as 10:59:60
        // giving 11:00:00 and not 11:00:01, show it never carries into the seconds.
        int rc = date_time(&dt, c.year, c.month, c.day, c.hour, c.minute, c.second, 999999999L);
        if (c.expected == nullptr) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(dt.t, untouched);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(utc_text(dt), c.expected);
        }
    }
}

// Pins exact values: 2012-01-01 is 1325376000, which is 15340 days of 86400 seconds. Those are 42
// years of 365 days plus the 10 leap days from 1972 to 2008.
TEST(DateTime, EpochAndKnownValues) {
    DateTime dt{untouched};
    ASSERT_EQ(date_time(&dt, 1970, 1, 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(dt.t, 0);
    ASSERT_EQ(date_time(&dt, 1969, 12, 31, 23, 59, 59, 0), 0);
    EXPECT_EQ(dt.t, -1);
    ASSERT_EQ(date_time(&dt, 2012, 1, 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(dt.t, 1325376000);
}

// The accepted forms are 4, 7, 10, 13 and 16 characters long, and each missing field defaults to
// the first month or day or to hour and minute zero. The rejected rows show that matching a length
// alone is not enough.
TEST(DateTime, Iso8601FormsByLength) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"2012", "2012-01-01T00:00:00"},
        {"2012-03", "2012-03-01T00:00:00"},
        {"2012-03-04", "2012-03-04T00:00:00"},
        {"2012-03-04T05", "2012-03-04T05:00:00"},
        {"2012-03-04T05:06", "2012-03-04T05:06:00"},
        {"2012-02-29T23:59", "2012-02-29T23:59:00"},
        {"2012-03-04 05:06", nullptr},     // a space instead of T
        {"2012-3-04", nullptr},            // 9 characters
        {"2012-03-04T05:06:07", nullptr},  // seconds are not a form
        {"", nullptr},
        {"12", nullptr},
        {"2038", nullptr},
        {"2013-02-29", nullptr},
        {"2012-13", nullptr},
        {"2012-03-04T24", nullptr},
        {"2012-03-04T05:60", nullptr},
        {"abcd", nullptr},
        {"2012-1x", nullptr},  // every character must belong to the form
        {"2012-03-04T05-06", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DateTime dt{untouched};
        int rc = date_time_from_iso8601(&dt, c.text);
        if (c.expected == nullptr) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(dt.t, untouched);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(utc_text(dt), c.expected);
        }
    }
}

// The two clock readings bracket both calls. Today must be a whole multiple of 86400, meaning
// midnight UTC, no later than after and less than a day before before, even if the calls straddle
// midnight.
TEST(DateTime, NowAndTodayFollowTheClock) {
    time_t before = std::time(nullptr);
    DateTime now{untouched};
    DateTime today{untouched};
    ASSERT_EQ(date_time_now(&now), 0);
    ASSERT_EQ(date_time_today(&today), 0);
    time_t after = std::time(nullptr);
    EXPECT_GE(now.t, before);
    EXPECT_LE(now.t, after);
    EXPECT_EQ(today.t % 86400, 0);
    EXPECT_LE(today.t, after);
    EXPECT_GT(today.t + 86400, before);
}

// The rows show that the add functions accept only results from 0 through INT32_MAX. 24855 days is
// 2147472000 seconds and fits, 24856 days is 2147558400 and does not, and a step below 0 fails
// although date_time accepts 1969.
TEST(DateTime, AddMovesByTheUnitAndKeepsToTheRange) {
    enum Unit { seconds, minutes, hours, days };
    struct Case {
        time_t start;
        Unit unit;
        int n;
        bool ok;
        time_t expected;
    } cases[] = {
        {0, seconds, 1, true, 1},
        {0, seconds, -1, false, 0},  // before the epoch
        {100, seconds, -100, true, 0},
        {0, minutes, 90, true, 5400},
        {7200, hours, -2, true, 0},
        {0, days, 1, true, 86400},
        {1325376000, days, 366, true, 1356998400},
        {INT32_MAX - 1, seconds, 1, true, INT32_MAX},
        {INT32_MAX, seconds, 1, false, 0},  // past 2038-01-19T03:14:07
        {0, seconds, INT_MAX, true, INT32_MAX},
        {1, seconds, INT_MAX, false, 0},
        {0, seconds, INT_MIN, false, 0},
        {0, minutes, INT_MAX, false, 0},
        {0, hours, INT_MAX, false, 0},
        // 49711 days are 2^32 + 63104 seconds: a 32-bit wrap would "succeed" with 17 hours.
        {0, days, 49711, false, 0},
        {2000000000, days, -49711, false, 0},
        {0, days, 24855, true, 24855 * 86400},
        {0, days, 24856, false, 0},
        {86400, days, INT_MIN, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start) + " unit " + std::to_string(c.unit) +
                     " n " + std::to_string(c.n));
        // Each row moves its own copy of start, and a failed move must leave it unchanged.
        DateTime dt{c.start};
        // rc starts at -2, which matches neither 0 nor -1, so a unit the switch does not handle
        // fails the check.
        int rc = -2;
        switch (c.unit) {
            case seconds: rc = date_time_add_seconds(&dt, c.n); break;
            case minutes: rc = date_time_add_minutes(&dt, c.n); break;
            case hours: rc = date_time_add_hours(&dt, c.n); break;
            case days: rc = date_time_add_days(&dt, c.n); break;
        }
        EXPECT_EQ(rc, c.ok ? 0 : -1);
        EXPECT_EQ(dt.t, c.ok ? c.expected : c.start);
    }
}

// 2012 is a leap year, so 366 days land exactly on 2013-01-01. Going back 25 hours then crosses
// the year boundary by one day and one hour.
TEST(DateTime, AddDaysOverALeapYear) {
    DateTime dt{};
    ASSERT_EQ(date_time(&dt, 2012, 1, 1, 0, 0, 0, 0), 0);
    ASSERT_EQ(date_time_add_days(&dt, 366), 0);
    EXPECT_EQ(utc_text(dt), "2013-01-01T00:00:00");
    ASSERT_EQ(date_time_add_hours(&dt, -25), 0);
    EXPECT_EQ(utc_text(dt), "2012-12-30T23:00:00");
}

TEST(DateTime, ResetTruncatesToHourAndDay) {
    DateTime dt{};
    ASSERT_EQ(date_time(&dt, 2012, 6, 15, 13, 45, 10, 0), 0);
    DateTime hour = dt;
    date_time_reset_minutes(&hour);
    EXPECT_EQ(utc_text(hour), "2012-06-15T13:00:00");
    DateTime day = dt;
    date_time_reset_hours(&day);
    EXPECT_EQ(utc_text(day), "2012-06-15T00:00:00");

    // Before 1970 the truncation goes toward zero: to the next full hour and day.
    ASSERT_EQ(date_time(&dt, 1969, 12, 31, 13, 45, 10, 0), 0);
    // 1969-12-31T13:45:10 is -36890 seconds. Dropping the remainder toward zero gives -36000,
    // which is 14:00, for the hour and 0, which is 1970-01-01, for the day.
    hour = dt;
    date_time_reset_minutes(&hour);
    EXPECT_EQ(utc_text(hour), "1969-12-31T14:00:00");
    day = dt;
    date_time_reset_hours(&day);
    EXPECT_EQ(utc_text(day), "1970-01-01T00:00:00");
}

// Minute and second are 59, so any rounding up would show as the following hour.
TEST(DateTime, GetHour) {
    const struct { int hour; } cases[] = {{0}, {1}, {13}, {23}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hour);
        DateTime dt{};
        ASSERT_EQ(date_time(&dt, 2012, 3, 4, c.hour, 59, 59, 0), 0);
        EXPECT_EQ(date_time_get_hour(&dt), c.hour);
    }
}

TEST(DateTime, CompareSortsEarliestFirst) {
    // The duplicate 500 and the values below the epoch check that date_time_compare works as a
    // qsort comparator across signed values, equal values included.
    DateTime values[] = {{500}, {-3}, {INT32_MAX}, {0}, {500}, {-2000000000}};
    std::qsort(values, std::size(values), sizeof(DateTime), date_time_compare);
    const time_t sorted[] = {-2000000000, -3, 0, 500, 500, INT32_MAX};
    for (size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(values[i].t, sorted[i]) << i;

    DateTime early{10}, late{11};
    // These check the exact results 1, -1 and 0, not just their signs.
    EXPECT_EQ(date_time_compare(&late, &early), 1);
    EXPECT_EQ(date_time_compare(&early, &late), -1);
    EXPECT_EQ(date_time_compare(&early, &early), 0);
}

// The 19-character timestamp needs 20 bytes with its terminator. A size of 19 gives 0 and an empty
// string, not truncated text, while "%Y" fits in 5.
TEST(DateTime, FormatFitsOrGivesZero) {
    DateTime dt{};
    ASSERT_EQ(date_time(&dt, 2012, 1, 2, 3, 4, 5, 0), 0);
    char text[20];
    EXPECT_EQ(date_time_format(&dt, text, sizeof text, "%Y-%m-%dT%H:%M:%S"), 19u);
    EXPECT_STREQ(text, "2012-01-02T03:04:05");
    EXPECT_EQ(date_time_format(&dt, text, 19, "%Y-%m-%dT%H:%M:%S"), 0u);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(date_time_format(&dt, text, 5, "%Y"), 4u);
    EXPECT_STREQ(text, "2012");
}

TEST(DateTime, UnsplittableValueReadsNoCalendarFields) {
    // Far beyond any year an int can hold: the UTC split fails.
    DateTime dt{std::numeric_limits<time_t>::max()};
    // Both readers report the failed split: the hour comes back as -1, and the format returns 0
    // and overwrites the "unchanged" contents with an empty string.
    EXPECT_EQ(date_time_get_hour(&dt), -1);
    char text[32] = "unchanged";
    EXPECT_EQ(date_time_format(&dt, text, sizeof text, "%Y"), 0u);
    EXPECT_STREQ(text, "");
}

}  // namespace
