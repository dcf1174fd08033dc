// Dates as people read and type them, in local time: ten date-format codes fix the order of
// day, month and year (and a two- or four-digit year), a separator joins the fields, and a
// time mode picks a 24- or 12-hour clock. string2time reads such text back, forgiving about
// separators and accepting English month abbreviations.
#pragma once

#include <cstdint>
#include <ctime>

// Date-format codes. Any code above 10, and 0, count as DF_MDCCYY.
enum : int {
  DF_MDYY = 1,    // MM/DD/YY
  DF_DMYY = 2,    // DD/MM/YY
  DF_YYMD = 3,    // YY/MM/DD
  DF_YYDM = 4,    // YY/DD/MM
  DF_MDCCYY = 5,  // MM/DD/CCYY
  DF_DMCCYY = 6,  // DD/MM/CCYY
  DF_CCYYMD = 7,  // CCYY/MM/DD
  DF_CCYYDM = 8,  // CCYY/DD/MM
  DF_NODATE = 9,  // time only (10 likewise)
  DF_NODATE2 = 10,
};

// Time modes of time2string.
enum : int {
  TM_24 = 1,       // 24-hour, seconds only when not 0 (also any unknown mode)
  TM_12 = 2,       // 12-hour with AM/PM, seconds only when not 0
  TM_24_HHMM = 3,  // 24-hour hours and minutes
  TM_12_HHMM = 4,  // 12-hour hours and minutes with AM/PM
  TM_NONE = 5,     // date only
};

// Smallest buffer time2string needs.
constexpr int DATETEXT_SIZE = 32;

// Writes the local date (and, unless it is exactly midnight or the mode is TM_NONE, the time)
// of t into buffer (at least DATETEXT_SIZE bytes) and returns buffer; NULL when t cannot be
// broken down. A separator of 0 means '/'.
char* time2string(time_t t, char* buffer, int code, char separator, int mode);

// The local time that text names, or -1. Fields are runs of ASCII letters and digits; the
// code decides only the order of day, month and year (the separator is not used). Texts of
// 32 characters or more give -1.
time_t string2time(const char* text, int code, char separator);

// ---- Time ranges ----
//
// A small forgiving language for recurring windows, such as "mon thru fri 8:00 thru 17:30"
// or "first and third tuesday of the month", and a test whether a moment lies inside one.

struct timerange {
  bool mday[31];         // day of month 1-31 allowed (index = day - 1)
  bool month[12];        // January (0) to December (11) allowed
  bool week[5];          // weeks of the month: days 1-7, 8-14, 15-21, 22-28, and index 4 for
                         // days 29-31 and also the last such weekday of the month
  bool wday[7];          // Sunday (0) to Saturday (6) allowed
  signed char startday;  // month-day window: day index 0-30, -1 when none
  signed char startmonth;
  signed char endday;
  signed char endmonth;
  uint16_t startminute;  // daily window, minutes of the day 0-1440
  uint16_t endminute;
  timerange* next;  // further window of a set: a moment matches any of them
};

// Token types of the parser (type2str names them).
enum : int {
  TR_UNKNOWN = 0,
  TR_WEEKNUMBER = 1,  // first .. fourth, last: 0-4
  TR_WEEKOF = 2,      // the word "week"
  TR_MONTH = 3,       // 0-11
  TR_MDAY = 4,        // 0-30
  TR_TIME = 5,        // minutes 0-1440
  TR_AMPM = 6,        // 0 AM, 1 PM
  TR_WDAY = 7,        // 0 Sunday - 6 Saturday
  TR_THRU = 8,
  TR_FILLER = 9,    // "and", "in", "of"
  TR_IGNORED = 10,  // used up by the month-day window
};

// Result codes of string2timerange and tr_classify.
enum : int {
  TR_ERR_INTERNAL = -1,
  TR_ERR_TOOLONG = -2,
  TR_ERR_TOOMANY = -5,
  TR_ERR_STRUCTURE = -6,
  TR_ERR_RANGE = -7,
  TR_ERR_FORMAT = -8,
};

// Size of the error buffer that tr_classify writes.
constexpr int TR_ERROR_SIZE = 256;

// Parses text (null counts as empty: "always") into tr. 0, or a negative code with the
// record left "never". The message ("" on success) goes into error, cut to size bytes, when
// error is given and size is above 0. tr->next is cleared.
int string2timerange(const char* text, timerange* tr, char* error, int size);
// One word: 0 with its type and value, or TR_ERR_RANGE / TR_ERR_FORMAT with a message in
// error (TR_ERROR_SIZE bytes).
int tr_classify(char* word, int& type, int& value, char* error);
const char* type2str(int type);

// Whether local time t lies in the window (the daily minutes only with check_time).
bool ctr(time_t t, timerange* tr, bool check_time);
// Whether t lies in any window of the chain.
bool ctr_any(time_t t, timerange* set, bool check_time);

void tr_always(timerange* tr);
bool tr_isalways(timerange* tr);
void tr_clear(timerange* tr);
// Whether day index `day` (0-30) exists in month index `month` (0-11) of some year.
bool tr_validday(int month, int day);
