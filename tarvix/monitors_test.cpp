#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "foundation/aacontext.h"
#include "tarvix/tarvix.h"
#include "tests/e2e/radius_responder.h"
#include "tests/e2e/smtp_smarthost.h"
#include "tests/support/net.h"
#include "tests/support/tarvix_app.h"

namespace {

using tvtest::form;

scoreboard* record(tvtest::app& app, const char* name) { return app->scoreboards.find(name); }

// Server, PAP profile "check" and monitor "m" of the RADIUS peer on `port`; `extra` fields go
// into the monitor's form beside the usual ones. 0 when all three were stored.
int watch_peer(tvtest::app& app, uint16_t port,
               std::initializer_list<std::pair<const char*, const char*>> extra = {}) {
  const std::string authport = std::to_string(port);
  if (app->set_server(
          form({{"name", "127.0.0.1"}, {"secret", "s"}, {"authport", authport.c_str()}}).get()) !=
          0 ||
      app->set_profile(form({{"name", "check"}, {"role", "1"}}).get()) != 0)
    return -1;
  tvtest::form_ptr monitor = form({{"name", "m"},
                                   {"hostname", "127.0.0.1"},
                                   {"profile", "check"},
                                   {"username", "u"},
                                   {"password", "p"}});
  for (const auto& [k, v] : extra) aa_set(monitor.get(), k, v, AA_COPYKEY | AA_COPYVAL);
  return app->set_scoreboard(monitor.get());
}

// watch_peer with the settings of the notice tests: a reject is DOWN, and its notices go to
// ops@example.test.
int watch_peer_with_notices(tvtest::app& app, uint16_t port) {
  return watch_peer(app, port,
                    {{"nakisdown", "1"},
                     {"timeout_down", "10"},
                     {"timeout_notify", "20"},
                     {"email", "ops@example.test"}});
}

// One pass of the monitors with monitor "m" due: its last check 100 s ago (and, unless it is
// DOWN, its last answer too). What check_monitors returned.
int pass_with_m_due(tvtest::app& app, std::atomic<bool>* stop) {
  {
    std::lock_guard<std::mutex> hold(app->monitors_lock);
    scoreboard* m = record(app, "m");
    m->lastcheck = time(nullptr) - 100;
    if (m->status != MONITOR_DOWN) m->lastack = m->lastcheck;
  }
  return app->check_monitors(stop);
}

// A RADIUS peer that accepts while `accept` holds and rejects otherwise.
struct switching_peer {
  std::atomic<bool> accept;
  radtest::responder answers{[this](radtest::responder& r, const radtest::responder::request& req) {
    r.reply(req, radtest::answer(req.packet, accept ? 2 : 3, "s", {}, true));
  }};

