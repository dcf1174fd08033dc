// The framework on a real server on loopback, driven with curl.
#include "web/webconfig.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/product.h"
#include "foundation/registry.h"
#include "foundation/text_exception.h"
#include "foundation/webtext.h"
#include "tests/support/commonfiles.h"
#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"
#include "web/httpd.h"
#include "web/webpages.h"

namespace {

using testsupport::slurp;

std::string storedpassword(const std::string& common) {
  std::istringstream in(slurp(common));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("WCPassword=", 0) == 0) return line.substr(11);
  return "(none)";
}

int page_text(wc_config* c) {
  wc_puts(c, "PAGE");
  return 0;
}
int index_text(wc_config* c) {
  wc_puts(c, "INDEX");
  return 0;
}
int public_text(wc_config* c) {
  wc_puts(c, "PUBLIC");
  return 0;
}
int save_page(wc_config* c) {
  wc_save(c);
  wc_puts(c, "SAVED");
  return 0;
}
int write_page(wc_config* c) {
  try {
    wc_puts(c, wc_check_write(c) == 0 ? "WRITTEN" : "Error writing changes");
  } catch (const text_exception& e) {
    wc_puts(c, e.what());
  }
  return 0;
}
int passwd_page(wc_config* c) {
  int rc = wp_passwd(c);
  wc_printf(c, "[%d]", rc);
  return 0;
}
void port_in_range(wc_config* c) {
  if (!wc_range(c, "Port", 1, 65535)) throw text_exception("Invalid port number");
}

const std::string NOFRAMES =
    "X-Frame-Options:DENY\r\nContent-Security-Policy:frame-ancestors 'none'\r\n";
const std::string REALM_401 = "HTTP/1.0 401 Authorization Required\r\n" + NOFRAMES +
                              "WWW-Authenticate: Basic realm=\"Configuration server (" +
                              PRODUCT_VERSION + ")\"\r\n\r\n";
const std::string PAGE_HEAD = "HTTP/1.0 200 OK\r\n" + NOFRAMES +
                              "X-XSS-Protection:0\r\nCache-Control:no-store\r\n"
                              "Content-type:text/html; charset=utf-8\r\n\r\n<!DOCTYPE "
                              "HTML><TITLE>My page</TITLE><SCRIPT>";
const std::string SCRIPTED = "-H 'X-Requested-By: webconfig-test' ";

class WebConfig : public ::testing::Test {
protected:
  testsupport::TempDir dir;
  std::string settings = dir.file("settings.ini");
  std::string common = dir.file("common.ini");
  int port = testsupport::free_port();
  std::unique_ptr<registry> reg;
  std::unique_ptr<webconfigs> wc;

  void SetUp() override {
    std::ofstream(settings) << "[Pellion]\nPort=1812\n";
    std::ofstream(common) << "[]\n";
    webconfigs::setcommonfile(common.c_str());
    reg = std::make_unique<registry>(settings.c_str(), "Pellion");
    wc = std::make_unique<webconfigs>(reg.get(), port, port_in_range);
    wc->pageAdd("page", "My page<BR>subtitle", page_text);
    wc->pageAdd("index", "Home", index_text);
    wc->pageAdd("pub", "Public", public_text, true);
    wc->pageAdd("save", "Save", save_page);
    wc->pageAdd("write", "Write", write_page);
    wc->pageAdd("passwd", "Password", passwd_page);
  }
  void TearDown() override {
    wc.reset();
    reg.reset();
    webconfigs::setcommonfile(nullptr);
  }

  // The whole answer (status line, headers, body) of curl with the given options; unless
  // `bare`, as a script that says so in its X-Requested-By header.
  std::string curl(const std::string& path, const std::string& options = "", bool bare = false) {
    std::string cmd = "curl -s -i --max-time 20 " + (bare ? "" : SCRIPTED) + options +
                      " 'http://127.0.0.1:" + std::to_string(port) + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
  }
  // The same as a script's request without curl, for long tables: a GET, or a POST of `body`.
  std::string raw(const std::string& path, const std::string& body = "") {
    std::string req = (body.empty() ? "GET " : "POST ") + path +
                      " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nX-Requested-By: webconfig-test\r\n";
    if (!body.empty())
      req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return testsupport::loopback_exchange(port, req, 20);
  }
  std::string origin() { return "http://127.0.0.1:" + std::to_string(port); }
  void setpassword(const char* pw) {
    registry cm(common.c_str(), nullptr);
    ASSERT_EQ(webconfigs::storepassword(&cm, pw), 0);
  }
};

bool starts(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }
using testsupport::has;

TEST_F(WebConfig, FirstRunFromTheMachineItselfOnly) {
  const std::string robots = "HTTP/1.0 200 OK\r\n" + NOFRAMES +
                             "Content-type:text/plain\r\n\r\nUser-agent: *\nDisallow: /\n";
  EXPECT_EQ(curl("/robots.txt"), robots);

  std::string remote = curl("/page", "--interface 127.0.0.2 -d pass1=x -d pass2=x");
  EXPECT_TRUE(starts(remote, "HTTP/1.0 403")) << remote;
  EXPECT_TRUE(has(remote, "must first be set from the machine itself"));
  EXPECT_EQ(storedpassword(common), "(none)");

  std::string form = curl("/pub");
  EXPECT_TRUE(starts(form, "HTTP/1.0 200 OK\r\n" + NOFRAMES + "Cache-Control:no-store\r\n" +
                               "Content-type:text/html\r\n\r\n<BODY BGCOLOR=lightgreen>"))
      << form;
  EXPECT_TRUE(has(form, std::string(PRODUCT_TITLE) + " " + PRODUCT_VERSION +
                            "<BR>Please choose a password to access this administration server"));
  EXPECT_FALSE(has(form, "don't match"));
  EXPECT_TRUE(
      has(curl("/page", "-d pass1=a -d pass2=b"),
          "<TR><TD COLSPAN=2><FONT COLOR=#ee5555>Password & confirm don't match.  Please try "
          "again.</FONT></TD>"));
  EXPECT_TRUE(has(curl("/page", "-d pass1= -d pass2="), "must not be empty"));
  EXPECT_EQ(curl("/page", "-H 'Origin: http://evil.example' -d pass1=x -d pass2=x").substr(0, 12),
            "HTTP/1.0 403");
  EXPECT_EQ(storedpassword(common), "(none)");

  EXPECT_EQ(curl("/page", "-d pass1=secret1 -d pass2=secret1"), REALM_401);
  std::string stored = storedpassword(common);
  EXPECT_TRUE(starts(stored, "$y$") || starts(stored, "$6$")) << stored;
  EXPECT_EQ(curl("/page", "-u admin:secret1").substr(0, PAGE_HEAD.size()), PAGE_HEAD);
}

