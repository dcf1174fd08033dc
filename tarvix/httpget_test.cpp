#include "tarvix/httpget.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/aacontext.h"
#include "radclient/dnscache.h"
#include "tests/support/net.h"
#include "tests/support/peer.h"
#include "tests/support/wait.h"

using testsupport::ScriptedPeer;

namespace {

using clock_type = std::chrono::steady_clock;

long elapsed_ms(clock_type::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count());
}

TEST(HttpGetStream, HostAndPortText) {
  ScriptedPeer v4([](int fd, int) { ScriptedPeer::write_all(fd, "hi"); });
  ScriptedPeer v6([](int fd, int) { ScriptedPeer::write_all(fd, "hi"); }, AF_INET6);
  httpget s;
  s.settimeout(5000);
  std::string withport = "127.0.0.1:" + std::to_string(v4.port());
  ASSERT_EQ(s.stream_connect(withport.data(), 1), 0) << s.errortext();
  EXPECT_STREQ(s.gethost(), "127.0.0.1");
  EXPECT_EQ(s.getport(), v4.port());
  EXPECT_EQ(s.gettransport(), HG_TRANSPORT_TCP);
  char buf[8];
  int count = -1;
  EXPECT_EQ(s.readexact(buf, 2, count), 0);
  EXPECT_EQ(count, 2);

  ASSERT_EQ(s.stream_connect("127.0.0.1", v4.port()), 0) << s.errortext();  // default port
  std::string badport = "127.0.0.1:99999";
  ASSERT_EQ(s.stream_connect(badport.data(), v4.port()), 0) << s.errortext();
  EXPECT_EQ(s.getport(), v4.port());
  ASSERT_EQ(s.stream_connect("::1", v6.port()), 0) << s.errortext();  // several colons: all host
  EXPECT_STREQ(s.gethost(), "::1");
  EXPECT_EQ(s.getport(), v6.port());
  s.stream_noconnect();
  EXPECT_EQ(s.tcp_sock, -1);
}

TEST(HttpGetStream, ConnectFailuresSayWhy) {
  httpget s;
  s.settimeout(5000);
  int port = testsupport::free_port();
  EXPECT_EQ(s.stream_connect("127.0.0.1", static_cast<unsigned short>(port), HG_TRANSPORT_TCP), -1);
  std::string want =
      "TCP connect failed (111): Connection refused - Can't connect to '127.0.0.1' on port '" +
      std::to_string(port) + "'";
  EXPECT_EQ(s.errortext(), want);
  EXPECT_EQ(s.tcp_sock, -1);
  EXPECT_EQ(s.stream_connect("no-such-host.invalid", 80, HG_TRANSPORT_TCP), -1);
  EXPECT_EQ(
      std::string(s.errortext())
          .rfind("TCP connect failed - Can't resolve name for no-such-host.invalid on port 80: ",
                 0),
      0u)
      << s.errortext();
}

TEST(HttpGetStream, SilentPeerTimesOutAndEarlyEndIsAnError) {
  ScriptedPeer silent([](int fd, int) {
    char c;
    recv(fd, &c, 1, 0);  // until the client goes away
  });
  httpget s;
  s.settimeout(200);
  ASSERT_EQ(
      s.stream_connect("127.0.0.1", static_cast<unsigned short>(silent.port()), HG_TRANSPORT_TCP),
      0);
  char buf[16];
  auto start = clock_type::now();
  EXPECT_EQ(s.stream_read(buf, sizeof buf), HG_READ_TIMEOUT);
  EXPECT_GE(elapsed_ms(start), 150);
  int count = 7;
  EXPECT_EQ(s.readonce(buf, sizeof buf, count), HG_READ_TIMEOUT);
  EXPECT_EQ(count, 0);
  s.stream_noconnect();

  ScriptedPeer early([](int fd, int) { ScriptedPeer::write_all(fd, "abc"); });
  ASSERT_EQ(
      s.stream_connect("127.0.0.1", static_cast<unsigned short>(early.port()), HG_TRANSPORT_TCP),
      0);
  EXPECT_EQ(s.readexact(buf, 10, count), -1);
  EXPECT_EQ(count, 3);
  EXPECT_STREQ(s.errortext(), "Stream read failure: EOF received while expecting more data");
  EXPECT_EQ(s.readonce(buf, sizeof buf, count), 0);  // the end of the stream
  EXPECT_EQ(count, 0);
}

