// The settings pages on a real server, driven with curl.
#include "velmoor/radpages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "velmoor/radfilterdsn.h"
#include "velmoor/radlayout.h"
#include "velmoor/radpages_harness.h"
#include "web/wc_testpage.h"

namespace {

using testsupport::has;
using testsupport::radpages_server;

using keymap = std::map<std::string, std::string>;

// The option values of the drop-down NAME (value attributes), in page order.
std::vector<std::string> options(const std::string& page, const std::string& name) {
  std::vector<std::string> out;
  // The quote after the name makes the match exact, so "ProxyAuthIP" does not find a longer name
  // that starts the same way. A missing drop-down and one without options both give an empty
  // result.
  size_t at = page.find("<SELECT NAME=\"" + name + "\"");
  if (at == std::string::npos) return out;
  size_t end = page.find("</SELECT>", at);
  // A failed find gives npos, the largest size_t, so `o < end` ends the loop both past this
  // drop-down and at the end of the page.
  for (size_t o = page.find("<OPTION VALUE=\"", at); o < end;
       o = page.find("<OPTION VALUE=\"", o + 1)) {
    // 15 is the length of <OPTION VALUE=" including the quote. From VALUE="1645" the text up to
    // the next quote is 1645; VALUE="" adds an empty string, which the tests count as an option.
    size_t v = o + 15;
    out.push_back(page.substr(v, page.find('"', v) - v));
  }
  return out;
}

// The texts of the add choices of the editable list NAME.
std::set<std::string> listchoices(const std::string& page, const std::string& name) {
  std::set<std::string> out;
  // The list's own name is not enough: its add choices sit in a second drop-down whose name ends
  // in "_add".
  size_t at = page.find("<SELECT NAME=\"" + name + "_add\">");
  if (at == std::string::npos) return out;
  size_t end = page.find("</SELECT>", at);
  for (size_t o = page.find("<OPTION>", at); o < end; o = page.find("<OPTION>", o + 1)) {
    // 8 is the length of <OPTION>. The text runs to the next tag, so an option needs no closing
    // tag.
    size_t v = o + 8;
    out.insert(page.substr(v, std::min(page.find('<', v), end) - v));
  }
  return out;
}

// The machine's IPv4 addresses other than loopback.
std::vector<std::string> own_ipv4() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read. The family test in turn makes the cast to sockaddr_in below valid.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text) != "127.0.0.1") out.push_back(text);
  }
  freeifaddrs(list);
  return out;
}

TEST(RadPages, OpeningAPageOnAnEmptySectionWritesItsDefaults) {
  const keymap smart = {{"CacheUserPrefetchLastDays", "15"},
                        {"CacheUserModifyCheckSecs", "300"},
                        {"CacheUserDeleteAfterUnusedDays", "25"},
                        {"CacheUserForceUpdateDays", "7"},
                        {"CacheUserRemoveDeletedMins", "360"},
                        {"CacheAccountTypesUpdateMins", "34"},
                        {"CacheUserNoQueryOnFailSecs", "15"},
                        {"CacheServerAccessUpdateMins", "31"},
                        {"CacheDNISUpdateMins", "37"},
                        {"DeferredMemFreeMins", "3"},
                        {"CacheWriteMins", "60"},
                        {"CacheRoamServerUpdateMins", "20"},
                        {"CacheRadRejectUpdateMins", "60"},
                        {"CacheProxyAttributeMins", "20"},
                        {"CacheDoubleCheck", "1"}};
  // `settings` is put under the section line before the page is opened, and `added` is the exact
  // set of keys that opening it may add. The second "eap" case shows a derived default: with a
  // certificate path set, the public and private key paths take the same path.
  struct {
    const char* page;
    const char* settings;
    keymap added;
  } cases[] = {
      {"general", "", {{"Debug", "15"}, {"ConfigServerPort", "8011"}}},
      {"auth",
       "",
       {{"AuthPort", "1645 1812"},
        {"AuthThreads", "10"},
        {"AuthQueryTimeout", "4"},
        {"IgnoreCase", "1"}}},
      {"acct", "", {{"AcctPort", "1646 1813"}}},
      {"adv", "", {{"RateMode", "0"}, {"ReplayMode", "3"}, {"VClassTTL", "5"}}},
      {"eap", "", {{"EAPPref", "25"}, {"PEAPPref", "26"}, {"PEAPVersion", "1"}}},
      {"eap",
       "PEAPSSLCert=/etc/radius/server.pem\n",
       {{"EAPPref", "25"},
        {"PEAPPref", "26"},
        {"PEAPVersion", "1"},
        {"PEAPSSLPublic", "/etc/radius/server.pem"},
        {"PEAPSSLPrivate", "/etc/radius/server.pem"}}},
      {"smart", "", smart},
      {"ldap", "", {{"LDAPVersion", "3"}, {"LDAPCertValidation", "0"}}},
      {"external", "", {{"AuthMethods", "unix winnt ldap tacacs ace3 safeword defender any"}}},
      {"tacacs", "", {}},
      {"defender", "", {}},
      {"safeword", "", {}},
      {"proxy",
       "",
       {{"Proxy", "32"},
        {"StoreMaxTTL", "1"},
        {"ProxyTimeout", "30"},
        {"ProxyDown", "20"},
        {"ProxyCheckInterval", "5"}}},
      {"profile", "", {}},
      {"filterdsn", "", {}},
  };
  // One server runs through all the cases; the restart before each one drops both the file's keys
  // and the pending ones, so no page sees another page's defaults.
  radpages_server server;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " over \"" + c.settings + "\"");
    server.restart(std::string("[Pellion]\n") + c.settings);
    keymap before = server.keys();
    std::string page = server.request(c.page);
    // Without this check an error page would pass for the pages that add nothing, such as
    // "tacacs", because their key sets are equal either way.
    ASSERT_TRUE(has(page, "&gt;&gt; Continue") || has(page, ">> Continue")) << page.substr(0, 300);
    // Nothing reaches the file before the write.
    EXPECT_EQ(server.keys(), before);
    EXPECT_EQ(server.write(), "WRITTEN");
    keymap expect = before;
    // insert leaves keys that are already in the map alone, so a page that replaced an existing
    // value would fail the comparison, as would one that added a key not listed.
    expect.insert(c.added.begin(), c.added.end());
    EXPECT_EQ(server.keys(), expect);
  }
}

