// Server monitors end to end: a private FreeRADIUS on 127.0.0.1 that is paused (SIGSTOP) and
// resumed, and UP and DOWN notices delivered to an aiosmtpd smart host started by the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/aacontext.h"
#include "tarvix/tarvix.h"
#include "tests/e2e/radius_freeradius.h"
#include "tests/e2e/smtp_smarthost.h"
#include "tests/support/tarvix_app.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace {

using tvtest::form;

// Pauses and resumes a real RADIUS server and checks how a monitor changes state and which notices
// reach a mail server. SetUp() starts both servers first, because the application's settings need
// their ports and host. Each test then creates the monitor "rad" with monitor(), drives the checks
// itself through passes_until(), and reads the result from state(). Signals to the server process
// start and end an outage, while the mail server's session log and numbered mails show what was
// sent.
const char* const SECRET = "monitor-secret";
const char* const LOGIN = "notices";
const char* const PASSWORD = "mail pass";

class MonitorsFreeRadius : public testing::Test {
protected:
  void SetUp() override {
    if (!radtest::freeradius::program()) GTEST_SKIP() << "freeradius is not installed";
    // The last argument picks the normal threaded server (-f) rather than the single-threaded
    // debug mode.
    radius_ = std::make_unique<radtest::freeradius>(SOURCE_DIR "/tests/e2e/radius", dir_.path(),
                                                    SECRET, false);
    ASSERT_TRUE(radius_->ready()) << radius_->error();
    ASSERT_TRUE(mail_.ready());
    app_ = std::make_unique<tvtest::app>(false,
                                         std::initializer_list<std::pair<const char*, const char*>>{
                                             {"tvsmtp", host_.c_str()},
                                             {"tvsmtplogin", LOGIN},
                                             {"tvsmtppassword", PASSWORD},
                                             {"tvmailfrom", "tarvix@example.test"}});
    tarvix* t = &app_->t;
    const std::string auth = std::to_string(radius_->auth_port),
                      acct = std::to_string(radius_->acct_port),
                      coa = std::to_string(radius_->coa_port);
    // The ports are picked anew for each start, so they are passed on from the running server.
    // With no retries a request is sent once, so a check of the paused server ends after a single
    // time-out.
    ASSERT_EQ(t->set_server(form({{"name", "127.0.0.1"},
                                  {"secret", SECRET},
                                  {"authport", auth.c_str()},
                                  {"acctport", acct.c_str()},
                                  {"discport", coa.c_str()},
                                  {"timeout", "1"},
                                  {"retries", "0"}})
                                .get()),
              0);
    // monitor() refers to this profile by its name, so it is set up first. Attribute 32 of vendor
    // 0 is the standard NAS-Identifier.
    ASSERT_EQ(t->set_profile(form({{"name", "check"},
                                   {"role", "1"},
                                   {"attrname", "1"},
                                   {"attributeid", "32"},
                                   {"vendorid", "0"},
                                   {"data", "monitor"}})
                                 .get()),
              0);
  }
  void TearDown() override {
    // A test that fails during an outage leaves the server stopped, and a stopped process does not
    // act on SIGTERM until it is continued; the destructor would wait out its deadline before
    // using SIGKILL. radius_ is null after a skip, and the pid is -1 after a failed start, which
    // kill() would take as every process it may signal.
    if (radius_ && radius_->pid() > 0) kill(radius_->pid(), SIGCONT);
    if (HasFailure()) std::cerr << "mail session:\n" << mail_.log();
  }

