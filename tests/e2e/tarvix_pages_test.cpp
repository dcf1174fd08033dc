// The test client's pages through a real server of its own on loopback, driven by curl with
// Basic authentication, against a private FreeRADIUS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base64.h"
#include "foundation/webtext.h"
#include "tarvix/tarvix.h"
#include "tarvix/tvlists.h"
#include "tests/e2e/radius_freeradius.h"
#include "tests/support/files.h"
#include "tests/support/tarvix_app.h"
#include "tests/support/tarvix_web.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"
#include "tests/support/wait.h"

namespace {

using tvtest::form;
using tvtest::post;

const char* const kPagesSecret = "pages-Radius1";
const char* const wskey = "ws-Key-42";

using testsupport::has;

// The text after `head` up to `tail` holds only digits (at least one).
bool digits_between(const std::string& text, const std::string& head, const std::string& tail) {
  // Positions are compared rather than a substring built: the first non-digit from `at` must be
  // exactly where `tail` begins. In "x: 12 ms" with head "x: " and tail " ms", `at` is 3 and both
  // positions are 5, so it holds; in "x: 1.2 ms" the tail is at 6 but the dot at 4, so it fails.
  size_t at = text.find(head);
  if (at == std::string::npos) return false;
  at += head.size();
  size_t end = text.find(tail, at);
  // `end == at` means nothing stands between head and tail, which counts as a failure, not as an
  // empty number.
  if (end == std::string::npos || end == at) return false;
  return text.find_first_not_of("0123456789", at) == end;
}

// Counts matches that do not overlap, because the search resumes after the whole match: "aa" is
// found twice in "aaaa". `part` must not be empty, or `at` would never advance.
int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) n++;
  return n;
}

// The web-service answer as fields; its order is a hash order, so it is never compared whole.
std::map<std::string, std::string> fields(const std::string& body) {
  // The body is split at '&' and '=' before anything is decoded, so an encoded '&' or '=' inside a
  // value cannot break a pair. Keys are kept as sent, and when a key is repeated the last value
  // wins.
  std::map<std::string, std::string> out;
  std::stringstream s(body);
  for (std::string pair; std::getline(s, pair, '&');) {
    size_t eq = pair.find('=');
    // A pair without '=' becomes a key with an empty value; `substr(0, npos)` below then takes the
    // whole pair as the key.
    std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    urldecode(value.data());
    // Decoding happens in the string's own buffer and cannot change the string's length. Assigning
    // through `c_str()` stops at the terminating NUL, so leftover bytes behind a shortened value
    // are not kept.
    out[pair.substr(0, eq)] = value.c_str();
  }
  return out;
}

// A UDP port on 127.0.0.3 that takes requests and never answers.
class silent_peer {
public:
  // The port stays zero in the address, so the kernel picks a free one and `getsockname` reads it
  // back. Requests pile up in the socket unread. Because the port is bound, the kernel does not
  // answer them with "port unreachable", and the client sees a real timeout instead of an error.
  silent_peer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000003);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~silent_peer() { close(fd_); }
  int port = 0;

private:
  int fd_ = -1;
};

