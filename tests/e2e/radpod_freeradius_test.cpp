// The Disconnect/CoA listener against FreeRADIUS's own radclient as the sender, and the bulk
// engine against a private FreeRADIUS on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "radclient/radclient.h"
#include "tests/e2e/radius_freeradius.h"
#include "tests/support/net.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"
#include "tests/support/wait.h"

namespace {

// Tests both directions of the radclient library over loopback with one shared secret. For the
// listener, the fixture opens it on a free port and runs the radclient program as a subprocess;
// the verdict travels as the User-Name, comes back through the owner's callback and is judged from
// the program's printed output. For the bulk engine, run_async calls one callback to fill each
// slot and another to report each result, and both keep their counts in a tally that the test
// compares once the run has returned.
const char* const kPodSecret = "e2e-Secret";
const char* const radclient_program = "/usr/bin/radclient";

using testsupport::free_udp_port;

// The owner: the verdict is the User-Name read as a number.
struct owner {
  // Guards messages, which on_message appends to while the test body drains it through take().
  std::mutex mutex;
  std::vector<std::string> messages;
  // Attribute 1 of vendor 0 is User-Name. "404" becomes verdict 404; a request without the
  // attribute, or with text that is no number, becomes 0, which is acknowledged.
  static int on_request(void*, int, VALUE_PAIR* list) {
    char* name = nullptr;
    radclient::vp_finddata(list, 0, 1, &name);
    return name ? atoi(name) : 0;
  }
  static void on_message(void* user, const char* text) {
    auto* o = static_cast<owner*>(user);
    std::lock_guard<std::mutex> lock(o->mutex);
    o->messages.emplace_back(text);
  }
  // Swapping empties the store, so each call returns only what arrived since the last one; the
  // refusal test relies on this for its second comparison.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(messages);
    return out;
  }
};

class PodListener : public ::testing::Test {
protected:
  void SetUp() override {
    if (access(radclient_program, X_OK) != 0) GTEST_SKIP() << "freeradius-utils is not installed";
    ASSERT_EQ(rc.dict_builtin(), 0);
  }
  // The listener holds a pointer to `who`, which is declared after rc and so destroyed before it;
  // stopping here keeps callbacks from reaching a dead owner. GoogleTest also runs this after a
  // skipped SetUp, when start() was never called.
  void TearDown() override { rc.pod_stop(); }

  void start() {
    port = free_udp_port();
    ASSERT_EQ(rc.pod_start(&who, owner::on_request, owner::on_message, port), 0);
    // The second condition ends the wait early when the listener has given up, so the assertion
    // below can show its error instead of waiting out the deadline.
    testsupport::wait_until([&] { return rc.pod_socket >= 0 || !rc.pod_running; });
    ASSERT_GE(rc.pod_socket.load(), 0) << (rc.get_error() ? rc.get_error() : "");
  }

  // radclient's output for one request of the kind ("disconnect" or "coa").
  std::string send(const std::string& kind, const std::string& user, const char* key = kPodSecret) {
    const std::string request = dir.file("request");
    if (FILE* f = fopen(request.c_str(), "w")) {
      fprintf(f, "User-Name = \"%s\"\n", user.c_str());
      fclose(f);
    }
    // One try with a one-second timeout makes an unanswered request end quickly in "No reply from
    // server". -x prints the attributes of the answer, and 2>&1 brings error text into the same
    // pipe. The shell splits this line, so key and kind must be plain words.
    const std::string command = std::string(radclient_program) + " -x -r 1 -t 1 -f " + request +
                                " 127.0.0.1:" + std::to_string(port) + " " + kind + " " + key +
                                " 2>&1";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  }

  testsupport::TempDir dir;
  radclient rc;
  owner who;
  uint16_t port = 0;
};

using testsupport::has;