// A page of another site whose name now points at 127.0.0.1 sends its own name as Host and
// a matching Origin; only a Host naming this machine reaches the first-run form.
TEST_F(WebConfig, FirstRunNeedsAHostNamingThisMachine) {
  const std::string p = std::to_string(port);
  const struct {
    std::string headers;
    bool stored;
  } rows[] = {
      {"-H 'Host: evil.example'", false},
      {"-H 'Host: evil.example:" + p + "' -H 'Origin: http://evil.example:" + p + "'", false},
      {"-H 'Host: localhost.evil.example'", false},
      {"-H 'Host:'", false},
      {"-H 'Host: localhost:" + p + "'", true},
      {"-H 'Host: 127.0.0.1:" + p + "'", true},
      {"-H 'Host: LOCALHOST'", true},
      {"-H 'Host: [::1]:" + p + "' -H 'Origin: http://[::1]:" + p + "'", true},
  };
  for (const auto& r : rows) {
    std::ofstream(common) << "[]\n";
    std::string out = curl("/page", r.headers + " -d pass1=pw -d pass2=pw");
    EXPECT_EQ(storedpassword(common) != "(none)", r.stored) << r.headers << "\n" << out;
    EXPECT_EQ(starts(out, "HTTP/1.0 403"), !r.stored) << r.headers << "\n" << out;
  }
  EXPECT_TRUE(wc_hostislocal("127.0.0.2:1"));  // all of 127/8 is loopback
  EXPECT_FALSE(wc_hostislocal("198.51.100.77"));
  EXPECT_FALSE(wc_hostislocal("[::1"));
  // The address of any local interface names this machine too.
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    EXPECT_TRUE(wc_hostislocal((std::string(text) + ":8011").c_str())) << text;
  }
  freeifaddrs(list);
}

// The hash function takes at most 511 characters: a longer password is refused with a
// message that says so, and the old one stays.
TEST_F(WebConfig, OverlongPasswordIsRefused) {
  const std::string longest(webconfigs::passwordmax, 'x'), over(webconfigs::passwordmax + 1, 'x');
  std::string first = curl("/page", "-d pass1=" + over + " -d pass2=" + over);
  EXPECT_TRUE(has(first, "The password must not be longer than 511 characters")) << first;
  EXPECT_EQ(storedpassword(common), "(none)");

  setpassword("old");
  std::string page =
      curl("/passwd", "-u a:old -d tPassword=" + over + " -d tConfirmPassword=" + over);
  EXPECT_TRUE(has(page, "The password must not be longer than 511 characters[-1]")) << page;
  EXPECT_TRUE(starts(curl("/page", "-u a:old"), PAGE_HEAD));
  page = curl("/passwd", "-u a:old -d tPassword=" + longest + " -d tConfirmPassword=" + longest);
  EXPECT_TRUE(has(page, "Password changed successfully[1]")) << page;
  EXPECT_TRUE(starts(curl("/page", "-u a:" + longest), PAGE_HEAD));
}

TEST_F(WebConfig, Authentication) {
  setpassword("secret1");
  std::string base64_no_colon = "c2VjcmV0MQ==";  // "secret1"
  struct Row {
    const char* path;
    std::string options;
    std::string expect_start;
    const char* body;  // text the answer must hold, or null
  } rows[] = {
      {"/page", "", REALM_401, nullptr},
      {"/page", "-u admin:wrong", REALM_401, nullptr},
      {"/page", "-u anyone:secret1", PAGE_HEAD, "</SCRIPT>PAGE"},
      {"/page", "-u :secret1", PAGE_HEAD, "PAGE"},
      {"/page", "-H 'Authorization: Basic " + base64_no_colon + "'", REALM_401, nullptr},
      {"/", "-u a:secret1", "HTTP/1.0 200 OK", "<TITLE>Home</TITLE>"},
      {"/pub", "",
       "HTTP/1.0 200 OK\r\n" + NOFRAMES + "X-XSS-Protection:0\r\nCache-Control:no-store\r\n" +
           "Content-type:text/html; charset=utf-8\r\n\r\nPUBLIC",
       nullptr},
      {"/pub", "-u a:wrong", REALM_401, nullptr},
      {"/robots.txt", "",
       "HTTP/1.0 200 OK\r\n" + NOFRAMES + "Content-type:text/plain\r\n\r\nUser-agent: *", nullptr},
      {"/ROBOTS.TXT", "-u a:secret1", "HTTP/1.0 404", nullptr},
      {"/status", "", REALM_401, nullptr},
      {"/status", "-u a:secret1", "HTTP/1.0 200 OK", "appears to be operating normally"},
  };
  for (const Row& r : rows) {
    std::string out = curl(r.path, r.options);
    EXPECT_TRUE(starts(out, r.expect_start)) << r.path << " " << r.options << "\n" << out;
    if (r.body) {
      EXPECT_TRUE(has(out, r.body)) << r.path << " " << r.options << "\n" << out;
    }
  }
  EXPECT_STREQ(wc->getpassword(), "secret1");
}

