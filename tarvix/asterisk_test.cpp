#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/aacontext.h"
#include "tarvix/amiblock.h"
#include "tarvix/tarvix.h"
#include "tests/support/ami_peer.h"
#include "tests/support/tarvix_app.h"

namespace {

using tvtest::form;

// The text ends with the empty line that closes a block, so results can be joined into one stream.
// An empty context leaves its line out altogether, which process_block treats differently from a
// context it does not know.
std::string cdr(const std::string& source, const std::string& destination,
                const std::string& context, const std::string& callerid) {
  std::string b = "Event: Cdr\r\nPrivilege: cdr,all\r\nSource: " + source +
                  "\r\nDestination: " + destination + "\r\n";
  if (!context.empty()) b += "DestinationContext: " + context + "\r\n";
  return b + "CallerID: " + callerid + "\r\nChannel: SIP/" + source +
         "-00000001\r\nBillableSeconds: 42\r\n\r\n";
}

class AsteriskThreaded : public ::testing::Test {
protected:
  void SetUp() override {
    // Each value names a variable that is filled from the event's table when the request is built.
    // The listen... names are those process_block adds, while CallerID comes straight from the
    // event.
    const std::pair<const char*, const char*> attrs[] = {
        {"1", "$listenusername"}, {"31", "$listencallerid"},  {"30", "$listendnis"},
        {"77", "$CallerID"},      {"32", "$listenipaddress"},
    };
    ASSERT_EQ(app->set_profile(form({{"name", "ast"}, {"role", "128"}, {"astevent", "Cdr"}}).get()),
              0);
    for (const auto& [id, value] : attrs)
      ASSERT_EQ(
          app->set_profile(
              form({{"name", "ast"}, {"attrname", "ident"}, {"attributeid", id}, {"data", value}})
                  .get()),
          0);
    // This profile has an event but another role, and the next has the role but no event, so each
    // fails exactly one check of the listener.
    ASSERT_EQ(app->set_profile(form({{"name", "acct"}, {"role", "2"}, {"astevent", "Cdr"}}).get()),
              0);
    ASSERT_EQ(app->set_profile(form({{"name", "noevent"}, {"role", "128"}}).get()), 0);
  }
  void TearDown() override {
    // Listener threads end before the peer goes.
    std::lock_guard<std::mutex> hold(app->listeners_lock);
    app->listeners.clear();
  }
  int listen(std::initializer_list<std::pair<const char*, const char*>> changes = {},
             const char* name = "pbx") {
    const std::string port = std::to_string(peer.port());
    auto f = form({{"name", name},
                   {"type", "1"},
                   {"ipaddr", "127.0.0.1"},
                   {"port", port.c_str()},
                   {"login", "admin"},
                   {"password", "s3cret"},
                   {"profile", "ast"}});
    // Changes are stored over the defaults, so a test names only what differs. A result of 0 means
    // the settings were accepted; whether they work shows later in the status.
    for (const auto& [k, v] : changes) aa_set(f.get(), k, v, AA_COPYKEY | AA_COPYVAL);
    return app->set_listener(f.get());
  }
  // Copies both fields under the lock, as the thread may change them or the record may go. The
  // lock is not recursive, so a caller must not hold it, nor may one that waits through
  // message_is.
  std::pair<unsigned int, std::string> status(const char* name = "pbx") {
    std::lock_guard<std::mutex> hold(app->listeners_lock);
    const listener* l = app->listeners.find(name);
    return l ? std::make_pair(l->liststatus, std::string(l->listmsg))
             : std::make_pair(0u, std::string("(gone)"));
  }
  bool until(const std::function<bool()>& pred) { return peer.wait(pred); }
  bool message_is(const std::string& text, const char* name = "pbx") {
    return until([&] { return status(name).second == text; });
  }
  // The string attributes of the queued request with this sequence number.
  std::map<int, std::string> queued(int seq) {
    // The key joins the sequence number and the listener's name, such as "2:pbx", so only requests
    // of the default listener are found. A missing entry gives an empty map, which fails the
    // comparison instead of crashing.
    std::lock_guard<std::mutex> hold(app->acctq_lock);
    std::map<int, std::string> out;
    const acctq_entry* e = app->acctq.find((std::to_string(seq) + ":pbx").c_str());
    for (const VALUE_PAIR* vp = e ? e->list : nullptr; vp; vp = vp->next)
      if (vp->data) out[vp->attribute] = std::string(vp->data, size_t(vp->size));
    return out;
  }
  int queue_count() {
    std::lock_guard<std::mutex> hold(app->acctq_lock);
    return app->acctq.count();
  }

