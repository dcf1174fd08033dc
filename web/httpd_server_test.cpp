// The HTTP server running on loopback, driven by raw sockets (and curl): request parsing,
// exact protocol replies, callback chains, client filtering, start-up failures, cut-offs of
// stalling clients and shut-down.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/joined_thread.h"
#include "tests/support/net.h"
#include "tests/support/wait.h"
#include "web/httpd_internal.h"

namespace {

using steady = std::chrono::steady_clock;

// Taken from the steady clock, so a change of the wall clock cannot distort the time limits
// checked with it. Fractions are cut off: 1999.9 ms counts as 1999.
long ms_since(steady::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t).count());
}

using testsupport::wait_until;

// True once a worker holds a connection and has read every byte sent on it so far.
bool worker_read_all(http_server* s) {
  // The first slot that matches settles the answer, so this speaks for one particular client only
  // while that client is the only one connected.
  for (int i = 0; i < s->workers; i++) {
    http_slot& slot = s->slots[i];
    // The slot mutex keeps the socket open while it is looked at.
    std::lock_guard<std::mutex> lock(slot.mutex);
    int fd = slot.socket.load();
    int pending = 0;
    // FIONREAD gives the number of bytes still unread in the socket's receive queue. Zero alone
    // would also fit a connection nobody has taken up, hence the check for the busy state as well.
    if (slot.state.load() == HTTP_SLOT_BUSY && fd >= 0 && ioctl(fd, FIONREAD, &pending) == 0 &&
        pending == 0)
      return true;
  }
  return false;
}

// ---- log capture -----------------------------------------------------------------------------

std::mutex log_mutex;
// Pairs of level and finished text in order of arrival. Server threads append while a test reads,
// so log_mutex must be held for every access.
std::vector<std::pair<int, std::string>> log_lines;

// The text is formatted into a local buffer before the lock is taken, which keeps the locked part
// short. Messages longer than 4095 characters are cut there.
void capture_log(int level, const char* format, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(log_mutex);
  log_lines.emplace_back(level, buf);
}

void clear_log() {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_lines.clear();
}

// Returns a copy made under the lock, so a test can compare it while server threads go on logging.
std::vector<std::pair<int, std::string>> logged() {
  std::lock_guard<std::mutex> lock(log_mutex);
  return log_lines;
}

// ---- clients ---------------------------------------------------------------------------------

using testsupport::free_port;

// One raw TCP connection. The object owns fd and closes it on destruction; fd stays -1 when the
// connection failed, which callers check before they use it. A copy would close the same
// descriptor twice, so pass it by reference.
struct Client {
  int fd = -1;