TEST_F(WebConfig, PasswordChangedByAnotherProcessTakesEffectAtOnce) {
  setpassword("secret1");
  ASSERT_TRUE(starts(curl("/page", "-u a:secret1"), PAGE_HEAD));
  pid_t child = fork();
  if (child == 0) {
    registry cm(common.c_str(), nullptr);
    _exit(webconfigs::storepassword(&cm, "secret2") == 0 ? 0 : 1);
  }
  int status = -1;
  waitpid(child, &status, 0);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(curl("/page", "-u a:secret1"), REALM_401);
  EXPECT_TRUE(starts(curl("/page", "-u a:secret2"), PAGE_HEAD));
}

// The cache holds 127 characters: a longer password is never cached, so its first 127
// characters alone do not pass.
TEST_F(WebConfig, LongPasswordIsNotCutByTheCache) {
  const std::string longpw(150, 'p');
  setpassword(longpw.c_str());
  EXPECT_TRUE(starts(curl("/page", "-u a:" + longpw), PAGE_HEAD));
  EXPECT_EQ(curl("/page", "-u a:" + longpw.substr(0, 127)), REALM_401);
  EXPECT_TRUE(starts(curl("/page", "-u a:" + longpw), PAGE_HEAD));
  wc->setpassword(longpw.c_str());
  EXPECT_EQ(wc->getpassword(), nullptr);
  EXPECT_EQ(curl("/page", "-u a:" + longpw.substr(0, 127)), REALM_401);
}

// Attached to the program's server with an address list: other clients get 403 before any
// password question; listed ones go on to the password check.
TEST_F(WebConfig, AttachedWithAnAddressList) {
  setpassword("pw");
  wc.reset();
  int other = testsupport::free_port();
  http_server* server = http_create(nullptr, nullptr, other, -1, nullptr, nullptr, nullptr, nullptr,
                                    0, nullptr, nullptr, 2);
  ASSERT_NE(server, nullptr);
  {
    webconfigs attached(reg.get(), server, nullptr, "10.9.9.9  127.0.0.2");
    attached.pageAdd("page", "My page", page_text);
    std::swap(port, other);
    struct Row {
      std::string options;
      const char* expect_start;
    } rows[] = {
        {"-u a:pw", "HTTP/1.0 403"},
        {"--interface 127.0.0.2", "HTTP/1.0 401"},
        {"--interface 127.0.0.2 -u a:pw", "HTTP/1.0 200 OK"},
    };
    for (const Row& r : rows) {
      std::string out = curl("/page", r.options);
      EXPECT_TRUE(starts(out, r.expect_start)) << r.options << "\n" << out;
    }
    std::swap(port, other);
    http_destroy(server);
  }
}

// Common files as editors leave them: the password in them passes, and none of them is
// taken for a first run.
TEST_F(WebConfig, HandEditedCommonFilesKeepTheirPassword) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string scrambled = [&] {
    registry cm(common.c_str(), nullptr);
    cm.setcrypt("WCPassword", "pw");
    return storedpassword(common);
  }();
  const std::string files[] = {
      bom + "[]\nWCPassword=pw\n",
      "[]\r\nWCPassword=pw\r\n",
      bom + "[]\r\nWCPassword=" + scrambled + "\r\n",
      "WCPassword=pw\n",
      "; typed by hand\r\nWCPassword=pw\r\n[Other]\r\nWCPassword=other\r\n",
  };
  for (const std::string& text : files) {
    testsupport::spit(common, text);
    wc->setpassword(nullptr);
    EXPECT_EQ(curl("/page", "-d pass1=x -d pass2=x"), REALM_401) << text;
    EXPECT_EQ(curl("/page", "-u a:x"), REALM_401) << text;
    EXPECT_TRUE(starts(curl("/page", "-u a:pw"), PAGE_HEAD)) << text;
    EXPECT_EQ(slurp(common), text);
  }
}

// The rule: the first-run form is offered only when the common file is missing or holds no
// line a person reads as the password key; every other file means a password exists, so the
// form is never offered and a wrong password gets 401. Both ways a program sets up the pages
// (a server of the framework's own, as velmoor; attached to the program's, as tarvix).
TEST_F(WebConfig, FirstRunOnlyWithoutAnyPasswordLine) {
  int other = testsupport::free_port();
  http_server* server = http_create(nullptr, nullptr, other, -1, nullptr, nullptr, nullptr, nullptr,
                                    0, nullptr, nullptr, 2);
  ASSERT_NE(server, nullptr);
  auto attached = std::make_unique<webconfigs>(reg.get(), server, nullptr);
  attached->pageAdd("page", "My page", page_text);
  auto rows = testsupport::commonfiles_with_key(31);
  const auto without = testsupport::commonfiles_without_key();
  rows.insert(rows.end(), without.begin(), without.end());
  ASSERT_GT(rows.size(), 700u);
  testing::internal::CaptureStderr();
  for (int own : {port, other}) {
    std::swap(port, own);
    for (const auto& row : rows) {
      testsupport::spit(common, row.bytes);
      std::string out = raw("/page", row.haskey ? "pass1=x&pass2=x" : "");
      if (row.haskey) {
        EXPECT_EQ(out, REALM_401) << row.name;
      } else {
        EXPECT_TRUE(has(out, "Please choose a password")) << row.name << "\n" << out;
      }
      EXPECT_EQ(slurp(common), row.bytes) << row.name;
    }
    std::swap(port, own);
  }
  // Missing: a first run.
  ASSERT_EQ(unlink(common.c_str()), 0);
  EXPECT_TRUE(has(curl("/page"), "Please choose a password"));
  std::string log = testing::internal::GetCapturedStderr();
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(starts(line, "The administrator password in " + common + " cannot be used ("))
        << line;
  attached.reset();
  http_destroy(server);
}

