// Clock readings, date texts and month-aware calendar arithmetic in local time.
//
// Every function is safe on any thread: only the reentrant conversions are used and nothing
// is cached. Month and weekday names are the English three-letter abbreviations. Text
// functions take the whole buffer size and leave an empty buffer when they fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Milliseconds of the monotonic clock, truncated to 32 bits. Only differences of two readings
// mean anything; computed in uint32_t they stay right across the wrap (about 49.7 days).
uint32_t mstime();

// gmtime_r / localtime_r: the filled struct, or NULL.
struct tm* gmtm(struct tm* out, time_t t);
struct tm* localtm(struct tm* out, time_t t);

// "Sun, 06 Nov 1994 08:49:37 GMT" (UTC). 0, or -1 when size is below 32 or t cannot be
// converted.
int httpdate(time_t t, char* buf, size_t size);
int httpdate(char* buf, size_t size);

// "Sun, 06 Nov 1994 09:49:37 +0100" (local time and its own UTC offset). 0, or -1 when size
// is 33 or less or t cannot be converted.
int rfc822date(time_t t, char* buf, size_t size);
int rfc822date(char* buf, size_t size);

// "Sun Nov 06 08:49:37 1994" (local). 0, or -1 when size is 26 or less.
int ctimestr(time_t t, char* buf, size_t size);
int ctimestr(char* buf, size_t size);

// "Nov 06 08:49:37 1994" (local). 0, or -1 when size is 22 or less.
int shortdate(time_t t, char* buf, size_t size);
int shortdate(char* buf, size_t size);

// "59 secs", "1 mins, 0 secs", "1 hrs, 1 mins, 1 secs". The buffer must hold 48 bytes.
// Returns the length written.
int secs2str(char* buf, long secs);

// Local time of a text "YYYYMMDD HH:MM:SS" (missing fields count as 0), or -1.
time_t isotime(const char* text);

// Proleptic Gregorian calendar: whether the year has 29 February, and the days of the month
// (1-12) in that year.
bool leapyear(long year);
int monthdays(long year, int month);

// Rata Die day number (1 = 1 January of year 1, proleptic Gregorian); month 1-12.
long daynumber(int year, int month, int day);

// Local date of t, month 1-12. 0, or -1.
int localdate(time_t t, int* year, int* month, int* day);

// Calendar days from the local date of `first` to that of `second`. 0, or -1 with *days 0.
int daysbetween(time_t first, time_t second, long* days);

// 00:00:00 local time of t's day, or -1.
time_t localmidnight(time_t t);

// Units of timeadd and fields of timefield.
enum timeunit : int {
  TU_MONTH = 1,
  TU_DAY = 2,
  TU_YEAR = 3,
  TU_HOUR = 4,
  TU_MINUTE = 5,
  TU_SECOND = 6,
  TU_WEEKDAY = 7,  // timefield only: 0 = Sunday
};

// Moves t by `amount` units. Months, days and years move the local calendar date and keep
// the local time of day (31 January + 1 month = 3 March, 2 March in a leap year); hours,
// minutes and seconds are elapsed time. Any other unit returns t. -1 when a conversion fails.
time_t timeadd(int unit, time_t t, int amount);

// Moves t by whole months, keeping the time of day; a day of month above the target month's
// last day becomes that last day (31 January + 1 = 28/29 February). -1 on failure.
time_t monthadd(time_t t, int months);

// A local field of t (month 1-12, day, full year, hour, minute, second, weekday), or -1.
int timefield(time_t t, int field);

// The monthly cycle that contains t when cycles begin at local midnight on day `day` of each
// month (the month's last day when it is shorter): *start and *next. 0, or -1 (also for a
// day below 1).
int monthcycle(time_t t, int day, time_t* start, time_t* next);

// Calendar difference from `first` to `second` in whole months and remaining days, both
// negative when `second` is the earlier. 0, or -1 with both 0.
int monthdiff(time_t first, time_t second, int* months, int* days);