// One FreeRADIUS is shared by all tests of the suite, while each test gets its own web server and
// silent peer. Servers, profiles and remembered variables set in `w` therefore do not carry over
// from one test to the next.
class TarvixPages : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Returning here leaves `radius_` null, which is what SetUp looks at to skip each test.
    if (!radtest::freeradius::program()) return;
    raddir_ = new testsupport::TempDir;
    radius_ = new radtest::freeradius(SOURCE_DIR "/tests/e2e/radius", raddir_->path(), kPagesSecret,
                                      false);
  }
  static void TearDownTestSuite() {
    // The server goes before the directory it was given to run in. Both pointers may be null here
    // when FreeRADIUS is not installed, and deleting null does nothing.
    delete radius_;
    delete raddir_;
    radius_ = nullptr;
    raddir_ = nullptr;
  }

  void SetUp() override {
    if (!radius_) GTEST_SKIP() << "freeradius is not installed";
    ASSERT_TRUE(radius_->ready()) << radius_->error();
    ASSERT_NE(w.server, nullptr);
    // Named strings, because the form entries take bare `c_str()` pointers that must stay valid
    // until `set_server` returns.
    const std::string auth = std::to_string(radius_->auth_port),
                      acct = std::to_string(radius_->acct_port);
    ASSERT_EQ(w.app->set_server(form({{"name", "127.0.0.1"},
                                      {"secret", kPagesSecret},
                                      {"authport", auth.c_str()},
                                      {"acctport", acct.c_str()},
                                      {"timeout", "3"},
                                      {"retries", "1"},
                                      {"authkey", wskey}})
                                    .get()),
              0);
    // One second and no retries keep the timeout tests short: a request to this peer is sent once
    // and then given up.
    const std::string silent = std::to_string(quiet.port);
    ASSERT_EQ(w.app->set_server(form({{"name", "127.0.0.3"},
                                      {"secret", kPagesSecret},
                                      {"authport", silent.c_str()},
                                      {"timeout", "1"},
                                      {"retries", "0"},
                                      {"authkey", wskey}})
                                    .get()),
              0);
    // Left without an authkey on purpose; the key test expects its own message for such a server.
    ASSERT_EQ(w.app->set_server(form({{"name", "127.0.0.4"}, {"secret", kPagesSecret}}).get()), 0);
    // The profile must exist before the next call, which names it again and adds an attribute to
    // it.
    ASSERT_EQ(w.app->set_profile(form({{"name", "pap"}, {"role", "1"}, {"authmethod", "1"}}).get()),
              0);
    // Attribute 32 is NAS-Identifier. Its data is a variable, so the value comes from the
    // request's field `site`: with "lab-7" posted, the packet carries "lab-7". This is also the
    // single attribute that the decoder test counts as already present.
    ASSERT_EQ(w.app->set_profile(form({{"name", "pap"},
                                       {"attrname", "ident"},
                                       {"attributeid", "32"},
                                       {"vendorid", "0"},
                                       {"data", "$site"}})
                                     .get()),
              0);
  }

  // Submits the test form as a browser would and returns the resulting page. `site` fills the
  // profile's `$site`. `iterations` is passed as text, and its value decides between a single
  // result, a streamed run and, with "0", a call made just to have the variables remembered.
  std::string test_page(const char* login, const char* password, const char* iterations,
                        const char* host = "127.0.0.1") {
    return w.curl("/tarvix", post({{"state", "ok"},
                                   {"profile", "pap"},
                                   {"hostname", host},
                                   {"iterations", iterations},
                                   {"Login", login},
                                   {"Password", password},
                                   {"site", "lab-7"},
                                   {"continue", ">> Continue"}}));
  }

  static testsupport::TempDir* raddir_;
  static radtest::freeradius* radius_;
  // Declared before `w`, so it is destroyed after it: the port remains bound until the web server
  // and its client are gone.
  silent_peer quiet;
  tvtest::web w;
};

testsupport::TempDir* TarvixPages::raddir_ = nullptr;
radtest::freeradius* TarvixPages::radius_ = nullptr;

TEST_F(TarvixPages, SingleRequestShowsTheReplyBesideTheRequest) {
  std::string page = test_page("alice", "wonderland", "1");
  EXPECT_TRUE(has(page, "<TH ALIGN=LEFT>Request</TH>")) << page;
  EXPECT_TRUE(has(page, "<B>Status: </B>Good<BR><B>Resp Time: </B>")) << page;
  // The time itself varies from run to run, so only its form is checked.
  EXPECT_TRUE(digits_between(page, "Resp Time: </B>", " ms")) << page;
  EXPECT_TRUE(has(page, "Reply-Message</TD><TD>\"Hello, alice\"")) << page;
  EXPECT_TRUE(has(page, "Session-Timeout</TD><TD>3600</TD>")) << page;
  EXPECT_TRUE(has(page, "Framed-IP-Address</TD><TD>10.1.2.3</TD>")) << page;
  EXPECT_TRUE(has(page, "NAS-Identifier</TD><TD>\"lab-7\"")) << page;  // the variable filled in

  // A rejected login is a valid answer, so it is shown with a response time and the status Bad,
  // not Error.
  std::string reject = test_page("bob", "not-the-builder", "1");
  EXPECT_TRUE(has(reject, "<B>Status: </B>Bad<BR><B>Resp Time: </B>")) << reject;
  EXPECT_TRUE(has(reject, "BGCOLOR=#ffcccc") || !has(reject, "BGCOLOR=#ccccff")) << reject;

  // A configured server whose name does not resolve is told as such.
  ASSERT_EQ(w.app->set_server(form({{"name", "nohost.invalid"}, {"secret", kPagesSecret}}).get()),
            0);
  // `set_server` accepted the name without complaint; the failed lookup shows up only when a
  // request is made. The reserved domain .invalid is guaranteed not to exist, so the outcome does
  // not depend on the machine's DNS.
  std::string unresolved = test_page("alice", "wonderland", "1", "nohost.invalid");
  EXPECT_TRUE(has(unresolved,
                  "<B>Status: </B>Error<BR><B>Message: </B>Server name nohost.invalid "
                  "does not resolve: "))
      << unresolved;
}