// A password that is there but cannot be read or used: never a first run, never a server
// error; every page that needs it answers 401, and the log says once which file and why.
TEST_F(WebConfig, UnusableStoredPasswordAnswers401AndIsLoggedOnce) {
  struct Case {
    std::string text;  // empty: the common file is replaced by a directory
    const char* why;
  } cases[] = {
      {"[]\nWCPassword=\n", "WCPassword is empty"},
      {"\xEF\xBB\xBF[]\r\nWCPassword=\r\n", "WCPassword is empty"},
      {"[]\nWCPassword=  \n", "WCPassword is empty"},
      {"[]\nWCPassword={pse}QUI=\n", "cannot be unscrambled"},
      {"[]\nWCPassword=$9$salt$hash\n", "cannot check"},
      {"[]\nWCPassword=$y$\n", "cannot check"},
      {"[Other]\nWCPassword=pw\n", "written in a form this system cannot read"},
      {"", "cannot be read: it is a folder"},
      {"fifo", "cannot be read: it is not a regular file"},
  };
  for (const Case& c : cases) {
    const bool fifo = c.text == "fifo";
    if (c.text.empty() || fifo) {
      ASSERT_EQ(unlink(common.c_str()), 0);
      ASSERT_EQ(fifo ? mkfifo(common.c_str(), 0600) : mkdir(common.c_str(), 0700), 0);
    } else {
      testsupport::spit(common, c.text);
    }
    wc->setpassword(nullptr);
    testing::internal::CaptureStderr();
    for (const char* options : {"", "-u a:", "-u a:$y$", "-d pass1=x -d pass2=x"})
      EXPECT_EQ(curl("/page", options), REALM_401) << c.text << " " << options;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(starts(log, "The administrator password in " + common + " cannot be used ("))
        << log;
    EXPECT_TRUE(has(log, c.why)) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    if (fifo) {
      ASSERT_EQ(unlink(common.c_str()), 0);
    } else if (!c.text.empty()) {
      EXPECT_EQ(slurp(common), c.text);
    } else {
      ASSERT_EQ(rmdir(common.c_str()), 0);
    }
    // Mended, it is used at once (and the next fault is news again).
    testsupport::spit(common, "[]\nWCPassword=pw\n");
    EXPECT_TRUE(starts(curl("/page", "-u a:pw"), PAGE_HEAD));
  }
}

TEST_F(WebConfig, ScrambledPasswordOfAnOlderInstallIsReplacedByAHash) {
  {
    registry cm(common.c_str(), nullptr);
    cm.setcrypt("WCPassword", "legacy");
  }
  ASSERT_TRUE(starts(storedpassword(common), "{pse}"));
  EXPECT_TRUE(starts(curl("/page", "-u a:legacy"), PAGE_HEAD));

  struct Row {
    const char* fields;
    const char* expect;
  } redraws[] = {
      {"-d tPassword=NOCHANGE -d tConfirmPassword=NOCHANGE", "[0]"},
      {"-d tPassword=one -d tConfirmPassword=two", "[0]"},
      {"-d tPassword= -d tConfirmPassword=", "[0]"},
  };
  for (const Row& r : redraws) {
    std::string out = curl("/passwd", std::string("-u a:legacy ") + r.fields);
    EXPECT_TRUE(has(out,
                    "</FORM><FORM METHOD=POST><TR><TD>Password</TD><TD><INPUT SIZE=15 MAXLEN=20 "
                    "NAME=\"tPassword\" VALUE=\"NOCHANGE\" TYPE=PASSWORD></TD>"))
        << out;
    EXPECT_TRUE(has(out, r.expect)) << out;
    EXPECT_TRUE(starts(storedpassword(common), "{pse}"));
  }
  std::string changed = curl("/passwd", "-u a:legacy -d tPassword=fresh -d tConfirmPassword=fresh");
  EXPECT_TRUE(has(changed, "Password changed successfully[1]")) << changed;
  EXPECT_TRUE(starts(storedpassword(common), "$"));
  EXPECT_STREQ(wc->getpassword(), "fresh");
  EXPECT_TRUE(starts(curl("/page", "-u a:fresh"), PAGE_HEAD));
  EXPECT_EQ(curl("/page", "-u a:legacy"), REALM_401);
}