TEST_F(PodListener, AnswersRadclientByTheCallbacksVerdict) {
  ASSERT_EQ(rc.server_add("127.0.0.1", kPodSecret, 0, 0, 0, 12, 0, 1), 0);
  start();
  // 0 and -1 give a bare ACK and NAK. A positive verdict is also sent as the Error-Cause: 201 goes
  // with an ACK, 404 with a NAK. -2 keeps the listener silent.
  struct {
    const char* verdict;
    const char* disconnect;  // radclient's line for the answer; null: no answer
    const char* coa;
    const char* error_cause;  // null: none
  } cases[] = {
      {"0", "Received Disconnect-ACK", "Received CoA-ACK", nullptr},
      {"201", "Received Disconnect-ACK", "Received CoA-ACK",
       "Error-Cause = Residual-Context-Removed"},
      {"404", "Received Disconnect-NAK", "Received CoA-NAK", "Error-Cause = Invalid-Request"},
      {"-1", "Received Disconnect-NAK", "Received CoA-NAK", nullptr},
      {"-2", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    for (const char* kind : {"disconnect", "coa"}) {
      SCOPED_TRACE(std::string(kind) + " " + c.verdict);
      const std::string out = send(kind, c.verdict);
      const char* expected = std::string(kind) == "disconnect" ? c.disconnect : c.coa;
      if (!expected) {
        // Silence must show as radclient's own timeout message; empty output, as when the program
        // could not be run, fails here.
        EXPECT_TRUE(has(out, "No reply from server")) << out;
        continue;
      }
      // radclient prints the answer only once its Response Authenticator checked out.
      EXPECT_TRUE(has(out, expected)) << out;
      EXPECT_EQ(has(out, "Error-Cause"), c.error_cause != nullptr) << out;
      if (c.error_cause) {
        EXPECT_TRUE(has(out, c.error_cause)) << out;
      }
    }
  }
  EXPECT_TRUE(who.take().empty());
}

TEST_F(PodListener, RefusesUnlistedSendersAndWrongSecrets) {
  ASSERT_EQ(rc.server_add("127.0.0.2", kPodSecret, 0, 0, 0, 12, 0, 1), 0);
  start();
  EXPECT_TRUE(has(send("disconnect", "0"), "No reply from server"));
  EXPECT_EQ(who.take(), std::vector<std::string>{
                            "Client IP '127.0.0.1' not registered as a disconnect server"});

  // Registered while the listener is running: the next request gets past the address check and
  // fails on the secret instead.
  ASSERT_EQ(rc.server_add("127.0.0.1", kPodSecret, 0, 0, 0, 12, 0, 1), 0);
  EXPECT_TRUE(has(send("coa", "0", "not-the-secret"), "No reply from server"));
  EXPECT_EQ(who.take(),
            std::vector<std::string>{"Authenticator validation failed for disconnect request from "
                                     "'127.0.0.1'. (Check shared secrets)"});
}

// ---- bulk engine against FreeRADIUS -------------------------------------------------------

struct tally {
  // Plain counters without a lock, so the two callbacks must not run at the same time.
  long issued = 0, reported = 0, answered = 0, expired = 0, other = 0;
  int concurrency = 0;
  bool bounds_kept = true;
  std::string first_other;

  // With concurrency 32, 40 issued and 8 reported leave 32 outstanding, which is allowed; 41
  // issued would make 33 and clear the flag for good. A negative number means more reports than
  // requests.
  void check() {
    const long outstanding = issued - reported;
    if (outstanding < 0 || outstanding > concurrency) bounds_kept = false;
  }
  static void on_request(radclient* rc, RA_PARMS* slot, void* user) {
    auto* t = static_cast<tally*>(user);
    char id[32];
    snprintf(id, sizeof id, "bulk-%ld", t->issued + 1);
    VALUE_PAIR* list = nullptr;
    // Attribute 40 with value 1 is an accounting Start, and 44 is the session id.
    rc->vp_append_num(list, 0, 40, 1);
    rc->vp_append(list, 0, 44, id);
    rc->tx_acct(slot, "bulk", list, nullptr);
    vp_free(list);
    // Only a request really sent is counted, so a failed send leaves its number to the next id.
    if (slot->result == RA_RESULT_SENT) t->issued++;
    t->check();
  }
  static void on_response(RA_PARMS*, void* user, void*, RA_RESPONSE* r) {
    auto* t = static_cast<tally*>(user);
    t->reported++;
    if (r->result == RA_RESULT_ACCEPT) {
      t->answered++;
    } else if (r->result == RA_RESULT_NORESPONSE) {
      t->expired++;
    } else {
      // The post-increment is zero only the first time, so the first unexpected message is kept
      // for the failure text.
      if (!t->other++) t->first_other = r->message ? r->message : "";
    }
    t->check();
  }
};

TEST(BulkFreeRadius, EveryRequestAnsweredOrExpiredOnce) {
  if (!radtest::freeradius::program()) GTEST_SKIP() << "freeradius is not installed";
  testsupport::TempDir dir;
  radtest::freeradius server(SOURCE_DIR "/tests/e2e/radius", dir.path(), kPodSecret, false);
  ASSERT_TRUE(server.ready()) << server.error();
  radclient rc;
  ASSERT_EQ(rc.dict_builtin(), 0);
  ASSERT_EQ(rc.server_add("127.0.0.1", kPodSecret, server.auth_port, server.acct_port, 3, 0, 5), 0);
  std::atomic<bool> stop{false};
  for (int concurrency : {1, 32, 255}) {
    SCOPED_TRACE(concurrency);
    // A fresh tally for each round, so ids start again at bulk-1 and the totals are for this
    // concurrency alone.
    tally t;
    t.concurrency = concurrency;
    char error[1024];
    ASSERT_EQ(rc.run_async(5, concurrency, 20000, 0, stop, tally::on_request, tally::on_response,
                           &t, error, sizeof error),
              0)
        << error;
    EXPECT_EQ(t.issued, 20000);
    EXPECT_EQ(t.reported, t.issued);
    EXPECT_EQ(t.answered + t.expired, t.reported);
    EXPECT_EQ(t.other, 0) << t.first_other;
    EXPECT_TRUE(t.bounds_kept);
    EXPECT_GT(t.answered, 19000);  // a few may expire on a loaded machine, not many
  }
  if (::testing::Test::HasFailure()) std::cerr << server.log();
}

}  // namespace