  // Members are destroyed in reverse order, so the application goes before the peer its listeners
  // connect to. The secret must match the default password in listen().
  testsupport::ami_peer peer{"s3cret"};
  tvtest::app app;
};

TEST_F(AsteriskThreaded, SettingsAreCheckedInOrder) {
  const struct {
    std::pair<const char*, const char*> change;
    const char* message;
  } rows[] = {
      {{"port", "70000"}, "Asterisk API port not configured"},
      {{"ipaddr", ""}, "Asterisk API server not configured"},
      {{"login", ""}, "Asterisk API username and or secret not configured"},
      {{"password", ""}, "Asterisk API username and or secret not configured"},
      {{"profile", ""}, "Request profile required for Asterisk accounting listener"},
      {{"profile", "nope"}, "Configured profile does not exist"},
      {{"profile", "acct"}, "Configured profile does not have an Asterisk role"},
      {{"profile", "noevent"}, "Configured profile does not have an Asterisk event defined"},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(listen({row.change}, "chk"), 0);
    EXPECT_TRUE(message_is(row.message, "chk")) << row.message << " / " << status("chk").second;
    EXPECT_EQ(status("chk").first, unsigned(LISTEN_STATUS_ERROR));
    // The login and password rows expect the same message, so a record left from one row could
    // satisfy the next before its own check had run.
    ASSERT_EQ(app->set_listener(form({{"name", "chk"}, {"action", "delete"}}).get()), 0);
  }
  // Each row fails in check(), which comes before any connection is tried.
  EXPECT_EQ(peer.connections(), 0);
}

TEST_F(AsteriskThreaded, RefusesAPeerThatIsNoManagerInterface) {
  peer.set_greeting("SSH-2.0-OpenSSH_9.2\r\n");
  ASSERT_EQ(listen(), 0);
  EXPECT_TRUE(message_is("Server is not Asterisk API")) << status().second;
  // The greeting is judged before the credentials are written, so a foreign server never receives
  // them.
  EXPECT_TRUE(peer.logins().empty());
}

TEST_F(AsteriskThreaded, WrongSecretThenASettingsChangeLogsInWithTheNewOne) {
  ASSERT_EQ(listen({{"password", "wrong"}}), 0);
  EXPECT_TRUE(message_is("Asterisk API login failed, check username and secret"))
      << status().second;
  // The change wakes the back-off at once.
  ASSERT_EQ(app->set_listener(form({{"name", "pbx"}, {"password", "s3cret"}}).get()), 0);
  EXPECT_TRUE(until([&] {
    return status() == std::make_pair(unsigned(LISTEN_STATUS_OK), std::string());
  })) << status().second;
  const auto logins = peer.logins();
  // More than two are allowed, since the back-off may end and try the old secret again before the
  // change is stored.
  ASSERT_GE(logins.size(), 2u);
  EXPECT_EQ(logins.front().secret, "wrong");
  EXPECT_EQ(logins.back().secret, "s3cret");
  EXPECT_EQ(logins.back().user, "admin");
}

TEST_F(AsteriskThreaded, EventsBecomeQueuedRequestsWhateverTheirFraming) {
  peer.split_login_reply(true);
  ASSERT_EQ(listen(), 0);
  ASSERT_TRUE(
      until([&] { return status().first == LISTEN_STATUS_OK && peer.logins().size() == 1; }));
  const std::string third = cdr("3003", "4004", "", "<3003>");
  // The first piece holds two whole blocks. The second holds an event of another kind, which must
  // not be queued, and the first 30 bytes of the third call, cut just before the CR LF of its
  // Privilege line.
  peer.send({cdr("1001", "2002", "from-internal", "\"Alice\" <1001>") +
                 cdr("5551234", "1002", "from-trunk", "5551234"),
             "Event: Hangup\r\nChannel: SIP/1001\r\n\r\n" + third.substr(0, 30), third.substr(30)});
  ASSERT_TRUE(until([&] { return queue_count() == 3; })) << queue_count() << " " << status().second;

  // With "from-internal" the user is the source, 1001; with "from-trunk" it is the destination,
  // 1002. Without a context those variables are never set, and the profile's text stays as
  // written.
  const std::map<int, std::string> expect[] = {
      {{1, "1001"}, {31, "1001"}, {30, "2002"}, {77, "\"Alice\" <1001>"}, {32, "127.0.0.1"}},
      {{1, "1002"}, {31, "5551234"}, {30, "INCOMING CALL"}, {77, "5551234"}, {32, "127.0.0.1"}},
      // Without a destination context only the address is added.
      {{1, "$listenusername"},
       {31, "$listencallerid"},
       {30, "$listendnis"},
       {77, "<3003>"},
       {32, "127.0.0.1"}},
  };
  for (int i = 0; i < 3; i++) EXPECT_EQ(queued(i + 1), expect[i]) << "request " << i + 1;
  EXPECT_EQ(peer.connections(), 1);
  std::lock_guard<std::mutex> hold(app->listeners_lock);
  EXPECT_EQ(app->listeners.find("pbx")->total, 3);
}

TEST_F(AsteriskThreaded, QuietInterfaceGetsPings) {
  ASSERT_EQ(listen({{"keepalive", "1"}}), 0);
  EXPECT_TRUE(until([&] { return peer.pings() >= 2; }));
  // A receive that times out after one second sends a ping and keeps the connection, so a quiet
  // peer must not cause a second one.
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(status().first, unsigned(LISTEN_STATUS_OK));
}

TEST_F(AsteriskThreaded, PeerHangingUpIsReconnected) {
  ASSERT_EQ(listen(), 0);
  ASSERT_TRUE(until([&] { return status().first == LISTEN_STATUS_OK && peer.connections() == 1; }));
  peer.hang_up();
  // A lost stream leads straight to a new login; the five-second back-off follows only a failed
  // check or login.
  EXPECT_TRUE(until([&] { return peer.logins().size() == 2; }));
}

TEST_F(AsteriskThreaded, DeletingStopsAWaitingReceive) {
  ASSERT_EQ(listen(), 0);
  ASSERT_TRUE(until([&] { return status().first == LISTEN_STATUS_OK && peer.connections() == 1; }));
  // The status is set just before the receive; this pause makes it all but sure the thread is
  // blocked in it (a delete just before the receive ends it at once as well).
  std::this_thread::sleep_for(
      std::chrono::milliseconds(100));  // into the receive (keepalive 120 s)
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(app->set_listener(form({{"name", "pbx"}, {"action", "delete"}}).get()), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  RecordProperty("stop_ms", int(took.count()));
  // without the shutdown it would wait out the 120 s keepalive; the stopper looks every 150 ms
  EXPECT_LT(took.count(), 20000);
  EXPECT_EQ(status().second, "(gone)");
}

TEST(AmiBlock, LinesAreNameAndValueWithoutMarkup) {
  const std::string block =
      "Event: Cdr\r\nCallerID: \"Alice\" <1001>\r\nUserField: a<br>b=c\r\nNo colon\r\n: empty "
      "name\r\n"
      "Time:  12:30:00 \r\nevent: Again";
  tvtest::form_ptr aa(aa_new(AA_NOCASE));
  ASSERT_EQ(ami_block2aa(aa.get(), block.data(), block.size()), 0);
  EXPECT_EQ(tvtest::var(aa.get(), "Event"), "Again");
  EXPECT_EQ(tvtest::var(aa.get(), "callerid"), "\"Alice\" <1001>");
  EXPECT_EQ(tvtest::var(aa.get(), "UserField"), "a<br>b=c");
  EXPECT_EQ(tvtest::var(aa.get(), "Time"), "12:30:00");
  // Four names remain: "event" replaced "Event" because the table ignores case, and the lines
  // without a colon or a name were skipped. The last line counts although no line feed ends it.
  EXPECT_EQ(aa_count(aa.get()), 4);
  // The first of two block ends is reported, at its CR. Three of the four closing bytes are not
  // yet an end, so a reader must wait for more.
  EXPECT_EQ(ami_block_end("a\r\n\r\nb\r\n\r\n", 10), 1);
  EXPECT_EQ(ami_block_end("a\r\n\r", 4), -1);
}

}  // namespace
