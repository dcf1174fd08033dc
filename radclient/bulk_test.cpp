#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "radclient/radclient.h"
#include "tests/e2e/radius_responder.h"
#include "tests/support/wait.h"

namespace {

using radtest::bytes;
const std::string kBulkSecret = "bulk-Secret";
using clock_type = std::chrono::steady_clock;

// What the callbacks saw. Request n carries Acct-Session-Id "n" and the context n.
struct tally {
  radclient* rc = nullptr;
  long issued = 0, reported = 0;
  int max_outstanding = 0, concurrency = 0;
  bool bounds_kept = true;
  std::set<int> identifiers;
  struct outcome {
    long request;
    int result;
    uint32_t elapsed;
    std::string klass, message;
  };
  std::vector<outcome> outcomes;
  clock_type::time_point start = clock_type::now(), last_issue;

  void check() {
    const long outstanding = issued - reported;
    if (outstanding < 0 || outstanding > concurrency) bounds_kept = false;
    if (outstanding > max_outstanding) max_outstanding = int(outstanding);
  }
  static void on_request(radclient* rc, RA_PARMS* slot, void* user) {
    auto* t = static_cast<tally*>(user);
    VALUE_PAIR* list = nullptr;
    const std::string id = std::to_string(t->issued + 1);
    rc->vp_append_num(list, 0, 40, 1);
    rc->vp_append(list, 0, 44, id.c_str());
    rc->tx_acct(slot, "bulk", list, reinterpret_cast<void*>(t->issued + 1));
    vp_free(list);
    if (slot->result == RA_RESULT_SENT) {
      t->issued++;
      t->identifiers.insert(slot->identifier);
      t->last_issue = clock_type::now();
      t->check();
    }
  }
  static void on_response(RA_PARMS*, void* user, void* context, RA_RESPONSE* r) {
    auto* t = static_cast<tally*>(user);
    t->reported++;
    t->check();
    char* klass = nullptr;
    radclient::vp_finddata(r->reply, 0, 25, &klass);
    t->outcomes.push_back({long(reinterpret_cast<intptr_t>(context)), r->result, r->elapsed,
                           klass ? klass : "", r->message ? r->message : ""});
  }
};

std::string session(const bytes& request) {
  auto attrs = radtest::attributes(request);
  const radtest::attribute* a = radtest::find(attrs, 44);
  return a ? std::string(a->value.begin(), a->value.end()) : "";
}

// An Accounting-Response naming the request it answers in Class.
bytes named_answer(const bytes& request, uint8_t code = 5) {
  return radtest::answer(request, code, kBulkSecret,
                         radtest::attr(25, radtest::text("r" + session(request))));
}

class Bulk : public ::testing::Test {
protected:
  void SetUp() override { rc.dict_builtin(); }
  void add_server(uint16_t port) {
    ASSERT_EQ(rc.server_add("127.0.0.1", kBulkSecret.c_str(), port, port, 3, 0, 1), 0);
  }
  int run(int timeout, int concurrency, int limit, int duration = 0) {
    t.rc = &rc;
    t.concurrency = concurrency < 1 ? 10 : concurrency > 255 ? 255 : concurrency;
    t.start = clock_type::now();
    return rc.run_async(timeout, concurrency, limit, duration, stop, tally::on_request,
                        tally::on_response, &t, error, sizeof error);
  }
  radclient rc;
  tally t;
  std::atomic<bool> stop{false};
  char error[1024] = "x";
};

TEST_F(Bulk, RequestLimitGivesExactlyThatManyOutcomes) {
  radtest::responder peer(radtest::accept_all(kBulkSecret));
  add_server(peer.port());
  ASSERT_EQ(run(2, 32, 100), 0);
  EXPECT_STREQ(error, "");
  EXPECT_EQ(t.issued, 100);
  EXPECT_EQ(t.reported, 100);
  EXPECT_TRUE(t.bounds_kept);
  std::set<long> answered;
  for (const auto& o : t.outcomes) {
    EXPECT_EQ(o.result, 1) << o.message;
    answered.insert(o.request);
  }
  EXPECT_EQ(answered.size(), 100u);
  EXPECT_EQ(rc.server_list->accepts.load(), 100);
  EXPECT_EQ(rc.server_list->failures.load(), 0);
}

TEST_F(Bulk, IPv6ServerIsAnsweredOnTheIPv6Socket) {
  std::unique_ptr<radtest::responder> peer;
  try {
    peer = std::make_unique<radtest::responder>(radtest::accept_all(kBulkSecret), AF_INET6);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  ASSERT_EQ(rc.server_add("::1", kBulkSecret.c_str(), peer->port(), peer->port(), 3, 0, 1), 0);
  ASSERT_EQ(run(2, 8, 20), 0) << error;
  EXPECT_EQ(t.reported, 20);
  for (const auto& o : t.outcomes) EXPECT_EQ(o.result, 1) << o.message;
}

// Concurrency 0 runs 10 slots, 300 runs 255; a silent server gets one result 2 per request
// about one time-out after it was sent (expiry looks once a second).
TEST_F(Bulk, SilentServerExpiresEverySlotOnce) {
  radtest::responder peer;  // never answers
  add_server(peer.port());
  for (int concurrency : {0, 300}) {
    SCOPED_TRACE(concurrency);
    t = tally{};
    const int slots = concurrency == 0 ? 10 : 255;
    const auto t0 = clock_type::now();
    ASSERT_EQ(run(1, concurrency, slots), 0);
    const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    EXPECT_EQ(t.issued, slots);
    EXPECT_EQ(t.max_outstanding, slots);
    EXPECT_EQ(t.identifiers.size(), size_t(slots));
    EXPECT_EQ(*t.identifiers.begin(), 1);
    EXPECT_EQ(*t.identifiers.rbegin(), slots);
    ASSERT_EQ(t.outcomes.size(), size_t(slots));
    for (const auto& o : t.outcomes) {
      EXPECT_EQ(o.result, 2);
      EXPECT_GE(o.elapsed, 1000u);
      EXPECT_LT(o.elapsed, 4 * 1000u + 30000u);  // only a hang
    }
    EXPECT_GE(seconds, 1.0);
    EXPECT_LT(seconds, 4 * 1 + 30.0);
  }
}

// Answers from another port, forged answers and a late answer to an expired request are
// ignored: each request is reported once, with its own answer.
TEST_F(Bulk, OnlyTheSlotsOwnAnswerIsTaken) {
  std::vector<radtest::responder::request> held;
  std::mutex mutex;
  radtest::responder peer([&](radtest::responder& r, const radtest::responder::request& q) {
    const std::string id = session(q.packet);
    if (id == "1") {  // answered only after the next request went out on the same slot
      std::lock_guard<std::mutex> lock(mutex);
      held.push_back(q);
      return;
    }
    r.reply_elsewhere(q, radtest::answer(q.packet, 5, kBulkSecret,
                                         radtest::attr(25, radtest::text("elsewhere"))));
    bytes forged = named_answer(q.packet);
    forged[5] ^= 1;
    r.reply(q, forged);
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& late : held) r.reply(late, named_answer(late.packet));  // same identifier
      held.clear();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the decoys are read first
    r.reply(q, named_answer(q.packet));
  });
  add_server(peer.port());
  ASSERT_EQ(run(1, 1, 3), 0);
  ASSERT_EQ(t.outcomes.size(), 3u);
  EXPECT_EQ(t.outcomes[0].request, 1);
  EXPECT_EQ(t.outcomes[0].result, 2);
  for (int i : {1, 2}) {
    EXPECT_EQ(t.outcomes[size_t(i)].request, i + 1);
    EXPECT_EQ(t.outcomes[size_t(i)].result, 1) << t.outcomes[size_t(i)].message;
    EXPECT_EQ(t.outcomes[size_t(i)].klass, "r" + std::to_string(i + 1));
  }
  EXPECT_EQ(t.identifiers, std::set<int>{1});
}

// An authentic answer with a code that does not fit is this request's answer: reported
// once as invalid, not again at expiry.
TEST_F(Bulk, AuthenticButInvalidAnswerIsReportedOnce) {
  radtest::responder peer([](radtest::responder& r, const radtest::responder::request& q) {
    r.reply(q, named_answer(q.packet, 2));
  });
  add_server(peer.port());
  ASSERT_EQ(run(1, 4, 4), 0);
  ASSERT_EQ(t.outcomes.size(), 4u);
  for (const auto& o : t.outcomes) {
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.message,
              "Invalid command code 2 received in response to Accounting-Request. Only "
              "Accounting-Response (5) is valid");
  }
}

