/*
 * Checks the conversions between time_t and text in both directions, and the parser and matcher of
 * recurring time ranges. Most tests walk a table of cases and stream the case's text into the
 * assertion, so a failure names its row. Expected instants come from local(), which goes through
 * mktime and so depends on the time zone in force; a test therefore sets up its Zone before it
 * builds its table. Range tests go through parse(), which hands back record, code and message
 * together, and the matching test feeds such records to ctr and ctr_any.
 */
#include "tarvix/dateformat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "tests/support/timezone.h"

namespace {

using testsupport::Zone;

// Local time of the given fields, daylight saving left to the library.
time_t local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm tm {};
  // mktime counts years from 1900 and months from 0, so December 2024 goes in as 124 and 11, while
  // the day stays 1-based.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // With 0 here, 09:00 on 1 June in New York would be taken as standard time and come out an hour
  // late, as 10:00 daylight time.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Copies the result out of the stack buffer before it goes away. A NULL from time2string becomes
// "(null)", since a std::string must not be built from a null pointer, and this also keeps a
// failure apart from the valid empty text that DF_NODATE gives at midnight.
std::string text(time_t t, int code, char sep, int mode) {
  char buf[DATETEXT_SIZE];
  const char* r = time2string(t, buf, code, sep, mode);
  return r ? r : "(null)";
}

TEST(DateText, TimeToText) {
  // Must stand before the local() calls: they turn fields into instants by the zone in force, and
  // time2string has to break them down by the same one.
  Zone z("America/New_York");
  // The instants differ in what the text may drop: xmas has 0 seconds, so none are shown, xmas_s
  // has 9, and midnight loses its whole time part. The morning and noon values probe hours 0 and
  // 12 of the 12-hour clock.
  const time_t xmas = local(2024, 12, 25, 14, 5, 0);
  const time_t xmas_s = local(2024, 12, 25, 14, 5, 9);
  const time_t midnight = local(2024, 12, 25);
  const time_t morning = local(2024, 3, 4, 0, 7, 0);
  const time_t noon = local(2024, 3, 4, 12, 0, 30);
  struct Case {
    time_t t;
    int code;
    char sep;
    int mode;
    const char* want;
  } cases[] = {
      {xmas, DF_MDCCYY, '/', TM_24, "12/25/2024 14:05"},
      {xmas_s, DF_MDCCYY, '/', TM_24, "12/25/2024 14:05:09"},
      {midnight, DF_MDCCYY, '/', TM_24, "12/25/2024"},
      {midnight, DF_CCYYMD, '-', TM_24, "2024-12-25"},
      {midnight, DF_NODATE, '/', TM_24, ""},
      {xmas, DF_NODATE2, '/', TM_24, " 14:05"},
      {xmas, 0, 0, TM_24, "12/25/2024 14:05"},     // code 0 and separator 0: defaults
      {xmas, 11, '.', TM_24, "12.25.2024 14:05"},  // codes above 10 count as 5
      {xmas, DF_MDYY, '/', TM_24, "12/25/24 14:05"},
      {xmas, DF_DMYY, '/', TM_24, "25/12/24 14:05"},
      {xmas, DF_YYMD, '/', TM_24, "24/12/25 14:05"},
      {xmas, DF_YYDM, '/', TM_24, "24/25/12 14:05"},
      {xmas, DF_DMCCYY, '.', TM_24, "25.12.2024 14:05"},
      {xmas, DF_CCYYDM, '/', TM_24, "2024/25/12 14:05"},
      {xmas_s, DF_MDCCYY, '/', TM_12, "12/25/2024  2:05:09 PM"},
      {xmas_s, DF_MDCCYY, '/', TM_24_HHMM, "12/25/2024 14:05"},
      {xmas_s, DF_MDCCYY, '/', TM_12_HHMM, "12/25/2024  2:05 PM"},
      {xmas_s, DF_MDCCYY, '/', TM_NONE, "12/25/2024"},
      {morning, DF_MDCCYY, '/', TM_12, "03/04/2024 12:07 AM"},  // hour 0 shows as 12 AM
      {noon, DF_MDCCYY, '/', TM_12, "03/04/2024 12:00:30 PM"},
      {noon, DF_MDCCYY, '/', 99, "03/04/2024 12:00:30"},  // unknown mode: 24-hour
      {local(2005, 6, 1, 9, 0), DF_MDYY, '/', TM_24, "06/01/05 09:00"},
  };
  // The left side is a std::string, so the comparison is by content and not by pointer.
  for (const Case& c : cases) EXPECT_EQ(text(c.t, c.code, c.sep, c.mode), c.want) << c.want;
}

TEST(DateText, TextToTime) {
  Zone z("America/New_York");
  // A want of -1 means the text must be refused. Two-digit years split between 68, read as 2068,
  // and 69, read as 1969. A month given by name, or a date as one run of eight digits, gives the
  // same day even under a code with another field order.
  struct Case {
    const char* text;
    int code;
    time_t want;
  } cases[] = {
      {"12/25/2024 10:30 PM", DF_MDCCYY, local(2024, 12, 25, 22, 30)},
      {"12/25/2024 10:30:15 pm", DF_MDCCYY, local(2024, 12, 25, 22, 30, 15)},
      {"12/25/24 12:00 AM", DF_MDCCYY, local(2024, 12, 25)},
      {"12/25/24 12:30 PM", DF_MDCCYY, local(2024, 12, 25, 12, 30)},
      {"12/25/2024 13:00 AM", DF_MDCCYY, -1},
      {"12/25/2024 24:00", DF_MDCCYY, -1},
      {"12/25/2024 10:60", DF_MDCCYY, -1},
      {"12/25/2024 10:30:60", DF_MDCCYY, -1},
      {"25.12.2024", DF_DMCCYY, local(2024, 12, 25)},
      {"25.12.2024", DF_MDCCYY, -1},
      {"2024-12-25", DF_CCYYMD, local(2024, 12, 25)},
      {"2024/25/12", DF_CCYYDM, local(2024, 12, 25)},
      {"Dec 25 2024", DF_DMCCYY, local(2024, 12, 25)},
      {"dec 25 2024", DF_CCYYMD, local(2024, 12, 25)},
      {"25 Dec 2024", DF_DMCCYY, local(2024, 12, 25)},
      {"December 25 2024", DF_MDCCYY, -1},
      {"20241225", DF_DMCCYY, local(2024, 12, 25)},
      {"20241225 junk", DF_MDCCYY, local(2024, 12, 25)},
      {"2024", DF_MDCCYY, -1},
      {"", DF_MDCCYY, -1},
      {"12/25/24", DF_MDCCYY, local(2024, 12, 25)},
      {"12/25/68", DF_MDCCYY, local(2068, 12, 25)},
      {"12/25/69", DF_MDCCYY, local(1969, 12, 25)},
      {"12/25/100", DF_MDCCYY, local(2000, 12, 25)},
      {"12/25/150", DF_MDCCYY, -1},
      {"12/25/999", DF_MDCCYY, -1},
      {"02/29/2023", DF_MDCCYY, -1},
      {"02/29/2024", DF_MDCCYY, local(2024, 2, 29)},
      {"02/29/2000", DF_MDCCYY, local(2000, 2, 29)},
      {"02/29/2100", DF_MDCCYY, -1},
      {"04/31/2024", DF_MDCCYY, -1},
      {"00/10/2024", DF_MDCCYY, -1},
      {"12/25/2024 7", DF_MDCCYY, local(2024, 12, 25)},  // an hour alone is ignored
      {"12/25/2024 10:30:00 AM", DF_MDCCYY, local(2024, 12, 25, 10, 30)},
      {"1/2/2024 3:04:05 6 7 8 9 10", DF_MDCCYY, local(2024, 1, 2, 3, 4, 5)},
      {"1/2/2024 3:04:05 6 7 8 9 10 11", DF_MDCCYY, -1},  // twelve fields
      {"99999999999999999999/1/2024", DF_MDCCYY, -1},
  };
  // The separator passed is '/' even for texts written with dots or dashes, because string2time
  // must not depend on it.
  for (const Case& c : cases) EXPECT_EQ(string2time(c.text, c.code, '/'), c.want) << c.text;

  // The 16 characters are padded with blanks to 31, the longest text accepted; one more blank
  // makes 32 and must give -1, although the date and time in it are unchanged.
  std::string longest = "12/25/2024 10:30";
  longest.resize(31, ' ');
  EXPECT_EQ(string2time(longest.c_str(), DF_MDCCYY, '/'), local(2024, 12, 25, 10, 30));
  longest += ' ';
  EXPECT_EQ(string2time(longest.c_str(), DF_MDCCYY, '/'), -1);
}

// A time inside the spring-forward gap is read as standard time: 02:30 EST is 07:30 UTC.
TEST(DateText, DaylightSavingGapReadsAsStandardTime) {
  Zone z("America/New_York");
  // The expected value is a literal and not a call of local(), because mktime with tm_isdst at -1
  // may resolve a time inside the gap either way.
  EXPECT_EQ(string2time("03/10/2024 02:30", DF_MDCCYY, '/'), 1710055800);
  Zone berlin("Europe/Berlin");
  EXPECT_EQ(string2time("2024-03-31 02:15", DF_CCYYMD, '-'), 1711847700);  // 01:15 UTC
}

TEST(DateText, RoundTripsOverRandomTimesInThreeZones) {
  // A fixed seed repeats the same times on each run of a build, so a failure can be reproduced.
  std::mt19937_64 rng(20241225);
  std::uniform_int_distribution<long> span(0, 4102444800L);  // 1970 to 2100
  // Lord Howe shifts its clocks by half an hour, not a full one, which catches code that assumes
  // 60 minutes.
  for (const char* zone : {"UTC", "America/New_York", "Australia/Lord_Howe"}) {
    Zone z(zone);
    for (int i = 0; i < 3000; i++) {
      time_t t = span(rng);
      if (i % 3 == 0) t -= t % 60;  // whole minutes, sometimes midnight
      // Overrides the random time with a local midnight, whose text has no time part and must
      // still read back as 00:00. Days stop at 28 so that the date exists in each month.
      if (i % 7 == 0) t = local(1970 + i % 130, 1 + i % 12, 1 + i % 28);
      // Codes with a four-digit year only: with two digits, 2070 would be written as 70 and read
      // back as 1970.
      for (int code : {DF_MDCCYY, DF_DMCCYY, DF_CCYYMD, DF_CCYYDM}) {
        std::string s = text(t, code, '/', TM_24);
        time_t back = string2time(s.c_str(), code, '/');
        // Within the hour repeated when the clocks go back, the text names either instant.
        EXPECT_EQ(text(back, code, '/', TM_24), s) << zone << " " << t;
        // At 01:30 on 3 November 2024 New York clocks show the same text at 05:30 and 06:30 UTC,
        // so reading back may land on the other instant, at most 3600 seconds away.
        if (back != t) {
          EXPECT_LE(std::labs(back - t), 3600) << zone << " " << s;
        }
      }
      // Only the texts are compared here, as the repeated hour is ambiguous in this form too.
      // Hours 1 to 9 are padded with a blank, as in "12-25-2024  2:05 PM", so the reader must
      // accept two blanks in a row.
      std::string s12 = text(t, DF_MDCCYY, '-', TM_12);
      EXPECT_EQ(text(string2time(s12.c_str(), DF_MDCCYY, '-'), DF_MDCCYY, '-', TM_12), s12);
    }
  }
}

// Outcome of one parse, held by value so that it outlives the buffers parse() works with.
struct Range {
  timerange tr;
  int rc;
  std::string error;
};

Range parse(const char* text) {
  Range r;
  // Larger than TR_ERROR_SIZE on purpose of the longest message tested: a 34-character prefix plus
  // 256 characters of input and the NUL take 291 bytes, which 256 would cut.
  char error[600];
  r.tr.next = &r.tr;  // must be cleared by the parse
  r.rc = string2timerange(text, &r.tr, error, sizeof error);
  // The buffer was not initialized, so this relies on string2timerange writing a terminated
  // message on success as well, where it is "".
  r.error = error;
  return r;
}

// Compares field by field, since a memcmp of whole records would also compare padding bytes, whose
// values are unspecified. The arrays are held against a freshly cleared record, the window and
// minute fields against fixed values.
bool never(const timerange& tr) {
  timerange c;
  tr_clear(&c);
  return memcmp(tr.mday, c.mday, sizeof c.mday) == 0 &&
         memcmp(tr.month, c.month, sizeof c.month) == 0 &&
         memcmp(tr.week, c.week, sizeof c.week) == 0 &&
         memcmp(tr.wday, c.wday, sizeof c.wday) == 0 && tr.startday == -1 && tr.startmonth == -1 &&
         tr.endday == -1 && tr.endmonth == -1 && tr.startminute == 0 && tr.endminute == 0 &&
         tr.next == nullptr;
}

TEST(TimeRange, TextsToCodesAndMessages) {
  struct Case {
    const char* text;
    int rc;
    // Compared in full, so rewording a message in the parser means changing it here. Numbers in
    // messages are the internal ones: "third thru first" reports weeks 2 and 0, and 13:00 shows as
    // 780 minutes.
    const char* error;
  } cases[] = {
      {"mon-fri 8:00-17:30", 0, ""},
      {"first and third Tuesday of the month", TR_ERR_FORMAT, "unrecognized word 'the'"},
      {"first and third tuesday", 0, ""},
      {"5 pm", TR_ERR_FORMAT, "time of day must use hh:mm format"},
      {"5:00pm", TR_ERR_FORMAT, "unrecognized word '5:00pm'"},
      {"9:00", TR_ERR_STRUCTURE, "if starting time is specified an ending time is required"},
      {"15 mon", TR_ERR_STRUCTURE, "day of month and day of week are incompatible"},
      {"15 first", TR_ERR_STRUCTURE, "day of month and week of month are incompatible"},
      {"mon pm", TR_ERR_STRUCTURE, "AM/PM set without any time references"},
      {"week mon", TR_ERR_STRUCTURE, "week label found without week number"},
      {"jan thru 5:00", TR_ERR_STRUCTURE, "range type conflict 'month' thru 'time'"},
      {"fri thru 5", TR_ERR_STRUCTURE, "day of month and day of week are incompatible"},
      {"third thru first mon", TR_ERR_STRUCTURE,
       "starting week number '2' greater than ending week number '0'"},
      {"thru mon", TR_ERR_STRUCTURE,
       "thru encountered without context to understand what it is applicable"},
      {"mon thru thru fri", TR_ERR_STRUCTURE, "duplicate thru encountered"},
      {"8:00 9:00 thru 10:00", TR_ERR_STRUCTURE, "multiple starting times specified"},
      {"0:00 thru 9:00 0:00 thru 10:00", TR_ERR_STRUCTURE, "multiple ending times specified"},
      {"8:00 thru 9:00 thru 10:00", TR_ERR_STRUCTURE,
       "thru encountered without context to understand what it is applicable"},
      {"feb 30 thru mar 5", TR_ERR_RANGE, "starting month/day out of range"},
      {"mar 5 thru 31 apr", TR_ERR_RANGE, "ending month/day out of range"},
      {"jan 1 thru feb 2 mar 1 thru apr 2", TR_ERR_STRUCTURE,
       "only one MMDD thru MMDD pattern allowed"},
      {"13:00 pm thru 14:00", TR_ERR_RANGE, "start time 780 + PM is out of range"},
      {"1:00 thru 13:30 pm", TR_ERR_RANGE, "stop time 810 + PM is out of range"},
      {"32", TR_ERR_RANGE, "day of month '32' out of range"},
      {"25:00 thru 26:00", TR_ERR_RANGE, "time '25:00' out of range"},
      {"Sept Novemebr thru Janurary", 0, ""},
  };
  for (const Case& c : cases) {
    Range r = parse(c.text);
    EXPECT_EQ(r.rc, c.rc) << c.text;
    EXPECT_EQ(r.error, c.error) << c.text;
    EXPECT_EQ(r.tr.next, nullptr);
    // A refused text must not leave a half-filled record behind, which could match moments nobody
    // asked for.
    if (c.rc != 0) {
      EXPECT_TRUE(never(r.tr)) << c.text;
    }
  }
  // 64 words of two characters make 128, well below the length limit, so it is the word count that
  // is refused.
  std::string words;
  for (int i = 0; i < 64; i++) words += "m ";
  EXPECT_EQ(parse(words.c_str()).rc, TR_ERR_TOOMANY);
  EXPECT_EQ(parse(words.c_str()).error, "too many words");
  // The limit applies to the raw text, blanks included: 256 blanks are too long, while the 255
  // left by substr(1) parse as an empty range.
  std::string longtext(256, ' ');
  EXPECT_EQ(parse(longtext.c_str()).rc, TR_ERR_TOOLONG);
  EXPECT_EQ(parse(longtext.c_str()).error, "range input too large to process: " + longtext);
  EXPECT_EQ(parse(longtext.substr(1).c_str()).rc, 0);

  // Eight bytes hold seven characters and the NUL, so the message is cut to "if star" and stays
  // terminated.
  char small[8];
  timerange tr;
  EXPECT_EQ(string2timerange("9:00", &tr, small, sizeof small), TR_ERR_STRUCTURE);
  EXPECT_STREQ(small, "if star");
}

TEST(TimeRange, AlwaysAndNever) {
  timerange tr;
  // Null text parses like empty text, and a null error buffer just means that no message is
  // delivered.
  EXPECT_EQ(string2timerange(nullptr, &tr, nullptr, 0), 0);
  EXPECT_TRUE(tr_isalways(&tr));
  EXPECT_EQ(parse("").rc, 0);
  Range blank = parse("  ");
  EXPECT_TRUE(tr_isalways(&blank.tr));
  Range monday = parse("mon");
  EXPECT_FALSE(tr_isalways(&monday.tr));
  tr_clear(&tr);
  // Without the time check the daily minutes play no part, so the cleared day, month and week
  // fields must refuse the moment by themselves. The result is the same whatever the current time
  // is.
  EXPECT_FALSE(ctr(time(nullptr), &tr, false));  // a failed window never matches
  // Both arguments are zero-based: (1, 28) is 29 February, valid because leap years have it, (1,
  // 29) is 30 February and (3, 30) is 31 April.
  EXPECT_TRUE(tr_validday(1, 28));               // 29 February
  EXPECT_FALSE(tr_validday(1, 29));
  EXPECT_FALSE(tr_validday(3, 30));
  EXPECT_TRUE(tr_validday(11, 30));
  EXPECT_STREQ(type2str(TR_WDAY), "day of week");
}

TEST(TimeRange, Matching) {
  Zone z("Europe/Berlin");
  struct Case {
    const char* text;
    time_t t;
    // When false, the daily window is ignored: Friday 17:31 then matches "mon-fri 8:00-17:30".
    // When true, both ends count as inside, so 17:30 matches and 17:31 does not. A start later
    // than the end wraps past midnight: 22:00 thru 6:00 is 1320 to 360, which takes in 23:00
    // (1380) and 5:00 (300) but not noon (720).
    bool check_time;
    bool match;
  } cases[] = {
      // Monday 6 May 2024 to Sunday 12 May.
      {"mon-fri 8:00-17:30", local(2024, 5, 6, 8, 0), true, true},
      {"mon-fri 8:00-17:30", local(2024, 5, 6, 7, 59), true, false},
      {"mon-fri 8:00-17:30", local(2024, 5, 10, 17, 30), true, true},
      {"mon-fri 8:00-17:30", local(2024, 5, 10, 17, 31), true, false},
      {"mon-fri 8:00-17:30", local(2024, 5, 10, 17, 31), false, true},
      {"mon-fri 8:00-17:30", local(2024, 5, 11, 12, 0), true, false},
      {"22:00 thru 6:00", local(2024, 5, 6, 23, 0), true, true},
      {"22:00 thru 6:00", local(2024, 5, 6, 5, 0), true, true},
      {"22:00 thru 6:00", local(2024, 5, 6, 12, 0), true, false},
      {"12:30 pm thru 1:00 pm", local(2024, 5, 6, 12, 45), true, true},
      {"12:30 pm thru 1:00 pm", local(2024, 5, 6, 0, 45), true, false},
      {"12:00 pm thru 5:00 pm", local(2024, 5, 6, 15, 0), true, true},
      {"12:00 pm thru 5:00 pm", local(2024, 5, 6, 20, 0), true, false},
      {"12:00 am thru 1:00 am", local(2024, 5, 6, 0, 30), true, true},
      {"12:00 am thru 1:00 am", local(2024, 5, 6, 12, 30), true, false},
      {"nov thru feb", local(2024, 12, 1), false, true},
      {"nov thru feb", local(2024, 2, 29), false, true},
      {"nov thru feb", local(2024, 3, 1), false, false},
      {"nov thru feb", local(2024, 10, 31), false, false},
      {"28 thru 3", local(2024, 5, 31), false, true},
      {"28 thru 3", local(2024, 5, 3), false, true},
      {"28 thru 3", local(2024, 5, 4), false, false},
      {"fri thru mon", local(2024, 5, 12), false, true},           // Sunday
      {"fri thru mon", local(2024, 5, 8), false, false},           // Wednesday
      {"first thru third mon", local(2024, 5, 20), false, true},   // third Monday
      {"first thru third mon", local(2024, 5, 27), false, false},  // fourth Monday
      {"first thru third mon", local(2024, 5, 21), false, false},  // a Tuesday
      {"last fri", local(2024, 5, 31), false, true},               // day 31: week index 4
      {"last fri", local(2024, 2, 23), false, true},               // 1 March is the next Friday
      {"last fri", local(2024, 5, 24), false, false},              // 31 May is still to come
      {"last fri", local(2024, 5, 17), false, false},
      {"dec 24 thru jan 2", local(2024, 12, 24), false, true},
      {"dec 24 thru jan 2", local(2025, 1, 2, 23, 59), false, true},
      {"dec 24 thru jan 2", local(2024, 12, 23, 23, 59), false, false},
      {"dec 24 thru jan 2", local(2025, 1, 3), false, false},
      {"dec 24 thru jan 2", local(2024, 6, 1), false, false},
      {"24 dec - 2 jan 9:00-10:00", local(2024, 12, 31, 9, 30), true, true},
      {"24 dec - 2 jan 9:00-10:00", local(2024, 12, 31, 10, 30), true, false},
  };
  for (const Case& c : cases) {
    Range r = parse(c.text);
    // Stops the test at a text that fails to parse, because its record would be "never" and the
    // match results after it would mean nothing.
    ASSERT_EQ(r.rc, 0) << c.text << ": " << r.error;
    EXPECT_EQ(ctr(c.t, &r.tr, c.check_time), c.match) << c.text << " at " << text(c.t, 7, '-', 1);
  }
  Range weekend = parse("sat sun");
  Range nights = parse("0:00 thru 6:00");
  // Linked by hand after both parses, since parsing clears next. The chain holds a plain pointer,
  // so nights has to live as long as weekend is used.
  weekend.tr.next = &nights.tr;
  // Saturday noon lies only in the first window, Wednesday 03:00 only in the second, and Wednesday
  // noon in neither, so both links of the chain are shown to count.
  EXPECT_TRUE(ctr_any(local(2024, 5, 11, 12, 0), &weekend.tr, true));
  EXPECT_TRUE(ctr_any(local(2024, 5, 8, 3, 0), &weekend.tr, true));
  EXPECT_FALSE(ctr_any(local(2024, 5, 8, 12, 0), &weekend.tr, true));
}

}  // namespace