// A listener that never accepts, with its queue full, leaves further connects hanging.
TEST(HttpGetStream, ConnectHasTheReadTimeOut) {
  ScriptedPeer full(nullptr, AF_INET, 0, false);
  std::vector<int> fillers;
  for (int i = 0; i < 8; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(full.port()));
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // Not a wait for a condition: the kernel settles the fillers' handshakes in this time, and
  // a connect that still completes only skips the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  httpget s;
  s.settimeout(300);
  auto start = clock_type::now();
  int rc =
      s.stream_connect("127.0.0.1", static_cast<unsigned short>(full.port()), HG_TRANSPORT_TCP);
  for (int fd : fillers) close(fd);
  if (rc == 0) GTEST_SKIP() << "this kernel completes connects beyond the listen queue";
  EXPECT_LT(elapsed_ms(start), 20000);
  EXPECT_NE(strstr(s.errortext(), "TCP connect failed (110)"), nullptr) << s.errortext();
}

TEST(HttpGetThreaded, ShutdownFromAnotherThreadWakesTheOwner) {
  ScriptedPeer silent([](int fd, int) {
    char c;
    recv(fd, &c, 1, 0);
  });
  httpget s;  // no time-out: the read would wait for ever
  ASSERT_EQ(
      s.stream_connect("127.0.0.1", static_cast<unsigned short>(silent.port()), HG_TRANSPORT_TCP),
      0);
  int fd = s.tcp_sock;
  const pid_t owner = gettid();
  std::thread stopper([&s, owner] {
    testsupport::wait_until([owner] { return testsupport::thread_sleeps(owner); });  // in the read
    s.stream_shutdown();
  });
  char buf[8];
  EXPECT_EQ(s.stream_read(buf, sizeof buf), HG_READ_ERROR);
  stopper.join();
  EXPECT_EQ(s.tcp_sock, fd);  // still the owner's to close
  EXPECT_TRUE(s.stream_stopped());
  EXPECT_EQ(
      s.stream_connect("127.0.0.1", static_cast<unsigned short>(silent.port()), HG_TRANSPORT_TCP),
      -1);
  EXPECT_EQ(s.tcp_sock, -1);
}

TEST(HttpGetUrl, Parsing) {
  struct Case {
    const char* url;
    int rc;
    const char* host;
    int port;
    const char* path;
    const char* error;
  } cases[] = {
      {"http://[::1]:8080/x", 0, "::1", 8080, "/x", nullptr},
      {"  HTTP://example.test  ", 0, "example.test", 80, "/", nullptr},
      {"http://example.test:/a/b?c=d", 0, "example.test", 80, "/a/b?c=d", nullptr},
      {"http://example.test:65617/", 0, "example.test", 81, "/", nullptr},  // modulo 65536
      {"http://example.test:65536/", -1, nullptr, 0, nullptr,
       "Invalid alternate port number in URL"},
      {"http://example.test:0/", -1, nullptr, 0, nullptr, "Invalid alternate port number in URL"},
      {"ftp://example.test/", -1, nullptr, 0, nullptr,
       "Unrecognized protocol.  Must be http:// or https://"},
      {"https://example.test/", -1, nullptr, 0, nullptr,
       "Unrecognized protocol.  Must be http:// or https://"},
      {"http://[::1/x", -1, nullptr, 0, nullptr,
       "Unable to parse bracketed address litteral in URL"},
      {"http://::1]/x", -1, nullptr, 0, nullptr,
       "Unable to parse bracketed address litteral in URL"},
      {nullptr, -1, nullptr, 0, nullptr, "URL required"},
  };
  for (const Case& c : cases) {
    httpget h;
    int rc = h.seturl(c.url);
    EXPECT_EQ(rc, c.rc) << (c.url ? c.url : "(null)");
    if (rc == 0) {
      EXPECT_STREQ(h.gethost(), c.host);
      EXPECT_EQ(h.getport(), c.port);
      EXPECT_EQ(h.gettransport(), HG_TRANSPORT_TCP);
      EXPECT_EQ(std::string(h.getheader("host")),
                std::string(c.host) + ":" + std::to_string(c.port));
    } else {
      EXPECT_STREQ(h.errortext(), c.error);
    }
  }
  httpget t;
  EXPECT_EQ(t.settarget(2, 80, "h", "/"), -1);
  EXPECT_STREQ(t.errortext(), "Unknown transport (2)");
  EXPECT_EQ(t.settarget(1, 0, "h", "/"), -1);
  EXPECT_STREQ(t.errortext(), "Port required");
  EXPECT_EQ(t.settarget(1, 80, "", "/"), -1);
  EXPECT_STREQ(t.errortext(), "host required");
}