TEST_F(TarvixPages, RemembersVariablesAndAsksForTheDefaultsOnAFirstVisit) {
  // The page is not looked at; the call is made so that `site` is remembered as "lab-7" for the
  // profile.
  test_page("alice", "wonderland", "0");
  w.reg->set("tvdefaultprof", "pap");
  // The default profile is committed and a new transaction opened before the page is fetched.
  w.reg->trans_commit();
  w.reg->trans_begin();
  std::string first = w.curl("/tarvix");
  EXPECT_TRUE(has(first, "<INPUT TYPE=HIDDEN NAME=\"profile\" VALUE=\"pap\">")) << first;
  // A visit without any fields gets the default profile in a hidden field and a script that asks
  // for that profile's form at once.
  EXPECT_TRUE(has(first, "<SCRIPT>reconfig();</SCRIPT>")) << first;
  std::string again =
      w.curl("/tarvix", post({{"state", "reconfig"}, {"profile", "pap"}, {"site", "typed"}}));
  // The remembered "lab-7" is shown although this request carried "typed": in the reconfig state
  // the stored value wins over the submitted one.
  EXPECT_TRUE(has(again, "NAME=\"site\" VALUE=\"lab-7\"")) << again;
  // The script must be absent from this answer, or the browser would keep asking for the form
  // again.
  EXPECT_FALSE(has(again, "reconfig();</SCRIPT>")) << again;
}

TEST_F(TarvixPages, RepeatedRunStreamsProgressAndEndsWithTheTotals) {
  std::string page = test_page("alice", "wonderland", "100");
  EXPECT_GE(count(page, "<B>Complete:</B>"), 1) << page;
  // How many progress lines appear depends on how long the run takes, so only the last one, which
  // carries the final totals, is checked.
  const size_t last = page.rfind("<B>Complete:</B> ");
  ASSERT_NE(last, std::string::npos) << page;
  const std::string line = page.substr(last, page.find("</DIV>", last) - last);
  EXPECT_TRUE(digits_between(line, "<B>Complete:</B> ", " to 100 [%100.00] <BR><B>Response:</B> "))
      << line;
  EXPECT_TRUE(has(line, " ms (AVG) [Good:100 Bad:0 Timeout:0 Error:0]")) << line;
  // One "<P>" per response besides those of the frame and the progress lines.
  EXPECT_EQ(count(page, "<P>"), 100 + count(page, "<B>Complete:</B>") + 2) << page;

  // With no retries configured for this peer, two iterations must give exactly two timeouts.
  std::string timeouts = test_page("alice", "wonderland", "2", "127.0.0.3");
  EXPECT_TRUE(has(timeouts, "to 2 [%100.00]")) << timeouts;
  EXPECT_TRUE(has(timeouts, "[Good:0 Bad:0 Timeout:2 Error:0]")) << timeouts;
}

TEST_F(TarvixPages, TheStopFlagEndsARunningLoop) {
  // Written by the `run` thread and read here only after `join`, so it needs no lock.
  std::string page;
  auto started = std::chrono::steady_clock::now();
  // The request runs in its own thread because `curl` returns only when the page is complete, and
  // the stop has to come in the middle of it. A million iterations are far more than can finish
  // before then.
  std::thread run([&] { page = test_page("alice", "wonderland", "1000000"); });
  radclient* rc = w.app->rc;
  EXPECT_TRUE(testsupport::wait_until([rc] {  // the loop sends
    // The engine updates its servers while the loop runs, so the lookup and the read of the
    // counter both happen under the shared lock, which is released between polls.
    std::shared_lock<writer_first_lock> hold(rc->server_lock);
    RA_SERVER* s = rc->server_pick(RA_ROLE_AUTH, "127.0.0.1");
    return s != nullptr && s->requests > 0;
  }));
  // The behaviour under test: the loop runs past its 2.5 s progress window before the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  w.server->stop = 1;
  run.join();
  // The bound covers the whole test from the start of the request, including the sleep above.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // Proves that progress was streamed before the stop; the next check proves that the run did not
  // reach its full count. Only 2000 characters are printed on failure, since the page can be very
  // long.
  EXPECT_TRUE(has(page, "<B>Complete:</B> 1 to ")) << page.substr(0, 2000);
  EXPECT_FALSE(has(page, "to 1000000 ["))
      << page.substr(page.size() > 2000 ? page.size() - 2000 : 0);
}

