/*
 * Posts forms to the application's set_ methods and checks what its lists, the RADIUS engine, the
 * get_ methods and the written files hold afterwards. Each test builds its own tvtest::app, so no
 * record passes from one test to the next. keep_secret and stored_secret work as a pair: the first
 * changes a record in memory and the second reads the file back, so a write_config must come
 * between them for the change to be seen. The tests that start threads join them before they
 * assert on the outcome, because a fatal assertion returns from the test at once.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/registry.h"
#include "tarvix/tarvix.h"
#include "tests/support/tarvix_app.h"
#include "tests/support/wait.h"

namespace {

using tvtest::form;

// Null for a name the list does not hold, which is how a refused save is shown to have added
// nothing. The secrets test looks the entry up again after each save instead of keeping the
// pointer.
const server_entry* server(tvtest::app& app, const char* name) { return app->servers.find(name); }

// Asks the engine's own selection for the authentication role, not the application's list, so it
// shows whether a change has reached the engine. The picked pointer is only compared with null,
// and that while the read lock is held.
bool engine_has(tvtest::app& app, const char* name) {
  std::shared_lock<writer_first_lock> hold(app->rc->server_lock);
  return app->rc->server_pick(RA_ROLE_AUTH, name) != nullptr;
}

// A port is taken from the form if it is valid, else from the server's setting if that is valid,
// else from the protocol. In the second row the posted 0 is no port, so 1645 is used; in the third
// both the blank field and 70000 fail, so 1812, 1813 and 3799 remain. A timeout of 0 or less
// becomes 2 and negative retries become 0.
TEST(ServerAccessors, DefaultsAndLimits) {
  const struct {
    const char* authport_setting;  // the RADIUS server's ports, all three alike
    const char* timeout;
    const char* retries;
    const char* port;  // posted for all three ports
    int want_timeout, want_retries, want_auth, want_acct, want_disc;
  } rows[] = {
      {nullptr, "0", "-1", nullptr, 2, 0, 1812, 1813, 3799},  // nothing set: protocol ports
      {"1645", "-3", "0", "0", 2, 0, 1645, 1645, 1645},       // the RADIUS server's setting
      {"70000", "5", "3", "", 5, 3, 1812, 1813, 3799},        // invalid setting, blank field
      {"1645", "9", "1", "1700", 9, 1, 1700, 1700, 1700},     // given ports stay
      {nullptr, "abc", "", "65536", 2, 0, 1812, 1813, 3799},  // not a number reads as 0
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "timeout " << r.timeout << " retries " << r.retries
                                    << " port " << (r.port ? r.port : "(absent)"));
    const char* s = r.authport_setting;
    // A null setting leaves the three names out of the configuration altogether. Both branches
    // spell out their type because a bare braced list cannot be an operand of the conditional
    // operator.
    tvtest::app app(false,
                    s ? std::initializer_list<std::pair<const char*, const char*>>{{"AuthPort", s},
                                                                                   {"AcctPort", s},
                                                                                   {"DiscPort", s}}
                      : std::initializer_list<std::pair<const char*, const char*>>{});
    auto f = form({{"name", "localhost"}, {"timeout", r.timeout}, {"retries", r.retries}});
    // A null port means the fields are absent from the form, while the third row's "" posts them
    // blank; both must lead to the same fallback.
    if (r.port)
      for (const char* k : {"authport", "acctport", "discport"})
        aa_set(f.get(), k, r.port, AA_COPYVAL);
    ASSERT_EQ(app->set_server(f.get()), 0);
    // Posted in lower case and looked up in upper case: names match whatever their case.
    const server_entry* e = server(app, "LOCALHOST");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->timeout, r.want_timeout);
    EXPECT_EQ(e->retries, r.want_retries);
    EXPECT_EQ(e->authport, r.want_auth);
    EXPECT_EQ(e->acctport, r.want_acct);
    EXPECT_EQ(e->discport, r.want_disc);
  }
}

TEST(ServerAccessors, SecretsKeysAndTheFormRoundTrip) {
  tvtest::app app;
  // Exactly at the limit, so it must be stored whole; long_key below is one character more and
  // must be refused.
  const std::string key32(TV_AUTHKEY_MAX, 'k');
  ASSERT_EQ(app->set_server(
                form({{"name", "127.0.0.1"}, {"secret", "s3"}, {"authkey", key32.c_str()}}).get()),
            0);
  // The edit page posts the placeholder for an unchanged secret.
  ASSERT_EQ(
      app->set_server(
          form({{"name", "127.0.0.1"}, {"secret", "NOCHANGE"}, {"authkey", "NOCHANGE"}}).get()),
      0);
  // Both forms are gone by now, as each was a temporary of its own statement, so the entry cannot
  // depend on their memory.
  EXPECT_STREQ(server(app, "127.0.0.1")->secret, "s3");
  EXPECT_EQ(std::string(server(app, "127.0.0.1")->authkey), key32);

  // A secret the engine cannot send whole, or a key longer than the web service compares, is
  // refused with the reason, not cut; nothing changes.
  const std::string long_secret(RA_SECRET_MAX + 1, 'x'), long_key(TV_AUTHKEY_MAX + 1, 'z');
  const struct {
    const char* field;
    const std::string& value;
    std::string error;
  } too_long[] = {
      {"secret", long_secret,
       "Shared secret too long (" + std::to_string(RA_SECRET_MAX + 1) + " characters, at most " +
           std::to_string(RA_SECRET_MAX) + ")"},
      {"authkey", long_key, "WS auth key too long (33 characters, at most 32)"},
  };
  for (const auto& c : too_long) {
    SCOPED_TRACE(c.field);
    // An existing record must keep both its secret and its key, also the one the refused form did
    // not mention.
    EXPECT_EQ(app->set_server(form({{"name", "127.0.0.1"}, {c.field, c.value.c_str()}}).get()), -1);
    EXPECT_EQ(app->get_error(), c.error);
    EXPECT_STREQ(server(app, "127.0.0.1")->secret, "s3");
    EXPECT_EQ(std::string(server(app, "127.0.0.1")->authkey), key32);
    // The same value under a new name: the refusal must not leave a record behind that has a name
    // but lacks the refused field.
    EXPECT_EQ(app->set_server(form({{"name", "other"}, {c.field, c.value.c_str()}}).get()), -1);
    EXPECT_EQ(server(app, "other"), nullptr);
  }
  // The longest secret that is accepted, which together with the refusal at one character more
  // pins the limit from both sides.
  const std::string max_secret(RA_SECRET_MAX, 'y');
  ASSERT_EQ(app->set_server(form({{"name", "127.0.0.1"}, {"secret", max_secret.c_str()}}).get()),
            0);
  EXPECT_EQ(std::string(server(app, "127.0.0.1")->secret), max_secret);

  // The registry works on the form's own context, so what get_server sets through page is read
  // back through shown.
  auto shown = form({});
  registry page(shown.get());
  ASSERT_EQ(app->get_server(&page, "127.0.0.1"), 0);
  // The stored secret itself is filled in, not the placeholder. The port and timeout below were
  // never posted, so they show the defaults as stored in the record.
  EXPECT_EQ(tvtest::var(shown.get(), "secret"), max_secret);
  EXPECT_EQ(tvtest::var(shown.get(), "authport"), "1812");
  EXPECT_EQ(tvtest::var(shown.get(), "timeout"), "2");
  EXPECT_EQ(tvtest::var(shown.get(), "name"), "127.0.0.1");
  auto none = form({});
  registry empty(none.get());
  // An unknown name is not an error here: the call returns 0 and sets nothing, so a caller can
  // tell it only by the empty result.
  ASSERT_EQ(app->get_server(&empty, "unknown"), 0);
  EXPECT_EQ(aa_count(none.get()), 0);
}

// A save and a deletion must reach the engine within the set_server call itself; no reload or
// write_config comes between the call and the check.
TEST(ServerAccessors, TheEngineFollowsAtOnce) {
  tvtest::app app;
  ASSERT_EQ(app->set_server(form({{"name", "127.0.0.1"}, {"secret", "s"}}).get()), 0);
  EXPECT_TRUE(engine_has(app, "127.0.0.1"));
  // The action is matched whatever its case: "Delete" here, "DELETE" and "delete" in other tests.
  ASSERT_EQ(app->set_server(form({{"name", "127.0.0.1"}, {"action", "Delete"}}).get()), 0);
  EXPECT_FALSE(engine_has(app, "127.0.0.1"));
  // With the named server gone, the engine still returns a response object, with an error as its
  // result. It is handed back through noresponse, which despite its name is used for a response of
  // whatever result.
  RA_RESPONSE* r = app->rc->auth("127.0.0.1", "u", "p", PROFILE_AUTH_PAP, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->result, RA_RESULT_ERROR);
  radclient::noresponse(r);
}

// Requests hold the list's read lock for their whole exchange; overlapping ones must not keep
// a save waiting for ever.
TEST(ServerListThreaded, ASaveCompletesWhileRequestsKeepTheListBusy) {
  tvtest::app app;
  std::atomic<bool> done{false};
  std::atomic<int> reading{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++)
    readers.emplace_back([&, i] {
      // The starts lie 0, 500, 1000 and 1500 microseconds apart from the first while each hold
      // lasts 2 ms, so the holds overlap and the lock is hardly ever free of readers. A lock that
      // let new readers pass a waiting writer could keep the save out without end.
      std::this_thread::sleep_for(std::chrono::microseconds(500 * i));  // staggered holds
      for (bool first = true; !done; first = false) {
        std::shared_lock<writer_first_lock> hold(app->rc->server_lock);
        // Counted once per thread and with the lock held, so a count of 4 means that each reader
        // has been inside before the save starts.
        if (first) ++reading;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a request's exchange
      }
    });
  testsupport::wait_until([&] { return reading == 4; });
  // Runs on a thread of its own so that a save that never gets the lock shows up as a missed
  // deadline instead of hanging the test here.
  auto save = std::async(std::launch::async, [&] {
    return app->set_server(form({{"name", "127.0.0.1"}, {"secret", "s"}}).get());
  });
  const bool finished = save.wait_for(testsupport::kWaitDeadline) == std::future_status::ready;
  // The readers must be stopped and joined before the assertion. Returning with a joinable thread
  // would end the process, and the future's destructor waits for the save, which may need the
  // readers gone to finish.
  done = true;
  for (auto& r : readers) r.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(save.get(), 0);
}

// Each form carries a field that is valid for its kind, so the missing name is the reason for the
// refusal, and the counts show that no nameless record was added.
TEST(Accessors, ARecordWithoutANameIsRefused) {
  tvtest::app app;
  EXPECT_EQ(app->set_server(form({{"secret", "s"}}).get()), -1);
  EXPECT_EQ(app->set_scoreboard(form({{"hostname", "h"}}).get()), -1);
  EXPECT_EQ(app->set_listener(form({{"type", "1"}}).get()), -1);
  EXPECT_EQ(app->servers.count(), 0);
  EXPECT_EQ(app->scoreboards.count(), 0);
  EXPECT_EQ(app->listeners.count(), 0);
}

TEST(MonitorAccessors, NewMonitorsStartNowAndFieldsRoundTrip) {
  tvtest::app app;
  // Taken before the save, as the lower bound for the start time the new monitor receives.
  const time_t before = time(nullptr);
  ASSERT_EQ(app->set_scoreboard(form({{"name", "m1"},
                                      {"hostname", "rad1"},
                                      {"profile", "Authentication"},
                                      {"username", "u"},
                                      {"password", "pw"},
                                      {"chkinterval_normal", "15"},
                                      {"chkinterval_down", "5"},
                                      {"nakisdown", "1"},
                                      {"timeout_down", "60"},
                                      {"timeout_notify", "120"},
                                      {"email", "ops@example.org"}})
                                    .get()),
            0);
  // A blank number and the password placeholder leave their values; an empty text replaces.
  ASSERT_EQ(
      app->set_scoreboard(
          form(
              {{"name", "M1"}, {"chkinterval_normal", ""}, {"password", "NOCHANGE"}, {"email", ""}})
              .get()),
      0);
  // The second form said "M1" and must have changed this record, not added another. Both times
  // start at the moment of creation, and they are equal although no check has run yet.
  const scoreboard* m = app->scoreboards.find("m1");
  ASSERT_NE(m, nullptr);
  EXPECT_GE(m->lastcheck, before);
  EXPECT_EQ(m->lastack, m->lastcheck);
  EXPECT_EQ(m->status, unsigned(MONITOR_UNKNOWN));
  auto shown = form({});
  registry page(shown.get());
  ASSERT_EQ(app->get_scoreboard(&page, "m1"), 0);
  // Still 15, since a blank number is no value, whereas the blank email replaced the address.
  // timeout_notify was absent from the second form and is kept as well.
  EXPECT_EQ(tvtest::var(shown.get(), "chkinterval_normal"), "15");
  EXPECT_EQ(tvtest::var(shown.get(), "password"), "pw");
  EXPECT_EQ(tvtest::var(shown.get(), "email"), "");
  EXPECT_EQ(tvtest::var(shown.get(), "timeout_notify"), "120");
  ASSERT_EQ(app->set_scoreboard(form({{"name", "m1"}, {"action", "DELETE"}}).get()), 0);
  EXPECT_EQ(app->scoreboards.count(), 0);
}

// Threads cannot start for a user whose process limit is used up; root is exempt, so the
// child gives up root first.
TEST(ListenerAccessors, AListenerWhoseThreadCannotStartIsNotKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change to an unprivileged user";
  // The dropped privileges and the limit cannot be taken back, so they are confined to a child
  // process and the remaining tests keep theirs.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The limit counts threads too, and the child already uses up the one allowed, so a further
    // thread is refused.
    const rlimit none{1, 1};
    // The group must change first: once the user is no longer root, setgid would be refused. Exit
    // code 2 marks a failed setup, apart from 0 for a pass and 1 for a failure.
    if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0) _exit(2);
    tvtest::app app;
    const int rc = app->set_listener(form({{"name", "pbx"}, {"type", "1"}}).get());
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // runner, which would otherwise run or appear twice.
    _exit(rc == -1 && app->listeners.count() == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that was ended by a signal has no exit code, so a crash fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The fields that keep a secret, each on a record of its own kind.
enum class secret_holder { server_secret, server_key, monitor_password, listener_password };
// In the order of the enum, so that an index into this array and int(holder) are the same number;
// the trace messages print one of each.
const secret_holder kHolders[] = {secret_holder::server_secret, secret_holder::server_key,
                                  secret_holder::monitor_password,
                                  secret_holder::listener_password};

// Stores record `name` with `value` in the holder's field ("delete" as the value removes it).
int keep_secret(tvtest::app& app, secret_holder h, const char* name, const char* value) {
  // The word is a command here, so "delete" itself cannot be stored as a secret through this
  // helper.
  const bool remove = strcmp(value, "delete") == 0;
  tvtest::form_ptr f =
      remove ? form({{"name", name}, {"action", "delete"}}) : form({{"name", name}});
  const char* field = h == secret_holder::server_secret ? "secret"
                      : h == secret_holder::server_key  ? "authkey"
                                                        : "password";
  if (!remove) aa_set(f.get(), field, value, AA_COPYKEY | AA_COPYVAL);
  // Each kind goes to the setter of its own list. There is no default case, so the return after
  // the switch is reached only by a value outside the enum.
  switch (h) {
    case secret_holder::server_secret:
    case secret_holder::server_key: return app->set_server(f.get());
    case secret_holder::monitor_password: return app->set_scoreboard(f.get());
    case secret_holder::listener_password:
      if (!remove) aa_set(f.get(), "ipaddr", "127.0.0.1", AA_COPYKEY | AA_COPYVAL);
      return app->set_listener(f.get());
  }
  return -1;
}

// The holder's field of record `name` as the last write stored it.
std::string stored_secret(tvtest::app& app, secret_holder h, const char* name) {
  // Both server fields live in the same file and differ only in their column.
  const char* file = h == secret_holder::monitor_password    ? "monitor.dat"
                     : h == secret_holder::listener_password ? "listen.dat"
                                                             : "server";
  // Columns count from 0, the record's name, so 1 is the second field of the line. They must
  // follow the order in which write_config writes the fields.
  const int column = h == secret_holder::server_secret      ? 1
                     : h == secret_holder::server_key       ? 7
                     : h == secret_holder::monitor_password ? 4
                                                            : 8;
  std::ifstream in(app.dir() + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(std::string(name) + "\t", 0) != 0) continue;
    std::vector<std::string> fields;
    // Splits at tabs and keeps empty fields, so the column numbers hold. For "a<tab>b" the first
    // round takes "a" and sets at to 1, the loop's step makes it 2, and the second round finds no
    // tab and takes "b" to the end of the line.
    for (size_t at = 0;; at++) {
      const size_t tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab;
    }
    // A line that is too short gives "" just as a missing record does, so callers check for the
    // "{pse}" prefix before they compare two results.
    return column < int(fields.size()) ? fields[size_t(column)] : "";
  }
  return "";
}

// A rewrite gives a secret the scrambled form it had before only while some record still
// holds it: the cache of those forms keeps what the current records use and nothing that a
// change or a deletion left unused.
TEST(SecretAccessors, AScrambledFormIsKeptOnlyWhileARecordHoldsItsSecret) {
  // Goes through 4 changed holders, 5 choices of other holder and 2 steps in between, 40 cases in
  // all. The cast to int matters: compared with an unsigned size, -1 would turn into a huge number
  // and the loop would never run.
  for (secret_holder changed : kHolders)
    for (int other = -1; other < int(std::size(kHolders)); other++)
      for (const char* between : {"beta-secret", "delete"}) {
        SCOPED_TRACE(testing::Message() << "changed " << int(changed) << " other holder " << other
                                        << " between " << between);
        tvtest::app app;
        const char* const mine = "127.0.0.2";  // names that resolve at once, for the servers
        // -1 means that no other record holds the secret. Otherwise the second record has a name
        // of its own, so it stays separate even when it is of the same kind as the changed one.
        if (other >= 0) {
          ASSERT_EQ(keep_secret(app, kHolders[other], "127.0.0.3", "alpha-secret"), 0);
        }
        ASSERT_EQ(keep_secret(app, changed, mine, "alpha-secret"), 0);
        ASSERT_EQ(app->write_config(), 0) << app->get_error();
        const std::string first = stored_secret(app, changed, mine);
        ASSERT_EQ(first.rfind("{pse}", 0), 0u) << first;
        // From here on only the other record, if there is one, still holds alpha-secret. It is
        // stored again two steps later, after a write without it.
        ASSERT_EQ(keep_secret(app, changed, mine, between), 0);
        ASSERT_EQ(app->write_config(), 0) << app->get_error();
        ASSERT_EQ(keep_secret(app, changed, mine, "alpha-secret"), 0);
        ASSERT_EQ(app->write_config(), 0) << app->get_error();
        const std::string again = stored_secret(app, changed, mine);
        ASSERT_EQ(again.rfind("{pse}", 0), 0u) << again;
        // Scrambling the same text anew is expected to give a different form, so equal forms mean
        // that the earlier one was kept. That must be so exactly when another record held the
        // secret throughout.
        EXPECT_EQ(again == first, other >= 0) << first << " " << again;
      }
}

// While other records take up and drop a secret, over and over, from several threads and with
// saves in between, a record that holds it all along keeps the scrambled form it was first
// written with: forgetting an unused form never forgets one that a record still uses.
TEST(SecretAccessorsThreaded, ASecretHeldThroughChurnKeepsItsForm) {
  tvtest::app app;
  const char* const shared = "shared-secret";
  // The record that holds the secret all along; the threads below touch only 127.0.0.2.
  ASSERT_EQ(keep_secret(app, secret_holder::server_secret, "127.0.0.3", shared), 0);
  ASSERT_EQ(app->write_config(), 0) << app->get_error();
  const std::string first = stored_secret(app, secret_holder::server_secret, "127.0.0.3");
  ASSERT_EQ(first.rfind("{pse}", 0), 0u) << first;
  constexpr int ROUNDS = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> churn;
  for (secret_holder h : kHolders)
    churn.emplace_back([&, h] {
      // Takes the secret up, changes it and deletes the record in turn: 13 full cycles, then a
      // last take-up at i = 39. The two server holders share one server record, so a deletion may
      // find it already gone and must still return 0.
      const char* const values[] = {shared, "other-secret", "delete"};
      for (int i = 0; i < ROUNDS; i++)
        if (keep_secret(app, h, "127.0.0.2", values[i % 3]) != 0) failures++;
    });
  // The forms are gathered while the threads run and compared after the joins. Ten writes fall
  // somewhere among the 40 rounds of each thread.
  std::vector<std::string> seen;
  for (int i = 0; i < ROUNDS / 4; i++) {
    if (app->write_config() != 0) failures++;
    seen.push_back(stored_secret(app, secret_holder::server_secret, "127.0.0.3"));
  }
  for (std::thread& t : churn) t.join();
  EXPECT_EQ(failures.load(), 0) << app->get_error();
  for (const std::string& form : seen) EXPECT_EQ(form, first);
}

TEST(ProfileAccessors, ProfileAndAttributeIntoAForm) {
  tvtest::app app;
  // One form creates the profile and its attribute together. Later "P" finds the profile, and the
  // attrname "3", not the attributeid 31, selects the attribute.
  ASSERT_EQ(app->set_profile(form({{"name", "p"},
                                   {"role", "2"},
                                   {"astevent", "Cdr"},
                                   {"attrname", "3"},
                                   {"attributeid", "31"},
                                   {"vendorid", "0"},
                                   {"tag", "0"},
                                   {"data", "555"}})
                                 .get()),
            0);
  auto shown = form({});
  registry page(shown.get());
  ASSERT_EQ(app->get_profile(&page, "P", "3"), 0);
  EXPECT_EQ(tvtest::var(shown.get(), "role"), "2");
  // Never posted, so this is the default that a new profile receives.
  EXPECT_EQ(tvtest::var(shown.get(), "authmethod"), "1");
  EXPECT_EQ(tvtest::var(shown.get(), "astevent"), "Cdr");
  EXPECT_EQ(tvtest::var(shown.get(), "attributeid"), "31");
  EXPECT_EQ(tvtest::var(shown.get(), "data"), "555");
  auto profile_only = form({});
  registry page2(profile_only.get());
  // A known profile with an unknown attribute still succeeds, and data then reads "(none)" instead
  // of staying unset.
  ASSERT_EQ(app->get_profile(&page2, "p", "9"), 0);
  EXPECT_EQ(tvtest::var(profile_only.get(), "data"), "(none)");
}

}  // namespace