// Every row's save stores a key of its own (KEY in the row), so that a refused row whose
// value reached the pending set shows, whatever the rows' order.
TEST_F(WebConfig, CrossSiteRequestsAreRefused) {
  setpassword("pw");
  const std::string same = "-u a:pw -H 'Origin: " + origin() + "' ";
  const std::string token = wc->pagetoken();
  ASSERT_EQ(token.size(), 32u);
  const std::string evil = "-u a:pw -H 'Origin: http://evil.example' ";
  struct Row {
    std::string path;
    std::string options;
    bool refused;
  } rows[] = {
      {"/save", evil + "-d KEY=1", true},
      {"/save", "-u a:pw -H 'Origin: http://127.0.0.1:1' -d KEY=1", true},
      {"/save", "-u a:pw -H 'Origin: null' -d KEY=1", true},
      {"/save", SCRIPTED + evil + "-d KEY=1", true},
      {"/save", "-u a:pw -d KEY=1", true},
      {"/save", "-u a:pw -d KEY=1 -d wctoken=" + token.substr(1) + "0", true},
      {"/save?KEY=1&wctoken=", "-u a:pw", true},
      {"/save", "-u a:pw -H 'Referer: http://evil.example/form' -d KEY=1", true},
      {"/save?KEY=1", "-u a:pw -H 'Sec-Fetch-Site: none'", true},
      {"/write", evil + "-d KEY=1", true},
      {"/passwd", "-u a:pw -H 'Referer: http://evil.example/' -d tPassword=x -d tConfirmPassword=x",
       true},
      // Pages that only show are shown to a link from anywhere.
      {"/pub", "-H 'Origin: http://evil.example'", false},
      {"/page", evil + "-H 'Sec-Fetch-Site: cross-site'", false},
      {"/", "-u a:pw -H 'Referer: http://evil.example/' -H 'Sec-Fetch-Site: cross-site'", false},
      {"/passwd", evil, false},
      {"/save", same + "-d KEY=1", false},
      {"/save", "-u a:pw -H 'Referer: " + origin() + "/index' -d KEY=1", false},
      // Behind a TLS front the browser names the scheme of the front.
      {"/save", "-u a:pw -H 'Origin: https://127.0.0.1:" + std::to_string(port) + "' -d KEY=1",
       false},
      {"/save", SCRIPTED + "-u a:pw -d KEY=1", false},
      {"/save", "-u a:pw -H 'Origin: null' -d KEY=1 -d wctoken=" + token, false},
      {"/save?KEY=1&wctoken=" + token, "-u a:pw", false},
      // A front that rewrites Host: the browser names the front, the token is the proof.
      {"/save", evil + "-H 'Sec-Fetch-Site: same-origin' -d KEY=1 -d wctoken=" + token, false},
      {"/write", same + "-d x=1", false},
  };
  std::vector<std::string> taken, refused;
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
    const Row& r = rows[i];
    const std::string key = "Row" + std::to_string(i);
    std::string path = r.path, options = r.options;
    for (std::string* t : {&path, &options})
      if (size_t at = t->find("KEY"); at != std::string::npos) {
        t->replace(at, 3, key);
        (r.refused ? refused : taken).push_back(key);
      }
    std::string out = curl(path, options, true);
    if (r.refused) {
      EXPECT_TRUE(has(out,
                      "This action did not come from this server's own page. Reload the "
                      "page and try again."))
          << out;
    }
    EXPECT_EQ(starts(out, "HTTP/1.0 403"), r.refused) << path << " " << options << "\n" << out;
  }
  // The refused saves never reached the pending set; every accepted one is written, and the
  // token is no setting.
  std::string ini = slurp(settings);
  for (const std::string& key : refused) EXPECT_FALSE(has(ini, key + "=")) << key << "\n" << ini;
  for (const std::string& key : taken) EXPECT_TRUE(has(ini, key + "=1")) << key << "\n" << ini;
  EXPECT_FALSE(has(ini, "wctoken")) << ini;
  EXPECT_TRUE(starts(storedpassword(common), "$"));
  EXPECT_STREQ(wc->getpassword(), "pw");
}

// Only a request that acts is ever refused. A valid page token is proof whatever the
// headers say; without it a browser's cross-site mark or another site's Origin or Referer
// refuses, and the script header, Sec-Fetch-Site "same-origin" or an Origin or Referer naming
// this server prove where it came from. Nothing else does.
TEST(WebConfigGate, HeaderCombinations) {
  const char* host = "127.0.0.1:8011";
  const char* own = "http://127.0.0.1:8011";
  const char* const fetchsites[] = {nullptr,     "none",       "same-origin",
                                    "same-site", "cross-site", "Cross-Site"};
  const char* const origins[] = {nullptr,
                                 "null",
                                 own,
                                 "https://127.0.0.1:8011",
                                 "http://evil.example",
                                 "https://127.0.0.1:8443"};
  const char* const referers[] = {nullptr, "http://127.0.0.1:8011/servers",
                                  "http://evil.example/x"};
  // What does not act, and what carries a valid token, passes whatever else it carries.
  for (const char* f : fetchsites)
    for (const char* o : origins)
      for (const char* r : referers)
        for (bool scripted : {false, true}) {
          EXPECT_FALSE(wc_foreign(f, o, r, host, false, false, scripted))
              << (f ? f : "-") << " " << (o ? o : "-") << " " << (r ? r : "-");
          EXPECT_FALSE(wc_foreign(f, o, r, host, true, true, scripted))
              << (f ? f : "-") << " " << (o ? o : "-") << " " << (r ? r : "-");
        }
  struct Row {
    const char* fetchsite;
    const char* origin;
    const char* referer;
    bool scripted;  // X-Requested-By
    bool foreign;
  } rows[] = {
      // A browser sends none of the three to a plain-HTTP address off loopback when the page
      // withholds its Referer: an action must show where it came from another way.
      {nullptr, nullptr, nullptr, false, true},
      {nullptr, nullptr, nullptr, true, false},
      {nullptr, "null", nullptr, false, true},
      {nullptr, "null", nullptr, true, false},
      {nullptr, own, nullptr, false, false},
      {nullptr, nullptr, "http://127.0.0.1:8011/servers", false, false},
      // The scheme is not compared: a TLS front serves the page as https.
      {nullptr, "https://127.0.0.1:8011", nullptr, false, false},
      {nullptr, "https://127.0.0.1", nullptr, false, true},
      {nullptr, "https://127.0.0.1:8443", nullptr, false, true},
      // A page that withholds its Referer still cannot act through the browser.
      {"cross-site", nullptr, nullptr, false, true},
      {"same-site", nullptr, nullptr, false, true},
      {"Cross-Site", nullptr, nullptr, false, true},
      {"cross-site", nullptr, nullptr, true, true},
      {"cross-site", own, nullptr, false, true},
      // The program's own pages act.
      {"same-origin", own, own, false, false},
      {"same-origin", nullptr, nullptr, false, false},
      // A typed address, a bookmark or a link in a mail is anybody's choice of address.
      {"none", nullptr, nullptr, false, true},
      {"NONE", nullptr, nullptr, false, true},
      {"none", "null", nullptr, false, true},
      {"none", nullptr, nullptr, true, false},
      // The Origin and Referer rule holds whatever the browser or a script claims.
      {"same-origin", "http://evil.example", nullptr, false, true},
      {"same-origin", "http://evil.example", nullptr, true, true},
      {nullptr, nullptr, "http://evil.example/x", true, true},
  };
  for (const Row& r : rows)
    EXPECT_EQ(wc_foreign(r.fetchsite, r.origin, r.referer, host, true, false, r.scripted),
              r.foreign)
        << (r.fetchsite ? r.fetchsite : "-") << " " << (r.origin ? r.origin : "-") << " "
        << (r.referer ? r.referer : "-") << " scripted=" << r.scripted;
}