// Each row is one outcome of the web service: 0 for accept, 1 for reject, 2 for no answer and 3
// for a request that is refused with a message. A response time is expected only where the RADIUS
// server answered.
TEST_F(TarvixPages, WebServiceRetcodes) {
  struct row {
    const char* server;
    const char* login;
    // Null leaves the field out of the request altogether, which is what "password required" is
    // about.
    const char* password;
    const char* retcode;
    const char* msg;
    bool resptime;
  } rows[] = {
      {"127.0.0.1", "alice", "wonderland", "0", "ACK", true},
      {"127.0.0.1", "bob", "wrong", "1", "NAK", true},
      {"127.0.0.3", "alice", "wonderland", "2", "TIMEOUT", false},
      {"127.0.0.1", "alice", nullptr, "3", "password required", false},
  };
  for (const row& r : rows) {
    std::string options = post({{"server", r.server},
                                {"authkey", wskey},
                                {"profile", "pap"},
                                {"login", r.login},
                                {"site", "ws"}});
    if (r.password) options += post({{"password", r.password}});
    std::string body = w.curl("/request", options, false, false);
    auto f = fields(body);
    EXPECT_EQ(f["retcode"], r.retcode) << body;
    EXPECT_EQ(f["msg"], r.msg) << body;
    // Presence is checked with `count` before the next block uses `f["resptime"]`, because
    // `operator[]` would create the missing key.
    EXPECT_EQ(f.count("resptime") == 1, r.resptime) << body;
    if (r.resptime) {
      // `digits_between` needs a tail to stop at, so one is appended: "17" becomes "17;", the
      // empty head matches at 0, and the digits run up to the semicolon at 2.
      EXPECT_TRUE(digits_between(f["resptime"] + ";", "", ";")) << body;
    }
    if (std::string(r.retcode) == "0") {
      // Reply attributes are returned under their dictionary names without the hyphens.
      EXPECT_EQ(f["ReplyMessage"], "Hello, alice") << body;
      EXPECT_EQ(f["SessionTimeout"], "3600") << body;
      EXPECT_EQ(f["FramedIPAddress"], "10.1.2.3") << body;
    }
  }
}

// Most rows name a profile that does not exist. As long as the key is missing, wrong or not
// configured, the answer must speak of the key; only the row with a valid key learns that the
// profile is unknown. That row also shows that `ip` is used in preference to `host`, as its `host`
// is not a configured server.
TEST_F(TarvixPages, WebServiceChecksTheKeyBeforeAnyProfile) {
  struct row {
    std::string options;
    const char* msg;
  } rows[] = {
      {post({{"server", "127.0.0.1"}, {"profile", "nosuch"}}), "authkey required"},
      {post({{"server", "127.0.0.1"}, {"authkey", "ws-Key-43"}, {"profile", "nosuch"}}),
       "invalid authkey for server '127.0.0.1'"},
      {post({{"host", "127.0.0.1"}, {"authkey", ""}, {"profile", "nosuch"}}),
       "invalid authkey for server '127.0.0.1'"},
      {post({{"server", "127.0.0.4"}, {"authkey", wskey}, {"profile", "nosuch"}}),
       "server '127.0.0.4' has no WS authkey configured"},
      {post({{"server", "10.9.9.9"}, {"authkey", wskey}, {"profile", "pap"}}),
       "server '10.9.9.9' is not configured"},
      {post({{"ip", "127.0.0.1"}, {"host", "10.9.9.9"}, {"authkey", wskey}, {"profile", "nosuch"}}),
       "profile 'nosuch' is not configured"},
      {post({{"authkey", wskey}, {"profile", "pap"}}), "server required"},
  };
  for (const row& r : rows) {
    std::string body = w.curl("/request", r.options, false, false);
    auto f = fields(body);
    EXPECT_EQ(f["retcode"], "3") << body;
    EXPECT_EQ(f["msg"], r.msg) << r.options;
    // Nothing but the code and the message may be returned on a refusal. The two lookups above
    // could add missing keys to the map, but their own checks would then already have failed.
    EXPECT_EQ(f.size(), 2u) << body;
  }
}

TEST_F(TarvixPages, WebServiceRefusesAKeyThatHidesANul) {
  // Cut at the NUL the key would match; the request is refused before the page sees it.
  const std::string fields =
      "server=127.0.0.1&profile=pap&authkey=" + std::string(wskey) + "%00junk";
  // The same fields are sent once in the query string and once as a posted body, so both ways in
  // are covered. The answers include the headers here, because the status line is what is checked.
  for (const std::string& answer : {w.curl("/request?" + fields, "", true, false),
                                    w.curl("/request", "--data '" + fields + "'", true, false)}) {
    // Searching backwards from position 0 can match only at the very start, so this is a "starts
    // with" test.
    EXPECT_EQ(answer.rfind("HTTP/1.0 400", 0), 0u) << answer;
    EXPECT_FALSE(has(answer, "retcode")) << answer;
  }
}

// Attribute bytes of an Access-Request made by pyrad; the second carries a
// Message-Authenticator signed with a secret the decoder does not know.
const char* const PYRAD_REQUEST =
    "0107616c6963650406c000020a05060000002a0606000000021e1330302d31312d32322d33332d34342d3535";
const char* const PYRAD_SIGNED = "0107616c6963655012906a8f25a4531115a915c9f2c026870f";