  // The assertion returns from this helper only, not from the test that called it. The notice
  // time-out (3) is longer than the down time-out (2), so the DOWN state and its notice are
  // separate steps that a test has to wait for separately.
  void monitor(const char* email) {
    ASSERT_EQ(app_->t.set_scoreboard(form({{"name", "rad"},
                                           {"hostname", "127.0.0.1"},
                                           {"profile", "check"},
                                           {"username", "alice"},
                                           {"password", "wonderland"},
                                           {"chkinterval_normal", "0"},
                                           {"chkinterval_down", "0"},
                                           {"nakisdown", "1"},
                                           {"timeout_down", "2"},
                                           {"timeout_notify", "3"},
                                           {"email", email}})
                                         .get()),
              0);
  }
  // Returns a copy, made while monitors_lock is still held, so a condition can look at several
  // fields without keeping the lock. The result of find() is dereferenced directly, so monitor()
  // must have created "rad" before this is called.
  scoreboard state() {
    std::lock_guard<std::mutex> hold(app_->t.monitors_lock);
    return *app_->t.scoreboards.find("rad");
  }
  // Runs monitor passes, as the main loop does, until the condition holds or the shared
  // deadline passes.
  bool passes_until(const std::function<bool()>& done) {
    // The steady clock keeps the deadline unaffected by changes to the system time. It is tested
    // only between passes, so a slow pass can run past it.
    const auto end = std::chrono::steady_clock::now() + testsupport::kWaitDeadline;
    while (std::chrono::steady_clock::now() < end) {
      // A pass that returns an error marks the test as failed but does not end the loop. The
      // condition is looked at only after a pass, so it sees the outcome of at least one check.
      EXPECT_EQ(app_->t.check_monitors(&stop_), 0);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
  }

  // Members are destroyed in reverse order, so the application goes first, then the mail server,
  // then FreeRADIUS, and the directory last. Keep this order: each one uses something declared
  // above it.
  testsupport::TempDir dir_;
  std::unique_ptr<radtest::freeradius> radius_;
  testsupport::smarthost mail_{LOGIN, PASSWORD};
  // Initialised from mail_, so it has to be declared after it.
  std::string host_ = mail_.host();
  std::string logged_;  // the application object's log, which outlives nothing of it
  std::unique_ptr<tvtest::app> app_;
  std::atomic<bool> stop_{false};
};

TEST_F(MonitorsFreeRadius, OneDownNoticePerOutageAndAnUpNoticeAfterIt) {
  monitor("ops@example.test");
  // The outage has to start from a monitor that is known to be UP. Reaching UP for the first time
  // is not a recovery and sends no mail.
  ASSERT_TRUE(passes_until([&] { return state().status == MONITOR_UP; })) << state().message;
  EXPECT_FALSE(mail_.has_mail(1));  // nothing to report yet

  // A stopped process keeps its sockets bound, so requests are queued without an answer and time
  // out. Ending the process would close the ports and could produce an immediate port-unreachable
  // error instead.
  ASSERT_EQ(kill(radius_->pid(), SIGSTOP), 0);
  // Waits for the notice rather than the state, since the monitor can be DOWN before its notice is
  // due.
  ASSERT_TRUE(passes_until([&] { return state().notified == 1; })) << state().message;
  EXPECT_EQ(state().status, unsigned(MONITOR_DOWN));
  // Further failed checks in the same outage mail nothing more.
  const time_t until = time(nullptr) + 3;
  // The condition ignores the monitor and only keeps the passes going. Whole seconds are compared:
  // starting at 100, until is 103 and the loop ends once the clock reads 104, so at least three
  // seconds of checks are covered.
  passes_until([&] { return time(nullptr) > until; });
  EXPECT_EQ(state().status, unsigned(MONITOR_DOWN));
  EXPECT_FALSE(mail_.has_mail(2));

  ASSERT_EQ(kill(radius_->pid(), SIGCONT), 0);
  // Both parts are needed: the state can already be UP while the UP notice is still waiting to be
  // delivered.
  ASSERT_TRUE(passes_until([&] { return state().status == MONITOR_UP && state().notified == 0; }))
      << state().message;
  ASSERT_TRUE(mail_.has_mail(2));
  EXPECT_FALSE(mail_.has_mail(3));

  const std::string down = mail_.mail(1), up = mail_.mail(2);
  EXPECT_NE(down.find("Subject:[TARVIX] rad is DOWN\r\n"), std::string::npos) << down;
  EXPECT_NE(down.find("Status: DOWN\r\nLast contact: "), std::string::npos) << down;
  EXPECT_NE(down.find("Server: 127.0.0.1\r\nProfile: check"), std::string::npos) << down;
  EXPECT_NE(up.find("Subject:[TARVIX] rad is UP\r\n"), std::string::npos) << up;
  // The search text spans the line breaks, so it also shows that "Server" directly follows
  // "Status" here, with no "Last contact" line as in the DOWN notice.
  EXPECT_NE(up.find("Status: UP\r\nServer: 127.0.0.1\r\nProfile: check"), std::string::npos) << up;
  const scoreboard s = state();
  EXPECT_GT(s.downtime, 0u);
}

// An outage is mailed as one DOWN and one UP notice, however many checks the mail server
// answered "try later" to in between.
TEST_F(MonitorsFreeRadius, AnUpNoticeTheMailServerPutOffIsMailedOnce) {
  monitor("ops@example.test");
  ASSERT_TRUE(passes_until([&] { return state().status == MONITOR_UP; })) << state().message;
  ASSERT_EQ(kill(radius_->pid(), SIGSTOP), 0);
  ASSERT_TRUE(passes_until([&] { return state().notified == 1; })) << state().message;
  // The DOWN notice must be delivered before recipients are put off, so that the mail still to
  // come can only be the UP notice.
  ASSERT_EQ(mail_.mails(), 1);

  // A 4yz reply is a temporary SMTP failure. It is set before the server resumes, so that the
  // first attempt at the UP notice already meets it.
  mail_.answer_recipients("451 4.3.0 try again later");
  // Counts the RCPT lines for the address over the whole session log; moving one character past
  // each match stops find() from returning it again. Asking for five leaves several put-off
  // attempts even if the delivered DOWN notice accounts for one of them.
  auto tries = [&] {
    const std::string log = mail_.log();
    int n = 0;
    for (size_t at = 0; (at = log.find("RCPT ops@example.test", at)) != std::string::npos; at++)
      n++;
    return n;
  };
  ASSERT_EQ(kill(radius_->pid(), SIGCONT), 0);
  ASSERT_TRUE(passes_until([&] { return state().status == MONITOR_UP && tries() >= 5; }))
      << state().message;
  EXPECT_NE(std::string(state().message).find("try again later"), std::string::npos)
      << state().message;

  mail_.answer_recipients("");
  ASSERT_TRUE(passes_until([&] { return mail_.has_mail(2); })) << state().message;
  // Goes on checking after the delivery, so a second copy of the UP notice would have time to
  // arrive and raise the count above two.
  const time_t until = time(nullptr) + 3;
  passes_until([&] { return time(nullptr) > until; });
  EXPECT_EQ(mail_.mails(), 2) << mail_.log();
  EXPECT_NE(mail_.mail(2).find("Subject:[TARVIX] rad is UP\r\n"), std::string::npos);
  EXPECT_EQ(state().notified, 0);
}

// A notice the mail server refuses for good is tried once, shown on the monitor and in the log,
// and holds up nothing: once the address is mended the next UP and DOWN notices reach it.
TEST_F(MonitorsFreeRadius, ARefusedNoticeIsDroppedAndTheNextOnesGoToTheNewAddress) {
  // Set before the monitor exists so that no line is missed. The added newline lets the expected
  // text below match up to the end of a log line.
  app_->t.log = [this](const char* line) { logged_ += std::string(line) + "\n"; };
  monitor("refused@example.test");
  ASSERT_TRUE(passes_until([&] { return state().status == MONITOR_UP; })) << state().message;
  auto refusals = [&] {
    const std::string log = mail_.log();
    int n = 0;
    for (size_t at = 0; (at = log.find("RCPT refused@example.test", at)) != std::string::npos; at++)
      n++;
    return n;
  };
  ASSERT_EQ(kill(radius_->pid(), SIGSTOP), 0);
  ASSERT_TRUE(passes_until([&] { return refusals() >= 1; })) << state().message;
  const std::string shown =
      "DOWN notice to refused@example.test refused by the mail server (550 5.1.1 no such user) "
      "and dropped";
  EXPECT_NE(std::string(state().message).find(shown), std::string::npos) << state().message;
  EXPECT_NE(
      logged_.find("Monitor rad: the mail server refused the DOWN notice \"[TARVIX] rad is "
                   "DOWN\" to refused@example.test (550 5.1.1 no such user); it is dropped\n"),
      std::string::npos)
      << logged_;
  // Further checks of the same outage try it no more, and keep showing why.
  const time_t until = time(nullptr) + 3;
  passes_until([&] { return time(nullptr) > until; });
  EXPECT_EQ(state().status, unsigned(MONITOR_DOWN));
  // The checks went on failing for three seconds or more, yet the address was tried once: a
  // permanent 5yz refusal is not repeated like the 451 in the previous test.
  EXPECT_EQ(refusals(), 1) << mail_.log();
  EXPECT_NE(std::string(state().message).find(shown), std::string::npos) << state().message;
  EXPECT_FALSE(mail_.has_mail(1));

  // Only the address is changed; the monitor goes on with its earlier settings. This happens while
  // it is still DOWN, so the UP notice is the first to use the new address.
  ASSERT_EQ(app_->t.set_scoreboard(form({{"name", "rad"}, {"email", "ops@example.test"}}).get()),
            0);
  ASSERT_EQ(kill(radius_->pid(), SIGCONT), 0);
  // The recovery is announced although its DOWN notice was never delivered, which makes the UP
  // notice mail number 1.
  ASSERT_TRUE(passes_until([&] { return mail_.has_mail(1); })) << state().message;
  EXPECT_EQ(mail_.envelope(1), "tarvix@example.test\nops@example.test\n");
  EXPECT_NE(mail_.mail(1).find("Subject:[TARVIX] rad is UP\r\n"), std::string::npos);
  EXPECT_EQ(std::string(state().message).find("refused"), std::string::npos) << state().message;

  // A second outage shows that the drop applied to one notice only and did not silence the
  // monitor.
  ASSERT_EQ(kill(radius_->pid(), SIGSTOP), 0);
  ASSERT_TRUE(passes_until([&] { return mail_.has_mail(2); })) << state().message;
  EXPECT_EQ(mail_.envelope(2), "tarvix@example.test\nops@example.test\n");
  EXPECT_NE(mail_.mail(2).find("Subject:[TARVIX] rad is DOWN\r\n"), std::string::npos);
  EXPECT_EQ(refusals(), 1);
}

TEST_F(MonitorsFreeRadius, ARejectIsAnAnswerUnlessItCountsAsDown) {
  monitor("");
  // No pass has run yet, so the very first check already uses the wrong password and the new
  // setting. The server then answers with a reject, which still proves that it is reachable, hence
  // UP.
  ASSERT_EQ(app_->t.set_scoreboard(
                form({{"name", "rad"}, {"password", "wrong"}, {"nakisdown", "0"}}).get()),
            0);
  ASSERT_TRUE(passes_until([&] { return state().status == MONITOR_UP; })) << state().message;
  // The password stays wrong, so the same reject now counts as a failure.
  ASSERT_EQ(app_->t.set_scoreboard(form({{"name", "rad"}, {"nakisdown", "1"}}).get()), 0);
  // Either state will do, because the monitor may move from FAILING to DOWN between two looks at
  // it.
  ASSERT_TRUE(passes_until(
      [&] { return state().status == MONITOR_FAILING || state().status == MONITOR_DOWN; }));
  EXPECT_GE(state().failures, 1u);
}

}  // namespace