  explicit switching_peer(bool accepting) : accept(accepting) {}
  uint16_t port() const { return answers.port(); }
};

// A due monitor without a host name is set to unknown without a request, which shows
// whether the pass found it due.
TEST(MonitorSchedule, DueOnlyOnceMoreThanTheIntervalHasPassed) {
  tvtest::app app;
  ASSERT_EQ(app->set_scoreboard(form({{"name", "m"},
                                      {"hostname", ""},
                                      {"chkinterval_normal", "15"},
                                      {"chkinterval_down", "5"}})
                                    .get()),
            0);
  const struct {
    unsigned int status;
    int age;
    bool due;
  } rows[] = {
      {MONITOR_UP, 15, false},     {MONITOR_UP, 16, true},   {MONITOR_FAILING, 6, false},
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
  ASSERT_EQ(app->set_scoreboard(
                form({{"name", "m"}, {"hostname", "127.0.0.1"}, {"profile", "missing"}}).get()),
            0);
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

// Answers from a scripted peer: the time since the last check goes to up or down time, and
// a history past 345,600 s is halved first.
TEST(MonitorStatisticsThreaded, AnswersCountTimeAndHalveALongHistory) {
  radtest::responder peer([](radtest::responder& r, const radtest::responder::request& req) {
    r.reply(req, radtest::answer(req.packet, 2, "s", {}, true));
  });
  tvtest::app app;
  ASSERT_EQ(watch_peer(app, peer.port()), 0);
  const struct {
    unsigned int status, uptime, downtime;
    unsigned int want_up, want_down;  // before the 10 s since the last check are added
    bool to_down;                     // those 10 s count as down time
  } rows[] = {
      {MONITOR_UP, 300000, 45600, 300000, 45600, false},  // exactly 345,600: kept
      {MONITOR_UP, 300000, 45601, 150000, 22800, false},  // past it: both halved
      {MONITOR_DOWN, 1000, 1000, 1000, 1000, true},
      {MONITOR_FAILING, 7, 0, 7, 0, false},
  };
  std::atomic<bool> stop{false};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message()
                 << "status " << r.status << " up " << r.uptime << " down " << r.downtime);
    time_t before;
    {
      std::lock_guard<std::mutex> hold(app->monitors_lock);
      scoreboard* m = record(app, "m");
      m->status = r.status;
      m->uptime = r.uptime;
      m->downtime = r.downtime;
      m->failures = 3;
      m->avgresp = 0;
      before = time(nullptr);
      m->lastcheck = before - 10;
    }
    ASSERT_EQ(app->check_monitors(&stop), 0);
    std::lock_guard<std::mutex> hold(app->monitors_lock);
    const scoreboard* m = record(app, "m");
    const unsigned int added = static_cast<unsigned int>(m->lastcheck - before + 10);
    EXPECT_EQ(m->status, unsigned(MONITOR_UP)) << m->message;
    EXPECT_EQ(m->failures, 0u);
    EXPECT_EQ(m->lastack, m->lastcheck);
    EXPECT_EQ(m->uptime, r.want_up + (r.to_down ? 0 : added));
    EXPECT_EQ(m->downtime, r.want_down + (r.to_down ? added : 0));
    EXPECT_EQ(m->avgresp, m->resptime);
  }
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

// A DOWN notice the smart host could not take is kept; when the server answers again before
// mail works, the UP notice is kept behind it, and both go out in that order once it works.
TEST(MonitorNoticesThreaded, NoticesThatCouldNotBeMailedGoOutInOrderOnceMailWorks) {
  switching_peer peer(false);
  tvtest::app app;
  ASSERT_EQ(watch_peer_with_notices(app, peer.port()), 0);
  std::atomic<bool> stop{false};
  // One check, 100 s after the last one (and, while UP, after the last answer).
  auto check = [&] { ASSERT_EQ(pass_with_m_due(app, &stop), 0); };
  auto state = [&] {
    std::lock_guard<std::mutex> hold(app->monitors_lock);
    return *record(app, "m");
  };
  const std::string no_host = "From, To, Message and SmartHost are required";

  check();  // rejected: DOWN, and its notice cannot be mailed (no smart host)
  EXPECT_EQ(state().status, unsigned(MONITOR_DOWN));
  EXPECT_EQ(std::string(state().message), no_host);
  check();  // still DOWN: the same notice is tried again, no second one is written
  peer.accept = true;
  check();  // answered before mail works: UP, its notice kept behind the DOWN one
  EXPECT_EQ(state().status, unsigned(MONITOR_UP));
  EXPECT_EQ(std::string(state().message), no_host);

  // Kept notices go to the address the monitor has when they are mailed.
  ASSERT_EQ(app->set_scoreboard(form({{"name", "m"}, {"email", "oncall@example.test"}}).get()), 0);
  testsupport::smarthost smtp("tv", "pw");
  ASSERT_TRUE(smtp.ready());
  ASSERT_EQ(app->reg->set("tvsmtp", smtp.host().c_str()), REG_OK);
  check();
  ASSERT_TRUE(smtp.has_mail(1) && smtp.has_mail(2)) << smtp.log();
  EXPECT_EQ(smtp.envelope(1), "oncall@example.test\noncall@example.test\n");
  EXPECT_EQ(smtp.envelope(2), "oncall@example.test\noncall@example.test\n");
  EXPECT_NE(smtp.mail(1).find("Subject:[TARVIX] m is DOWN"), std::string::npos) << smtp.mail(1);
  EXPECT_NE(smtp.mail(1).find("Last contact: "), std::string::npos) << smtp.mail(1);
  EXPECT_NE(smtp.mail(2).find("Subject:[TARVIX] m is UP"), std::string::npos) << smtp.mail(2);
  EXPECT_EQ(state().notified, 0);
  check();  // nothing more is owed
  EXPECT_FALSE(smtp.has_mail(3));
}

// Without '@' in the address there is nobody to tell: the monitor's notices count as sent
// through DOWN and UP, with no mail tried (no smart host is set) and nothing owed at the stop.
TEST(MonitorNoticesThreaded, NoRecipientMeansEachNoticeCountsAsSent) {
  switching_peer peer(false);
  std::string logged;
  {
    tvtest::app app;
    app->log = [&](const char* line) { logged += std::string(line) + "\n"; };
    ASSERT_EQ(watch_peer_with_notices(app, peer.port()), 0);
    ASSERT_EQ(app->set_scoreboard(form({{"name", "m"}, {"email", "operators"}}).get()), 0);
    std::atomic<bool> stop{false};
    for (const bool answered : {false, false, true, true}) {
      peer.accept = answered;
      ASSERT_EQ(pass_with_m_due(app, &stop), 0);
      std::lock_guard<std::mutex> hold(app->monitors_lock);
      const scoreboard* m = record(app, "m");
      EXPECT_EQ(m->status, unsigned(answered ? MONITOR_UP : MONITOR_DOWN));
      EXPECT_EQ(m->notified, answered ? 0 : 1);
      EXPECT_EQ(std::string(m->message).find("SmartHost"), std::string::npos) << m->message;
    }
  }
  EXPECT_EQ(logged, "");
}

// A switching peer, a smart host, and a tarvix whose log lines gather in `logged`; a test
// resets `app` to stop it.
struct watched_peer {
  switching_peer peer;
  testsupport::smarthost smtp{"tv", "pw"};
  std::string logged;
  std::unique_ptr<tvtest::app> app = std::make_unique<tvtest::app>();

  explicit watched_peer(bool accepting) : peer(accepting) {
    (*app)->log = [this](const char* line) { logged += std::string(line) + "\n"; };
  }
};

// One outage gives one DOWN and one UP notice, in that order, however many checks fall while
// mail cannot be sent and whatever keeps it from going; the stop log names each owed notice
// once.
TEST(MonitorNoticesThreaded, OneDownAndOneUpNoticePerOutageWhateverMailAnsweredMeanwhile) {
  enum class fault { try_later, no_connection, no_smart_host };
  struct row {
    fault how;
    bool down_too;  // the DOWN notice meets the fault as well, not only the UP one
  };
  std::vector<row> rows;
  for (fault how : {fault::try_later, fault::no_connection, fault::no_smart_host})
    for (bool down_too : {false, true}) rows.push_back({how, down_too});
  constexpr int CHECKS = 6;  // checks in each state while mail fails
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "fault " << int(r.how) << " down too " << r.down_too);
    watched_peer w(true);
    ASSERT_TRUE(w.smtp.ready());
    ASSERT_EQ(watch_peer_with_notices(*w.app, w.peer.port()), 0);
    ASSERT_EQ((*w.app)->reg->set("tvsmtp", w.smtp.host().c_str()), REG_OK);
    const std::string closed = "127.0.0.1:" + std::to_string(testsupport::free_port());
    auto mail_works = [&](bool works) {
      w.smtp.answer_recipients(works || r.how != fault::try_later ? ""
                                                                  : "451 4.3.0 try again later");
      const std::string host = works || r.how == fault::try_later ? w.smtp.host()
                               : r.how == fault::no_connection    ? closed
                                                                  : "";
      ASSERT_EQ((*w.app)->reg->set("tvsmtp", host.c_str()), REG_OK);
    };
    std::atomic<bool> stop{false};
    auto checks = [&](bool answered, int n) {
      w.peer.accept = answered;
      for (int i = 0; i < n; i++) {  // each one 100 s after the last (and the last answer)
        ASSERT_EQ(pass_with_m_due(*w.app, &stop), 0);
      }
    };
    auto subject = [&](int n) {
      const std::string mail = w.smtp.mail(n);
      const size_t at = mail.find("Subject:");
      return at == std::string::npos ? mail : mail.substr(at, mail.find('\r', at) - at);
    };

    checks(true, 1);
    mail_works(!r.down_too);
    checks(false, CHECKS);
    EXPECT_EQ(w.smtp.mails(), r.down_too ? 0 : 1);
    mail_works(false);
    checks(true, CHECKS);
    EXPECT_EQ(w.smtp.mails(), r.down_too ? 0 : 1);
    mail_works(true);
    checks(true, CHECKS);
    ASSERT_EQ(w.smtp.mails(), 2) << w.smtp.log();
    EXPECT_EQ(subject(1), "Subject:[TARVIX] m is DOWN");
    EXPECT_EQ(subject(2), "Subject:[TARVIX] m is UP");

    // The next outage is told as the first was, from the notices that went out.
    checks(false, CHECKS);
    checks(true, CHECKS);
    ASSERT_EQ(w.smtp.mails(), 4) << w.smtp.log();
    EXPECT_EQ(subject(3), "Subject:[TARVIX] m is DOWN");
    EXPECT_EQ(subject(4), "Subject:[TARVIX] m is UP");

    // An outage whose notices are still owed at the stop: each is logged once.
    mail_works(false);
    checks(false, CHECKS);
    checks(true, CHECKS);
    w.app.reset();
    EXPECT_EQ(w.logged,
              "Monitor m: DOWN notice not sent before the stop: \"[TARVIX] m is DOWN\"\n"
              "Monitor m: UP notice not sent before the stop: \"[TARVIX] m is UP\"\n");
    EXPECT_EQ(w.smtp.mails(), 4);
  }
}

