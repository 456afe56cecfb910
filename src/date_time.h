// Calendar date and time to the second, always read and written as UTC.
//
// A DateTime keeps to the signed 32-bit range of whole seconds since 1970-01-01T00:00:00 UTC
// (1901-12-13T20:45:52 to 2038-01-19T03:14:07) even though time_t is wider here: values made
// from calendar fields or text must fall inside it, and values from the clock and the add
// functions inside 0 to INT32_MAX.  Functions that can fail return 0 or -1 and leave the
// value unchanged on failure.
#pragma once

#include <cstddef>
#include <ctime>

struct DateTime {
    time_t t;
};

// Fields as written on a calendar: month 1 to 12, day from 1.  The year must be 0 to 2037;
// seconds outside 0 to 59 roll over into the neighbouring minutes.  `nanosecond` is ignored.
int date_time(DateTime* dt, int year, int month, int day, int hour, int minute, int second,
              long nanosecond);
// "YYYY", "YYYY-MM", "YYYY-MM-DD", "YYYY-MM-DDThh" or "YYYY-MM-DDThh:mm", told apart by length.
int date_time_from_iso8601(DateTime* dt, const char* iso8601);
int date_time_now(DateTime* dt);
// The start of the current UTC day.
int date_time_today(DateTime* dt);

int date_time_add_seconds(DateTime* dt, int n_seconds);
int date_time_add_minutes(DateTime* dt, int n_minutes);
int date_time_add_hours(DateTime* dt, int n_hours);
int date_time_add_days(DateTime* dt, int n_days);

// Hour 0 to 23 (UTC), or -1 when the value cannot be split into calendar fields.
int date_time_get_hour(const DateTime* dt);
// Truncate toward zero to a whole hour or day.
void date_time_reset_minutes(DateTime* dt);
void date_time_reset_hours(DateTime* dt);

// qsort comparator over DateTime values: -1, 0 or 1, earliest first.
int date_time_compare(const void* lhs, const void* rhs);

// strftime of the UTC fields into str (len bytes with the terminator).  Returns the number of
// characters written, or 0 with str made empty when the text does not fit or the value cannot
// be split into calendar fields.
size_t date_time_format(const DateTime* dt, char* str, size_t len, const char* format);