// A GET acts when its page always acts or when it carries a value beyond the token and the
// fields by which its page only chooses what it shows; every other method acts.
TEST(WebConfigGate, WhatActs) {
  struct Row {
    const char* method;
    const char* page;
    const char* query;
    bool acts;
  } rows[] = {
      {"GET", "index", "", false},
      {"GET", "", "", false},
      {"GET", "general", "", false},
      {"GET", "index", "wctoken=abc", false},
      {"GET", "index", "x=1", true},
      {"POST", "index", "", true},
      {"HEAD", "index", "", true},
      {nullptr, "index", "", true},
      {"GET", "passwd", "", false},
      {"GET", "passwd", "tPassword=x&tConfirmPassword=x", true},
      {"GET", "save", "", true},
      {"GET", "WRITE", "", true},
      {"GET", "reset", "wctoken=abc", true},
      {"GET", "servers", "", false},
      {"GET", "profiles", "action=delete&name=P", true},
      {"GET", "servers", "name=10.0.0.1&secret=s", true},
      {"GET", "attributes", "name=P", false},
      {"GET", "attributes", "NAME=P&wctoken=abc", false},
      {"GET", "attributes", "action=delete&attrname=1&name=P", true},
      {"GET", "servers_edit", "name=10.0.0.1", false},
      {"GET", "profiles_edit", "nedit=1&name=P", false},
      {"GET", "attributes_edit", "attrname=ident&name=P", false},
      {"POST", "attributes_edit", "attrname=ident&name=P", true},
      {"GET", "tarvix", "", false},
      {"GET", "tarvix", "server=1&profile=P", true},
      {"GET", "dring", "data=0102", false},
      {"GET", "dring", "data=0102&profile=P", true},
      {"GET", "odbccp", "DSN=db", false},
      {"GET", "odbccp", "DSN=db&action=save", true},
      {"GET", "profile", "Profile=mysql", true},
      {"GET", "filterdsn", "FilterNoDSN=g", true},
      {"GET", "certwiz", "", false},
      {"GET", "certwiz2gen", "", true},
      {"GET", "certwizca2", "", true},
  };
  for (const Row& r : rows) {
    aa_ptr form{aa_new(AA_NOCASE)};
    std::string query = r.query;
    ASSERT_EQ(http_parseform(form.get(), &query[0]), 0) << r.query;
    EXPECT_EQ(wc_acts(r.method, r.page, form.get()), r.acts)
        << (r.method ? r.method : "-") << " " << r.page << "?" << r.query;
  }
}

TEST_F(WebConfig, BrowserMarkedCrossSiteActionsAreRefused) {
  setpassword("pw");
  const std::string cross = "-u a:pw -H 'Sec-Fetch-Site: cross-site' ";
  struct Row {
    const char* path;
    std::string options;
    bool refused;
  } rows[] = {
      {"/passwd?tPassword=x&tConfirmPassword=x&continue=1", cross, true},
      {"/save?Row1=1", cross, true},
      {"/save", cross + "-d Row2=1", true},
      {"/save?Row3=1", "-u a:pw -H 'Sec-Fetch-Site: same-site'", true},
      {"/save?Row4=1", "-u a:pw -H 'Sec-Fetch-Site: none'", true},
      {"/write", cross, true},
      {"/write", "-u a:pw -H 'Sec-Fetch-Site: none'", true},
      {"/page", cross, false},
      {"/passwd", cross, false},
      {"/save?Row5=1", "-u a:pw -H 'Sec-Fetch-Site: same-origin'", false},
  };
  for (const Row& r : rows) {
    std::string out = curl(r.path, r.options, true);
    EXPECT_EQ(starts(out, "HTTP/1.0 403"), r.refused) << r.path << " " << r.options << "\n" << out;
  }
  EXPECT_STREQ(wc->getpassword(), "pw");
  EXPECT_TRUE(has(curl("/page", "-u a:pw"), "PAGE"));
  // Only the save from the program's own page reached the pending set.
  EXPECT_TRUE(starts(curl("/write", "-u a:pw -H 'Sec-Fetch-Site: same-origin'"), "HTTP/1.0 200"));
  std::string ini = slurp(settings);
  for (const char* key : {"Row1", "Row2", "Row3", "Row4"}) EXPECT_FALSE(has(ini, key)) << ini;
  EXPECT_TRUE(has(ini, "Row5=1")) << ini;
}

// Whoever writes an answer (a page, the gate, the built-in pages, the server's own error
// pages), it cannot be shown inside another site's frame.
TEST_F(WebConfig, EveryAnswerCarriesTheFramingHeaders) {
  setpassword("pw");
  const std::string evil = "-H 'Origin: http://evil.example' ";
  struct Row {
    const char* path;
    std::string options;
    const char* status;
  } rows[] = {
      {"/page", "-u a:pw", "200"},        {"/pub", "", "200"},
      {"/status", "-u a:pw", "200"},      {"/test-cgi", "-u a:pw", "200"},
      {"/robots.txt", "", "200"},         {"/x/status", "-u a:pw", "501"},
      {"/nosuch", "-u a:pw", "404"},      {"/page", "", "401"},
      {"/save", evil + "-u a:pw", "403"},
  };
  for (const Row& r : rows) {
    std::string out = curl(r.path, r.options, true);
    std::string head = out.substr(0, out.find("\r\n\r\n") + 2);
    EXPECT_TRUE(starts(head, std::string("HTTP/1.0 ") + r.status)) << r.path << "\n" << out;
    EXPECT_TRUE(has(head, "\r\nX-Frame-Options:DENY\r\n")) << r.path << "\n" << head;
    EXPECT_TRUE(has(head, "\r\nContent-Security-Policy:frame-ancestors 'none'\r\n"))
        << r.path << "\n"
        << head;
  }
}