TEST_F(TarvixPages, DecoderShowsAForeignPacketAndAddsItToAProfileTwice) {
  // Gives value 2 of attribute 6, Service-Type, a name in the dictionary; the page is then
  // expected to show Framed-User in place of the number.
  ASSERT_EQ(w.app->rc->value_add("Framed-User", 2, 6, 0), 0);
  std::string page = w.curl("/dring", post({{"data", PYRAD_REQUEST}, {"continue", "1"}}));
  EXPECT_TRUE(has(page, "User-Name</TD><TD>\"alice\"")) << page;
  EXPECT_TRUE(has(page, "NAS-IP-Address</TD><TD>192.0.2.10</TD>")) << page;
  EXPECT_TRUE(has(page, "NAS-Port</TD><TD>42</TD>")) << page;
  EXPECT_TRUE(has(page, "Service-Type</TD><TD>Framed-User</TD>")) << page;
  EXPECT_TRUE(has(page, "Called-Station-Id</TD><TD>\"00-11-22-33-44-55\"")) << page;
  EXPECT_TRUE(has(page, "<OPTION VALUE=\"pap\"")) << page;
  EXPECT_TRUE(has(page, "Add results to profile")) << page;

  // The second pass must add the same attributes again rather than replace those of the first.
  for (int i = 0; i < 2; i++) {
    std::string added =
        w.curl("/dring", post({{"data", PYRAD_REQUEST}, {"profile", "pap"}, {"continue", "1"}}));
    EXPECT_TRUE(has(added, "Attributes successfully added to profile 'pap'")) << added;
  }
  // Taken only after the last page call, since the server's own threads work with the profiles
  // too.
  std::lock_guard<std::mutex> hold(w.app->profiles_lock);
  profile* p = w.app->profiles.find("pap");
  ASSERT_NE(p, nullptr);
  // One attribute comes from SetUp and five from each of the two passes, 11 in all.
  EXPECT_EQ(p->attributes.count(), 1 + 2 * 5);
}

// A packet with a value that cannot be stored whole after a good Session-Timeout: nothing is
// added, and the page names the attribute and the reason.
TEST_F(TarvixPages, DecoderAddsAWholePacketOrNothing) {
  const struct {
    const char* packet;
    const char* shown;  // the value as the table shows it, whole
    const char* why;
  } cases[] = {
      {"1b0600000e101205610962", "\"a\tb\"",
       "attribute Reply-Message cannot be stored: it holds a tab"},
      {"1b0600000e10190641420043", "\"AB\\000C\"",
       "attribute Class cannot be stored: it holds a NUL byte"},
  };
  // Inside this test the lambda hides the text-counting function of the same name. It holds the
  // lock just for the count, so that the page requested next is free to take it.
  const auto count = [&] {
    std::lock_guard<std::mutex> hold(w.app->profiles_lock);
    return w.app->profiles.find("pap")->attributes.count();
  };
  const int before = count();
  for (const auto& c : cases) {
    // Runs twice to show that a refused packet leaves nothing behind that would change the next
    // attempt.
    for (int i = 0; i < 2; i++) {
      const std::string page =
          w.curl("/dring", post({{"data", c.packet}, {"profile", "pap"}, {"continue", "1"}}));
      EXPECT_TRUE(has(page, "Error saving decoded attributes to profile 'pap'")) << page;
      EXPECT_TRUE(has(page, std::string("Nothing was added: the value of ") + c.why)) << page;
      EXPECT_TRUE(has(page, c.shown)) << page;
      // Compared after each request, so an attribute added by one pass is noticed at once and
      // cannot be masked by a later one.
      EXPECT_EQ(count(), before);
    }
  }
}

TEST_F(TarvixPages, DecoderShowsAttributesWhoseSignatureCannotBeChecked) {
  std::string page = w.curl("/dring", post({{"data", PYRAD_SIGNED}, {"continue", "1"}}));
  EXPECT_TRUE(
      has(page, "<DIV CLASS=LIST><B>Incorrect message authenticator (check shared secrets)</DIV>"))
      << page;
  // The warning does not end the decoding: the attributes are listed all the same.
  EXPECT_TRUE(has(page, "User-Name</TD><TD>\"alice\"")) << page;
  // Two EAP-Message attributes: the packet's head is decoded once, the rest is its continuation.
  std::string eap = w.curl("/dring", post({{"data",
                                            "4f0c01050010"
                                            "0d20aabbccdd 4f0611223344"},
                                           {"continue", "1"}}));
  // LEN is the length field of the EAP packet itself, not the size of this attribute, so it shows
  // 16 although only five data bytes follow the type here.
  EXPECT_TRUE(has(
      eap,
      "<TD><B>CODE:</B>Request <B>ID:</B>5 <B>LEN:</B>16 <B>TYPE:</B>TLS (13) <B>DATA:</B>20 aa bb "
      "cc dd </TD>"))
      << eap;
  EXPECT_TRUE(has(eap, "EAP-Message</TD><TD>11 22 33 44 </TD>")) << eap;
  // A visit without data shows the empty form and no result table.
  std::string empty = w.curl("/dring");
  EXPECT_TRUE(has(empty, "<TEXTAREA NAME=\"data\" ROWS=20 COLS=80></TEXTAREA>")) << empty;
  EXPECT_FALSE(has(empty, "Attribute</B>")) << empty;
}