// A server that goes down, up and down again while mail cannot be sent owes one notice per
// change of state, however many checks fall in each, and they go out in order once mail works.
TEST(MonitorNoticesThreaded, FlappingWhileMailIsDownOwesOneNoticePerChange) {
  switching_peer peer(false);
  tvtest::app app;
  ASSERT_EQ(watch_peer_with_notices(app, peer.port()), 0);
  std::atomic<bool> stop{false};
  auto checks = [&](bool answered, int n) {
    peer.accept = answered;
    for (int i = 0; i < n; i++) {
      ASSERT_EQ(pass_with_m_due(app, &stop), 0);
    }
  };
  const bool states[] = {false, true, false, true, false};  // no smart host all along
  for (const bool answered : states) checks(answered, 3);
  testsupport::smarthost smtp("tv", "pw");
  ASSERT_TRUE(smtp.ready());
  ASSERT_EQ(app->reg->set("tvsmtp", smtp.host().c_str()), REG_OK);
  checks(false, 2);
  ASSERT_EQ(smtp.mails(), int(std::size(states))) << smtp.log();
  for (size_t i = 0; i < std::size(states); i++) {
    const std::string subject = states[i] ? "m is UP" : "m is DOWN";
    EXPECT_NE(smtp.mail(int(i) + 1).find(subject), std::string::npos) << i;
  }
}

