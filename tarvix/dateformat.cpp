// Dates and times as text in the operator's format (ten order codes, a separator, a 12- or
// 24-hour clock) and the forgiving reader that turns such text back into a time.

#include "tarvix/dateformat.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "foundation/contract.h"
#include "foundation/timeutil.h"

namespace {

// Index i holds month i + 1, the numbering the date reader uses. The range parser further down
// keeps its own word table, where January is 0.
const char* const MONTHNAMES[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The limit counts the terminator, so 31 characters is the longest text accepted and a buffer of
// this size always holds the copy.
constexpr int MAX_TEXT = 32;  // texts this long or longer are refused
// Up to seven fields carry meaning: three for the date, three for the clock and an AM/PM word.
// Further ones up to this limit are split off but never read, and a twelfth makes the whole text
// fail.
constexpr int MAX_FIELDS = 11;
constexpr int COMPACT_DATE = 8;  // "CCYYMMDD" as one field

// Tests ASCII ranges directly rather than through the C library, so the locale has no effect on
// where fields and words end.
bool isalnum_ascii(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// An empty string does not count as digits. The reader uses this to tell a seconds field from an
// AM/PM word.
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

// Positions (0-based field indexes) of day, month and year under a date-format code.
struct order {
  // string2time uses these as subscripts into its field list, so each must stay within 0-2, the
  // three fields it has made sure exist.
  int day, month, year;
};

// Two- and four-digit year codes share an order because fullyear sorts out the width of the year
// later. Codes not listed, the two no-date ones included, read as month, day, year, which is also
// the order time2string falls back to.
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

// One letter anywhere in the word is enough, so "p", "PM" and "pm" all match. P is looked for
// first, so a word holding both letters counts as PM.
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

// Writes the date part by code, then appends the clock part at the point where the date ended. The
// buffer must have room for DATETEXT_SIZE characters. A null return means the time could not be
// broken down, and the buffer is then untouched.
char* time2string(time_t t, char* buffer, int code, char separator, int mode) {
  CONTRACT(buffer != nullptr);
  struct tm tm;
  if (localtm(&tm, t) == nullptr) return nullptr;
  // A separator of 0 selects the slash.
  char sep = separator != 0 ? separator : '/';
  // Widened before 1900 is added, so an extreme tm_year cannot overflow an int.
  long year = static_cast<long>(tm.tm_year) + 1900;
  int yy = static_cast<int>(year % 100);
  int mm = tm.tm_mon + 1;
  int dd = tm.tm_mday;
  int n = 0;
  switch (code) {
    case DF_MDYY:
      n = snprintf(buffer, DATETEXT_SIZE, "%.2d%c%.2d%c%.2d", mm, sep, dd, sep, yy);
      break;
    case DF_DMYY:
      n = snprintf(buffer, DATETEXT_SIZE, "%.2d%c%.2d%c%.2d", dd, sep, mm, sep, yy);
      break;
    case DF_YYMD:
      n = snprintf(buffer, DATETEXT_SIZE, "%.2d%c%.2d%c%.2d", yy, sep, mm, sep, dd);
      break;
    case DF_YYDM:
      n = snprintf(buffer, DATETEXT_SIZE, "%.2d%c%.2d%c%.2d", yy, sep, dd, sep, mm);
      break;
    case DF_DMCCYY:
      n = snprintf(buffer, DATETEXT_SIZE, "%.2d%c%.2d%c%.4ld", dd, sep, mm, sep, year);
      break;
    case DF_CCYYMD:
      n = snprintf(buffer, DATETEXT_SIZE, "%.4ld%c%.2d%c%.2d", year, sep, mm, sep, dd);
      break;
    case DF_CCYYDM:
      n = snprintf(buffer, DATETEXT_SIZE, "%.4ld%c%.2d%c%.2d", year, sep, dd, sep, mm);
      break;
    // n stays 0 here, so the clock text starts at the front of the buffer and still carries its
    // leading space.
    case DF_NODATE:
    case DF_NODATE2: buffer[0] = '\0'; break;
    default:
      n = snprintf(buffer, DATETEXT_SIZE, "%.2d%c%.2d%c%.4ld", mm, sep, dd, sep, year);
      break;
  }
  // snprintf returns the length it wanted, which can exceed what it wrote. Falling back to the
  // real length keeps buffer + n inside the buffer and the remaining room at least 1.
  if (n < 0 || n >= DATETEXT_SIZE) n = static_cast<int>(strlen(buffer));
  // Exactly midnight is shown as a bare date in every mode, which matches the reader, where a date
  // without a clock means 00:00:00. With a no-date code the result is then an empty string.
  if (mode == TM_NONE || (tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0)) return buffer;

  char* p = buffer + n;
  size_t room = DATETEXT_SIZE - n;
  bool twelve = mode == TM_12 || mode == TM_12_HHMM;
  // Seconds appear only in the modes that allow them and only when they are not zero, so 14:05:00
  // is written as 14:05.
  bool seconds = mode != TM_24_HHMM && mode != TM_12_HHMM && tm.tm_sec != 0;
  if (twelve) {
    // Hours 0 and 12 both show as 12, and 13 shows as 1. The hour is padded with a blank instead
    // of a zero, so 9 AM follows two spaces.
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

namespace {

// The local time of a checked date and clock time; -1 when mktime cannot represent it.
time_t local_time(int year, int month, int day, int hour, int minute, int second) {
  // Kept as a clean copy because mktime rewrites the structure it is given, and the second attempt
  // needs the original fields.
  struct tm want {};
  want.tm_year = year - 1900;
  want.tm_mon = month - 1;
  want.tm_mday = day;
  want.tm_hour = hour;
  want.tm_min = minute;
  want.tm_sec = second;
  struct tm tm = want;
  // -1 lets the library decide whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  // The date and clock were range-checked by the caller, so mktime has nothing to normalize. A
  // changed hour or minute therefore means that this local time does not exist.
  if (t != -1 && (tm.tm_hour != hour || tm.tm_min != minute)) {
    // Inside a daylight-saving gap: read the clock as standard time.
    tm = want;
    // Where clocks jump from 02:00 to 03:00, 02:30 read as standard time becomes the instant shown
    // as 03:30 daylight time.
    tm.tm_isdst = 0;
    t = mktime(&tm);
  }
  return t;
}

}  // namespace

// Splits the text at anything that is not a letter or digit, which is why the separator argument
// is ignored. It then assigns the fields by code, widens the year, checks every range and
// converts. Any refusal returns -1.
time_t string2time(const char* text, int code, char /*separator*/) {
  CONTRACT(text != nullptr);
  size_t len = strlen(text);
  if (len >= MAX_TEXT) return -1;
  char copy[MAX_TEXT];
  // The splitting below writes terminators into the text, so it works on a private copy. len + 1
  // brings the terminator along.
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
    // Ends the field in place and steps past the separator. At the end of the text the existing
    // terminator serves, and the outer loop stops.
    if (*p) *p++ = '\0';
  }

  int day, month, year, hour = 0, minute = 0, second = 0;
  int monthfield;  // index of the month's field, for month names
  // An eight-character first field is taken as CCYYMMDD whatever the code says: "20240315" gives
  // 2024, 3 and 15. A second field is tolerated but not read, so the time stays at midnight.
  if (count >= 1 && count <= 2 && strlen(fields[0]) == COMPACT_DATE) {
    char y[5] = {}, m[3] = {}, d[3] = {};
    memcpy(y, fields[0], 4);
    memcpy(m, fields[0] + 4, 2);
    memcpy(d, fields[0] + 6, 2);
    year = leadingnumber(y);
    month = leadingnumber(m);
    if (month == 0) month = monthname(m);
    day = leadingnumber(d);
    // The month has already been settled from the compact field, so the later month-name lookup
    // must be skipped.
    monthfield = -1;
  } else if (count < 3) {
    return -1;
  } else {
    // A month name in front overrides the code: "Jan 5 2024" is read as month, day, year even
    // under a day-first format. A name in any other place is recognized only where the code
    // expects the month.
    order o = monthname(fields[0]) != 0 ? order{1, 0, 2} : fieldorder(code);
    day = leadingnumber(fields[o.day]);
    month = leadingnumber(fields[o.month]);
    year = leadingnumber(fields[o.year]);
    monthfield = o.month;
    // Hour and minute are taken only as a pair. With exactly four fields the fourth is ignored and
    // the time stays 00:00.
    if (count >= 5) {
      hour = leadingnumber(fields[3]);
      minute = leadingnumber(fields[4]);
    }
    meridiem am_pm = MERIDIEM_NONE;
    if (count >= 6) {
      // The sixth field is either the seconds, with an optional AM/PM word after it, or that word
      // itself when no seconds were given.
      if (alldigits(fields[5])) {
        second = leadingnumber(fields[5]);
        if (count >= 7) am_pm = meridiemword(fields[6]);
      } else {
        am_pm = meridiemword(fields[5]);
      }
    }
    // The hour may have saturated at INT_MAX, so adding 12 is guarded. An hour such as 13 PM
    // becomes 25 and is refused by the range check below.
    if (am_pm == MERIDIEM_PM && hour != 12) hour = hour > INT_MAX - 12 ? INT_MAX : hour + 12;
    if (am_pm == MERIDIEM_AM && hour == 12) hour = 0;
    // Runs after 12 AM has become 0, so it refuses only real contradictions such as 13 AM.
    if (am_pm == MERIDIEM_AM && hour > 11) return -1;
  }
  // A month field without leading digits gave 0, so it gets a second chance as a name. If that
  // fails too, the month stays 0 and the range check refuses it.
  if (month == 0 && monthfield >= 0) month = monthname(fields[monthfield]);

  year = fullyear(year);
  if (year < 0) return -1;
  if (hour > 23 || minute > 59 || second > 59) return -1;
  // The month must be proven valid before monthdays is asked for its length in the next check.
  if (month < 1 || month > 12) return -1;
  if (day < 1 || day > monthdays(year, month)) return -1;

  return local_time(year, month, day, hour, minute, second);
}

// ---- Time ranges ----

namespace {

// tokenize sizes its word buffer from this, so even a text that is one single word fits with its
// terminator.
constexpr size_t MAX_RANGE_TEXT = 255;
constexpr int MAX_TOKENS = 63;
// Also the end minute of an unrestricted day. It is one past the last real minute, 1439, so
// "24:00" can be written as an end.
constexpr int MINUTES_PER_DAY = 1440;
constexpr int NOON = 720;

// One accepted spelling, with the token type and value it stands for.
struct word {
  const char* text;
  int type;
  int value;
};

// Searched from the top for a whole word in any case, so every misspelling to be tolerated needs
// its own row. Values are subscripts into the flag arrays of timerange: January and Sunday are 0,
// and weeks run from 0 to 4, with 4 meaning the last. For AM/PM, 0 is AM and 1 is PM.
const word WORDS[] = {
    {"1st", TR_WEEKNUMBER, 0},   {"first", TR_WEEKNUMBER, 0},
    {"2nd", TR_WEEKNUMBER, 1},   {"second", TR_WEEKNUMBER, 1},
    {"3rd", TR_WEEKNUMBER, 2},   {"third", TR_WEEKNUMBER, 2},
    {"4th", TR_WEEKNUMBER, 3},   {"fourth", TR_WEEKNUMBER, 3},
    {"forth", TR_WEEKNUMBER, 3}, {"last", TR_WEEKNUMBER, 4},
    {"week", TR_WEEKOF, 0},      {"wk", TR_WEEKOF, 0},
    {"weeks", TR_WEEKOF, 0},     {"jan", TR_MONTH, 0},
    {"january", TR_MONTH, 0},    {"janurary", TR_MONTH, 0},
    {"janaury", TR_MONTH, 0},    {"januray", TR_MONTH, 0},
    {"feb", TR_MONTH, 1},        {"february", TR_MONTH, 1},
    {"feburary", TR_MONTH, 1},   {"febuary", TR_MONTH, 1},
    {"mar", TR_MONTH, 2},        {"march", TR_MONTH, 2},
    {"apr", TR_MONTH, 3},        {"april", TR_MONTH, 3},
    {"apirl", TR_MONTH, 3},      {"may", TR_MONTH, 4},
    {"jun", TR_MONTH, 5},        {"june", TR_MONTH, 5},
    {"juen", TR_MONTH, 5},       {"jul", TR_MONTH, 6},
    {"july", TR_MONTH, 6},       {"juy", TR_MONTH, 6},
    {"aug", TR_MONTH, 7},        {"august", TR_MONTH, 7},
    {"augest", TR_MONTH, 7},     {"auguest", TR_MONTH, 7},
    {"sep", TR_MONTH, 8},        {"september", TR_MONTH, 8},
    {"septemeber", TR_MONTH, 8}, {"spetember", TR_MONTH, 8},
    {"septmeber", TR_MONTH, 8},  {"sept", TR_MONTH, 8},
    {"oct", TR_MONTH, 9},        {"october", TR_MONTH, 9},
    {"ocotber", TR_MONTH, 9},    {"ocotober", TR_MONTH, 9},
    {"nov", TR_MONTH, 10},       {"november", TR_MONTH, 10},
    {"novemeber", TR_MONTH, 10}, {"novermber", TR_MONTH, 10},
    {"novemebr", TR_MONTH, 10},  {"dec", TR_MONTH, 11},
    {"december", TR_MONTH, 11},  {"decemeber", TR_MONTH, 11},
    {"am", TR_AMPM, 0},          {"a.m", TR_AMPM, 0},
    {"a.m.", TR_AMPM, 0},        {"pm", TR_AMPM, 1},
    {"p.m", TR_AMPM, 1},         {"p.m.", TR_AMPM, 1},
    {"sun", TR_WDAY, 0},         {"sunday", TR_WDAY, 0},
    {"suday", TR_WDAY, 0},       {"sudnay", TR_WDAY, 0},
    {"sundy", TR_WDAY, 0},       {"su", TR_WDAY, 0},
    {"mon", TR_WDAY, 1},         {"monday", TR_WDAY, 1},
    {"moday", TR_WDAY, 1},       {"m", TR_WDAY, 1},
    {"mo", TR_WDAY, 1},          {"tue", TR_WDAY, 2},
    {"tuesday", TR_WDAY, 2},     {"tueday", TR_WDAY, 2},
    {"tuseday", TR_WDAY, 2},     {"tusday", TR_WDAY, 2},
    {"tu", TR_WDAY, 2},          {"wed", TR_WDAY, 3},
    {"wednesday", TR_WDAY, 3},   {"wensday", TR_WDAY, 3},
    {"wednsday", TR_WDAY, 3},    {"wendsday", TR_WDAY, 3},
    {"w", TR_WDAY, 3},           {"we", TR_WDAY, 3},
    {"thu", TR_WDAY, 4},         {"thursday", TR_WDAY, 4},
    {"thrusday", TR_WDAY, 4},    {"thurday", TR_WDAY, 4},
    {"thusday", TR_WDAY, 4},     {"tursday", TR_WDAY, 4},
    {"th", TR_WDAY, 4},          {"thur", TR_WDAY, 4},
    {"fri", TR_WDAY, 5},         {"friday", TR_WDAY, 5},
    {"firday", TR_WDAY, 5},      {"f", TR_WDAY, 5},
    {"fr", TR_WDAY, 5},          {"sat", TR_WDAY, 6},
    {"saturday", TR_WDAY, 6},    {"saterday", TR_WDAY, 6},
    {"satuday", TR_WDAY, 6},     {"sa", TR_WDAY, 6},
    {"thru", TR_THRU, 0},        {"to", TR_THRU, 0},
    {"-", TR_THRU, 0},           {"and", TR_FILLER, 0},
    {"in", TR_FILLER, 0},        {"of", TR_FILLER, 0},
};

// Indexed by the TR_ type codes through type2str, so its order and length must follow them from
// TR_UNKNOWN to TR_IGNORED.
const char* const TYPENAMES[] = {"unknown",      "week number", "week of", "month",
                                 "day of month", "time",        "AM/PM",   "day of week",
                                 "thru",         "of",          "ignored"};

// A range names a day of the month without a year: it may be any day the month ever has.
constexpr long A_LEAP_YEAR = 2000;

// Tests the stretch from s up to but not including end, so it works on either side of a colon
// without cutting the string. An empty stretch is refused.
bool isdigits(const char* s, const char* end) {
  if (s == end) return false;
  for (; s < end; s++)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Value of a short run of digits, saturating well above every valid value.
int smallnumber(const char* s, const char* end) {
  int v = 0;
  for (; s < end && v < 100000; s++) v = v * 10 + (*s - '0');
  return v;
}

// The colon keeps "8:30" in one piece and the dot does the same for "a.m.". The hyphen is left out
// because tokenize makes it a token of its own, so "8:00-17:00" gives three tokens.
bool wordchar(char c) { return isalnum_ascii(c) || c == ':' || c == '.' || c == '/'; }

// The caller may pass no buffer or a size of 0. A message that is too long is cut and still
// terminated.
void seterror(char* error, int size, const char* text) {
  if (error != nullptr && size > 0) snprintf(error, static_cast<size_t>(size), "%s", text);
}

// Values are 0-based subscripts for days, weeks, months and weekdays, minutes since midnight for
// times, and 0 or 1 for AM/PM.
struct token {
  int type;
  int value;
};

// Failure with its code and message, leaving the record "never".
struct trfail {
  int code;
  char text[600];  // room for the longest message, which quotes 512 characters of the text
};

// The attribute lets the compiler check the arguments against the format string. Returning the
// code lets callers record a failure and leave in one statement.
int fail(trfail& f, int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int fail(trfail& f, int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(f.text, sizeof f.text, fmt, ap);
  va_end(ap);
  f.code = code;
  return code;
}

// Turns the text into typed tokens. Blanks, commas and other characters outside words only
// separate. The text must not exceed MAX_RANGE_TEXT, which parserange checks first, since the word
// buffer is filled without a bound.
int tokenize(const char* text, token* tokens, int& count, trfail& f) {
  count = 0;
  char word[MAX_RANGE_TEXT + 1];
  for (const char* p = text; *p;) {
    size_t len = 0;
    if (*p == '-') {
      word[len++] = *p++;
    } else if (wordchar(*p)) {
      while (wordchar(*p)) word[len++] = *p++;
    } else {
      p++;
      continue;
    }
    word[len] = '\0';
    if (count == MAX_TOKENS) return fail(f, TR_ERR_TOOMANY, "too many words");
    int rc = tr_classify(word, tokens[count].type, tokens[count].value, f.text);
    if (rc != 0) {
      f.code = rc;
      return rc;
    }
    count++;
  }
  return 0;
}

// Accepts "Jan 5" and "5 Jan" alike. It reads two tokens without a count, so the caller must know
// that both exist, and it sets month and day only when it returns true.
bool isdaymonth(const token* t, int& month, int& day) {
  if (t[0].type == TR_MONTH && t[1].type == TR_MDAY) {
    month = t[0].value;
    day = t[1].value;
    return true;
  }
  if (t[0].type == TR_MDAY && t[1].type == TR_MONTH) {
    day = t[0].value;
    month = t[1].value;
    return true;
  }
  return false;
}

// Finds a yearly window such as "Dec 20 thru Jan 5" and stores it 0-based: start 11/19, end 0/4.
// It must run before the flags are set, because otherwise the same tokens would be read as
// separate months and days.
int monthdaywindow(token* tokens, int count, timerange* tr, trfail& f) {
  bool found = false;
  for (int i = 0; i < count; i++) {
    // A bare number has already been classed as a day of the month, so "8 am" arrives as a day
    // followed by AM/PM and is refused here with a hint.
    if (tokens[i].type == TR_MDAY && i + 1 < count && tokens[i + 1].type == TR_AMPM)
      return fail(f, TR_ERR_FORMAT, "time of day must use hh:mm format");
    int m1, d1, m2, d2;
    if (i + 4 < count && isdaymonth(tokens + i, m1, d1) && tokens[i + 2].type == TR_THRU &&
        isdaymonth(tokens + i + 3, m2, d2)) {
      if (found) return fail(f, TR_ERR_STRUCTURE, "only one MMDD thru MMDD pattern allowed");
      found = true;
      tr->startmonth = static_cast<signed char>(m1);
      tr->startday = static_cast<signed char>(d1);
      tr->endmonth = static_cast<signed char>(m2);
      tr->endday = static_cast<signed char>(d2);
      // Retyping the five tokens hides them from the compatibility test and from rangepass, so a
      // window can be combined with weekdays, for instance.
      for (int k = i; k < i + 5; k++) tokens[k].type = TR_IGNORED;
      // Together with the loop's own step this moves past all five tokens.
      i += 4;
    }
  }
  return 0;
}

// Refuses combinations by the types present, whatever their order in the text. Days inside a
// month/day window no longer count, as they were retyped before.
int compatibility(const bool* present, trfail& f) {
  if (present[TR_MDAY] && present[TR_WEEKNUMBER])
    return fail(f, TR_ERR_STRUCTURE, "day of month and week of month are incompatible");
  if (present[TR_MDAY] && present[TR_WDAY])
    return fail(f, TR_ERR_STRUCTURE, "day of month and day of week are incompatible");
  if (present[TR_AMPM] && !present[TR_TIME])
    return fail(f, TR_ERR_STRUCTURE, "AM/PM set without any time references");
  if (present[TR_WEEKOF] && !present[TR_WEEKNUMBER])
    return fail(f, TR_ERR_STRUCTURE, "week label found without week number");
  return 0;
}

// Maps a token type to its flag array and length, so days, weeks, months and weekdays share the
// same code. Other types give null and size 0.
bool* flaggroup(timerange* tr, int type, int& size) {
  switch (type) {
    case TR_WEEKNUMBER: size = 5; return tr->week;
    case TR_MONTH: size = 12; return tr->month;
    case TR_MDAY: size = 31; return tr->mday;
    case TR_WDAY: size = 7; return tr->wday;
    default: size = 0; return nullptr;
  }
}

// Applies a following AM or PM to a time: 12 AM is hour 0, 12 PM stays noon, 1 to 11 PM
// move to the afternoon. -1 when PM follows a time past 12:59.
int meridiemtime(const token* tokens, int count, int i, int minute) {
  if (i + 1 >= count || tokens[i + 1].type != TR_AMPM) return minute;
  // Minutes 720 to 779 are the hour written as 12. So 12:30 AM is 750 - 720 = 30, 12:30 PM stays
  // 750 and 5:00 PM is 300 + 720 = 1020.
  bool noonhour = minute >= NOON && minute < NOON + 60;
  if (tokens[i + 1].value == 0) return noonhour ? minute - NOON : minute;
  if (noonhour) return minute;
  return minute < NOON ? minute + NOON : -1;
}

// Walks the tokens with a small state: last is the item a "thru" would start from, and pending
// says that a "thru" is waiting for its end. Flags for the types present must already be false,
// since this only turns them on.
int rangepass(const token* tokens, int count, timerange* tr, trfail& f, bool& hasstart,
              bool& hasend) {
  bool pending = false;
  bool haslast = false;
  token last{};
  for (int i = 0; i < count; i++) {
    const token& t = tokens[i];
    switch (t.type) {
      case TR_WEEKNUMBER:
      case TR_MONTH:
      case TR_MDAY:
      case TR_WDAY: {
        int size = 0;
        bool* flags = flaggroup(tr, t.type, size);
        // Without a waiting "thru" the item stands alone. It is also remembered as a possible
        // start, so "mon, wed thru fri" sets Monday and then Wednesday to Friday.
        if (!pending) {
          flags[t.value] = true;
          last = t;
          haslast = true;
          break;
        }
        if (last.type != t.type)
          return fail(f, TR_ERR_STRUCTURE, "range type conflict '%s' thru '%s'",
                      type2str(last.type), type2str(t.type));
        // Weeks of a month do not wrap around, unlike the other types in the loop below.
        if (t.type == TR_WEEKNUMBER && last.value > t.value)
          return fail(f, TR_ERR_STRUCTURE,
                      "starting week number '%d' greater than ending week number '%d'", last.value,
                      t.value);
        // Steps round the end of the array: "fri thru mon" sets 5, 6, 0 and 1. The test sits after
        // the assignment so that both ends are included and equal ends set one flag.
        for (int v = last.value;; v = (v + 1) % size) {
          flags[v] = true;
          if (v == t.value) break;
        }
        pending = false;
        // A finished range cannot be extended, so "mon thru wed thru fri" fails at the second
        // "thru".
        haslast = false;
        break;
      }
      case TR_THRU:
        if (!haslast)
          return fail(f, TR_ERR_STRUCTURE,
                      "thru encountered without context to understand what it is applicable");
        if (pending) return fail(f, TR_ERR_STRUCTURE, "duplicate thru encountered");
        pending = true;
        break;
      case TR_TIME: {
        if (!pending) {
          if (hasstart && tr->startminute != 0)
            return fail(f, TR_ERR_STRUCTURE, "multiple starting times specified");
          // Looks ahead to the next token for AM or PM, which is why AM/PM tokens are passed over
          // when the loop reaches them. "8:00 am thru 5:00 pm" gives 480 and 1020.
          int m = meridiemtime(tokens, count, i, t.value);
          if (m < 0) return fail(f, TR_ERR_RANGE, "start time %d + PM is out of range", t.value);
          tr->startminute = static_cast<uint16_t>(m);
          hasstart = true;
          last = t;
          haslast = true;
          if (i == count - 1) return 0;
          break;
        }
        if (last.type != TR_TIME)
          return fail(f, TR_ERR_STRUCTURE, "range type conflict '%s' thru '%s'",
                      type2str(last.type), type2str(t.type));
        if (hasend) return fail(f, TR_ERR_STRUCTURE, "multiple ending times specified");
        int m = meridiemtime(tokens, count, i, t.value);
        if (m < 0) return fail(f, TR_ERR_RANGE, "stop time %d + PM is out of range", t.value);
        tr->endminute = static_cast<uint16_t>(m);
        hasend = true;
        pending = false;
        haslast = false;
        if (i == count - 1) return 0;
        break;
      }
      // These leave last and pending alone, so "1st week thru 3rd week" still joins its two
      // numbers.
      case TR_WEEKOF:
      case TR_AMPM:
      case TR_FILLER:
      case TR_IGNORED: break;
      default: return fail(f, TR_ERR_INTERNAL, "internal error: unrecognized type '%d'", t.type);
    }
  }
  return 0;
}

// Runs the stages in a fixed order: split, lift out the month/day window, check the mix of types,
// preset the flags, apply the tokens, then validate. On failure the record may be half filled, and
// string2timerange clears it.
int parserange(const char* text, timerange* tr, trfail& f) {
  if (strlen(text) > MAX_RANGE_TEXT)
    return fail(f, TR_ERR_TOOLONG, "range input too large to process: %.512s", text);
  token tokens[MAX_TOKENS];
  int count = 0;
  int rc = tokenize(text, tokens, count, f);
  if (rc != 0) return rc;
  // Marks the window as unset with -1 and must come before monthdaywindow, whose results it would
  // wipe out.
  tr_clear(tr);
  tr->startminute = 0;
  tr->endminute = MINUTES_PER_DAY;
  if ((rc = monthdaywindow(tokens, count, tr, f)) != 0) return rc;
  bool present[TR_IGNORED + 1] = {};
  for (int i = 0; i < count; i++) present[tokens[i].type] = true;
  if ((rc = compatibility(present, f)) != 0) return rc;
  // A type that is not mentioned places no restriction, so all its flags start true. A mentioned
  // type starts all false and gets only what is named. "fri" alone leaves every month, week and
  // day of the month open, and an empty text allows everything.
  for (int type : {TR_MDAY, TR_MONTH, TR_WEEKNUMBER, TR_WDAY}) {
    int size = 0;
    bool* flags = flaggroup(tr, type, size);
    for (int i = 0; i < size; i++) flags[i] = !present[type];
  }
  bool hasstart = false, hasend = false;
  if ((rc = rangepass(tokens, count, tr, f, hasstart, hasend)) != 0) return rc;
  // -1 means no window was given. Days are 0-based, so "Feb 29" is day 28 and passes, while "Feb
  // 30" is refused.
  if (tr->startmonth >= 0 && !tr_validday(tr->startmonth, tr->startday))
    return fail(f, TR_ERR_RANGE, "starting month/day out of range");
  if (tr->endmonth >= 0 && !tr_validday(tr->endmonth, tr->endday))
    return fail(f, TR_ERR_RANGE, "ending month/day out of range");
  if (hasstart && !hasend)
    return fail(f, TR_ERR_STRUCTURE, "if starting time is specified an ending time is required");
  return 0;
}

// Both end days are included. When the start month is later than the end month the window runs
// over New Year: from 11 to 0, December and January are inside, and the day limits then trim each
// of them.
bool inmonthwindow(const timerange* tr, int mon, int mday0) {
  int s = tr->startmonth, e = tr->endmonth;
  bool inside = s <= e ? (mon >= s && mon <= e) : (mon >= s || mon <= e);
  if (!inside) return false;
  if (mon == s && mday0 < tr->startday) return false;
  if (mon == e && mday0 > tr->endday) return false;
  return true;
}

}  // namespace

// Tries a day number, then hh:mm, then the word table, so "1st" is not taken for a number. Type
// and value are reset first and stay unknown and 0 on failure. The error buffer is optional, but
// must hold TR_ERROR_SIZE characters when given.
int tr_classify(char* wordtext, int& type, int& value, char* error) {
  CONTRACT(wordtext != nullptr);
  type = TR_UNKNOWN;
  value = 0;
  const char* end = wordtext + strlen(wordtext);
  const char* colon = strchr(wordtext, ':');
  if (isdigits(wordtext, end)) {
    int n = smallnumber(wordtext, end);
    if (n < 1 || n > 31) {
      if (error) snprintf(error, TR_ERROR_SIZE, "day of month '%.64s' out of range", wordtext);
      return TR_ERR_RANGE;
    }
    type = TR_MDAY;
    value = n - 1;
    return 0;
  }
  if (colon != nullptr && isdigits(wordtext, colon) && isdigits(colon + 1, end)) {
    int h = smallnumber(wordtext, colon), m = smallnumber(colon + 1, end);
    // Compares the total, so 24:00 passes as 1440 while 24:01 is refused.
    if (m > 59 || h * 60 + m > MINUTES_PER_DAY) {
      if (error) snprintf(error, TR_ERROR_SIZE, "time '%.64s' out of range", wordtext);
      return TR_ERR_RANGE;
    }
    type = TR_TIME;
    value = h * 60 + m;
    return 0;
  }
  for (const word& w : WORDS) {
    if (strcasecmp(wordtext, w.text) == 0) {
      type = w.type;
      value = w.value;
      return 0;
    }
  }
  if (error) snprintf(error, TR_ERROR_SIZE, "unrecognized word '%.64s'", wordtext);
  return TR_ERR_FORMAT;
}

// The contract must hold before the lookup, as the type is used directly as a subscript.
const char* type2str(int type) {
  CONTRACT(type >= TR_UNKNOWN && type <= TR_IGNORED);
  return TYPENAMES[type];
}

// A null text is treated as empty, which yields a range that allows everything. After any failure
// the record is cleared and matches no time at all. The message buffer receives an empty string on
// success.
int string2timerange(const char* text, timerange* tr, char* error, int size) {
  CONTRACT(tr != nullptr);
  trfail f{};
  int rc = parserange(text != nullptr ? text : "", tr, f);
  if (rc != 0) tr_clear(tr);
  tr->next = nullptr;
  seterror(error, size, rc != 0 ? f.text : "");
  return rc;
}

// Every restriction must hold for the local time. With check_time false only the date parts are
// tested. A time that cannot be broken down matches nothing.
bool ctr(time_t t, timerange* tr, bool check_time) {
  CONTRACT(tr != nullptr);
  struct tm tm;
  if (localtm(&tm, t) == nullptr) return false;
  if (!tr->mday[tm.tm_mday - 1] || !tr->wday[tm.tm_wday] || !tr->month[tm.tm_mon]) return false;
  // Weeks count from the 1st and not from a weekday: days 1-7 are week 0, 22-28 are week 3 and
  // 29-31 are week 4.
  int week = (tm.tm_mday - 1) / 7;
  if (!tr->week[week]) {
    // "Last" can also fall in days 22-28, so those get a second test when flag 4 is set.
    if ((week != 3 && week != 4) || !tr->week[4]) return false;
    struct tm later = tm;
    // If the same weekday seven days on lies in another month, this one is the last. In a 30-day
    // month the 24th becomes the 31st, which mktime turns into the next month, so it matches,
    // while the 23rd does not.
    later.tm_mday += 7;
    later.tm_isdst = -1;
    if (mktime(&later) == -1 || later.tm_mon == tm.tm_mon) return false;
  }
  if (tr->startmonth >= 0 && !inmonthwindow(tr, tm.tm_mon, tm.tm_mday - 1)) return false;
  if (check_time) {
    int minute = tm.tm_hour * 60 + tm.tm_min;
    // An end before the start runs over midnight: with 22:00 to 6:00, or 1320 to 360, 23:00 and
    // 5:00 match and noon does not. The date flags above are still tested against the day of t
    // itself, so the hours after midnight need their own day to be allowed.
    if (tr->endminute < tr->startminute)
      return minute >= tr->startminute || minute <= tr->endminute;
    // Seconds are dropped, so the whole end minute is included: an end of 17:00 still matches
    // 17:00:59.
    return minute >= tr->startminute && minute <= tr->endminute;
  }
  return true;
}

// An empty list matches nothing, and the walk stops at the first record that matches.
bool ctr_any(time_t t, timerange* set, bool check_time) {
  for (timerange* r = set; r != nullptr; r = r->next)
    if (ctr(t, r, check_time)) return true;
  return false;
}

// Overwrites the link as well, so call it before adding the record to a list.
void tr_always(timerange* tr) {
  CONTRACT(tr != nullptr);
  std::fill(std::begin(tr->mday), std::end(tr->mday), true);
  std::fill(std::begin(tr->month), std::end(tr->month), true);
  std::fill(std::begin(tr->week), std::end(tr->week), true);
  std::fill(std::begin(tr->wday), std::end(tr->wday), true);
  tr->startday = tr->startmonth = tr->endday = tr->endmonth = -1;
  tr->startminute = 0;
  tr->endminute = MINUTES_PER_DAY;
  tr->next = nullptr;
}

// Compares against a freshly built record, so the flags follow tr_always. The link must be null
// too, so the head of a longer list does not qualify.
bool tr_isalways(timerange* tr) {
  CONTRACT(tr != nullptr);
  timerange always;
  tr_always(&always);
  return std::equal(std::begin(tr->mday), std::end(tr->mday), std::begin(always.mday)) &&
         std::equal(std::begin(tr->month), std::end(tr->month), std::begin(always.month)) &&
         std::equal(std::begin(tr->week), std::end(tr->week), std::begin(always.week)) &&
         std::equal(std::begin(tr->wday), std::end(tr->wday), std::begin(always.wday)) &&
         tr->startday == -1 && tr->startmonth == -1 && tr->endday == -1 && tr->endmonth == -1 &&
         tr->startminute == 0 && tr->endminute == MINUTES_PER_DAY && tr->next == nullptr;
}

// With all flags false, ctr refuses every time, whatever the minutes say. Like tr_always, it drops
// the link to the next record.
void tr_clear(timerange* tr) {
  CONTRACT(tr != nullptr);
  std::fill(std::begin(tr->mday), std::end(tr->mday), false);
  std::fill(std::begin(tr->month), std::end(tr->month), false);
  std::fill(std::begin(tr->week), std::end(tr->week), false);
  std::fill(std::begin(tr->wday), std::end(tr->wday), false);
  tr->startday = tr->startmonth = tr->endday = tr->endmonth = -1;
  tr->startminute = 0;
  tr->endminute = 0;
  tr->next = nullptr;
}

// Takes month and day 0-based, while monthdays counts months from 1. The month is checked first so
// that monthdays is asked only about real months.
bool tr_validday(int month, int day) {
  return month >= 0 && month < 12 && day >= 0 && day < monthdays(A_LEAP_YEAR, month + 1);
}