// Once a page has loaded, its address holds neither the token nor an action: after a request
// that acted, the page with only the fields that choose what it shows (the first page for one
// that always acts); after one that only showed, the address without the token.
TEST_F(WebConfig, PagesPutAnAddressThatRepeatsNoAction) {
  setpassword("pw");
  wc->pageAdd("attributes", "Attributes", page_text);
  const std::string token = wc->pagetoken();
  struct Row {
    std::string path;
    std::string options;
    const char* place;
  } rows[] = {
      {"/page", "", ""},
      {"/page?wctoken=" + token, "", "page"},
      {"/attributes?name=P%20Q&wctoken=" + token, "", "attributes?name=P%20Q"},
      {"/attributes?action=delete&attrname=3&name=P&wctoken=" + token, "", "attributes?name=P"},
      {"/attributes?name=P", "", ""},
      {"/save?wctoken=" + token, "", "./"},
      {"/write?wctoken=" + token, "", "./"},
      {"/passwd", "-d wctoken=" + token + " -d tPassword=pw -d tConfirmPassword=pw", "passwd"},
  };
  for (const Row& r : rows) {
    std::string out = curl(r.path, "-u a:pw " + r.options, true);
    char* escaped = scriptescape(r.place);
    EXPECT_TRUE(has(out, std::string("var wcplace='") + escaped + "';")) << r.path << "\n" << out;
    free(escaped);
  }
}

