/*
 * Checks date texts, calendar arithmetic and the millisecond clock against coreutils date, tables
 * of worked cases and real elapsed time. Tests that depend on local time first construct a Zone,
 * because at(), local() and the functions under test all read the process's local zone. In the
 * calendar tables at() turns a readable text into a time_t, the function under test moves it, and
 * local() turns the result back into text with its UTC offset, so an error of one daylight-saving
 * hour shows in the comparison. Many cases sit on month ends, leap days and offset changes, where
 * plain arithmetic on seconds would go wrong.
 */
#include "foundation/timeutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/timezone.h"

namespace {

using testsupport::Zone;

// "YYYY-MM-DD HH:MM:SS" in local time, or with " +HHMM" / " -HHMM" the instant with that
// offset (for times that a daylight-saving change makes ambiguous).
time_t at(const char* text) {
  struct tm tm = {};
  char sign = 0;
  int zone = 0;
  // A text without a zone gives 6 conversions and one with a zone gives 8. The sign is read as a
  // character of its own, so zone holds plain digits: "-0400" gives '-' and 400.
  int n = sscanf(text, "%d-%d-%d %d:%d:%d %c%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                 &tm.tm_min, &tm.tm_sec, &sign, &zone);
  if (n < 6) ADD_FAILURE() << "bad time text " << text;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  if (n == 8) {
    // Hours and minutes are split in decimal: 530 becomes 5 * 3600 + 30 * 60 = 19800 seconds. The
    // offset is then subtracted from the UTC reading of the fields, so 01:30 at -0400 becomes
    // 05:30 UTC.
    long offset = (zone / 100) * 3600L + (zone % 100) * 60L;
    return timegm(&tm) - (sign == '-' ? -offset : offset);
  }
  // Lets mktime decide whether summer time applies; the 0 left by the initialisation would declare
  // standard time and move summer times by an hour.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Local text of a time with its offset, "-1" for the failure value.
std::string local(time_t t) {
  if (t == -1) return "-1";
  struct tm tm;
  char buf[64];
  if (localtime_r(&t, &tm) == nullptr) return "unconvertible";
  // The offset keeps the two 01:30 readings of an autumn change apart, -0400 before it and -0500
  // after it in New York.
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

// Every instant in [from, to) at which the zone's UTC offset changes.
std::vector<time_t> transitions(time_t from, time_t to) {
  auto offset = [](time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
  };
  std::vector<time_t> out;
  // Only the two ends of a step are compared, so a pair of changes that cancel out within six
  // hours would go unseen.
  const time_t step = 6 * 3600;
  for (time_t t = from; t < to; t += step) {
    if (offset(t) == offset(t + step)) continue;
    time_t lo = t, hi = t + step;
    // Bisection: lo keeps the old offset and hi a different one until they are one second apart.
    // That leaves hi as the first second of the new offset.
    while (hi - lo > 1) {
      time_t mid = lo + (hi - lo) / 2;
      (offset(mid) == offset(lo) ? lo : hi) = mid;
    }
    out.push_back(hi);
  }
  return out;
}

// Lines that coreutils date prints for each time with the given format, under the current TZ
// unless the format arguments set their own.
std::vector<std::string> coreutils_date(const std::vector<time_t>& times, const std::string& args) {
  // The shell's printf repeats its format for each argument, giving one "@seconds" line per time,
  // which date reads as an epoch time. One date process thus serves the whole list, but the list
  // must fit in a single command line.
  std::string cmd = "printf '@%s\\n'";
  for (time_t t : times) cmd += " " + std::to_string(t);
  // The pipe feeds date's standard input, and a TZ=... at the head of args is still taken as an
  // assignment for that one command.
  cmd += " | LC_ALL=C " + args;
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen failed";
    return lines;
  }
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) {
    std::string line = buf;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  // The status is that of date, the last command of the pipe. The message is cut because the
  // command holds every time in the list.
  EXPECT_EQ(pclose(p), 0) << cmd.substr(0, 200);
  return lines;
}

TEST(TimeUtil, DateTextsMatchCoreutils) {
  // A fixed seed repeats the same times on each run, so a reported mismatch can be reproduced.
  std::mt19937_64 rng(20240229);
  std::uniform_int_distribution<time_t> any(0, 4102444800);  // 1970 to 2100
  for (const char* tz : {"UTC", "Asia/Kolkata", "America/New_York", "Europe/Berlin"}) {
    Zone zone(tz);
    std::vector<time_t> times;
    for (int i = 0; i < 300; i++) times.push_back(any(rng));
    // The hours around every change of the zone's offset.
    for (time_t change : transitions(0, 2208988800)) {  // up to 2040
      // Covers the last hour before a change and three hours after it, including both sides of the
      // hour that is skipped or repeated, where a wrongly derived zone offset would show.
      for (time_t d : {-3600, -1, 0, 1, 1799, 3599, 3600, 3601, 5400, 7199, 7200, 10800})
        times.push_back(change + d);
    }
    if (std::string(tz) == "America/New_York" || std::string(tz) == "Europe/Berlin") {
      // Demands more than 100 changes at 12 times each. Without zone data both sides could fall
      // back to UTC and agree, and the test would pass without having met a single change.
      EXPECT_GT(times.size(), 300u + 12 * 100) << "daylight-saving changes not found";
    }

    std::vector<std::string> http =
        coreutils_date(times, "TZ=GMT date -f - '+%a, %d %b %Y %H:%M:%S GMT'");
    std::vector<std::string> mail = coreutils_date(times, "date -R -f -");
    // One run prints the ctimestr and shortdate forms joined by '|', matched below by joining the
    // two results in the same way.
    std::vector<std::string> others =
        coreutils_date(times, "date -f - '+%a %b %d %H:%M:%S %Y|%b %d %H:%M:%S %Y'");
    // The lines are paired with the times by index, so a missing line has to stop the test before
    // the loop reads past the end.
    ASSERT_EQ(http.size(), times.size());
    ASSERT_EQ(mail.size(), times.size());
    ASSERT_EQ(others.size(), times.size());

    int failures = 0;
    // Stops after ten mismatches per zone, as one systematic error would otherwise report
    // thousands of lines.
    for (size_t i = 0; i < times.size() && failures < 10; i++) {
      char a[40], b[40], c[40], d[40];
      ASSERT_EQ(httpdate(times[i], a, sizeof a), 0);
      ASSERT_EQ(rfc822date(times[i], b, sizeof b), 0);
      ASSERT_EQ(ctimestr(times[i], c, sizeof c), 0);
      ASSERT_EQ(shortdate(times[i], d, sizeof d), 0);
      std::string mine = std::string(c) + "|" + d;
      if (http[i] != a || mail[i] != b || others[i] != mine) {
        failures++;
        ADD_FAILURE() << tz << " @" << times[i] << ":\n  " << a << " / " << http[i] << "\n  " << b
                      << " / " << mail[i] << "\n  " << mine << " / " << others[i];
      }
    }
  }
}

TEST(TimeUtil, DateTextBufferSizes) {
  Zone zone("UTC");
  const time_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  using fn = int (*)(time_t, char*, size_t);
  const struct {
    // The pointer type picks the overload that takes a time; the bare function name would be
    // ambiguous.
    fn f;
    // One byte below the accepted minimum, which may exceed what the text needs: httpdate writes
    // 29 characters and a terminator but asks for 32 bytes.
    size_t too_small;
    const char* text;
  } cases[] = {
      {httpdate, 31, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {rfc822date, 33, "Sun, 06 Nov 1994 08:49:37 +0000"},
      {ctimestr, 26, "Sun Nov 06 08:49:37 1994"},
      {shortdate, 22, "Nov 06 08:49:37 1994"},
  };
  for (const auto& c : cases) {
    // The old content proves that a refused call empties the buffer rather than leaving it
    // untouched.
    char buf[64] = "junk";
    EXPECT_EQ(c.f(t, buf, c.too_small), -1) << c.text;
    EXPECT_STREQ(buf, "") << c.text;
    EXPECT_EQ(c.f(t, buf, c.too_small + 1), 0) << c.text;
    EXPECT_STREQ(buf, c.text);
  }
  char buf[64] = "junk";
  EXPECT_EQ(httpdate(LLONG_MAX, buf, sizeof buf), -1);  // no broken-down time for it
  EXPECT_STREQ(buf, "");
  // A null buffer is allowed only with size 0; the call then fails without writing.
  EXPECT_EQ(rfc822date(t, nullptr, 0), -1);
}

TEST(TimeUtil, ZoneOfMailDate) {
  const time_t t = 784111777;
  // Half-hour zones check the minutes part and a negative one the sign: -12600 seconds is split as
  // 12600 into 3 hours and 30 minutes, giving 330, printed as -0330.
  const struct {
    const char* tz;
    const char* text;
  } cases[] = {
      {"Asia/Kolkata", "Sun, 06 Nov 1994 14:19:37 +0530"},
      {"America/St_Johns", "Sun, 06 Nov 1994 05:19:37 -0330"},
      {"Europe/Berlin", "Sun, 06 Nov 1994 09:49:37 +0100"},
  };
  for (const auto& c : cases) {
    Zone zone(c.tz);
    char buf[40];
    ASSERT_EQ(rfc822date(t, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(TimeUtil, NowForms) {
  Zone zone("UTC");
  char now[40], at_t[40], next[40];
  // Read before the call under test, so the clock may tick in between; the text of this second or
  // of the next is accepted.
  time_t t = time(nullptr);
  ASSERT_EQ(httpdate(now, sizeof now), 0);
  httpdate(t, at_t, sizeof at_t);
  httpdate(t + 1, next, sizeof next);
  EXPECT_TRUE(std::string(now) == at_t || std::string(now) == next) << now;
}

TEST(TimeUtil, Secs2Str) {
  // The cases sit on both sides of the limits 60 and 3600. Hours are not carried into days: 90061
  // = 25 * 3600 + 61 gives 25 hours, 1 minute and 1 second.
  const struct {
    long secs;
    const char* text;
  } cases[] = {
      {0, "0 secs"},
      {59, "59 secs"},
      {60, "1 mins, 0 secs"},
      {3599, "59 mins, 59 secs"},
      {3600, "1 hrs, 0 mins, 0 secs"},
      {3661, "1 hrs, 1 mins, 1 secs"},
      {90061, "25 hrs, 1 mins, 1 secs"},
  };
  for (const auto& c : cases) {
    char buf[48];
    EXPECT_EQ(secs2str(buf, c.secs), static_cast<int>(strlen(c.text)));
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(TimeUtil, IsoTime) {
  Zone zone("Europe/Berlin");
  // Fields absent from the text stay empty strings and count as 0, so a bare date means midnight.
  // The expected offsets check that summer time is worked out for the date itself.
  const struct {
    const char* text;
    const char* local;
  } cases[] = {
      {"20240115 13:45:30", "2024-01-15 13:45:30 +0100"},
      {"20240701", "2024-07-01 00:00:00 +0200"},
      {"20240229 07:05", "2024-02-29 07:05:00 +0100"},
      {"20231029 12:00:00", "2023-10-29 12:00:00 +0100"},  // the day summer time ends
  };
  for (const auto& c : cases) EXPECT_EQ(local(isotime(c.text)), c.local) << c.text;
}

TEST(TimeUtil, DayNumber) {
  // January counts as month 13 of the year before: 1 + (153 * 13 - 457) / 5 + 0 - 306 = 1 + 306 -
  // 306 = 1.
  EXPECT_EQ(daynumber(1, 1, 1), 1);
  EXPECT_EQ(daynumber(1970, 1, 1), 719163);
  EXPECT_EQ(daynumber(2000, 3, 1) - daynumber(2000, 2, 28), 2);  // leap century
  EXPECT_EQ(daynumber(1900, 3, 1) - daynumber(1900, 2, 28), 1);
  EXPECT_EQ(daynumber(2025, 1, 1) - daynumber(2024, 1, 1), 366);
}

TEST(TimeUtil, DaysBetweenCountsCalendarDays) {
  Zone zone("America/New_York");
  // Dates are counted, not elapsed time: dividing by 86400 would make the 23-hour day 0, and two
  // times one second apart across midnight count as 1.
  const struct {
    const char* first;
    const char* second;
    long days;
  } cases[] = {
      {"2024-03-09 12:00:00", "2024-03-10 12:00:00", 1},  // 23 hours
      {"2024-11-02 23:30:00", "2024-11-03 23:30:00", 1},  // 25 hours
      {"2024-11-03 00:00:00", "2024-11-03 23:59:59", 0},  // 25 hours, one day
      {"2024-03-10 23:59:59", "2024-03-11 00:00:00", 1},
      {"2024-02-28 10:00:00", "2024-03-01 10:00:00", 2},
      {"2023-02-28 10:00:00", "2023-03-01 10:00:00", 1},
      {"2023-12-31 10:00:00", "2024-12-31 10:00:00", 366},
      {"2024-12-31 10:00:00", "2023-12-31 10:00:00", -366},
      {"2024-01-01 00:00:00", "2023-12-31 23:59:59", -1},
  };
  for (const auto& c : cases) {
    long days = 99;
    EXPECT_EQ(daysbetween(at(c.first), at(c.second), &days), 0);
    EXPECT_EQ(days, c.days) << c.first << " -> " << c.second;
  }
  long days = 99;
  // The second conversion fails, and the output must be 0 rather than the 99 put there beforehand.
  EXPECT_EQ(daysbetween(0, LLONG_MAX, &days), -1);
  EXPECT_EQ(days, 0);
}

TEST(TimeUtil, LocalDateAndMidnight) {
  Zone zone("America/New_York");
  int y, m, d;
  ASSERT_EQ(localdate(at("2024-02-29 23:59:59"), &y, &m, &d), 0);
  EXPECT_EQ(y * 10000 + m * 100 + d, 20240229);
  EXPECT_EQ(localdate(LLONG_MAX, &y, &m, &d), -1);
  // Midnight lies before the spring change and so has the winter offset. Subtracting twelve
  // elapsed hours from noon would land at 23:00 on the day before.
  EXPECT_EQ(local(localmidnight(at("2024-03-10 12:00:00"))), "2024-03-10 00:00:00 -0500");
  EXPECT_EQ(local(localmidnight(at("2024-11-03 23:00:00"))), "2024-11-03 00:00:00 -0400");
  EXPECT_EQ(localmidnight(LLONG_MAX), -1);
}

TEST(TimeUtil, TimeAdd) {
  Zone zone("America/New_York");
  // For months and years an impossible date runs over: 31 January + 1 month is 31 February, which
  // mktime turns into 3 March, or 2 March in a leap year. For hours, 00:30 -0400 plus two elapsed
  // hours is 06:30 UTC, which is 01:30 -0500.
  const struct {
    const char* from;
    int unit;
    int amount;
    const char* to;
  } cases[] = {
      {"2023-01-31 10:00:00", TU_MONTH, 1, "2023-03-03 10:00:00 -0500"},
      {"2024-01-31 10:00:00", TU_MONTH, 1, "2024-03-02 10:00:00 -0500"},
      {"2024-03-31 10:00:00", TU_MONTH, -1, "2024-03-02 10:00:00 -0500"},
      {"2024-01-15 10:00:00", TU_MONTH, 6, "2024-07-15 10:00:00 -0400"},
      {"2024-02-29 10:00:00", TU_YEAR, 1, "2025-03-01 10:00:00 -0500"},
      {"2024-02-29 10:00:00", TU_YEAR, 4, "2028-02-29 10:00:00 -0500"},
      // Days keep the local time of day over daylight-saving changes.
      {"2024-03-09 12:00:00", TU_DAY, 1, "2024-03-10 12:00:00 -0400"},
      {"2024-11-02 12:00:00", TU_DAY, 1, "2024-11-03 12:00:00 -0500"},
      {"2024-01-01 00:30:00", TU_DAY, -1, "2023-12-31 00:30:00 -0500"},
      {"2024-02-28 08:00:00", TU_DAY, 1, "2024-02-29 08:00:00 -0500"},
      // Hours, minutes and seconds are elapsed time.
      {"2024-11-03 00:30:00", TU_HOUR, 2, "2024-11-03 01:30:00 -0500"},
      {"2024-11-03 01:30:00 -0400", TU_HOUR, 1, "2024-11-03 01:30:00 -0500"},
      {"2024-03-10 01:59:00", TU_MINUTE, 1, "2024-03-10 03:00:00 -0400"},
      {"2024-03-10 03:30:00", TU_HOUR, -2, "2024-03-10 00:30:00 -0500"},
      {"2024-11-03 01:30:00 -0400", TU_SECOND, 0, "2024-11-03 01:30:00 -0400"},
      {"2024-11-03 01:30:00 -0400", TU_SECOND, 3600, "2024-11-03 01:30:00 -0500"},
      // Any other unit leaves the time alone.
      {"2024-11-03 01:30:00 -0400", 0, 5, "2024-11-03 01:30:00 -0400"},
      {"2024-11-03 01:30:00 -0400", TU_WEEKDAY, 5, "2024-11-03 01:30:00 -0400"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(local(timeadd(c.unit, at(c.from), c.amount)), c.to)
        << c.from << " + " << c.amount << " of unit " << c.unit;
  // Three separate failures: the day field overflows an int, the time has no local form, and the
  // sum of seconds overflows time_t.
  EXPECT_EQ(timeadd(TU_DAY, at("2024-01-01 00:00:00"), INT_MAX), -1);
  EXPECT_EQ(timeadd(TU_DAY, LLONG_MAX, 1), -1);
  EXPECT_EQ(timeadd(TU_SECOND, LLONG_MAX, 1), -1);
}

TEST(TimeUtil, MonthAdd) {
  Zone zone("America/New_York");
  // Unlike timeadd, a day too large for the target month is clamped to its last day. Going back
  // over a year's end also works: January 2024 less 13 months is 124 * 12 - 13 = 1475, or year 122
  // and month 11, December 2022.
  const struct {
    const char* from;
    int months;
    const char* to;
  } cases[] = {
      {"2023-01-31 10:00:00", 1, "2023-02-28 10:00:00 -0500"},
      {"2024-01-31 10:00:00", 1, "2024-02-29 10:00:00 -0500"},
      {"2024-03-31 10:00:00", -1, "2024-02-29 10:00:00 -0500"},
      {"2023-12-30 10:00:00", 2, "2024-02-29 10:00:00 -0500"},
      {"2023-10-31 10:00:00", 1, "2023-11-30 10:00:00 -0500"},
      {"2024-01-15 10:00:00", -13, "2022-12-15 10:00:00 -0500"},
      {"2023-05-29 23:30:00", 12, "2024-05-29 23:30:00 -0400"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(local(monthadd(at(c.from), c.months)), c.to) << c.from << " + " << c.months;
}

TEST(TimeUtil, TimeField) {
  Zone zone("Europe/Berlin");
  time_t t = at("2024-02-29 13:45:30");  // a Thursday
  // Indexed by field number from TU_MONTH = 1 to TU_WEEKDAY = 7; the entries at 0 and 8 lie
  // outside the fields and expect -1.
  const int expected[] = {-1, 2, 29, 2024, 13, 45, 30, 4, -1};
  for (int field = 0; field <= 8; field++)
    EXPECT_EQ(timefield(t, field), expected[field]) << "field " << field;
}

TEST(TimeUtil, MonthCycle) {
  Zone zone("America/New_York");
  // The start belongs to its cycle, so midnight on the 20th opens a new one. Day 31 is clamped for
  // each month separately: on 30 March the cycle runs from 28 February to 31 March, not to 28
  // March.
  const struct {
    const char* now;
    int day;
    const char* start;
    const char* next;
  } cases[] = {
      {"2023-05-15 10:00:00", 20, "2023-04-20 00:00:00 -0400", "2023-05-20 00:00:00 -0400"},
      {"2023-05-25 10:00:00", 20, "2023-05-20 00:00:00 -0400", "2023-06-20 00:00:00 -0400"},
      {"2023-05-20 00:00:00", 20, "2023-05-20 00:00:00 -0400", "2023-06-20 00:00:00 -0400"},
      {"2023-01-05 10:00:00", 20, "2022-12-20 00:00:00 -0500", "2023-01-20 00:00:00 -0500"},
      {"2023-02-15 10:00:00", 31, "2023-01-31 00:00:00 -0500", "2023-02-28 00:00:00 -0500"},
      {"2024-02-15 10:00:00", 31, "2024-01-31 00:00:00 -0500", "2024-02-29 00:00:00 -0500"},
      {"2024-02-29 10:00:00", 31, "2024-02-29 00:00:00 -0500", "2024-03-31 00:00:00 -0400"},
      {"2023-03-30 10:00:00", 31, "2023-02-28 00:00:00 -0500", "2023-03-31 00:00:00 -0400"},
      {"2024-04-30 10:00:00", 30, "2024-04-30 00:00:00 -0400", "2024-05-30 00:00:00 -0400"},
      {"2024-03-10 12:00:00", 10, "2024-03-10 00:00:00 -0500", "2024-04-10 00:00:00 -0400"},
      {"2024-11-03 23:00:00", 3, "2024-11-03 00:00:00 -0400", "2024-12-03 00:00:00 -0500"},
      {"2024-12-31 23:59:59", 1, "2024-12-01 00:00:00 -0500", "2025-01-01 00:00:00 -0500"},
  };
  for (const auto& c : cases) {
    time_t start = 0, next = 0;
    ASSERT_EQ(monthcycle(at(c.now), c.day, &start, &next), 0) << c.now;
    EXPECT_EQ(local(start), c.start) << c.now << " day " << c.day;
    EXPECT_EQ(local(next), c.next) << c.now << " day " << c.day;
  }
  time_t start = 0, next = 0;
  EXPECT_EQ(monthcycle(at("2024-01-10 10:00:00"), 0, &start, &next), -1);
  EXPECT_EQ(monthcycle(LLONG_MAX, 5, &start, &next), -1);
}

TEST(TimeUtil, MonthDiff) {
  Zone zone("Europe/Berlin");
  // From 20 January to 10 March the second anniversary, 20 March, is too late, so one month counts
  // up to 20 February. The rest is 10 + (28 - 20) = 18 days, or 19 in a leap year. First to last
  // day of a month, or a day to the one before it, counts as whole months. Reversed arguments are
  // swapped and the result negated.
  const struct {
    const char* first;
    const char* second;
    int months;
    int days;
  } cases[] = {
      {"2023-01-01 12:00:00", "2023-03-31 12:00:00", 3, 0},
      {"2023-01-16 12:00:00", "2023-03-15 12:00:00", 2, 0},
      {"2023-03-31 12:00:00", "2023-04-30 12:00:00", 1, 0},
      {"2023-03-10 12:00:00", "2023-01-05 12:00:00", -2, -5},
      {"2023-01-31 12:00:00", "2023-02-28 12:00:00", 1, 0},
      {"2024-01-31 12:00:00", "2024-02-29 12:00:00", 1, 0},
      {"2023-12-31 12:00:00", "2024-02-29 12:00:00", 2, 0},
      {"2023-01-20 12:00:00", "2023-03-10 12:00:00", 1, 18},
      {"2024-01-20 12:00:00", "2024-03-10 12:00:00", 1, 19},
      {"2024-01-30 12:00:00", "2024-03-01 12:00:00", 1, 1},
      {"2023-01-30 12:00:00", "2023-02-28 10:00:00", 1, 0},
      {"2024-03-01 12:00:00", "2023-12-15 12:00:00", -2, -15},
      {"2023-05-05 12:00:00", "2023-05-20 12:00:00", 0, 15},
      {"2023-05-20 10:00:00", "2023-06-20 08:00:00", 1, 0},
      {"2023-03-20 12:00:00", "2023-04-25 12:00:00", 1, 5},
      // Summer time begins in between: 22h40m, yet one calendar day.
      {"2023-03-25 03:30:00", "2023-03-26 03:10:00", 0, 1},
      {"2023-10-28 12:00:00", "2023-10-29 12:00:00", 0, 1},
      {"2023-06-15 12:00:00", "2023-06-15 12:00:00", 0, 0},
  };
  for (const auto& c : cases) {
    int months = 99, days = 99;
    EXPECT_EQ(monthdiff(at(c.first), at(c.second), &months, &days), 0);
    EXPECT_EQ(months, c.months) << c.first << " -> " << c.second;
    EXPECT_EQ(days, c.days) << c.first << " -> " << c.second;
  }
  int months = 99, days = 99;
  // A failed conversion must leave both outputs at 0, not at their earlier values.
  EXPECT_EQ(monthdiff(0, LLONG_MAX, &months, &days), -1);
  EXPECT_EQ(months, 0);
  EXPECT_EQ(days, 0);
}

TEST(TimeUtil, MsTimeMeasuresElapsedTime) {
  uint32_t before = mstime();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Unsigned subtraction stays right if the 32-bit counter wraps during the sleep. Rounding both
  // readings down cannot bring a wait of at least 30 ms below 30.
  uint32_t elapsed = mstime() - before;
  EXPECT_GE(elapsed, 30u);
  EXPECT_LT(elapsed, 4 * 30u + 30000u);  // only a clock that runs away
}

}  // namespace