TEST(RadPages, DebugCheckBoxesSaveAsTheirSum) {
  radpages_server server;
  std::string page = server.request("general");
  // The closing quote belongs to the search: without it "Debug!1" would also be found in
  // "Debug!128".
  for (const char* box : {"Debug!1\"", "Debug!128\"", "Debug!0\""})
    EXPECT_TRUE(has(page, box)) << box;
  // The boxes add up as 0 + 1 + 128 = 129, and the sum can be read as a pending value before the
  // write puts it in the file.
  EXPECT_EQ(server.save({{"Debug!0", "on"}, {"Debug!1", "on"}, {"Debug!128", "on"}}), "SAVED");
  EXPECT_EQ(server.value("Debug"), "129");
  EXPECT_EQ(server.write(), "WRITTEN");
  EXPECT_EQ(server.keys()["Debug"], "129");
  page = server.request("general");
  // Redrawn from 129, the box for 128 is checked, while the box for 2 is not, since that bit is
  // missing from 128 + 1.
  EXPECT_TRUE(has(page, "NAME=\"Debug!128\" TYPE=CHECKBOX CHECKED"));
  EXPECT_TRUE(has(page, "NAME=\"Debug!2\" TYPE=CHECKBOX >"));
}

TEST(RadPages, PasswordRowsKeepTheirValueUntilChanged) {
  struct {
    const char* page;
    const char* key;
  } rows[] = {{"auth", "Password"},
              {"acct", "AcctPassword"},
              {"ldap", "LDAPSearchPassword"},
              {"tacacs", "TacSecret"}};
  radpages_server server;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    server.restart();
    // The old password is only pending here, which is enough for the page to find it. The page
    // must then show the word NOCHANGE in its place and never the password itself.
    ASSERT_EQ(server.reg->setcrypt(r.key, "old secret"), 0);
    std::string page = server.request(r.page);
    EXPECT_TRUE(has(page, std::string("NAME=\"") + r.key + "\" VALUE=\"NOCHANGE\" TYPE=PASSWORD"));
    EXPECT_TRUE(has(page, std::string("NAME=\"") + r.key + "~type\" VALUE=\"pw\""));
    EXPECT_FALSE(has(page, "old secret"));
    std::string typefield = std::string(r.key) + "~type";
    // NOCHANGE posted together with the "~type" field means that the operator left the box alone,
    // so the stored secret must survive the save.
    server.request("save", {{r.key, "NOCHANGE"}, {typefield, "pw"}});
    EXPECT_EQ(server.value(r.key, true), "old secret");
    server.request("save", {{r.key, "new & secret"}, {typefield, "pw"}});
    // A rfind from position 0 is a prefix test: the plain read must give the scrambled form with
    // its {pse} mark, and the unscrambled read below the posted text. The ampersand and spaces
    // also show that URL encoding does not damage the value.
    EXPECT_EQ(server.value(r.key).rfind("{pse}", 0), 0u) << server.value(r.key);
    EXPECT_EQ(server.value(r.key, true), "new & secret");
  }
}