  // `to` is an IPv4 or IPv6 address text; `from` (optional) the local address to bind first.
  Client(int port, const char* to = "127.0.0.1", const char* from = nullptr) {
    sockaddr_storage ss{};
    socklen_t len;
    bool v6 = strchr(to, ':') != nullptr;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, to, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, to, &a->sin_addr);
      len = sizeof *a;
    }
    fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // Binding first fixes the source address the server sees, for example 127.0.0.2. The port
    // stays zero, so the kernel picks one. This branch fills an IPv4 address only, so it goes with
    // an IPv4 target.
    if (from) {
      sockaddr_in b{};
      b.sin_family = AF_INET;
      inet_pton(AF_INET, from, &b.sin_addr);
      bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Client() {
    if (fd >= 0) close(fd);
  }
  void put(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
      // would end the whole test program. A partial send continues from off.
      ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may have answered and closed already
      off += static_cast<size_t>(n);
    }
  }
  // Closes the sending direction only: the server reads end of input, while its reply can still be
  // received here.
  void halfclose() { shutdown(fd, SHUT_WR); }
  // Also true when the peer has closed or the connection has failed, because poll reports those
  // too. Only the recv that follows tells data from an end.
  bool readable(int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  // Everything until the server closes (or 15 s pass).
  std::string rest() {
    std::string got;
    char buf[65536];
    auto start = steady::now();
    // The limit is checked between polls of up to 500 ms, so the call can overrun by about that
    // much. On a time-out the bytes received so far are returned, just as after a normal close.
    while (ms_since(start) < 15000) {
      if (!readable(500)) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both end the
      // reply and keep what came before.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
};

// Sends the request, half-closes and reads to the end. The half-close matters for incomplete
// requests: the server learns that no more bytes will come. A failed connection gives a marker
// text, which keeps it apart from an empty answer.
std::string roundtrip(int port, const std::string& request, const char* to = "127.0.0.1",
                      const char* from = nullptr) {
  Client c(port, to, from);
  if (c.fd < 0) return "<no connection>";
  c.put(request);
  c.halfclose();
  return c.rest();
}

// ---- servers ---------------------------------------------------------------------------------

struct Live {
  // Owns the server and destroys it at the end of the scope. It stays null when no attempt
  // succeeded, so each user asserts on it first; a test that destroys the server itself must set
  // it to null.
  http_server* s = nullptr;
  int port = 0;
  explicit Live(int workers, const char* bindaddr = nullptr) {
    // A port found free can be taken by another process before the server binds it, so a failed
    // start is tried again with a new port, five times at most.
    for (int attempt = 0; attempt < 5 && !s; attempt++) {
      port = free_port();
      s = http_create(capture_log, nullptr, port, -1, nullptr, nullptr, nullptr, nullptr, 0,
                      nullptr, bindaddr, workers);
    }
  }
  ~Live() {
    if (s) http_destroy(s);
  }
};

// Building a std::string from a null pointer is undefined. The marker also keeps a missing value
// apart from an empty one: without a query the echo shows query=[(null)], while an empty page
// shows page=[].
std::string text(const char* t) { return t ? t : "(null)"; }

// Turns a table into lines such as "form:name=b". With lowerkeys the key is lower-cased first, so
// expectations do not depend on which spelling, Name or name, the table kept.
std::vector<std::string> rows_of(aaContext* table, const char* tag, bool lowerkeys) {
  std::vector<std::string> rows;
  aa_first(table, nullptr);
  void* v;
  while (char* k = aa_next(table, &v)) {
    std::string key = k;
    if (lowerkeys) std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    rows.push_back(std::string(tag) + key + "=" + static_cast<char*>(v));
  }
  aa_done(table);
  return rows;
}

// Shows what the server made of the request.
int echo(http_request* r) {
  // Only the status line and the blank line are written here. The tests expect the two FRAMED
  // header lines between them, so those must come from the server.
  std::string out = "HTTP/1.0 200 OK\r\n\r\n";
  out += "method=[" + text(r->method) + "] dir=[" + text(r->directory) + "] page=[" +
         text(r->page) + "] query=[" + text(r->querystring) + "] post=[" + text(r->postdata) +
         "] len=" + std::to_string(r->postlength) + "\n";
  std::vector<std::string> rows = rows_of(r->env, "env:", false);
  std::vector<std::string> form = rows_of(r->form, "form:", true);
  rows.insert(rows.end(), form.begin(), form.end());
  // Sorting makes the output independent of the order in which the tables are walked.
  std::sort(rows.begin(), rows.end());
  for (auto& row : rows) out += row + "\n";
  http_send(r, out.data(), static_cast<int>(out.size()));
  return 200;
}

// A non-zero result means the built-in page has dealt with the request. Zero falls through to the
// echo, so every request gets an answer.
int builtin_or_echo(http_request* r) {
  int rc = http_statuspage(r);
  return rc ? rc : echo(r);
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Every answer carries them after its status line, whoever wrote the answer.
#define FRAMED "X-Frame-Options:DENY\r\nContent-Security-Policy:frame-ancestors 'none'\r\n"

// Declared ahead because BADFORM calls it while globals are initialized. That is sound as long as
// the function works from literals and its arguments and reads no global set up later.
std::string error_page(int status, const char* name, const char* message);
const std::string BADFORM = error_page(400, "Bad Request",
                                       "Form values must not hold a NUL byte or a malformed "
                                       "%-escape.");

// The status line says OK for every code; the name appears only in the title and the heading. Thus
// 404 starts with "HTTP/1.0 404 OK". An empty name leaves its space behind, as in "Error 418
// </TITLE>". Replies are compared byte for byte, so spacing counts.
std::string error_page(int status, const char* name, const char* message) {
  return "HTTP/1.0 " + std::to_string(status) +
         " OK\r\n" FRAMED "Content-Type:text/html; charset=utf-8\r\n\r\n<TITLE>Error " +
         std::to_string(status) + " " + name + "</TITLE><H2><FONT COLOR=ca5555>" +
         std::to_string(status) + " " + name +
         "</FONT></H2><HR STYLE=\"border:none;border-top:solid;border-color:#ca5555;\">" + message;
}

// ---- requests --------------------------------------------------------------------------------

TEST(HttpdServerThreaded, TargetsHeadersAndFormsAreParsed) {
  Live live(3);
  ASSERT_NE(live.s, nullptr);
  http_addcallback(live.s, echo, nullptr, "echo", HTTP_PROCESS);
  std::string port = std::to_string(live.port);
  // Each row lists fragments that must appear in the echo and fragments that must not. The second
  // list catches leftovers, such as the first of two headers with the same name or a query value
  // that the body replaces.
  struct {
    std::string request;
    std::vector<std::string> has, hasnot;
  } rows[] = {
      {"GET /status HTTP/1.0\r\n\r\n", {"dir=[] page=[status] query=[(null)] post=[(null)]"}, {}},
      {"GET /a/b/c?x=1&y HTTP/1.0\r\n\r\n",
       {"dir=[/a/b] page=[c] query=[x=1&y]", "env:QUERY_STRING=x=1&y\n", "form:x=1\n", "form:y=\n"},
       {}},
      {"GET / HTTP/1.0\r\n\r\n", {"dir=[] page=[]"}, {"env:QUERY_STRING"}},
      {"GET /d%41r/%41bc HTTP/1.0\r\n\r\n", {"dir=[/d%41r] page=[Abc]"}, {}},
      {"GET /h HTTP/1.0\r\nHost: example.org:8011\r\nX-Forwarded-For:  10.1.2.3\r\n"
       "Bad(Name): x\r\nno colon\r\n\r\n",
       {"env:HTTP_HOST=example.org:8011\n", "env:SERVER_NAME=example.org\n",
        "env:HTTP_X_FORWARDED_FOR=10.1.2.3\n", "env:REQUEST_METHOD=GET\n",
        "env:REMOTE_ADDR=127.0.0.1\n", "env:SERVER_SOFTWARE=Vessary Web Server\n",
        "env:SERVER_PORT=" + port + "\n", "env:SERVER_PORT_SECURE=0\n", "env:CERT_CLIENT_CN=\n"},
       {"BAD", "no colon"}},
      {"GET /v6 HTTP/1.0\r\nHost: [::1]:8011\r\n\r\n", {"env:SERVER_NAME=[::1]\n"}, {}},
      {"GET /x HTTP/1.0\r\nA: 1\r\nA: 2\r\n\r\n", {"env:HTTP_A=2\n"}, {"env:HTTP_A=1"}},
      // The body beats the query string; names compare without case.
      {"POST /p?Name=query&k=1 HTTP/1.0\r\nContent-Length: 6\r\n\r\nname=b",
       {"method=[POST]", "post=[name=b] len=6", "form:name=b\n", "form:k=1\n"},
       {"form:name=query"}},
      // The body is cut at its length; the length line may come in any case.
      {"POST /p HTTP/1.0\r\ncontent-LENGTH:3\r\n\r\na=12345",
       {"post=[a=1] len=3", "form:a=1\n"},
       {}},
      {"POST /p HTTP/1.0\r\nContent-Length: -5\r\n\r\n", {"post=[] len=0"}, {}},
      {"POST /p HTTP/1.0\r\nContent-Length: 0\r\n\r\n", {"post=[] len=0"}, {}},
      {"GET /f?a%20b=c+d&=skip HTTP/1.0\r\n\r\n", {"form:a b=c d\n"}, {"form:=skip"}},
      {"GET /lf HTTP/1.0\n\n", {"page=[lf]"}, {}},
  };
  for (auto& r : rows) {
    std::string reply = roundtrip(live.port, r.request);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It pins the status line, the framing headers and the end of the header together.
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n" FRAMED "\r\n", 0), 0u) << r.request << "\n"
                                                                       << reply;
    for (auto& h : r.has)
      EXPECT_TRUE(contains(reply, h)) << r.request << "\nwants: " << h << "\n" << reply;
    for (auto& h : r.hasnot)
      EXPECT_FALSE(contains(reply, h)) << r.request << "\nbans: " << h << "\n" << reply;
  }
}

TEST(HttpdServerThreaded, ProtocolRepliesAreExact) {
  Live live(2);
  ASSERT_NE(live.s, nullptr);
  http_addcallback(live.s, echo, nullptr, "echo", HTTP_PROCESS);
  // Requests are std::string because one of them holds a raw NUL, where a plain literal would end.
  // That row gives its length: 39 header bytes and 8 body bytes make 47.
  struct {
    std::string request;
    std::string reply;
  } rows[] = {
      {"PUT /x HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Invalid\r\n" FRAMED "\r\n"},
      {"OPTIONS * HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Invalid\r\n" FRAMED "\r\n"},
      {"HEAD / HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Not Allowed\r\n" FRAMED "Allow:GET, POST\r\n\r\n"},
      {"GE", error_page(406, "Not Acceptable", "request data too short.")},
      {"", error_page(406, "Not Acceptable", "request data too short.")},
      {"GET / HTTP/1.0\r\n", error_page(406, "Not Acceptable", "Protocol error parsing request.")},
      {"GET / HTTP/1.0\r\n\r\nextra",
       error_page(406, "Not Acceptable", "Protocol error parsing request.")},
      {"POST / HTTP/1.0\r\n\r\nname=value",
       error_page(406, "Not Acceptable", "Protocol error parsing request.")},
      {"POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\nshort",
       error_page(406, "Not Acceptable", "Protocol error parsing request.")},
      // A page name is never cut at a NUL it decodes to.
      {"GET /index%00.html HTTP/1.0\r\n\r\n",
       error_page(404, "File Not Found", "Resource not found")},
      {"GET /x/%00 HTTP/1.0\r\n\r\n", error_page(404, "File Not Found", "Resource not found")},
      // Nor is a form value, in the query or in the body.
      {"GET /request?authkey=KEY%00junk HTTP/1.0\r\n\r\n", BADFORM},
      {"POST /p?a=1 HTTP/1.0\r\nContent-Length: 9\r\n\r\nb=2&c=%00", BADFORM},
      // A raw NUL in the body, and an escape that is none, are refused alike.
      {std::string("POST /p HTTP/1.0\r\nContent-Length: 8\r\n\r\nb=Q1\0zzz", 47), BADFORM},
      {"POST /p HTTP/1.0\r\nContent-Length: 14\r\n\r\ntPassword=a%zz", BADFORM},
      {"GET /p?x=%4 HTTP/1.0\r\n\r\n", BADFORM},
  };
  // The whole reply is compared, so an extra header or a trailing byte fails too. Rows such as
  // "GE" or the five-byte body announced as ten rely on the half-close in roundtrip to mark their
  // end.
  for (auto& r : rows) EXPECT_EQ(roundtrip(live.port, r.request), r.reply) << r.request;
}

TEST(HttpdServerThreaded, PostBodyInPiecesCompletesWithItsLastByte) {
  Live live(2);
  ASSERT_NE(live.s, nullptr);
  http_addcallback(live.s, echo, nullptr, "echo", HTTP_PROCESS);
  Client c(live.port);
  c.put("POST /up HTTP/1.0\r\nCont");
  // Waiting until the piece has been read keeps TCP from joining it with the next one. The cuts
  // fall inside a header name, inside the blank line and inside the body.
  ASSERT_TRUE(wait_until([&] { return worker_read_all(live.s); }));
  c.put("ent-Length: 11\r\n\r");
  ASSERT_TRUE(wait_until([&] { return worker_read_all(live.s); }));
  c.put("\nfield=val");
  // Nine of the eleven announced bytes have been sent, so silence is expected. An answer within
  // these 300 ms would mean the server did not wait for the full body.
  EXPECT_FALSE(c.readable(300));
  // The connection is not half-closed here: the reply must come because the announced length is
  // reached, not because the input ended.
  c.put("ue");
  std::string reply = c.rest();
  EXPECT_TRUE(contains(reply, "post=[field=value] len=11")) << reply;
  EXPECT_TRUE(contains(reply, "form:field=value\n")) << reply;
}

TEST(HttpdServerThreaded, LargeBodiesGrowTheBufferUpToTheLimit) {
  Live live(2);
  ASSERT_NE(live.s, nullptr);
  http_addcallback(live.s, echo, nullptr, "echo", HTTP_PROCESS);
  // Four bytes of "big=" and 99996 letters make exactly the 100000 announced below. Change one
  // number and the other has to follow.
  std::string body = "big=" + std::string(99996, 'q');
  std::string reply =
      roundtrip(live.port, "POST /b HTTP/1.0\r\nContent-Length: 100000\r\n\r\n" + body);
  EXPECT_TRUE(contains(reply, "] len=100000\n")) << reply.substr(0, 200);
  EXPECT_TRUE(contains(reply, "form:big=" + std::string(99996, 'q') + "\n"));

  // Lowered on the running server, after the larger body above was accepted. The 40000-byte bodies
  // below are over this limit, and the number reappears in the expected message.
  http_setmaxrequest(live.s, 32768);
  std::string huge = "POST /b HTTP/1.0\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'x');
  // The server may answer and close before it has read all of this; put then stops quietly and
  // rest still collects the reply.
  reply = roundtrip(live.port, huge);
  const std::string too_large =
      error_page(413, "Request Entity Too Large", "Requests must not be larger than 32768 bytes.");
  EXPECT_EQ(reply, too_large);
  // An honest length above the limit is refused before the body; an absurd one the same way;
  // a body without a usable length meets the limit while arriving.
  EXPECT_EQ(roundtrip(live.port,
                      "POST /b HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\nabc"),
            too_large);
  EXPECT_EQ(roundtrip(live.port, "POST /b HTTP/1.0\r\nContent-Type: text/plain\r\n\r\n" +
                                     std::string(40000, 'y')),
            too_large);
  // The worker is fine afterwards.
  EXPECT_TRUE(contains(roundtrip(live.port, "GET /after HTTP/1.0\r\n\r\n"), "page=[after]"));
}

TEST(HttpdServerThreaded, CurlRequestsAreServed) {
  // A non-zero exit status from the shell means that curl was not found; the test is then skipped,
  // not failed.
  if (system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl not installed";
  Live live(2);
  ASSERT_NE(live.s, nullptr);
  http_addcallback(live.s, echo, nullptr, "echo", HTTP_PROCESS);
  // The -0 option asks for HTTP/1.0 and -d makes it a POST. The body's Who must beat the query's
  // who although the case differs, and pa%67e must arrive as page.
  std::string cmd = "curl -0 -s -S --max-time 10 -d 'Who=body&x=%3Cy%3E' 'http://127.0.0.1:" +
                    std::to_string(live.port) + "/dir/pa%67e?who=query&q=1'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns curl's exit status, so a transfer error fails here even if some output looked
  // right.
  EXPECT_EQ(pclose(p), 0);
  for (const char* h :
       {"method=[POST] dir=[/dir] page=[page] query=[who=query&q=1]", "form:who=body\n",
        "form:q=1\n", "form:x=<y>\n", "env:HTTP_USER_AGENT=curl/"})
    EXPECT_TRUE(contains(out, h)) << h << "\n" << out;
}

// ---- callback chains -------------------------------------------------------------------------

struct Step {
  // What one callback in a chain returns, and the name by which it is registered and shows itself
  // in a reply.
  int rc;
  const char* name;
};

int security_step(http_request* r) { return static_cast<Step*>(r->user)->rc; }

// Writes a reply only for 200. With any other code nothing is sent from here, so the error page a
// test then sees was produced by the server.
int process_step(http_request* r) {
  auto* step = static_cast<Step*>(r->user);
  if (step->rc == 200) http_printf(r, "HTTP/1.0 200 OK\r\n\r\nhandled by %s", step->name);
  return step->rc;
}

TEST(HttpdServerThreaded, CallbackChainsDecideInRegistrationOrder) {
  struct Row {
    std::vector<Step> security, process;
    std::string reply;
  };
  // The page that waits reloads its plain path: a query it came with might act.
  const std::string no_process =
      error_page(404, "File Not Found",
                 "No process callbacks currently registered.. Please wait.. "
                 "<SCRIPT>setTimeout('window.location=location.pathname',1000);</SCRIPT>");
  // In both chains 0 passes on to the next callback and the first other value decides. Security 0,
  // 200, 403 lets the request through because 403 is never reached; 0, 403, 200 refuses it. An
  // empty security chain allows the request, but a chain of zeros only gives no answer. Among
  // process callbacks 0, 200, 200 is answered by the second.
  std::vector<Row> rows = {
      {{}, {}, no_process},
      {{{200, "s"}}, {}, no_process},
      {{}, {{0, "a"}, {0, "b"}}, error_page(404, "File Not Found", "Resource not found")},
      {{}, {{0, "a"}, {200, "b"}, {200, "c"}}, "HTTP/1.0 200 OK\r\n" FRAMED "\r\nhandled by b"},
      {{}, {{0, "a"}, {500, "b"}, {200, "c"}}, error_page(500, "Internal Server Error", "")},
      {{{0, "s1"}, {200, "s2"}, {403, "s3"}},
       {{200, "p"}},
       "HTTP/1.0 200 OK\r\n" FRAMED "\r\nhandled by p"},
      {{{0, "s1"}, {403, "s2"}, {200, "s3"}}, {{200, "p"}}, error_page(403, "Forbidden", "")},
      {{{418, "s"}}, {{200, "p"}}, error_page(418, "", "")},
      {{{0, "s1"}, {0, "s2"}}, {{200, "p"}}, ""},  // nobody allowed it: no answer at all
  };
  for (size_t i = 0; i < rows.size(); i++) {
    Row& row = rows[i];
    Live live(2);
    ASSERT_NE(live.s, nullptr);
    // The callbacks get pointers into rows. That works because rows outlives the server, which is
    // destroyed at the end of each pass, and because the vectors are not changed meanwhile.
    for (Step& s : row.security) http_addcallback(live.s, security_step, &s, s.name, HTTP_SECURITY);
    for (Step& s : row.process) http_addcallback(live.s, process_step, &s, s.name, HTTP_PROCESS);
    EXPECT_EQ(roundtrip(live.port, "GET /page HTTP/1.0\r\n\r\n"), row.reply) << "row " << i;
  }
}

TEST(HttpdServerThreaded, LocalhostFilterSeesLoopbackOnly) {
  Live live(2);
  ASSERT_NE(live.s, nullptr);
  http_addcallback(live.s, http_localhostonly, nullptr, "Restrict client connections to localhost",
                   HTTP_SECURITY);
  http_addcallback(live.s, echo, nullptr, "echo", HTTP_PROCESS);
  EXPECT_EQ(roundtrip(live.port, "GET /who HTTP/1.0\r\n\r\n", "127.0.0.1", "127.0.0.2"),
            error_page(403, "Forbidden", ""));
  // The address to connect to and the client address the server should report. The mapped form
  // must show up as plain 127.0.0.1.
  struct {
    const char* to;
    const char* addr;
  } allowed[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
  };
  for (auto& a : allowed) {
    // Skipping leaves the whole test, not just this row. The IPv4 row stands first so that it is
    // checked even where IPv6 is missing.
    if (strchr(a.to, ':') && !live.s->ipv6.load()) GTEST_SKIP() << "no dual-stack socket here";
    std::string reply = roundtrip(live.port, "GET /who HTTP/1.0\r\n\r\n", a.to);
    EXPECT_TRUE(contains(reply, std::string("env:REMOTE_ADDR=") + a.addr + "\n")) << a.to << "\n"
                                                                                  << reply;
  }
}

TEST(HttpdServerThreaded, BuiltInPagesEscapeWhatTheyShow) {
  Live live(2);
  ASSERT_NE(live.s, nullptr);
  // The callback's name holds HTML characters itself, because the status page lists names and has
  // to escape them as well.
  http_addcallback(live.s, builtin_or_echo, nullptr, "pages <&>", HTTP_PROCESS);
  // The body is 15 bytes long, as announced: five for f=<i>, one for the separator and nine for
  // the rest. The value of g decodes to "&amp;" and so must be shown as "&amp;amp;", while the
  // post string is shown undecoded, with only its HTML characters escaped.
  std::string reply = roundtrip(
      live.port,
      "POST /test-cgi?q=%3Cscript%3E HTTP/1.0\r\nX-Note: <b>\"hi\"</b>\r\n"
      "Authorization: Basic dXNlcjpzM2NyZXQ=\r\nContent-Length: 15\r\n\r\nf=<i>&g=%26amp;");
  EXPECT_EQ(
      reply.rfind("HTTP/1.0 200 OK\r\n" FRAMED "Content-type:text/html\r\n\r\n<BR>Environment:", 0),
      0u)
      << reply;
  for (const char* h :
       {"<TD BGCOLOR = cacaff>HTTP_X_NOTE</TD><TD BGCOLOR = "
        "ccddaa>&lt;b&gt;&quot;hi&quot;&lt;/b&gt;</TD>",
        "<TD BGCOLOR = ccddaa>&lt;script&gt;</TD>", "<TD BGCOLOR = ccddaa>&lt;i&gt;</TD>",
        "<TD BGCOLOR = ccddaa>&amp;amp;</TD>", "<TD BGCOLOR = ccddaa>Basic ********</TD>",
        "<P>Post string: f=&lt;i&gt;&amp;g=%26amp;"})
    EXPECT_TRUE(contains(reply, h)) << h << "\n" << reply;
  // The markup must not appear unescaped anywhere on the page, nor may the credentials from the
  // Authorization header.
  for (const char* h : {"<b>", "<i>", "<script>", "dXNlcjpzM2NyZXQ", "s3cret"})
    EXPECT_FALSE(contains(reply, h)) << h << "\n" << reply;

  // The first connection's worker may still be between its reply and taking up the next one:
  // the counts below hold only once it is idle again.
  ASSERT_TRUE(wait_until([&] {
    for (int i = 0; i < live.s->workers; i++)
      if (live.s->slots[i].state.load() != HTTP_SLOT_IDLE) return false;
    // The listener's own flag has to settle too, not just the slots, before the status page is
    // asked for its counts.
    return live.s->allbusy.load() == 0;
  }));
  // The single connection in use that the page must report is this very request.
  reply = roundtrip(live.port, "GET /status HTTP/1.0\r\n\r\n");
  for (const char* h :
       {"Vessary Web Server : appears to be operating normally",
        "<LI TYPE=SQUARE>Max concurrent connections: 2<LI>Backlog request mode: No"
        "<LI>Connections in use: 1",
        "<LI>Bind address: (IPv6) All<LI>Server https: N/A",
        "Registered process callbacks (ordered):<UL><LI><I>pages &lt;&amp;&gt;</I></UL></UL>",
        "<TR BGCOLOR=aaaaff><TD>", "<TD>127.0.0.1</TD><TD>TCP:", "<TR BGCOLOR=ffffff><TD>"})
    EXPECT_TRUE(contains(reply, h)) << h << "\n" << reply;
  // The same page name below a directory must not bring up the status page; here the request falls
  // through to the echo.
  EXPECT_EQ(roundtrip(live.port, "GET /sub/status HTTP/1.0\r\n\r\n").find("Worker status"),
            std::string::npos);
}

// ---- start-up --------------------------------------------------------------------------------

TEST(HttpdServerThreaded, PortInUseGivesNoServerAndSaysWhy) {
  // The captured log is shared by all tests in the program, so lines from earlier ones are dropped
  // before the exact comparison below.
  clear_log();
  int port = free_port();
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The zeroed address means all IPv4 interfaces. The socket listens until http_create has
  // returned, so the port is taken for the whole attempt.
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 4), 0);
  http_server* s = http_create(capture_log, nullptr, port, -1, nullptr, nullptr, nullptr, nullptr,
                               0, nullptr, "", 2);
  close(blocker);
  EXPECT_EQ(s, nullptr);
  // The expected text ends in 98, the Linux value of EADDRINUSE, which ties this check to that
  // platform.
  std::vector<std::pair<int, std::string>> want = {
      {1, "Listen FAILED on all interfaces port " + std::to_string(port) +
              ": Something else is already listening on this port (98)"},
      {3, "Listener wants server to shutdown (see previous error)"},
  };
  // Levels, texts and order are all compared, so one additional line would fail as well.
  EXPECT_EQ(logged(), want);
}

TEST(HttpdServerThreaded, IPv4BindAddressListensOnIPv4Only) {
  Live live(1, "127.0.0.1");
  ASSERT_NE(live.s, nullptr);
  EXPECT_EQ(live.s->ipv6.load(), 0);
  http_addcallback(live.s, echo, nullptr, "echo", HTTP_PROCESS);
  EXPECT_TRUE(
      contains(roundtrip(live.port, "GET /v4 HTTP/1.0\r\n\r\n"), "env:REMOTE_ADDR=127.0.0.1\n"));
  // Nothing listens on the IPv6 loopback address, so the connection itself fails and roundtrip
  // returns its marker.
  EXPECT_EQ(roundtrip(live.port, "GET /v4 HTTP/1.0\r\n\r\n", "::1"), "<no connection>");
}

// ---- appending while serving -----------------------------------------------------------------

int pass(http_request*) { return 0; }

TEST(HttpdServerThreaded, CallbacksAppendedWhileServingAreWalkedSafely) {
  Live live(4);
  ASSERT_NE(live.s, nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; t++) {
    clients.emplace_back([&] {
      while (!done) {
        std::string reply = roundtrip(live.port, "GET /x HTTP/1.0\r\n\r\n");
        // A 404 is right at every moment: before the first callback is added nobody can process
        // the request, and afterwards all callbacks return 0. Anything else, an empty reply
        // included, counts as bad.
        if (reply.rfind("HTTP/1.0 404 OK\r\n", 0) != 0) bad++;
      }
    });
  }
  for (int i = 0; i < 200; i++) {
    http_addcallback(live.s, pass, nullptr, "pass", HTTP_PROCESS);
    // Odd rounds append a second process callback; even rounds pass 3 as the kind instead, so the
    // appends are not all alike while the clients are being served.
    http_addcallback(live.s, pass, nullptr, "pass", i % 2 ? HTTP_PROCESS : 3);
    // paces the appends so that they interleave with the clients' walks (the race under test)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // The clients loop until they see this, so it must be set before the joins. They have to be
  // joined before the vector goes, since destroying a running std::thread ends the program.
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---- hand-over -------------------------------------------------------------------------------

// A worker leaves on a stop while the listener, which has not seen the stop yet, waits for a
// connection with that worker's slot in hand. The connection must not revive the slot: a
// slot shown busy again would hold the shut-down for its whole budget.
TEST(HttpdServerThreaded, ConnectionIsNeverHandedToAWorkerThatEnded) {
  int port = free_port();
  // The listener is started by hand below and no worker is run: the test plays the worker by
  // writing the slot's state itself, which lets it fix the order of events.
  http_server* s = http_newserver(capture_log, nullptr, port, -1, nullptr, nullptr, nullptr,
                                  nullptr, 0, nullptr, "127.0.0.1", 1);
  ASSERT_NE(s, nullptr);
  http_slot& slot = s->slots[0];
  // On a failed assertion the listener is stopped before the test returns.
  testsupport::joined_thread listener([s] { http_listenmain(s); },
                                      [s] {
                                        // On the normal path the test has already set the flag and
                                        // written to the pipe, so nothing is left to do. Otherwise
                                        // the flag is set before the write, so that the woken
                                        // listener finds it.
                                        if (s->stop) return;
                                        s->stop = 1;
                                        (void)!write(s->sigpipe[1], "S", 1);
                                      });
  // The listener has looked for an idle worker and found none. Only from here on does the change
  // of the slot's state have a known effect.
  ASSERT_TRUE(wait_until([&] { return s->allbusy.load() == 1; }));  // nobody idle yet
  // The state must change before the signal; a listener woken earlier could look, still find no
  // idle slot and wait again.
  slot.state = HTTP_SLOT_IDLE;
  event_signal(s->wakeup);
  ASSERT_TRUE(wait_until([&] { return s->allbusy.load() == 0; }));  // slot 0 picked
  // This must come before the client connects. Otherwise the listener would still find the slot
  // idle when the connection arrives and the case would not be reached.
  slot.state = HTTP_SLOT_ENDED;                                     // its worker is gone

  Client c(port);
  ASSERT_GE(c.fd, 0);
  c.put("GET /late HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.rest(), "");  // closed unanswered
  EXPECT_EQ(slot.state.load(), HTTP_SLOT_ENDED);
  EXPECT_EQ(slot.socket.load(), -1);

  s->stop = 1;
  ASSERT_EQ(write(s->sigpipe[1], "S", 1), 1);
  // The listener thread works on s until it returns, so it is joined before the server is freed.
  listener.join();
  http_freeserver(s);
}

// ---- stalling clients and shut-down ----------------------------------------------------------

TEST(HttpdServerThreaded, StalledClientIsCutWhenAnotherWaits) {
  Live live(1);
  ASSERT_NE(live.s, nullptr);
  http_addcallback(live.s, echo, nullptr, "echo", HTTP_PROCESS);
  Client stalled(live.port);
  // The blank line that ends a header is missing, so the request stays incomplete and keeps the
  // worker waiting.
  stalled.put("GET /stall HTTP/1.0\r\n");
  // The only worker holds the stalled client before the next one arrives.
  ASSERT_TRUE(wait_until([&] { return worker_read_all(live.s); }));
  auto start = steady::now();
  std::string reply = roundtrip(live.port, "GET /next HTTP/1.0\r\n\r\n");
  long took = ms_since(start);
  EXPECT_TRUE(contains(reply, "page=[next]")) << reply;
  // The stalled client had 2 s from its arrival to send its header; the next came just after it.
  EXPECT_GE(took, 1500);
  EXPECT_LT(took, 4 * 2000 + 30000);  // only a hang
  // The stalled client's connection is gone.
  std::string left = stalled.rest();
  // An error page would be acceptable here; an echo would mean that the incomplete request had
  // been processed.
  EXPECT_FALSE(contains(left, "page=[stall]"));
}

TEST(HttpdServerThreaded, SlowDripIsCutAfterTheRequestLimit) {
  Live live(1);
  ASSERT_NE(live.s, nullptr);
  http_addcallback(live.s, echo, nullptr, "echo", HTTP_PROCESS);
  Client drip(live.port);
  auto start = steady::now();
  drip.put("GET /");
  long closed_at = -1;
  while (ms_since(start) < 25000) {
    // This wait also sets the pace: after each quiet second one more byte is sent, so the client
    // is never silent for long and yet never completes its header.
    if (drip.readable(1000)) {
      char buf[4096];
      ssize_t n = recv(drip.fd, buf, sizeof buf, 0);
      // Any bytes received before the close are dropped, so it does not matter whether an error
      // page comes first.
      if (n <= 0) {
        closed_at = ms_since(start);
        break;
      }
      continue;
    }
    // A failed send shows the close as well, in case it happened after the poll.
    if (send(drip.fd, "x", 1, MSG_NOSIGNAL) != 1) {
      closed_at = ms_since(start);
      break;
    }
  }
  // If the connection was never cut, closed_at is still -1 and fails here. The upper bound allows
  // for the one-second pace and a slow machine.
  EXPECT_GE(closed_at, 9500);
  EXPECT_LT(closed_at, 16000);
  const std::string then = roundtrip(live.port, "GET /then HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(contains(then, "page=[then]")) << then;
}

// The listener accepts before the workers run; a connection it queues then is served once
// they do, not left waiting for a later connection to drain the queue.
TEST(HttpdServerThreaded, ConnectionAcceptedBeforeTheWorkersRunIsServed) {
  const int port = free_port();
  std::string reply = "<no connection>";
  std::thread client([&] {
    auto start = steady::now();
    // The client starts before the server exists, so refused connections are repeated at once,
    // without a pause, to get in as early as possible.
    while (ms_since(start) < 20000) {
      Client c(port);
      if (c.fd < 0) continue;
      c.put("GET / HTTP/1.0\r\n\r\n");
      c.halfclose();
      reply = c.rest();
      return;
    }
  });
  // Starting many workers takes time after the listener is up, which gives the client a chance to
  // be accepted before they run.
  http_server* s = http_create(capture_log, nullptr, port, -1, nullptr, nullptr, nullptr, nullptr,
                               0, nullptr, nullptr, 64);
  // Joined before the assertion: a failed assertion returns from the test, and destroying a thread
  // that was not joined would end the program. Only after the join may reply be read here.
  client.join();
  ASSERT_NE(s, nullptr);
  // No callback is registered, so any HTTP answer will do; what counts is that the connection was
  // served.
  EXPECT_EQ(reply.rfind("HTTP/1.0 ", 0), 0u) << reply;
  http_destroy(s);
}

TEST(HttpdServerThreaded, IdleServerStopsAtOnce) {
  clear_log();
  http_server* s = http_create(capture_log, nullptr, free_port(), -1, nullptr, nullptr, nullptr,
                               nullptr, 0, nullptr, nullptr, 8);
  ASSERT_NE(s, nullptr);
  auto start = steady::now();
  EXPECT_EQ(http_destroy(s), 0);
  EXPECT_LT(ms_since(start), 3000);
  EXPECT_EQ(http_destroy(nullptr), -1);
  // Neither the start nor the orderly stop may log anything, and the call with null must stay
  // silent too.
  EXPECT_TRUE(logged().empty());
}

// Lets a test hold a callback inside the server: the callback sets entered, the test sets open.
// Both flags are read and written under m.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, open = false;
};
Gate gate;

int stuck(http_request* r) {
  std::unique_lock<std::mutex> lock(gate.m);
  gate.entered = true;
  gate.cv.notify_all();
  // Waiting releases the mutex, so the test can see entered and later set open. The 60 s exceed
  // the 20 s shut-down budget, so the callback outlasts it, but still end the wait if the gate is
  // never opened.
  gate.cv.wait_for(lock, std::chrono::seconds(60), [] { return gate.open; });
  // This runs after http_destroy has returned and still uses the request, so the server's data
  // must exist until this thread is through.
  http_sendstr(r, "HTTP/1.0 200 OK\r\n\r\nlate");
  return 200;
}

TEST(HttpdServerThreaded, CallbackStuckPastTheBudgetIsReportedAndItsServerKept) {
  {
    std::lock_guard<std::mutex> lock(gate.m);  // closed again when the test is repeated
    gate.entered = gate.open = false;
  }
  Live live(2);
  ASSERT_NE(live.s, nullptr);
  http_addcallback(live.s, stuck, nullptr, "stuck", HTTP_PROCESS);
  Client c(live.port);
  c.put("GET /slow HTTP/1.0\r\n\r\n");
  {
    std::unique_lock<std::mutex> lock(gate.m);
    // The shut-down may begin only once the callback is running; otherwise the worker could leave
    // in time and there would be nothing to report.
    ASSERT_TRUE(gate.cv.wait_for(lock, testsupport::kWaitDeadline, [] { return gate.entered; }));
  }
  http_server* s = live.s;
  // Takes the server away from Live, whose destructor would otherwise destroy it a second time.
  live.s = nullptr;
  clear_log();
  auto start = steady::now();
  // The result 1 stands for a shut-down that ran out of time, in contrast to 0 for the idle
  // server. In that case s stays valid, which the reads below depend on.
  EXPECT_EQ(http_destroy(s), 1);
  long took = ms_since(start);
  EXPECT_GE(took, 19500);
  EXPECT_LT(took, 4 * 20000 + 30000);  // only a hang; the message below says the 20 s ended it
  std::vector<std::pair<int, std::string>> want = {
      {4, "Worker(s) 1/2 (blocked by server) failed to shutdown within 20 seconds"}};
  EXPECT_EQ(logged(), want);
  // The record outlives the shut-down for the thread still in it.
  {
    std::lock_guard<std::mutex> lock(gate.m);
    // Set under the mutex and before the notification, so the waiting callback cannot miss it.
    gate.open = true;
  }
  gate.cv.notify_all();
  // Once the gate is open the stuck callback returns and its thread leaves; the count must reach
  // zero before the final slot states are read.
  EXPECT_TRUE(wait_until([&] { return s->threads.load() == 0; }));
  EXPECT_EQ(s->slots[0].state.load() + s->slots[1].state.load(), -4);
}

}  // namespace
