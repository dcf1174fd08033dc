// Clock readings (monotonic and wall), date texts and month-aware calendar arithmetic in
// local time, with the reentrant conversions only.

#include "foundation/timeutil.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "foundation/contract.h"

namespace {

const char* const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const WEEKDAYS[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Formats into the buffer; a text that does not fit leaves it empty and gives -1.
__attribute__((format(printf, 3, 4))) int formatdate(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buf[0] = '\0';
    return -1;
  }
  return 0;
}

// Clears the buffer and tells whether a date text may be written into it.
bool datebuffer(char* buf, size_t size, size_t minsize) {
  CONTRACT(buf != nullptr || size == 0);
  if (size > 0) buf[0] = '\0';
  return size >= minsize;
}

// Year (tm_year based) and month (0-11) that lie `offset` months after the given ones.
void shiftmonth(int tmyear, int tmmon, long offset, long* outyear, int* outmon) {
  long total = static_cast<long>(tmyear) * 12 + tmmon + offset;
  long y = total / 12;
  long m = total % 12;
  if (m < 0) {
    m += 12;
    y--;
  }
  *outyear = y;
  *outmon = static_cast<int>(m);
}

// Local time of the broken-down fields, DST left to mktime.
time_t localmk(struct tm* tm) {
  tm->tm_isdst = -1;
  return mktime(tm);
}

// `base` moved by `offset` months with its day of month clamped to the target month's last
// day (day = 0 keeps base's own day). The time of day is base's. -1 when out of range.
time_t monthday(const struct tm& base, long offset, int day, int* usedday) {
  long y;
  int m;
  shiftmonth(base.tm_year, base.tm_mon, offset, &y, &m);
  if (y < -2000000 || y > 2000000) return -1;
  int last = monthdays(y + 1900, m + 1);
  int d = day > 0 ? day : base.tm_mday;
  if (d > last) d = last;
  struct tm tm = base;
  tm.tm_year = static_cast<int>(y);
  tm.tm_mon = m;
  tm.tm_mday = d;
  if (usedday != nullptr) *usedday = d;
  return localmk(&tm);
}

}  // namespace