TEST(HttpGetHeaders, AuthMethodAndTexts) {
  httpget h;
  EXPECT_STREQ(h.errortext(), "Out of memory");
  EXPECT_EQ(h.setauth("Aladdin", "open sesame"), 0);
  EXPECT_STREQ(h.getheader("authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(h.setauth("Aladdin", nullptr), 0);
  EXPECT_EQ(h.getheader("Authorization"), nullptr);
  EXPECT_EQ(h.setmethod("PROPPATCHXXXXX"), 0);
  EXPECT_EQ(h.setmethod("PROPPATCHXXXXXX"), -1);
  h.setretry(-1, -5);
  EXPECT_EQ(h.getretries(), 0);
  EXPECT_EQ(h.getretrydelay(), 3000);
}

TEST(HttpGetSend, FormFieldsGoInTheBodyInTableOrder) {
  std::mutex m;
  std::string seen;
  ScriptedPeer peer([&](int fd, int) {
    std::string req = ScriptedPeer::read_request(fd);
    {
      std::lock_guard<std::mutex> lock(m);
      seen = req;
    }
    ScriptedPeer::write_all(
        fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nx=1&y.z=a+b&bad&k>name=%41");
  });
  httpget h;
  h.settimeout(10000);
  std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/svc";
  ASSERT_EQ(h.seturl(url.c_str()), 0);
  aaContext* form = aa_new(AA_ORDERED);
  aa_set(form, "a", "1", 0);
  aa_set(form, "b", "x y", 0);
  aa_set(form, "none", nullptr, 0);
  aaContext* out = aa_new(0);
  ASSERT_EQ(h.httpsend(form, out), 0) << h.errortext();
  EXPECT_STREQ(static_cast<char*>(aa_get(out, "x")), "1");
  EXPECT_STREQ(static_cast<char*>(aa_get(out, "yz")), "a b");
  EXPECT_STREQ(static_cast<char*>(aa_get(out, "name")), "A");
  EXPECT_EQ(aa_count(out), 3);
  EXPECT_EQ(h.getstatus(), 200u);
  {
    std::lock_guard<std::mutex> lock(m);
    std::string host = "127.0.0.1:" + std::to_string(peer.port());
    EXPECT_EQ(seen, "POST /svc HTTP/1.0\r\nHost: " + host +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\nUser-Agent: Vessary"
                        "\r\nContent-Length: 10\r\n\r\na=1&b=x+y&");
  }
  h.setmethod("get");
  int count = 0;
  char* r = h.httpsend(form, nullptr, 0, &count);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(count, static_cast<int>(strlen(r)));
  httpget::freetext(r);
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(seen.rfind("get /svc?a=1&b=x+y& HTTP/1.0\r\n", 0), 0u) << seen;
    EXPECT_NE(seen.find("Content-Length: 0\r\n\r\n"), std::string::npos);
  }
  aa_free(form);
  aa_free(out);
}

TEST(HttpGetSend, RetriesAnUnavailableServer) {
  const std::string busy = "HTTP/1.0 503 Service Unavailable\r\n\r\nbusy";
  ScriptedPeer flaky([&](int fd, int index) {
    ScriptedPeer::read_request(fd);
    ScriptedPeer::write_all(fd, index < 3 ? busy : "HTTP/1.0 200 OK\r\n\r\nfine");
  });
  httpget h;
  h.settimeout(10000);
  ASSERT_EQ(
      h.settarget(HG_TRANSPORT_TCP, static_cast<unsigned short>(flaky.port()), "127.0.0.1", "/"),
      0);
  h.setretry(2, 50);
  EXPECT_EQ(h.httpsend(), nullptr);
  EXPECT_EQ(flaky.accepted(), 3);
  EXPECT_EQ(h.getstatus(), 503u);
  EXPECT_STREQ(h.errortext(), "Service Unavailable");
  EXPECT_STREQ(h.geterrorbody(), busy.c_str());

  ScriptedPeer recovering([&](int fd, int index) {
    ScriptedPeer::read_request(fd);
    ScriptedPeer::write_all(fd, index < 3 ? busy : "HTTP/1.0 200 OK\r\n\r\nfine");
  });
  ASSERT_EQ(h.settarget(HG_TRANSPORT_TCP, static_cast<unsigned short>(recovering.port()),
                        "127.0.0.1", "/"),
            0);
  h.setretry(3, 50);  // three refusals, then the fourth attempt is answered
  char* r = h.httpsend();
  ASSERT_NE(r, nullptr) << h.errortext();
  EXPECT_EQ(recovering.accepted(), 4);
  EXPECT_STREQ(r, "HTTP/1.0 200 OK\r\n\r\nfine");
  EXPECT_EQ(h.getstatus(), 200u);
  EXPECT_EQ(h.geterrorbody(), nullptr);
  httpget::freetext(r);
}

TEST(HttpGetSend, TimeOutAndNonHttpReplies) {
  ScriptedPeer silent([](int fd, int) {
    ScriptedPeer::read_request(fd);
    char c;
    recv(fd, &c, 1, 0);
  });
  httpget h;
  h.settimeout(200);
  ASSERT_EQ(h.settarget(HG_TRANSPORT_TCP, static_cast<unsigned short>(silent.port()), "127.0.0.1",
                        nullptr),
            0);
  EXPECT_EQ(h.httpsend("x"), nullptr);
  EXPECT_EQ(h.getstatus(), 408u);
  EXPECT_STREQ(h.errortext(), "http timeout receiving response");

  ScriptedPeer odd([](int fd, int) {
    ScriptedPeer::read_request(fd);
    ScriptedPeer::write_all(fd, "HTTP/1.0 2x\n");
  });
  h.settimeout(5000);
  ASSERT_EQ(
      h.settarget(HG_TRANSPORT_TCP, static_cast<unsigned short>(odd.port()), "127.0.0.1", "/"), 0);
  char* r = h.httpsend();
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "HTTP/1.0 2x\n");  // no status code: given back as it came
  httpget::freetext(r);
}

TEST(HttpGetText, UrlDecodeAndHostMatch) {
  aaContext* t = aa_new(0);
  char text[] = "a=1&&b&a=2&p.q=%2B+x&<x>y=z&=e";
  EXPECT_EQ(urldecode(t, text), 0);
  EXPECT_STREQ(static_cast<char*>(aa_get(t, "a")), "2");
  EXPECT_STREQ(static_cast<char*>(aa_get(t, "pq")), "+ x");
  EXPECT_STREQ(static_cast<char*>(aa_get(t, "y")), "z");
  EXPECT_STREQ(static_cast<char*>(aa_get(t, "")), "e");
  EXPECT_EQ(aa_count(t), 4);
  aa_free(t);

  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"Mail.Example.com", "mail.example.COM", true}, {"mail.example.com", "*.example.com", true},
      {"a.b.example.com", "*.example.com", false},    {"example.com", "*.example.com", false},
      {"mail.example.com", "*example.com", false},    {"mail.other.com", "*.example.com", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hostmatch(c.name, c.pattern), c.match) << c.name << " " << c.pattern;
}

}  // namespace
