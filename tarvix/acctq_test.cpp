/*
 * Checks the accounting queue's retry timing, limits and clean-up by running its passes by hand
 * against a clock the test sets and a UDP port that never answers. The Queue fixture prepares a
 * server and a profile; a test adds a listener, queues requests, moves now forward and calls
 * acctq_pass. The outcome is read in three places: the datagrams that reached the port, the queued
 * entry and the listener's counters and messages. Only the threaded test at the end lets the real
 * queue thread do the sending.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/aacontext.h"
#include "tarvix/tarvix.h"
#include "tests/support/tarvix_app.h"
#include "tests/support/wait.h"

namespace {

using tvtest::form;

// A loopback UDP port that takes requests and never answers.
class silent_port {
public:
  silent_port() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one, and getsockname
    // then tells which. Test runs side by side therefore do not collide on a fixed port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~silent_port() { close(fd_); }
  // Datagrams that arrived since the last call, waiting up to ms for the first.
  int take(int ms = 0) {
    int n = 0;
    pollfd p{fd_, POLLIN, 0};
    // Only the first poll waits; once something has arrived the rest is drained without waiting.
    // After a pass the default of 0 ms is enough, since a loopback datagram is already in the
    // socket's buffer when the pass returns.
    while (poll(&p, 1, n ? 0 : ms) > 0) {
      char buf[4096];
      if (recv(fd_, buf, sizeof buf, 0) > 0) n++;
    }
    return n;
  }
  uint16_t port = 0;

private:
  int fd_ = -1;
};

class Queue : public ::testing::Test {
protected:
  void SetUp() override {
    // Reads now on each call, so a test moves time just by changing the member and no pause has to
    // be waited out.
    app->clock = [this] { return now; };
    app->log = [this](const char* line) { logged += std::string(line) + "\n"; };
    ASSERT_EQ(app->rc->server_add("127.0.0.1", "s3cret", udp.port, udp.port, udp.port, RA_ROLE_ACCT,
                                  0, 0),
              0);
    ASSERT_EQ(app->set_profile(form({{"name", "acct"},
                                     {"role", "2"},
                                     {"attrname", "ident"},
                                     {"attributeid", "44"},
                                     {"data", "$sessionid"}})
                                   .get()),
              0);
    ASSERT_EQ(app->set_profile(form({{"name", "acct"},
                                     {"attrname", "ident"},
                                     {"attributeid", "40"},
                                     {"data", "$status"}})
                                   .get()),
              0);
  }
  void add_listener(const char* name, const char* retries, const char* host = "127.0.0.1",
                    const char* prof = "acct") {
    ASSERT_EQ(app->set_listener(form({{"name", name},
                                      {"type", "0"},
                                      {"retries", retries},
                                      {"hostname", host},
                                      {"profile", prof}})
                                    .get()),
              0);
  }
  // Supplies the value that the profile's $status refers to and passes no extra attributes.
  int queue(const char* name) {
    auto vars = form({{"status", "1"}});
    return app->acctq_add(name, vars.get(), nullptr);
  }
  struct stats {
    int total = 0, pending = 0;
    unsigned int acctstatus = 0, liststatus = 0;
    char acctmsg[TV_MESSAGE_MAX + 1] = "", listmsg[TV_MESSAGE_MAX + 1] = "";
  };
  // Copies under the lock, so the values can be checked after it is released. A listener that does
  // not exist gives zeros and empty messages.
  stats snapshot(const char* name) {
    std::lock_guard<std::mutex> hold(app->listeners_lock);
    const listener* l = app->listeners.find(name);
    stats copy;
    if (l) {
      copy.total = l->total;
      copy.pending = l->pending;
      copy.acctstatus = l->acctstatus;
      copy.liststatus = l->liststatus;
      memcpy(copy.acctmsg, l->acctmsg, sizeof copy.acctmsg);
      memcpy(copy.listmsg, l->listmsg, sizeof copy.listmsg);
    }
    return copy;
  }
  // Keys are "number:listener", numbered in the order of acceptance, so the first request for pbx
  // is "1:pbx". The pointer is valid only until a pass removes the entry.
  acctq_entry* entry(const char* key) { return app->acctq.find(key); }

  // now, logged and udp stand before app so that they are destroyed after it: app's clock and log
  // callbacks refer to the first two.
  int64_t now = 1000;
  std::string logged;
  silent_port udp;
  tvtest::app app;
};

TEST_F(Queue, SilentServerGetsRetriesPlusOneSendsWithGrowingPauses) {
  add_listener("pbx", "2");
  ASSERT_EQ(queue("pbx"), 0);
  acctq_entry* e = entry("1:pbx");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(tarvix::lkey2prof("1:pbx"), "pbx");

  // {seconds to advance, sends expected in that pass, interval after it}
  const struct {
    int advance;
    int sends;
    int interval;
  } steps[] = {{0, 1, 25}, {25, 0, 25}, {1, 1, 50}, {50, 0, 50}, {1, 1, 75}, {75, 0, 75}};
  // An entry is due only when now is past lasttry + interval. Tried at 1000 with a pause of 25, it
  // is left alone at 1025 and sent at 1026; with 50 it rests at 1076 and goes out at 1077. At 1152
  // it rests again, so its delay attribute keeps the value of the third try.
  for (const auto& s : steps) {
    now += s.advance;
    EXPECT_EQ(app->acctq_pass(), 1);
    EXPECT_EQ(udp.take(), s.sends) << "at " << now;
    EXPECT_EQ(e->interval, s.interval);
  }
  EXPECT_EQ(e->attempts, 3);
  uint32_t delay = 0;
  EXPECT_TRUE(radclient::vp_findint(e->list, 0, 41, &delay));
  EXPECT_EQ(delay, 77u);  // the third try, 77 s after queueing
  stats l = snapshot("pbx");
  EXPECT_EQ(l.acctstatus, unsigned(LISTEN_STATUS_TIMEOUT));
  EXPECT_STREQ(l.acctmsg, "Acct Timeout");
  EXPECT_EQ(l.pending, 1);

  // At 1153 the entry is due, but its 3 attempts exceed the 2 retries. The pass removes it, so e
  // must not be used from here on.
  now += 1;  // the retries are used up: dropped without a send
  EXPECT_EQ(app->acctq_pass(), 0);
  EXPECT_EQ(udp.take(), 0);
  l = snapshot("pbx");
  EXPECT_EQ(l.total, 1);
  EXPECT_EQ(l.pending, 0);
}

// The pause reaches 300 at the 12th try (12 x 25), so tries 13 and 14 show that it stays there.
// With 20 retries the entry outlives the loop, and the extra second makes it due each time.
TEST_F(Queue, IntervalStopsGrowingAtFiveMinutes) {
  add_listener("pbx", "20");
  ASSERT_EQ(queue("pbx"), 0);
  acctq_entry* e = entry("1:pbx");
  for (int i = 0; i < 14; i++) {
    now += e->interval + 1;
    app->acctq_pass();
  }
  EXPECT_EQ(e->attempts, 14);
  EXPECT_EQ(e->interval, 300);
  EXPECT_EQ(udp.take(), 14);
}

TEST_F(Queue, AnErrorCountsAsAnAttempt) {
  add_listener("pbx", "1", "no-such-server");
  ASSERT_EQ(queue("pbx"), 0);
  acctq_entry* e = entry("1:pbx");
  EXPECT_EQ(app->acctq_pass(), 1);
  EXPECT_EQ(e->attempts, 1);
  stats l = snapshot("pbx");
  EXPECT_EQ(l.acctstatus, unsigned(LISTEN_STATUS_ERROR));
  EXPECT_NE(strstr(l.acctmsg, "No servers"), nullptr) << l.acctmsg;
  // At 1002 the pause of 25 s still holds. The second try comes at 1026, and at 1077 the 2
  // attempts exceed the single retry, so the request is dropped.
  now += 2;  // not due again every pass
  EXPECT_EQ(app->acctq_pass(), 1);
  EXPECT_EQ(e->attempts, 1);
  now += 24;
  EXPECT_EQ(app->acctq_pass(), 1);
  EXPECT_EQ(e->attempts, 2);
  now += 51;
  EXPECT_EQ(app->acctq_pass(), 0);
  EXPECT_EQ(snapshot("pbx").pending, 0);
  EXPECT_EQ(udp.take(), 0);
}

TEST_F(Queue, BoundRefusesWithALogLine) {
  // An app of its own, because the bound of 2 requests is given as a setting when the app is
  // built.
  tvtest::app small(false, {{"tvacctqmax", "2"}});
  std::string lines;
  small->log = [&](const char* line) { lines += line; };
  ASSERT_EQ(
      small->set_profile(
          form({{"name", "a"}, {"attrname", "1"}, {"attributeid", "40"}, {"data", "1"}}).get()),
      0);
  ASSERT_EQ(
      small->set_listener(form({{"name", "pbx-east"}, {"type", "0"}, {"profile", "a"}}).get()), 0);
  auto vars = form({});
  VALUE_PAIR* extra = nullptr;
  ASSERT_EQ(small->rc->vp_append(extra, 0, 1, "bob"), 0);
  EXPECT_EQ(small->acctq_add("pbx-east", vars.get(), nullptr), 0);
  EXPECT_EQ(small->acctq_add("pbx-east", vars.get(), nullptr), 0);
  // By the time the bound is checked, extra already hangs at the end of the profile's list.
  // acctq_add has to cut it off again before it frees that list, or the caller would be left with
  // freed memory.
  EXPECT_EQ(small->acctq_add("pbx-east", vars.get(), extra), -1);
  // Refused: the extra list is still the caller's, whole.
  ASSERT_EQ(extra->next, nullptr);
  vp_free(extra);
  EXPECT_NE(lines.find("pbx-east"), std::string::npos) << lines;
  EXPECT_EQ(small->acctq.count(), 2);
  std::lock_guard<std::mutex> hold(small->listeners_lock);
  const listener* l = small->listeners.find("pbx-east");
  EXPECT_EQ(l->liststatus, unsigned(LISTEN_STATUS_ERROR));
  EXPECT_NE(strstr(l->listmsg, "full"), nullptr);
  // The refused request counts neither as received nor as pending.
  EXPECT_EQ(l->total, 2);
  EXPECT_EQ(l->pending, 2);
}

TEST_F(Queue, RequestsNeedAListenerAndAttributes) {
  auto vars = form({});
  // No such listener: refused at the lookup, and no listener exists whose status could carry the
  // reason.
  EXPECT_EQ(app->acctq_add("nobody", vars.get(), nullptr), -1);
  add_listener("pbx", "1", "", "no-such-profile");
  EXPECT_EQ(app->acctq_add("pbx", vars.get(), nullptr), -1);
  stats l = snapshot("pbx");
  EXPECT_EQ(l.liststatus, unsigned(LISTEN_STATUS_ERROR));
  EXPECT_STREQ(l.listmsg, "Request contains no attributes");
  // Extra attributes alone make a request.
  VALUE_PAIR* extra = nullptr;
  ASSERT_EQ(app->rc->vp_append(extra, 0, 40, "2"), 0);
  // The profile yields nothing, so extra becomes the whole list of the entry. It belongs to the
  // queue once accepted, which is why the test does not free it.
  EXPECT_EQ(app->acctq_add("pbx", vars.get(), extra), 0);
  // Still number 1: the two refusals above returned before the counter was raised.
  ASSERT_NE(entry("1:pbx"), nullptr);
  EXPECT_EQ(entry("1:pbx")->list, extra);
  l = snapshot("pbx");
  EXPECT_EQ(l.liststatus, unsigned(LISTEN_STATUS_OK));
  EXPECT_STREQ(l.listmsg, "");
}

TEST_F(Queue, DeletedListenersRequestsAreDropped) {
  add_listener("pbx", "3");
  ASSERT_EQ(queue("pbx"), 0);
  ASSERT_EQ(queue("pbx"), 0);
  // The queue is not cleared by the deletion check itself; the next pass finds no listener for the
  // two entries and drops them unsent, although neither has been tried.
  ASSERT_EQ(app->set_listener(form({{"name", "PBX"}, {"action", "delete"}}).get()), 0);
  EXPECT_EQ(app->acctq_pass(), 0);
  EXPECT_EQ(udp.take(), 0);
}

// With now unchanged since queueing the delay would be 0, and then the attribute is left out.
// Retries of 0 still allow this first send.
TEST_F(Queue, TryInTheSecondOfQueueingAddsNoDelay) {
  add_listener("pbx", "0");
  ASSERT_EQ(queue("pbx"), 0);
  acctq_entry* e = entry("1:pbx");
  app->acctq_pass();
  EXPECT_EQ(radclient::vp_find(e->list, 0, 41), nullptr);
}

// The queue thread itself (also run under the thread sanitizer).
class QueueThreaded : public Queue {};

TEST_F(QueueThreaded, WakesForNewRequestsAndStopsOnRequest) {
  tvtest::app live(true);
  ASSERT_EQ(
      live->rc->server_add("127.0.0.1", "s3cret", udp.port, udp.port, udp.port, RA_ROLE_ACCT, 0, 0),
      0);
  ASSERT_EQ(
      live->set_profile(
          form({{"name", "a"}, {"attrname", "1"}, {"attributeid", "40"}, {"data", "1"}}).get()),
      0);
  ASSERT_EQ(live->set_listener(form({{"name", "pbx"}, {"type", "0"}, {"profile", "a"}}).get()), 0);
  // Without this wait the call below could come first, become the queue thread itself and not
  // return.
  testsupport::wait_until([&] { return live->acctq_running == 1; });
  EXPECT_EQ(live->run_acctq(), -1);  // one queue thread at a time
  auto vars = form({});
  ASSERT_EQ(live->acctq_add("pbx", vars.get(), nullptr), 0);
  // With an empty queue the thread waits without a time limit, so only the signal from acctq_add
  // can wake it. The 10 s are a ceiling for slow machines, not an expected delay.
  EXPECT_EQ(udp.take(10000), 1);  // sent at once, not at the next pass

  const auto start = std::chrono::steady_clock::now();
  // Returns only when the thread has left its loop. The stop flag is looked at between passes, so
  // a send in progress is finished first, and the time allowed below has to cover that.
  live->stop_acctq();
  EXPECT_EQ(live->acctq_running, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