TEST_F(TarvixPages, DataFromRepliesServersAndProfilesIsEscapedOnEveryPage) {
  // Used as both a server name and a profile name, so that each page listing either has to escape
  // it.
  const char* evil = "<script>x</script>&y";
  ASSERT_EQ(w.app->set_server(form({{"name", evil}, {"secret", kPagesSecret}}).get()), 0);
  ASSERT_EQ(w.app->set_profile(form({{"name", evil}, {"role", "1"}}).get()), 0);
  const std::string reply_hex =
      "1220" + std::string("3c7363726970743e616c6572742831293c2f7363726970743e202620636f");
  struct row {
    const char* page;
    std::string options;
    const char* escaped;
  } rows[] = {
      {"/tarvix", "", "&lt;script&gt;x&lt;/script&gt;&amp;y"},
      {"/tarvix",
       post({{"state", "ok"},
             {"profile", "pap"},
             {"hostname", "127.0.0.1"},
             {"iterations", "1"},
             {"Login", "mallory"},
             {"Password", "trudy"},
             {"continue", "1"}}),
       "\"&lt;script&gt;alert(1)&lt;/script&gt; &amp; co\""},
      {"/configure", "", "&lt;script&gt;x&lt;/script&gt;&amp;y"},
      {"/dring", post({{"data", reply_hex.c_str()}, {"continue", "1"}}),
       "&lt;script&gt;alert(1)&lt;/script&gt; &amp; co"},
      {"/dring", post({{"data", reply_hex.c_str()}, {"profile", evil}, {"continue", "1"}}),
       "&lt;script&gt;x&lt;/script&gt;&amp;y"},
  };
  for (const row& r : rows) {
    std::string page = w.curl(r.page, r.options);
    // The search is case-sensitive and the pages write their own tags as `<SCRIPT>`, so a
    // lowercase tag can come only from the data.
    EXPECT_FALSE(has(page, "<script>")) << r.page << r.options << "\n" << page;
    EXPECT_TRUE(has(page, r.escaped)) << r.page << r.options << "\n" << page;
  }
  std::string body = w.curl("/request",
                            post({{"server", "127.0.0.1"},
                                  {"authkey", wskey},
                                  {"profile", "pap"},
                                  {"login", "mallory"},
                                  {"password", "trudy"}}),
                            false, false);
  // The web service percent-encodes its values instead of using HTML entities. The message
  // contains an '&', which would otherwise split the pair; `fields` decodes it, and the original
  // text must come back unchanged.
  EXPECT_FALSE(has(body, "<")) << body;
  EXPECT_EQ(fields(body)["ReplyMessage"], "<script>alert(1)</script> & co") << body;
}

}  // namespace

