// Dates as people read and type them, in local time: ten date-format codes fix the order of
// day, month and year (and a two- or four-digit year), a separator joins the fields, and a
// time mode picks a 24- or 12-hour clock. string2time reads such text back, forgiving about
// separators and accepting English month abbreviations.
#pragma once

#include <ctime>

// Date-format codes. Any code above 10, and 0, count as DF_MDCCYY.
enum : int {
  DF_MDYY = 1,     // MM/DD/YY
  DF_DMYY = 2,     // DD/MM/YY
  DF_YYMD = 3,     // YY/MM/DD
  DF_YYDM = 4,     // YY/DD/MM
  DF_MDCCYY = 5,   // MM/DD/CCYY
  DF_DMCCYY = 6,   // DD/MM/CCYY
  DF_CCYYMD = 7,   // CCYY/MM/DD
  DF_CCYYDM = 8,   // CCYY/DD/MM
  DF_NODATE = 9,   // time only (10 likewise)
  DF_NODATE2 = 10,
};

// Time modes of time2string.
enum : int {
  TM_24 = 1,         // 24-hour, seconds only when not 0 (also any unknown mode)
  TM_12 = 2,         // 12-hour with AM/PM, seconds only when not 0
  TM_24_HHMM = 3,    // 24-hour hours and minutes
  TM_12_HHMM = 4,    // 12-hour hours and minutes with AM/PM
  TM_NONE = 5,       // date only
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
