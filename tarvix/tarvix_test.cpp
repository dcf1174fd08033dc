/*
 * Checks how listener_status changes a listener's record. Each test creates the listener "pbx"
 * through set_listener, reports to it by name, then reads the record straight from the table under
 * listeners_lock. One test covers the counters and response times, the other the texts and states.
 */
#include "tarvix/tarvix.h"

#include <gtest/gtest.h>

#include <ctime>

#include "foundation/aacontext.h"
#include "tests/support/tarvix_app.h"

namespace {

using tvtest::form;

TEST(ListenerStatus, CountsAndAverages) {
  tvtest::app app;
  ASSERT_EQ(app->set_listener(form({{"name", "pbx"}, {"type", "0"}}).get()), 0);
  // Each row applies on top of the previous one.
  const struct {
    int delta;
    // A time counts only together with a negative delta: the rows with 50 and 7 leave resp and avg
    // as they were.
    int resptime;
    int total, pending;
    // The division drops the fraction: 100 on an average of 0 gives 50, then 21 gives 71 / 2 = 35.
    unsigned int resp, avg;
    bool answered;  // lastresp set
  } rows[] = {
      {1, -1, 1, 1, 0, 0, false},     {2, 50, 3, 3, 0, 0, false},    // positive: total and pending
      {-1, 100, 3, 2, 100, 50, true}, {-1, 21, 3, 1, 21, 35, true},  // (resptime + avg) / 2
      {-1, -1, 3, 0, 21, 35, false},                                 // dropped: no response time
      {-2, -1, 3, 0, 21, 35, false},                                 // pending never below 0
      {0, 7, 3, 0, 21, 35, false},                                   // no change of counts
  };
  for (const auto& r : rows) {
    {
      // Cleared so that each row shows whether its own call set the time. The block ends before
      // the call because listener_status needs this mutex itself.
      std::lock_guard<std::mutex> hold(app->listeners_lock);
      app->listeners.find("pbx")->lastresp = 0;
    }
    // The upper-case name must reach the record created as "pbx".
    ASSERT_EQ(app->listener_status("PBX", nullptr, 0, nullptr, 0, r.resptime, r.delta), 0);
    std::lock_guard<std::mutex> hold(app->listeners_lock);
    const listener* l = app->listeners.find("pbx");
    SCOPED_TRACE(testing::Message() << "delta " << r.delta << " resptime " << r.resptime);
    EXPECT_EQ(l->total, r.total);
    EXPECT_EQ(l->pending, r.pending);
    EXPECT_EQ(l->resptime, r.resp);
    EXPECT_EQ(l->avgresp, r.avg);
    EXPECT_EQ(l->lastresp != 0, r.answered);
  }
}

TEST(ListenerStatus, MessagesAndStatesReplaceOnlyWhenGiven) {
  tvtest::app app;
  ASSERT_EQ(app->set_listener(form({{"name", "pbx"}, {"type", "0"}}).get()), 0);
  // Longer than the 512 characters acctmsg holds, so the tail must be cut.
  const std::string longer(600, 'm');
  ASSERT_EQ(app->listener_status("pbx", "down", LISTEN_STATUS_ERROR, longer.c_str(),
                                 LISTEN_STATUS_TIMEOUT, -1, 0),
            0);
  // Null texts and zero states must leave what the call before stored.
  ASSERT_EQ(app->listener_status("pbx", nullptr, 0, nullptr, 0, -1, 0), 0);
  EXPECT_EQ(app->listener_status("gone", "x", 1, nullptr, 0, -1, 1), -1);
  std::lock_guard<std::mutex> hold(app->listeners_lock);
  const listener* l = app->listeners.find("pbx");
  EXPECT_STREQ(l->listmsg, "down");
  EXPECT_EQ(l->liststatus, unsigned(LISTEN_STATUS_ERROR));
  EXPECT_EQ(std::string(l->acctmsg), longer.substr(0, TV_MESSAGE_MAX));
  EXPECT_EQ(l->acctstatus, unsigned(LISTEN_STATUS_TIMEOUT));
}

}  // namespace