// The token the pages carry comes from a private secret and the stored password: the same
// after a restart, another once the password changes, and the file that holds the password
// is private once a password is written into it.
TEST_F(WebConfig, PageTokenFollowsThePasswordAndOutlivesARestart) {
  chmod(common.c_str(), 0644);
  setpassword("pw");
  struct stat st;
  ASSERT_EQ(stat(common.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string token = wc->pagetoken();
  ASSERT_EQ(token.size(), 32u);
  ASSERT_EQ(stat(webconfigs::secretfile(common).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 65);  // 256 bits in hex and a line end
  EXPECT_TRUE(has(curl("/page", "-u a:pw", true), "var wctk='" + token + "';"));

  wc.reset();
  wc = std::make_unique<webconfigs>(reg.get(), port, port_in_range);
  wc->pageAdd("save", "Save", save_page);
  wc->pageAdd("passwd", "Password", passwd_page);
  EXPECT_EQ(wc->pagetoken(), token);

  chmod(common.c_str(), 0644);
  std::string changed =
      curl("/passwd", "-u a:pw -d tPassword=pw2 -d tConfirmPassword=pw2 -d wctoken=" + token, true);
  EXPECT_TRUE(has(changed, "Password changed successfully[1]")) << changed;
  ASSERT_EQ(stat(common.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string fresh = wc->pagetoken();
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_NE(fresh, token);
  // The page that says so hands the new token to what it sends on; a stale token on a link
  // that only draws is no action.
  EXPECT_TRUE(has(changed, "<SCRIPT>wctk='" + fresh + "';</SCRIPT>Password changed")) << changed;
  EXPECT_TRUE(starts(curl("/passwd?wctoken=" + token, "-u a:pw2", true), "HTTP/1.0 200")) << token;
  EXPECT_TRUE(
      starts(curl("/save", "-u a:pw2 -d Port=9 -d wctoken=" + token, true), "HTTP/1.0 403"));
  EXPECT_TRUE(has(curl("/save", "-u a:pw2 -d Port=9 -d wctoken=" + fresh, true), "SAVED"));
}

// Every save that rewrites the common file and every secret file leave them private (0600);
// a secret file that cannot be used is replaced on disk and read back, so that a restart (or
// the other program) takes the same secret, and a link is replaced, never written through.
TEST_F(WebConfig, CommonAndSecretFilesStayPrivateAndShared) {
  setpassword("pw");
  const std::string secret = webconfigs::secretfile(common);
  const std::string target = dir.file("target"), nowhere = dir.file("nowhere");
  const std::string valid = std::string(64, 'a') + "\n";
  testsupport::spit(target, valid);
  struct Row {
    const char* what;
    std::function<void()> make;
    bool kept;  // the file's own secret stays
  } rows[] = {
      {"missing", [] {}, false},
      {"0644", [&] { testsupport::spit(secret, valid), chmod(secret.c_str(), 0644); }, false},
      {"0640", [&] { testsupport::spit(secret, valid), chmod(secret.c_str(), 0640); }, false},
      {"0600", [&] { testsupport::spit(secret, valid), chmod(secret.c_str(), 0600); }, true},
      {"empty", [&] { testsupport::spit(secret, ""); }, false},
      {"short", [&] { testsupport::spit(secret, "0123abcd\n"); }, false},
      {"not hex", [&] { testsupport::spit(secret, std::string(64, 'x') + "\n"); }, false},
      {"a folder", [&] { mkdir(secret.c_str(), 0700); }, false},
      {"a link to a secret", [&] { symlink(target.c_str(), secret.c_str()); }, false},
      {"a link to nowhere", [&] { symlink(nowhere.c_str(), secret.c_str()); }, false},
      {"another user's", [&] { testsupport::spit(secret, valid), chown(secret.c_str(), 65534, 0); },
       false},
  };
  for (const Row& r : rows) {
    // Only root can give a file to another user.
    if (geteuid() != 0 && std::string(r.what) == "another user's") continue;
    if (rmdir(secret.c_str()) != 0) unlink(secret.c_str());
    r.make();
    const std::string before = slurp(secret);
    testing::internal::CaptureStderr();
    wc.reset();
    wc = std::make_unique<webconfigs>(reg.get(), port, port_in_range);
    wc->pageAdd("save", "Save", save_page);
    wc->pageAdd("passwd", "Password", passwd_page);
    const std::string token = wc->pagetoken();
    ASSERT_EQ(token.size(), 32u) << r.what;
    auto isprivate = [&](const std::string& path) {
      struct stat st;
      return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600;
    };
    EXPECT_TRUE(isprivate(secret)) << r.what;
    EXPECT_EQ(slurp(secret).size(), 65u) << r.what;
    EXPECT_EQ(slurp(secret) == before, r.kept) << r.what;
    EXPECT_EQ(slurp(target), valid) << r.what;
    EXPECT_NE(access(nowhere.c_str(), F_OK), 0) << r.what;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(has(log, "The page secret " + secret + " was unusable ("),
              !r.kept && strcmp(r.what, "missing") != 0)
        << r.what << ": " << log;

    // An ordinary save into the common file, then a password change.
    chmod(common.c_str(), 0644);
    EXPECT_TRUE(has(curl("/save", "-u a:pw -d savetype=regcm -d Note=1 -d wctoken=" + token, true),
                    "SAVED"))
        << r.what;
    EXPECT_TRUE(has(slurp(common), "Note=1")) << r.what;
    EXPECT_TRUE(isprivate(common)) << r.what << " after a save";
    chmod(common.c_str(), 0644);
    EXPECT_TRUE(has(
        curl("/passwd", "-u a:pw -d tPassword=pw -d tConfirmPassword=pw -d wctoken=" + token, true),
        "Password changed successfully"))
        << r.what;
    EXPECT_TRUE(isprivate(common)) << r.what << " after a password change";

    // A second start takes the same secret from the file.
    const std::string after = wc->pagetoken();
    webconfigs second(reg.get(), testsupport::free_port(), port_in_range);
    EXPECT_EQ(second.pagetoken(), after) << r.what;
    EXPECT_TRUE(isprivate(secret)) << r.what;
  }
}

// Several programs starting at once on an unusable secret file end up with one secret.
TEST_F(WebConfig, ProgramsStartingTogetherShareOneNewSecret) {
  setpassword("pw");
  const std::string secret = webconfigs::secretfile(common);
  testsupport::spit(secret, "short\n");
  int go[2], out[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(out), 0);
  std::vector<int> ports;
  while (ports.size() < 4) {
    int p = testsupport::free_port();
    if (p != port && std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  std::vector<pid_t> kids;
  for (int i = 0; i < 4; i++) {
    pid_t kid = fork();
    if (kid == 0) {
      char byte;
      if (read(go[0], &byte, 1) != 1) _exit(1);
      try {
        registry settingsreg(settings.c_str(), "Pellion");
        std::string token = webconfigs(&settingsreg, ports[i], nullptr).pagetoken();
        _exit(write(out[1], token.data(), token.size()) == 32 ? 0 : 1);
      } catch (const text_exception&) {
        _exit(2);
      }
    }
    kids.push_back(kid);
  }
  close(out[1]);
  ASSERT_EQ(write(go[1], "gogo", 4), 4);
  for (pid_t kid : kids) {
    int status = -1;
    waitpid(kid, &status, 0);
    EXPECT_EQ(status, 0);
  }
  std::string tokens;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) tokens.append(buf, size_t(n));
  close(out[0]);
  close(go[0]);
  close(go[1]);
  ASSERT_EQ(tokens.size(), 4 * 32u);
  for (size_t i = 1; i < 4; i++) EXPECT_EQ(tokens.substr(i * 32, 32), tokens.substr(0, 32));
  EXPECT_EQ(wc->pagetoken(), tokens.substr(0, 32));
}

// A secret file that cannot be replaced is no reason for a secret of this process alone:
// the page carries no token, no token is accepted, and the log says why.
TEST_F(WebConfig, SecretThatCannotBeReplacedGivesNoToken) {
  setpassword("pw");
  const std::string secret = webconfigs::secretfile(common);
  ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
  testsupport::spit(secret + "/keep", "x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(wc->pagetoken(), "");
  EXPECT_EQ(wc->pagetoken(), "");
  EXPECT_FALSE(wc->tokenmatches(""));
  EXPECT_TRUE(has(curl("/page", "-u a:pw", true), "var wctk='';"));
  EXPECT_TRUE(starts(curl("/save", "-u a:pw -d Port=2 -d wctoken=", true), "HTTP/1.0 403"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(starts(log, "The page secret " + secret + " cannot be used (it is a folder")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  // Mended, a secret is made at once.
  ASSERT_EQ(unlink((secret + "/keep").c_str()), 0);
  EXPECT_EQ(wc->pagetoken().size(), 32u);
}

TEST_F(WebConfig, WriteShowsTheValidationText) {
  setpassword("pw");
  EXPECT_TRUE(has(curl("/save", "-u a:pw -d Port=abc -d Name=x"), "SAVED"));
  std::string before = slurp(settings);
  EXPECT_TRUE(has(curl("/write", "-u a:pw -d x=1"), "Invalid port number"));
  EXPECT_EQ(slurp(settings), before);
  curl("/save", "-u a:pw -d Port=1645");
  EXPECT_TRUE(has(curl("/write", "-u a:pw"), "WRITTEN"));
  std::string after = slurp(settings);
  EXPECT_TRUE(has(after, "Port=1645")) << after;
  EXPECT_TRUE(has(after, "Name=x")) << after;
}

// The common file's name may be set while another thread reads it: a reader gets a whole
// name of its own, never text that changes under it.
TEST(WebConfigThreaded, CommonFileNameIsReadAsACopy) {
  const std::string a = "/tmp/a/common.ini", b = "/tmp/bb/other-common.ini";
  const std::string before = webconfigs::commonfile();
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 0; !stop; i++) webconfigs::setcommonfile((i % 2 ? a : b).c_str());
  });
  int torn = 0;
  for (int i = 0; i < 20000; i++) {
    std::string name = webconfigs::commonfile();
    if (name != a && name != b && name != before) torn++;
  }
  stop = true;
  setter.join();
  webconfigs::setcommonfile(nullptr);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(webconfigs::commonfile(), "/usr/local/norvane/common.ini");
}

}  // namespace