// A deleted monitor's owed notices go with it: a monitor made again under its name, before
// the next pass, owes only the notices of its own state changes.
TEST(MonitorNoticesThreaded, NoticesOfADeletedMonitorDoNotPassToItsSuccessor) {
  for (const bool successor_down : {false, true}) {
    SCOPED_TRACE(testing::Message() << "successor down " << successor_down);
    watched_peer w(false);
    ASSERT_TRUE(w.smtp.ready());
    ASSERT_EQ(watch_peer_with_notices(*w.app, w.peer.port()), 0);
    std::atomic<bool> stop{false};
    auto check = [&] { ASSERT_EQ(pass_with_m_due(*w.app, &stop), 0); };
    check();  // DOWN; no smart host: its notice is owed
    ASSERT_EQ((*w.app)->set_scoreboard(form({{"name", "m"}, {"action", "delete"}}).get()), 0);
    ASSERT_EQ(watch_peer_with_notices(*w.app, w.peer.port()), 0);
    ASSERT_EQ((*w.app)->reg->set("tvsmtp", w.smtp.host().c_str()), REG_OK);
    w.peer.accept = !successor_down;
    check();
    check();
    w.app.reset();
    EXPECT_EQ(w.smtp.mails(), successor_down ? 1 : 0) << w.smtp.log();
    if (successor_down) {
      EXPECT_NE(w.smtp.mail(1).find("m is DOWN"), std::string::npos);
    }
    EXPECT_EQ(w.logged, "");
  }
}

// A notice still kept when the object goes is not lost without a word.
TEST(MonitorNoticesThreaded, NoticesStillKeptAtTheStopAreLogged) {
  radtest::responder peer([](radtest::responder& r, const radtest::responder::request& req) {
    r.reply(req, radtest::answer(req.packet, 3, "s", {}, true));
  });
  std::string logged;
  {
    tvtest::app app;
    app->log = [&](const char* line) { logged += std::string(line) + "\n"; };
    ASSERT_EQ(watch_peer_with_notices(app, peer.port()), 0);
    {
      std::lock_guard<std::mutex> hold(app->monitors_lock);
      record(app, "m")->lastcheck = record(app, "m")->lastack = time(nullptr) - 100;
    }
    std::atomic<bool> stop{false};
    ASSERT_EQ(app->check_monitors(&stop), 0);  // DOWN; no smart host: its notice is kept
    EXPECT_EQ(logged, "");
  }
  EXPECT_EQ(logged, "Monitor m: DOWN notice not sent before the stop: \"[TARVIX] m is DOWN\"\n");
}

}  // namespace
