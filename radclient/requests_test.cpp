/*
 * Runs the request operations against responders on the loopback address and checks both the
 * response and the counters in the server records. The fixture loads the built-in dictionary and
 * adds servers, and each test then sends through the public calls. A responder without a handler
 * stays silent, which drives the time-out, back-off and failover cases. The threaded test needs no
 * fixture: it rebuilds the list under running requests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "radclient/radclient.h"
#include "tests/e2e/radius_responder.h"

namespace {

using radtest::responder;

const std::string secret = "s3cret";

struct Requests : ::testing::Test {
  void SetUp() override { ASSERT_EQ(rc.dict_builtin(), 0); }
  // Returns the newest record, found at the end of the list. A numeric address gives just one
  // record even with the Disconnect and CoA roles, so the counters of a request are all in the
  // record returned.
  RA_SERVER* add(uint16_t port, int retries, int timeout, int roles = 15,
                 const char* address = "127.0.0.1") {
    EXPECT_EQ(rc.server_add(address, secret.c_str(), port, port, port, roles, retries, timeout), 0);
    RA_SERVER* s = rc.server_list;
    while (s && s->next) s = s->next;
    return s;
  }
  radclient rc;
};

TEST_F(Requests, NoServerOfTheRoleSendsNothing) {
  responder peer(radtest::accept_all(secret));
  // With the authentication role alone, accounting and Disconnect find no candidate. The second
  // row has the right role but an unknown name, and ends in the same kind of message.
  add(peer.port(), 1, 1, RA_ROLE_AUTH);
  struct {
    std::function<RA_RESPONSE*()> call;
    const char* message;
  } rows[] = {
      {[&] { return rc.acct("alice", nullptr); },
       "No servers with an accounting role found.  Please use server_add() before auth"},
      {[&] { return rc.auth("other", "alice", "pw", 1, nullptr); },
       "No servers with an authentication role found.  Please use server_add() before auth"},
      {[&] { return rc.disconnect("alice", nullptr); },
       "No servers with a Disconnect/CoA role found.  Please use server_add() before auth"},
  };
  for (const auto& row : rows) {
    RA_RESPONSE* r = row.call();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->result, -1);
    EXPECT_STREQ(r->message, row.message);
    radclient::noresponse(r);
  }
  // The responder would have accepted anything, so zero shows that the refusals came before any
  // send.
  EXPECT_EQ(peer.received(), 0);
}

TEST_F(Requests, EveryRoleGetsItsAnswerAndCounts) {
  const radtest::bytes reply = radtest::attr(18, radtest::text("welcome"));
  responder peer([&](responder& self, const responder::request& q) {
    const uint8_t code = q.packet[0];
    const bool nak = radtest::find(radtest::attributes(q.packet), 1)->value == radtest::text("nak");
    // Picks the reply code from the request code. Access-Request 1 gets 2 or, for the user "nak",
    // 3; accounting 4 gets 5 whatever the user. Disconnect 40 gets 41 or 42 and CoA 43 gets 44 or
    // 45, hence plus 1 or plus 2.
    uint8_t answer = code == 1 ? (nak ? 3 : 2) : code == 4 ? 5 : uint8_t(code + (nak ? 2 : 1));
    self.reply(q, radtest::answer(q.packet, answer, secret, reply, code == 1));
  });
  RA_SERVER* s = add(peer.port(), 1, 1);
  struct {
    std::function<RA_RESPONSE*()> call;
    int result;
  } rows[] = {
      {[&] { return rc.auth("alice", "pw", 1, nullptr); }, 1},
      {[&] { return rc.auth(s, "nak", "pw", 2, nullptr); }, 0},
      {[&] { return rc.acct(s, "alice", nullptr); }, 1},
      {[&] { return rc.disconnect("127.0.0.1", "alice", nullptr); }, 1},
      {[&] { return rc.disconnect("nak", nullptr); }, 0},
      {[&] { return rc.coa(s, "alice", nullptr); }, 1},
      {[&] { return rc.coa("nak", nullptr); }, 0},
  };
  for (const auto& row : rows) {
    RA_RESPONSE* r = row.call();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->result, row.result);
    EXPECT_EQ(r->message, nullptr);
    ASSERT_NE(r->reply, nullptr);
    EXPECT_STREQ(r->reply->data, "welcome");
    radclient::noresponse(r);
  }
  // Four rows expect result 1 and three expect 0. A refusal is still an answer, so it counts among
  // the rejects and not the failures.
  EXPECT_EQ(s->accepts, 4);
  EXPECT_EQ(s->rejects, 3);
  EXPECT_EQ(s->requests, 7);
  EXPECT_EQ(s->failures, 0);
}

TEST_F(Requests, IPv6Server) {
  responder peer(radtest::accept_all(secret), AF_INET6);
  add(peer.port(), 1, 1, 15, "::1");
  RA_RESPONSE* r = rc.auth("alice", "pw", 1, nullptr);
  EXPECT_EQ(r->result, 1);
  radclient::noresponse(r);
}

// The first server is a bound port that never answers.
TEST_F(Requests, FailoverGoesToTheNextServerWhileTheFirstBacksOff) {
  responder silent;
  responder peer(radtest::accept_all(secret));
  // Both servers are fresh and therefore usable, so list order decides and the silent one is asked
  // first.
  RA_SERVER* first = add(silent.port(), 1, 1);
  RA_SERVER* second = add(peer.port(), 1, 1);

  RA_RESPONSE* r = rc.auth("alice", "pw", 1, nullptr);
  EXPECT_EQ(r->result, 2);
  EXPECT_GE(r->elapsed, 900u);
  radclient::noresponse(r);
  // Two sends were made against a retry count of 1, so the failover loop has no attempts left and
  // the second server is not asked within this call.
  EXPECT_EQ(first->requests, 2);
  EXPECT_EQ(second->requests, 0);

  const auto start = std::chrono::steady_clock::now();
  // The first server's last request is seconds old and unanswered. With a window of 1 s and at
  // least one failure its back-off lasts 11 s or more, so the pick moves to the second.
  r = rc.auth("alice", "pw", 1, nullptr);
  EXPECT_EQ(r->result, 1);
  radclient::noresponse(r);
  // Not one more send to the first server (the counts); the bound, four times its 1 s time-out
  // and 30 s, only catches a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4 * 1000 + 30000));
  EXPECT_EQ(first->requests, 2);
  EXPECT_EQ(second->requests, 1);
  EXPECT_EQ(silent.received(), 2);
}

TEST_F(Requests, ServerPastItsRetriesIsTriedOncePerExchangeUntilTheAttemptsAreSpent) {
  responder silent;
  // A time-out of 0 makes the window, and with it the back-off, zero seconds long.
  RA_SERVER* s = add(silent.port(), 3, 0);
  // Ten failures against three retries put the server past its limit, so each exchange is cut to
  // one send.
  s->failures = 10;
  s->last_request = radclient::server_clock() - 1000;
  RA_RESPONSE* r = rc.auth("alice", "pw", 1, nullptr);
  EXPECT_EQ(r->result, 2);
  radclient::noresponse(r);
  // Three exchanges of one send each: the loop stops when attempts reach the retry count of 3.
  EXPECT_EQ(s->requests, 3);
}

// Eight threads send while another rebuilds the list: every request is answered or finds no
// server, and nothing races.
TEST(RequestsThreaded, RebuildWhileSending) {
  radclient rc;
  responder peer(radtest::accept_all(secret));
  auto rebuild = [&] {
    // Between these two calls the list is empty, and a request that falls in the gap correctly
    // finds no server.
    rc.server_clear();
    rc.server_add("127.0.0.1", secret.c_str(), peer.port(), peer.port(), peer.port(), 15, 2, 2);
  };
  // Fills the list before any sender starts.
  rebuild();
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, unlisted{0}, wrong{0};
  std::thread rebuilder([&] {
    while (!done) {
      rebuild();
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // paces the rebuilds
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; t++) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 40; i++) {
        // Neighbouring threads and successive rounds alternate between authentication and
        // accounting, so both kinds run at the same time.
        RA_RESPONSE* r =
            (i + t) % 2 ? rc.auth("alice", "pw", 1, nullptr) : rc.acct("alice", nullptr);
        if (r->result == 1)
          answered++;
        else if (r->result == -1 && r->message &&
                 std::string(r->message).rfind("No servers with an ", 0) == 0)
          unlisted++;
        else
          wrong++;
        radclient::noresponse(r);
      }
    });
  }
  // Senders are joined first, so the rebuilds go on until the last request has returned.
  for (auto& t : senders) t.join();
  done = true;
  rebuilder.join();
  EXPECT_EQ(wrong, 0);
  // 8 threads times 40 requests; each one must end in one of the two permitted ways.
  EXPECT_EQ(answered + unlisted, 320);
  EXPECT_GT(answered, 0);
}

}  // namespace