TEST(RadPages, ProxySourcePortsOnlyForTwoOrMorePorts) {
  struct {
    const char* authport;
    const char* acctport;
    std::vector<std::string> authoptions;  // sorted; empty: no row
    // The first two cases give one side a single port and the other two, so a page that used the
    // wrong port list for a row would fail.
    std::vector<std::string> acctoptions;
  } cases[] = {
      {"1812", "1645 1812", {}, {"", "1645", "1812"}},
      {"1645 1812", "1813", {"", "1645", "1812"}, {}},
      {"", "", {}, {}},
  };
  radpages_server server;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.authport) + " / " + c.acctport);
    server.restart(std::string("[Pellion]\nAuthPort=") + c.authport + "\nAcctPort=" + c.acctport +
                   "\n");
    std::string page = server.request("proxy");
    auto auth = options(page, "ProxyAuthPort");
    auto acct = options(page, "ProxyAcctPort");
    // The order on the page is not under test, so both lists are sorted; the empty choice comes
    // first.
    std::sort(auth.begin(), auth.end());
    std::sort(acct.begin(), acct.end());
    EXPECT_EQ(auth, c.authoptions);
    EXPECT_EQ(acct, c.acctoptions);
    EXPECT_EQ(has(page, "Auth proxy source port"), !c.authoptions.empty());
  }
  // With no source port stored, the empty choice is the selected one and means that the requesting
  // port is used.
  server.restart("[Pellion]\nAuthPort=1645 1812\n");
  EXPECT_TRUE(has(server.request("proxy"), "<OPTION VALUE=\"\" SELECTED>Use requesting port"));
}

TEST(RadPages, InterfaceListsFollowTheMachinesInterfaces) {
  std::vector<std::string> own = own_ipv4();
  radpages_server server;

  // The advanced page offers every address of the machine and "0.0.0.0", never the empty one.
  std::set<std::string> bind = listchoices(server.request("adv"), "IPAddress");
  ASSERT_FALSE(bind.empty()) << "no interface list drawn";
  EXPECT_TRUE(bind.count("0.0.0.0"));
  EXPECT_TRUE(bind.count("127.0.0.1"));
  EXPECT_FALSE(bind.count(""));
  for (const std::string& a : own) EXPECT_TRUE(bind.count(a)) << a;

  // Unbound, the proxy may send from any interface but the loopback one.
  auto unbound = options(server.request("proxy"), "ProxyAuthIP");
  std::set<std::string> offered(unbound.begin(), unbound.end());
  std::set<std::string> expect(own.begin(), own.end());
  expect.insert("");
  // The machine's IPv6 addresses are not looked up independently: whatever the page offers with a
  // colon is accepted. Erasing "::1" afterwards makes an offered IPv6 loopback a mismatch again.
  for (const std::string& a : unbound)
    if (a.find(':') != std::string::npos) expect.insert(a);  // IPv6 addresses come along
  expect.erase("::1");
  EXPECT_EQ(offered, expect);
  // Vectors are compared here, so the accounting list must match the authentication list in order
  // as well.
  EXPECT_EQ(options(server.request("proxy"), "ProxyAcctIP"), unbound);

  // Bound to addresses, only those that the machine has remain.
  std::string bound = "192.0.2.7";
  std::vector<std::string> expectbound = {""};
  if (!own.empty()) {
    bound += " " + own.front();
    expectbound.push_back(own.front());
  }
  server.restart("[Pellion]\nIPAddress=" + bound + "\n");
  auto got = options(server.request("proxy"), "ProxyAuthIP");
  std::sort(got.begin(), got.end());
  std::sort(expectbound.begin(), expectbound.end());
  EXPECT_EQ(got, expectbound);
}