TEST_F(Bulk, DurationStopsIssuingOneTimeoutBeforeItsEnd) {
  radtest::responder peer(radtest::accept_all(kBulkSecret));
  add_server(peer.port());
  // A duration not above the time-out becomes twice the time-out: issuing for 1 s.
  ASSERT_EQ(run(1, 4, 0, 1), 0);
  const double issuing = std::chrono::duration<double>(t.last_issue - t.start).count();
  const double total = std::chrono::duration<double>(clock_type::now() - t.start).count();
  EXPECT_GT(t.issued, 4);
  EXPECT_EQ(t.reported, t.issued);
  // The engine counts whole milliseconds from its own start: a last request may leave a
  // fraction of a millisecond past the second as this clock sees it.
  EXPECT_LT(issuing, 1.05);
  EXPECT_GT(issuing, 0.5);
  EXPECT_LT(total, 4.0);
}

TEST_F(Bulk, EndsWithoutRequestsOrWithTheirFailure) {
  // No accounting server: the request callback fails and its text ends the run.
  ASSERT_EQ(rc.server_add("127.0.0.1", kBulkSecret.c_str(), 1, 1, 1, 0, 1), 0);
  EXPECT_EQ(run(1, 4, 10), -1);
  EXPECT_STREQ(error,
               "No servers with an accounting role found.  Please use server_add() before auth");
  EXPECT_EQ(t.issued, 0);
  // A stop requested before the start sends nothing.
  stop = true;
  EXPECT_EQ(run(1, 4, 10), 0);
  EXPECT_STREQ(error, "");
  // A request callback with nothing to send ends the run once nothing is outstanding.
  stop = false;
  EXPECT_EQ(
      rc.run_async(
          1, 4, 0, 0, stop, [](radclient*, RA_PARMS* s, void*) { s->result = RA_RESULT_IDLE; },
          tally::on_response, &t, error, sizeof error),
      0);
  EXPECT_TRUE(t.outcomes.empty());
}

