#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/aacontext.h"
#include "tarvix/tarvix.h"
#include "tests/support/tarvix_app.h"

namespace {

using tvtest::form;

scoreboard* record(tvtest::app& app, const char* name) {
  return static_cast<scoreboard*>(aa_get(app->scoreboards, name));
}

// A due monitor without a host name is set to unknown without a request, which shows
// whether the pass found it due.
TEST(MonitorSchedule, DueOnlyOnceMoreThanTheIntervalHasPassed) {
  tvtest::app app;
  ASSERT_EQ(app->set_scoreboard(form({{"name", "m"}, {"hostname", ""}, {"chkinterval_normal", "15"},
                                      {"chkinterval_down", "5"}})
                                    .get()),
            0);
  const struct {
    unsigned int status;
    int age;
    bool due;
  } rows[] = {
      {MONITOR_UP, 15, false},     {MONITOR_UP, 16, true},  {MONITOR_FAILING, 6, false},
      {MONITOR_FAILING, 16, true}, {MONITOR_DOWN, 5, false}, {MONITOR_DOWN, 6, true},
  };
  std::atomic<bool> stop{false};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "status " << r.status << " age " << r.age);
    for (;;) {  // again when the clock ticked during the pass
      const time_t before = time(nullptr);
      {
        std::lock_guard<std::mutex> hold(app->monitors_lock);
        record(app, "m")->status = r.status;
        record(app, "m")->lastcheck = before - r.age;
      }
      ASSERT_EQ(app->check_monitors(&stop), 0);
      if (time(nullptr) == before) break;
    }
    std::lock_guard<std::mutex> hold(app->monitors_lock);
    EXPECT_EQ(record(app, "m")->status, r.due ? unsigned(MONITOR_UNKNOWN) : r.status);
  }
}

TEST(MonitorSchedule, TheStopFlagEndsThePassAndNoProfileMeansUnknown) {
  tvtest::app app;
  ASSERT_EQ(app->set_scoreboard(form({{"name", "m"}, {"hostname", "127.0.0.1"}, {"profile", "missing"}}).get()), 0);
  std::atomic<bool> stop{true};
  {
    std::lock_guard<std::mutex> hold(app->monitors_lock);
    record(app, "m")->status = MONITOR_UP;
    record(app, "m")->lastcheck -= 10;
  }
  ASSERT_EQ(app->check_monitors(&stop), 0);
  EXPECT_EQ(record(app, "m")->status, unsigned(MONITOR_UP));
  stop = false;
  ASSERT_EQ(app->check_monitors(&stop), 0);
  EXPECT_EQ(record(app, "m")->status, unsigned(MONITOR_UNKNOWN));
}

TEST(MonitorNotices, NoRecipientCountsAsSentAndNoSmartHostIsAFailure) {
  tvtest::app app;
  scoreboard copy{};
  copy.status = MONITOR_DOWN;
  strncpy(copy.email, "operators", sizeof copy.email - 1);
  EXPECT_EQ(app->mail_notice(&copy, "m"), 0);
  EXPECT_STREQ(copy.message, "");
  strncpy(copy.email, "ops@example.test", sizeof copy.email - 1);
  EXPECT_EQ(app->mail_notice(&copy, "m"), -1);
  EXPECT_STREQ(copy.message, "From, To, Message and SmartHost are required");
}

}  // namespace