namespace {

TEST(TarvixSettingsPages, BeforeAndAfterTheEngineStarts) {
  // Passing false leaves the engine stopped; it is started further down by `w.start()`, once the
  // data directory has been saved.
  tvtest::web w(false);
  ASSERT_NE(w.server, nullptr);
  std::string settings = w.curl("/configure");
  EXPECT_TRUE(has(settings, "[<A HREF=\"configure\"><NOBR>Settings</NOBR></A>  ]")) << settings;
  EXPECT_TRUE(has(settings, "RADIUS Data directory")) << settings;
  EXPECT_FALSE(has(settings, "Default server")) << settings;
  EXPECT_TRUE(has(w.curl("/index"), "The RADIUS test client server process has not started.."));
  EXPECT_TRUE(
      has(w.curl("/tarvix"), "<FONT COLOR=#000000>Tarvix server has not yet started</FONT>"));
  EXPECT_TRUE(
      has(w.curl("/dring"), "<FONT COLOR=#000000>Tarvix server has not yet started</FONT>"));
  EXPECT_TRUE(
      has(w.curl("/write"), "<FONT COLOR=#000000>Tarvix server has not yet started</FONT>"));

  // The first visit's defaults reach the file with the next save, changed or not.
  std::string saved = w.curl("/save", "-d x=1");
  EXPECT_TRUE(
      has(saved,
          "Settings updated successfully</FONT><SCRIPT>setTimeout('window.location=\"/\"',1500);"))
      << saved;
  const std::pair<const char*, const char*> defaults[] = {
      {"tvsmtp", "localhost"}, {"tvport", "8020"}, {"tvmailsubject", "[TARVIX] $name is $status"},
      {"tvdateformat", "5"},   {"tvdatesep", "/"}, {"tvmonitorrefresh", "3"},
      {"tvthreads", "10"},     {"tvastapi", "0"}};
  for (const auto& [key, value] : defaults) {
    // Cleared for each key, so a failed read cannot leave the previous key's value to be compared.
    char buf[128] = "";
    EXPECT_EQ(w.reg->get(key, buf, sizeof buf), 0) << key;
    EXPECT_STREQ(buf, value) << key;
  }

  // Only an existing absolute directory can start the engine.
  for (const char* bad : {"relative/dir", "/no/such/directory"}) {
    std::string page = w.curl("/save", post({{"DataDirectory", bad}}));
    EXPECT_TRUE(has(page, "is not an existing absolute directory")) << page;
    char buf[128] = "";
    // A nonzero result means the key is not there: the refused directory was not stored.
    EXPECT_NE(w.reg->get("DataDirectory", buf, sizeof buf), 0) << buf;
  }
  w.curl("/save", post({{"DataDirectory", w.datadir().c_str()}}));
  char buf[256] = "";
  EXPECT_EQ(w.reg->get("DataDirectory", buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), w.datadir());

  w.start();
  settings = w.curl("/configure");
  // The directory can be chosen only before the engine starts; afterwards the field is gone and
  // the lists and links that need the engine appear.
  EXPECT_FALSE(has(settings, "RADIUS Data directory")) << settings;
  EXPECT_TRUE(has(settings, "<OPTION VALUE=\"\" SELECTED>[Any]")) << settings;
  EXPECT_TRUE(has(settings, "<A HREF=\"tarvix\"><NOBR>Tarvix</NOBR></A> | <A HREF=\"dring\">"))
      << settings;
  std::string index = w.curl("/index");
  EXPECT_TRUE(has(index, "There are no RADIUS servers currently defined.")) << index;
  EXPECT_TRUE(has(index, "There are no Request profiles currently defined.")) << index;
  EXPECT_EQ(count(index, "After making configuration changes"), 1) << index;
  EXPECT_TRUE(has(w.curl("/write"), "<FONT COLOR=#000000>All settings saved successfully.</FONT>"));
  // Writing the settings must also have created the engine's server file in the data directory.
  EXPECT_EQ(access((w.datadir() + "/server").c_str(), F_OK), 0);
  EXPECT_TRUE(has(w.curl("/save", "-d tvdateformat=7"),
                  "<FONT COLOR=#000000>Settings updated successfully</FONT>"));
  // The running engine takes over the new value at once, without a restart.
  EXPECT_EQ(w.app->dateformat, 7);
}

// Page threads set and read the engine's error text while the test page is written to a
// browser that never reads: the error text is only read under its lock (TSan), and a page
// that reads profiles is answered while the test page's writer is stuck.
TEST(TarvixPagesThreaded, ErrorTextAndProfilesBesideABrowserThatNeverReads) {
  tvtest::web w;
  ASSERT_NE(w.server, nullptr);
  ASSERT_EQ(tarvix_register(w.wc.get()), 0);
  ASSERT_EQ(w.app->set_profile(form({{"name", "big"}, {"role", "1"}}).get()), 0);
  // Twelve variables in one attribute give the test form twelve input fields, each filled with a
  // remembered value.
  ASSERT_EQ(w.app->set_profile(form({{"name", "big"},
                                     {"attrname", "1"},
                                     {"vendorid", "0"},
                                     {"attributeid", "18"},
                                     {"data", "$v0 $v1 $v2 $v3 $v4 $v5 $v6 $v7 $v8 $v9 $v10 $v11"}})
                                   .get()),
            0);
  // Remembered values of 1 MB each: far more than the sockets buffer, so the writer blocks.
  {
    // Both the value and the keys built in the loop are gone after this block, which is why they
    // are stored with the copy flags.
    const std::string value(1 << 20, 'x');
    std::lock_guard<std::mutex> hold(w.app->profiles_lock);
    profile* p = w.app->profiles.find("big");
    for (int i = 0; i < 12; i++)
      aa_set(p->variables, ("v" + std::to_string(i)).c_str(), value.c_str(),
             AA_COPYKEY | AA_COPYVAL);
  }
  const int slow = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(slow, 0);
  const int small = 4096;
  // Set before connecting, because the receive window is agreed during the handshake. A small
  // window makes the server's writes block after little data.
  setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(w.port));
  ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string login = std::string("admin:") + tvtest::web::password;
  // The encoded text is allocated by `uuencode` and must be freed here; `request` holds its own
  // copy by then.
  char* basic = uuencode(reinterpret_cast<unsigned char*>(login.data()), login.size());
  ASSERT_NE(basic, nullptr);
  const std::string request = std::string("GET /tarvix?state=ok&profile=big HTTP/1.0\r\n") +
                              "X-Requested-By: test\r\nAuthorization: Basic " + basic + "\r\n\r\n";
  free(basic);
  ASSERT_EQ(send(slow, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // The first bytes come when the first large field is written: the writer is in the form.
  ASSERT_TRUE(testsupport::wait_until([&] {
    // FIONREAD reports how many bytes are waiting without reading them, so the connection stays
    // stalled.
    int queued = 0;
    return ioctl(slow, FIONREAD, &queued) == 0 && queued > 0;
  }));

  std::atomic<bool> stop{false};
  // Changes the error text all the while the page threads below are having their saves refused,
  // which makes both sides use it at the same time.
  std::thread setter([&] {
    while (!stop) {
      w.app->set_error("set by another thread");
      (void)w.app->get_error();
    }
  });
  std::vector<std::thread> pages;
  std::atomic<int> refused{0};
  for (int t = 0; t < 2; t++)
    pages.emplace_back([&] {
      // A secret of 300 characters is refused, so each request produces an error text: two threads
      // with five requests each give the ten refusals expected below.
      for (int i = 0; i < 5; i++)
        if (has(w.curl("/servers",
                       post({{"name", "s"}, {"secret", std::string(300, 'x').c_str()}})),
                "Not saved: "))
          refused++;
    });
  // Fetched while the slow browser's page is still unfinished. If that writer kept the profiles
  // locked while blocked, this call would not return.
  const std::string profiles = w.curl("/profiles");
  for (auto& t : pages) t.join();
  // Set only after the page threads have ended, so that they had competition for the error text
  // throughout.
  stop = true;
  setter.join();
  EXPECT_TRUE(has(profiles, "big</A>")) << profiles.substr(0, 3000);
  EXPECT_EQ(refused.load(), 10);

  // The stuck page is whole once it is read.
  const timeval bound{120, 0};
  // Limits each read to 120 seconds, so a page that stalls ends the loop and fails the checks
  // below instead of hanging the test.
  setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = recv(slow, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  close(slow);
  // Twelve values of 1 MiB are 12,582,912 bytes, and the markup around them has to push the page
  // beyond that.
  EXPECT_GT(got.size(), size_t{12} << 20);
  // `v11` is the last variable, so its field shows that the form was written to the end.
  EXPECT_TRUE(has(got, "NAME=\"v11\"")) << got.substr(0, 2000);
}

// A save stores the page's own fields only, and a commit that fails is reported with the
// settings it did not store, which stay pending for the next save.
TEST(TarvixSettingsPages, ASaveStoresItsFieldsAndReportsAFailedCommit) {
  tvtest::web w;
  ASSERT_NE(w.server, nullptr);
  // `continue` is the form's button and `Evil` is not a setting at all; neither may reach the
  // file.
  std::string page =
      w.curl("/save", post({{"tvport", "8021"}, {"continue", ">> Continue"}, {"Evil", "1"}}));
  EXPECT_TRUE(has(page, "Settings updated successfully")) << page;
  std::string ini = testsupport::slurp(w.settings_file());
  EXPECT_TRUE(has(ini, "tvport=8021")) << ini;
  EXPECT_FALSE(has(ini, "continue")) << ini;
  EXPECT_FALSE(has(ini, "Evil")) << ini;

  // Made read-only for everyone, root included; else the new file's name taken by a folder.
  const std::string taken = w.settings_file() + "~" + std::to_string(getpid());
  // Setting the flag can fail, for example without the needed privilege. The directory made below
  // then blocks the save in another way, and the message expected further down differs
  // accordingly.
  const bool immutable = testsupport::set_immutable(w.settings_file(), true);
  if (!immutable) {
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
  }
  page = w.curl(
      "/save",
      post({{"tvsmtp", "mail.example.org"}, {"tvmailfrom", "a@b.c"}, {"continue", ">> Continue"}}));
  // Undone before the checks, so that the later save can work and the temporary directory can be
  // removed whatever they find.
  if (immutable) testsupport::set_immutable(w.settings_file(), false);
  // Its result is ignored, since the directory exists only when the flag could not be set.
  rmdir(taken.c_str());
  EXPECT_FALSE(has(page, "Settings updated successfully")) << page;
  EXPECT_TRUE(has(page, "Settings not saved: ")) << page;
  for (const char* key : {"tvsmtp", "tvmailfrom"}) EXPECT_TRUE(has(page, key)) << page;
  EXPECT_FALSE(has(page, "continue")) << page;
  EXPECT_TRUE(has(page, immutable ? "failed to rename new file" : "Error opening file")) << page;
  // The failed save must leave the old file exactly as it was, with no part of the new settings.
  EXPECT_EQ(testsupport::slurp(w.settings_file()), ini);

  // Kept pending: the next save stores them.
  page = w.curl("/save", post({{"tvport", "8022"}}));
  EXPECT_TRUE(has(page, "Settings updated successfully")) << page;
  ini = testsupport::slurp(w.settings_file());
  for (const char* line : {"tvsmtp=mail.example.org", "tvmailfrom=a@b.c", "tvport=8022"})
    EXPECT_TRUE(has(ini, line)) << ini;
  EXPECT_FALSE(has(ini, "continue")) << ini;
}

}  // namespace