bool leapyear(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int monthdays(long year, int month) {
  CONTRACT(month >= 1 && month <= 12);
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapyear(year) ? 29 : days[month - 1];
}

uint32_t mstime() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

struct tm* gmtm(struct tm* out, time_t t) {
  CONTRACT(out != nullptr);
  return gmtime_r(&t, out);
}

struct tm* localtm(struct tm* out, time_t t) {
  CONTRACT(out != nullptr);
  return localtime_r(&t, out);
}

int httpdate(time_t t, char* buf, size_t size) {
  struct tm tm;
  if (!datebuffer(buf, size, 32) || gmtime_r(&t, &tm) == nullptr) return -1;
  return formatdate(buf, size, "%s, %02d %s %d %02d:%02d:%02d GMT", WEEKDAYS[tm.tm_wday],
                    tm.tm_mday, MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                    tm.tm_sec);
}

int httpdate(char* buf, size_t size) { return httpdate(time(nullptr), buf, size); }

int rfc822date(time_t t, char* buf, size_t size) {
  struct tm tm;
  if (!datebuffer(buf, size, 34) || localtime_r(&t, &tm) == nullptr) return -1;
  // The zone is the offset in force at t itself; working it out from "now" or by a round
  // trip through mktime goes wrong in the hours after a daylight-saving change.
  long offset = tm.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  long magnitude = offset < 0 ? -offset : offset;
  long zone = (magnitude / 3600) * 100 + (magnitude / 60) % 60;
  return formatdate(buf, size, "%s, %02d %s %d %02d:%02d:%02d %c%04ld", WEEKDAYS[tm.tm_wday],
                    tm.tm_mday, MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                    tm.tm_sec, sign, zone);
}

int rfc822date(char* buf, size_t size) { return rfc822date(time(nullptr), buf, size); }

int ctimestr(time_t t, char* buf, size_t size) {
  struct tm tm;
  if (!datebuffer(buf, size, 27) || localtime_r(&t, &tm) == nullptr) return -1;
  return formatdate(buf, size, "%s %s %02d %02d:%02d:%02d %d", WEEKDAYS[tm.tm_wday],
                    MONTHS[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    tm.tm_year + 1900);
}

int ctimestr(char* buf, size_t size) { return ctimestr(time(nullptr), buf, size); }

int shortdate(time_t t, char* buf, size_t size) {
  struct tm tm;
  if (!datebuffer(buf, size, 23) || localtime_r(&t, &tm) == nullptr) return -1;
  return formatdate(buf, size, "%s %02d %02d:%02d:%02d %d", MONTHS[tm.tm_mon], tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

int shortdate(char* buf, size_t size) { return shortdate(time(nullptr), buf, size); }

int secs2str(char* buf, long secs) {
  CONTRACT(buf != nullptr);
  const size_t size = 48;
  int n;
  if (secs < 60) {
    n = snprintf(buf, size, "%ld secs", secs);
  } else if (secs < 3600) {
    n = snprintf(buf, size, "%ld mins, %ld secs", secs / 60, secs % 60);
  } else {
    long hours = secs / 3600;
    n = snprintf(buf, size, "%ld hrs, %ld mins, %ld secs", hours, secs / 60 - hours * 60,
                 secs % 60);
  }
  return n;
}

time_t isotime(const char* text) {
  CONTRACT(text != nullptr);
  char year[5] = "", mon[3] = "", day[3] = "", hour[3] = "", min[3] = "", sec[3] = "";
  sscanf(text, "%4s%2s%2s %2s:%2s:%2s", year, mon, day, hour, min, sec);
  auto num = [](const char* s) { return static_cast<int>(strtol(s, nullptr, 10)); };
  struct tm tm = {};
  tm.tm_year = num(year) - 1900;
  tm.tm_mon = num(mon) - 1;
  tm.tm_mday = num(day);
  tm.tm_hour = num(hour);
  tm.tm_min = num(min);
  tm.tm_sec = num(sec);
  return localmk(&tm);
}

long daynumber(int year, int month, int day) {
  long y = year;
  long m = month;
  if (month < 3) {
    y--;
    m += 12;
  }
  return day + (153 * m - 457) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 306;
}

int localdate(time_t t, int* year, int* month, int* day) {
  CONTRACT(year != nullptr && month != nullptr && day != nullptr);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return -1;
  *year = tm.tm_year + 1900;
  *month = tm.tm_mon + 1;
  *day = tm.tm_mday;
  return 0;
}

int daysbetween(time_t first, time_t second, long* days) {
  CONTRACT(days != nullptr);
  *days = 0;
  int y1, m1, d1, y2, m2, d2;
  if (localdate(first, &y1, &m1, &d1) != 0 || localdate(second, &y2, &m2, &d2) != 0) return -1;
  *days = daynumber(y2, m2, d2) - daynumber(y1, m1, d1);
  return 0;
}

time_t localmidnight(time_t t) {
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return -1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  return localmk(&tm);
}

time_t timeadd(int unit, time_t t, int amount) {
  long long step;
  switch (unit) {
    case TU_HOUR: step = 3600; break;
    case TU_MINUTE: step = 60; break;
    case TU_SECOND: step = 1; break;
    case TU_MONTH:
    case TU_DAY:
    case TU_YEAR: step = 0; break;
    default: return t;
  }
  if (step != 0) {
    // Elapsed time: moving the local clock fields instead would count an hour twice or not
    // at all across a daylight-saving change.
    time_t out;
    if (__builtin_add_overflow(t, amount * step, &out)) return -1;
    return out;
  }
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return -1;
  int* field = unit == TU_MONTH ? &tm.tm_mon : unit == TU_DAY ? &tm.tm_mday : &tm.tm_year;
  if (__builtin_add_overflow(*field, amount, field)) return -1;
  return localmk(&tm);
}

time_t monthadd(time_t t, int months) {
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return -1;
  return monthday(tm, months, 0, nullptr);
}

int timefield(time_t t, int field) {
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return -1;
  switch (field) {
    case TU_MONTH: return tm.tm_mon + 1;
    case TU_DAY: return tm.tm_mday;
    case TU_YEAR: return tm.tm_year + 1900;
    case TU_HOUR: return tm.tm_hour;
    case TU_MINUTE: return tm.tm_min;
    case TU_SECOND: return tm.tm_sec;
    case TU_WEEKDAY: return tm.tm_wday;
    default: return -1;
  }
}

int monthcycle(time_t t, int day, time_t* start, time_t* next) {
  CONTRACT(start != nullptr && next != nullptr);
  struct tm tm;
  if (day < 1 || localtime_r(&t, &tm) == nullptr) return -1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // In a month shorter than `day` the cycle begins on its last day.
  int thiscycle = day;
  int last = monthdays(tm.tm_year + 1900L, tm.tm_mon + 1);
  if (thiscycle > last) thiscycle = last;
  long first = tm.tm_mday < thiscycle ? -1 : 0;
  time_t s = monthday(tm, first, day, nullptr);
  time_t n = monthday(tm, first + 1, day, nullptr);
  if (s == -1 || n == -1) return -1;
  *start = s;
  *next = n;
  return 0;
}

int monthdiff(time_t first, time_t second, int* months, int* days) {
  CONTRACT(months != nullptr && days != nullptr);
  *months = 0;
  *days = 0;
  bool negate = second < first;
  time_t a = negate ? second : first;
  time_t b = negate ? first : second;
  struct tm ta, tb;
  if (localtime_r(&a, &ta) == nullptr || localtime_r(&b, &tb) == nullptr) return -1;
  int da = ta.tm_mday;
  int db = tb.tm_mday;
  int lasta = monthdays(ta.tm_year + 1900L, ta.tm_mon + 1);
  int lastb = monthdays(tb.tm_year + 1900L, tb.tm_mon + 1);
  long m = (static_cast<long>(tb.tm_year) - ta.tm_year) * 12 + (tb.tm_mon - ta.tm_mon);
  long d = 0;
  if (da == 1 && db == lastb) {
    m++;
  } else if (db == da || da == db + 1 || (da == lasta && db == lastb)) {
    // whole months
  } else {
    // The anniversary of A `m` months on: A's day, or the month's last day when A stood on
    // its own month's last day or the month is too short. Step back until it precedes B.
    // A's own month (m = 0) always precedes B, so the walk ends there at the latest.
    int annday = 0;
    time_t ann = monthday(ta, m, da == lasta ? 31 : da, &annday);
    if (ann == -1) return -1;
    while (ann >= b && m > 0) {
      m--;
      ann = monthday(ta, m, da == lasta ? 31 : da, &annday);
      if (ann == -1) return -1;
    }
    long y;
    int mon;
    shiftmonth(ta.tm_year, ta.tm_mon, m, &y, &mon);
    int lastann = monthdays(y + 1900, mon + 1);
    if (db < annday && db == lastb) {
      m++;
    } else if (db < da) {
      d = db + (lastann - annday);
    } else {
      d = db - da;
    }
  }
  *months = static_cast<int>(negate ? -m : m);
  *days = static_cast<int>(negate ? -d : d);
  return 0;
}