// Another thread rebuilds the server list under the run and then stops it: answers for
// requests whose server left the list count for nobody, and the stop ends the run.
TEST(BulkThreaded, ListRebuiltAndStoppedFromAnotherThread) {
  radtest::responder peer(radtest::accept_all(kBulkSecret));
  radclient rc;
  rc.dict_builtin();
  ASSERT_EQ(rc.server_add("127.0.0.1", kBulkSecret.c_str(), peer.port(), peer.port(), 3, 0, 1), 0);
  std::atomic<bool> stop{false};
  // The rebuilding starts once the run has sent its first request, so the run always has
  // something in flight while the list changes under it.
  static std::atomic<bool> first_sent;
  first_sent = false;
  std::thread rebuilder([&] {
    testsupport::wait_until([] { return first_sent.load(); });
    for (int i = 0; i < 200; i++) {  // paced, so that the run's requests come between rebuilds
      rc.server_clear();
      rc.server_add("127.0.0.1", kBulkSecret.c_str(), peer.port(), peer.port(), 3, 0, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
  });
  tally t;
  t.rc = &rc;
  t.concurrency = 16;
  char error[1024];
  const int result = rc.run_async(
      1, 16, 0, 0, stop,
      [](radclient* c, RA_PARMS* slot, void* user) {
        tally::on_request(c, slot, user);
        if (static_cast<tally*>(user)->issued > 0) first_sent = true;
      },
      tally::on_response, &t, error, sizeof error);
  rebuilder.join();
  // A request callback may find the list empty for a moment: that ends the run with its text.
  if (result != 0) {
    EXPECT_STREQ(error,
                 "No servers with an accounting role found.  Please use server_add() before auth");
  }
  EXPECT_TRUE(t.bounds_kept);
  EXPECT_LE(t.reported, t.issued);
  EXPECT_GT(t.issued, 0);
  // The last record counts only answers to requests that went to it.
  std::shared_lock<writer_first_lock> lock(rc.server_lock);
  ASSERT_NE(rc.server_list, nullptr);
  EXPECT_LE(rc.server_list->accepts.load(), rc.server_list->requests.load());
}

}  // namespace
