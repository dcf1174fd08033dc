#include "tarvix/dateformat.h"

#include "foundation/contract.h"
#include "foundation/timeutil.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

const char* const UNIT = "dateformat";

const char* const MONTHNAMES[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr int MAX_TEXT = 32;    // texts this long or longer are refused
constexpr int MAX_FIELDS = 11;
constexpr int COMPACT_DATE = 8;  // "CCYYMMDD" as one field

bool isalnum_ascii(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool alldigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; s++)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The number that the field's leading digits spell (0 when none), saturating so that a long
// run of digits cannot overflow.
int leadingnumber(const char* s) {
  long v = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    v = v * 10 + (*s - '0');
    if (v > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(v);
}

// 1-12 for a three-letter English month abbreviation (any case), else 0.
int monthname(const char* s) {
  for (int i = 0; i < 12; i++)
    if (strcasecmp(s, MONTHNAMES[i]) == 0) return i + 1;
  return 0;
}

bool leapyear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int monthdays(int year, int month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapyear(year) ? 29 : days[month - 1];
}

// Positions (0-based field indexes) of day, month and year under a date-format code.
struct order {
  int day, month, year;
};

order fieldorder(int code) {
  switch (code) {
    case DF_DMYY:
    case DF_DMCCYY: return {0, 1, 2};
    case DF_YYMD:
    case DF_CCYYMD: return {2, 1, 0};
    case DF_YYDM:
    case DF_CCYYDM: return {1, 2, 0};
    default: return {1, 0, 2};
  }
}

enum meridiem { MERIDIEM_NONE, MERIDIEM_AM, MERIDIEM_PM };

meridiem meridiemword(const char* s) {
  if (strpbrk(s, "pP") != nullptr) return MERIDIEM_PM;
  if (strpbrk(s, "aA") != nullptr) return MERIDIEM_AM;
  return MERIDIEM_NONE;
}

// Full year of a year field, or -1 for the values that name no year.
int fullyear(int v) {
  if (v >= 101 && v <= 999) return -1;
  if (v <= 68) return 2000 + v;
  if (v > 1900) return v;
  return 1900 + v;  // 69-100 and 1000-1900 count from 1900
}

}  // namespace

char* time2string(time_t t, char* buffer, int code, char separator, int mode) {
  CONTRACT(UNIT, buffer != nullptr);
  struct tm tm;
  if (localtm(&tm, t) == nullptr) return nullptr;
  char sep = separator != 0 ? separator : '/';
  long year = static_cast<long>(tm.tm_year) + 1900;
  int yy = static_cast<int>(year % 100);
  int mm = tm.tm_mon + 1;
  int dd = tm.tm_mday;
  int n = 0;
  switch (code) {
    case DF_MDYY: n = snprintf(buffer, DATETEXT_SIZE, "%.2d%c%.2d%c%.2d", mm, sep, dd, sep, yy); break;
    case DF_DMYY: n = snprintf(buffer, DATETEXT_SIZE, "%.2d%c%.2d%c%.2d", dd, sep, mm, sep, yy); break;
    case DF_YYMD: n = snprintf(buffer, DATETEXT_SIZE, "%.2d%c%.2d%c%.2d", yy, sep, mm, sep, dd); break;
    case DF_YYDM: n = snprintf(buffer, DATETEXT_SIZE, "%.2d%c%.2d%c%.2d", yy, sep, dd, sep, mm); break;
    case DF_DMCCYY: n = snprintf(buffer, DATETEXT_SIZE, "%.2d%c%.2d%c%.4ld", dd, sep, mm, sep, year); break;
    case DF_CCYYMD: n = snprintf(buffer, DATETEXT_SIZE, "%.4ld%c%.2d%c%.2d", year, sep, mm, sep, dd); break;
    case DF_CCYYDM: n = snprintf(buffer, DATETEXT_SIZE, "%.4ld%c%.2d%c%.2d", year, sep, dd, sep, mm); break;
    case DF_NODATE:
    case DF_NODATE2: buffer[0] = '\0'; break;
    default: n = snprintf(buffer, DATETEXT_SIZE, "%.2d%c%.2d%c%.4ld", mm, sep, dd, sep, year); break;
  }
  if (n < 0 || n >= DATETEXT_SIZE) n = static_cast<int>(strlen(buffer));
  if (mode == TM_NONE || (tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0)) return buffer;

  char* p = buffer + n;
  size_t room = DATETEXT_SIZE - n;
  bool twelve = mode == TM_12 || mode == TM_12_HHMM;
  bool seconds = mode != TM_24_HHMM && mode != TM_12_HHMM && tm.tm_sec != 0;
  if (twelve) {
    int h = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    const char* suffix = tm.tm_hour < 12 ? " AM" : " PM";
    if (seconds)
      snprintf(p, room, " %2d:%02d:%02d%s", h, tm.tm_min, tm.tm_sec, suffix);
    else
      snprintf(p, room, " %2d:%02d%s", h, tm.tm_min, suffix);
  } else if (seconds) {
    snprintf(p, room, " %02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    snprintf(p, room, " %02d:%02d", tm.tm_hour, tm.tm_min);
  }
  return buffer;
}

time_t string2time(const char* text, int code, char /*separator*/) {
  CONTRACT(UNIT, text != nullptr);
  size_t len = strlen(text);
  if (len >= MAX_TEXT) return -1;
  char copy[MAX_TEXT];
  memcpy(copy, text, len + 1);

  const char* fields[MAX_FIELDS];
  int count = 0;
  for (char* p = copy; *p;) {
    if (!isalnum_ascii(*p)) {
      p++;
      continue;
    }
    if (count == MAX_FIELDS) return -1;
    fields[count++] = p;
    while (isalnum_ascii(*p)) p++;
    if (*p) *p++ = '\0';
  }

  int day, month, year, hour = 0, minute = 0, second = 0;
  int monthfield;  // index of the month's field, for month names
  if (count >= 1 && count <= 2 && strlen(fields[0]) == COMPACT_DATE) {
    char y[5] = {}, m[3] = {}, d[3] = {};
    memcpy(y, fields[0], 4);
    memcpy(m, fields[0] + 4, 2);
    memcpy(d, fields[0] + 6, 2);
    year = leadingnumber(y);
    month = leadingnumber(m);
    if (month == 0) month = monthname(m);
    day = leadingnumber(d);
    monthfield = -1;
  } else if (count < 3) {
    return -1;
  } else {
    order o = monthname(fields[0]) != 0 ? order{1, 0, 2} : fieldorder(code);
    day = leadingnumber(fields[o.day]);
    month = leadingnumber(fields[o.month]);
    year = leadingnumber(fields[o.year]);
    monthfield = o.month;
    if (count >= 5) {
      hour = leadingnumber(fields[3]);
      minute = leadingnumber(fields[4]);
    }
    meridiem am_pm = MERIDIEM_NONE;
    if (count >= 6) {
      if (alldigits(fields[5])) {
        second = leadingnumber(fields[5]);
        if (count >= 7) am_pm = meridiemword(fields[6]);
      } else {
        am_pm = meridiemword(fields[5]);
      }
    }
    if (am_pm == MERIDIEM_PM && hour != 12) hour = hour > INT_MAX - 12 ? INT_MAX : hour + 12;
    if (am_pm == MERIDIEM_AM && hour == 12) hour = 0;
    if (am_pm == MERIDIEM_AM && hour > 11) return -1;
  }
  if (month == 0 && monthfield >= 0) month = monthname(fields[monthfield]);

  year = fullyear(year);
  if (year < 0) return -1;
  if (hour > 23 || minute > 59 || second > 59) return -1;
  if (month < 1 || month > 12) return -1;
  if (day < 1 || day > monthdays(year, month)) return -1;

  struct tm want {};
  want.tm_year = year - 1900;
  want.tm_mon = month - 1;
  want.tm_mday = day;
  want.tm_hour = hour;
  want.tm_min = minute;
  want.tm_sec = second;
  struct tm tm = want;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (t != -1 && (tm.tm_hour != hour || tm.tm_min != minute)) {
    // Inside a daylight-saving gap: read the clock as standard time.
    tm = want;
    tm.tm_isdst = 0;
    t = mktime(&tm);
  }
  return t;
}
