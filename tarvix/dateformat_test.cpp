#include "tarvix/dateformat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

namespace {

class Zone {
public:
  explicit Zone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

private:
  bool had_ = false;
  std::string old_;
};

// Local time of the given fields, daylight saving left to the library.
time_t local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

std::string text(time_t t, int code, char sep, int mode) {
  char buf[DATETEXT_SIZE];
  const char* r = time2string(t, buf, code, sep, mode);
  return r ? r : "(null)";
}

TEST(DateText, TimeToText) {
  Zone z("America/New_York");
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
      {xmas, 0, 0, TM_24, "12/25/2024 14:05"},       // code 0 and separator 0: defaults
      {xmas, 11, '.', TM_24, "12.25.2024 14:05"},    // codes above 10 count as 5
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
      {morning, DF_MDCCYY, '/', TM_12, "03/04/2024 12:07 AM"},    // hour 0 shows as 12 AM
      {noon, DF_MDCCYY, '/', TM_12, "03/04/2024 12:00:30 PM"},
      {noon, DF_MDCCYY, '/', 99, "03/04/2024 12:00:30"},          // unknown mode: 24-hour
      {local(2005, 6, 1, 9, 0), DF_MDYY, '/', TM_24, "06/01/05 09:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.t, c.code, c.sep, c.mode), c.want) << c.want;
}

TEST(DateText, TextToTime) {
  Zone z("America/New_York");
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
      {"12/25/2024 7", DF_MDCCYY, local(2024, 12, 25)},          // an hour alone is ignored
      {"12/25/2024 10:30:00 AM", DF_MDCCYY, local(2024, 12, 25, 10, 30)},
      {"1/2/2024 3:04:05 6 7 8 9 10", DF_MDCCYY, local(2024, 1, 2, 3, 4, 5)},
      {"1/2/2024 3:04:05 6 7 8 9 10 11", DF_MDCCYY, -1},      // twelve fields
      {"99999999999999999999/1/2024", DF_MDCCYY, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(string2time(c.text, c.code, '/'), c.want) << c.text;

  std::string longest = "12/25/2024 10:30";
  longest.resize(31, ' ');
  EXPECT_EQ(string2time(longest.c_str(), DF_MDCCYY, '/'), local(2024, 12, 25, 10, 30));
  longest += ' ';
  EXPECT_EQ(string2time(longest.c_str(), DF_MDCCYY, '/'), -1);
}

// A time inside the spring-forward gap is read as standard time: 02:30 EST is 07:30 UTC.
TEST(DateText, DaylightSavingGapReadsAsStandardTime) {
  Zone z("America/New_York");
  EXPECT_EQ(string2time("03/10/2024 02:30", DF_MDCCYY, '/'), 1710055800);
  Zone berlin("Europe/Berlin");
  EXPECT_EQ(string2time("2024-03-31 02:15", DF_CCYYMD, '-'), 1711847700);  // 01:15 UTC
}

TEST(DateText, RoundTripsOverRandomTimesInThreeZones) {
  std::mt19937_64 rng(20241225);
  std::uniform_int_distribution<long> span(0, 4102444800L);  // 1970 to 2100
  for (const char* zone : {"UTC", "America/New_York", "Australia/Lord_Howe"}) {
    Zone z(zone);
    for (int i = 0; i < 3000; i++) {
      time_t t = span(rng);
      if (i % 3 == 0) t -= t % 60;  // whole minutes, sometimes midnight
      if (i % 7 == 0) t = local(1970 + i % 130, 1 + i % 12, 1 + i % 28);
      for (int code : {DF_MDCCYY, DF_DMCCYY, DF_CCYYMD, DF_CCYYDM}) {
        std::string s = text(t, code, '/', TM_24);
        time_t back = string2time(s.c_str(), code, '/');
        // Within the hour repeated when the clocks go back, the text names either instant.
        EXPECT_EQ(text(back, code, '/', TM_24), s) << zone << " " << t;
        if (back != t) {
          EXPECT_LE(std::labs(back - t), 3600) << zone << " " << s;
        }
      }
      std::string s12 = text(t, DF_MDCCYY, '-', TM_12);
      EXPECT_EQ(text(string2time(s12.c_str(), DF_MDCCYY, '-'), DF_MDCCYY, '-', TM_12), s12);
    }
  }
}

}  // namespace