// A page drawn in a network namespace of its own, where no interface has an address.
// The child's exit status is 0 when `check` holds, 2 when it fails, 3 when no namespace
// could be made.
template <class Draw, class Check>
int in_empty_netns(const char* settings, Draw draw, Check check) {
  // unshare changes the network of the calling process, so it is done in a child and the test
  // process keeps its interfaces.
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(3);
    testsupport::wc_testpage page;
    // Despite its name, `settings` is not file text but the value of the one key "IPAddress".
    page.reg->set("IPAddress", settings);
    draw(&page.config);
    // _exit skips the exit handlers and the buffered output that the child inherited from the test
    // process.
    _exit(check(page.html()) ? 0 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 stands for a child that did not exit by itself, for instance one ended by a failed
  // contract, and so differs from the three exit codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RadPages, WithoutInterfacesAddressesArePlainBoxesOrTheBoundWords) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  int rc = in_empty_netns("", rad_adv, [](const std::string& page) {
    return has(page,
               "Bind IP-Addresses (<I>Leave blank to bind all local addresses</I>)</TD><TD><INPUT "
               "SIZE=25 "
               "MAXLEN=50 NAME=\"IPAddress\"") &&
           !has(page, "IPAddress_add");
  });
  // This first call settles whether a namespace can be made; the later calls treat a 3 as a
  // failure.
  if (rc == 3) GTEST_SKIP() << "no network namespace";
  EXPECT_EQ(rc, 0) << "advanced page";
  EXPECT_EQ(in_empty_netns("", rad_proxy,
                           [](const std::string& page) {
                             return has(page, "<INPUT SIZE=16 MAXLEN=16 NAME=\"ProxyAuthIP\"") &&
                                    has(page, "<INPUT SIZE=16 MAXLEN=16 NAME=\"ProxyAcctIP\"");
                           }),
            0)
      << "proxy page, nothing bound";
  // With no interface to compare against, the bound words are offered as they stand. On a machine
  // with addresses, bound words that it does not have are dropped.
  EXPECT_EQ(in_empty_netns("10.1.1.1 10.2.2.2", rad_proxy,
                           [](const std::string& page) {
                             auto got = options(page, "ProxyAuthIP");
                             std::sort(got.begin(), got.end());
                             return got == std::vector<std::string>{"", "10.1.1.1", "10.2.2.2"} &&
                                    options(page, "ProxyAcctIP").size() == 3;
                           }),
            0)
      << "proxy page, bound to two addresses";
}

TEST(RadPages, FrameFunctionsRefuseAMissingRequest) {
  // The four functions share one signature but not one source file, so the pattern accepts a file
  // name starting with "rad". What must be there is a file and line number in the death message.
  for (int (*frame)(wc_config*) : {rad_sep, rad_write_warnings, rad_general, rad_filterdsn})
    EXPECT_DEATH(frame(nullptr), "rad[a-z]*\\.cpp:[0-9]+: ");
  EXPECT_DEATH(rad_header(nullptr, nullptr, nullptr), "radlayout\\.cpp:[0-9]+: .*rad_header");
}

TEST(RadPages, FrameMatchesItsGoldenFile) {
  radpages_server server;
  server.wc->pageAdd("frame", "Frame <I>title</I>", [](wc_config* c) {
    rad_header(c, nullptr, nullptr);
    rad_sep(c);
    rad_footer(c, true);
    return 0;
  });
  std::string page = server.request("frame");
  std::string body = page.substr(page.find("<BODY"));
  std::string golden = testsupport::slurp(SOURCE_DIR "/velmoor/testdata/frame.html");
  // A golden file that has text is never overwritten. The run that writes a new one still fails,
  // because `golden` was read before and is still empty; the next run compares with the new file.
  if (golden.empty() && getenv("RADPAGES_MAKE_GOLDEN") != nullptr)
    testsupport::spit(SOURCE_DIR "/velmoor/testdata/frame.html", body);
  EXPECT_EQ(body, golden);
}

TEST(RadPages, CellVariantsAndLongActions) {
  radpages_server server;
  server.wc->pageAdd("cells", "Cells", [](wc_config* c) {
    // 70 characters go in and 64 are expected in the form's action. The closing quote in the check
    // below makes that length exact.
    rad_header_cell(c, "Own title", std::string(70, 'a').c_str());
    wc_puts(c, "FREE");
    rad_footer_cell(c, false);
    return 0;
  });
  std::string page = server.request("cells");
  EXPECT_TRUE(has(page, "ACTION=\"" + std::string(64, 'a') + "\"><TABLE"));
  EXPECT_TRUE(has(page, "<B>Own title</B>"));
  EXPECT_TRUE(has(page, "CELLSPACING=0><TD COLSPAN=2>FREE</TD></TABLE></TD></TABLE></FORM>"));
  EXPECT_FALSE(has(page, "Continue"));
}

}  // namespace
