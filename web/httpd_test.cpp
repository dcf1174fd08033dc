// The HTTP server's pieces that need no running threads: normalisation, form parsing, the
// output buffer and its sends, and the file sender.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tempdir.h"
#include "tests/support/wait.h"
#include "web/httpd_internal.h"

namespace {

// Each input is tried against both defaults. A port from 1 to 65535 is kept and -1 passes through
// unchanged, while 0, other negatives and anything above 65535 fall back to the caller's default:
// 70000 gives 80 or 443.
TEST(HttpdRecords, PortsAndWorkerCountsAreNormalised) {
  struct {
    int in, http, https;
  } ports[] = {
      {0, 80, 443}, {70000, 80, 443},      {-1, -1, -1},     {-7, 80, 443},
      {1, 1, 1},    {65535, 65535, 65535}, {65536, 80, 443}, {8011, 8011, 8011},
  };
  for (auto& p : ports) {
    EXPECT_EQ(http_normport(p.in, 80), p.http) << p.in;
    EXPECT_EQ(http_normport(p.in, 443), p.https) << p.in;
  }
  // Counts below 1 become 10 and counts above 1024 are cut to 1024, so 0 gives 10 but 1025 gives
  // 1024.
  struct {
    int in, out;
  } workers[] = {{0, 10}, {-3, 10}, {1, 1}, {1024, 1024}, {1025, 1024}, {5000, 1024}};
  for (auto& w : workers) EXPECT_EQ(http_normworkers(w.in), w.out) << w.in;
}

TEST(HttpdRecords, BlankOrWildcardBindAddressMeansAllInterfaces) {
  struct {
    const char* in;
    const char* kept;
  } rows[] = {
      {nullptr, nullptr},         {"", nullptr},  {"  \t", nullptr}, {"0.0.0.0", nullptr},
      {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"},
  };
  for (auto& r : rows) {
    http_server* s = http_newserver(nullptr, nullptr, 8011, -1, nullptr, nullptr, nullptr, nullptr,
                                    0, nullptr, r.in, 3);
    ASSERT_NE(s, nullptr);
    // The stored address must be a null pointer, not an empty string, for the blank and wildcard
    // rows, so the two cases need different checks.
    if (r.kept)
      EXPECT_STREQ(s->bindaddr, r.kept);
    else
      EXPECT_EQ(s->bindaddr, nullptr) << (r.in ? r.in : "(null)");
    EXPECT_EQ(s->workers, 3);
    EXPECT_EQ(s->maxrequest.load(), 20000000);
    http_freeserver(s);
  }
}

// Exists only to be registered: the tests look at the callback lists and never dispatch a request
// through them.
int never(http_request*) { return 0; }

TEST(HttpdRecords, CallbacksAppendInOrderAndUnknownTypesAreIgnored) {
  http_server* s = http_newserver(nullptr, nullptr, 8011, -1, nullptr, nullptr, nullptr, nullptr, 0,
                                  nullptr, nullptr, 1);
  ASSERT_NE(s, nullptr);
  // Type 3 matches neither list, yet the call still returns 0, so only the two empty lists show
  // that nothing was added.
  EXPECT_EQ(http_addcallback(s, never, nullptr, "ignored", 3), 0);
  EXPECT_EQ(s->security.load(), nullptr);
  EXPECT_EQ(s->process.load(), nullptr);
  EXPECT_EQ(http_addcallback(s, never, nullptr, "first", HTTP_PROCESS), 0);
  EXPECT_EQ(http_addcallback(s, never, nullptr, nullptr, HTTP_PROCESS), 0);
  EXPECT_EQ(http_addcallback(s, never, nullptr, "guard", HTTP_SECURITY), 0);
  // The list is walked from its head to prove the order: "first" must stay in front, followed by
  // the entry whose null label is kept as null, and then the end of the list.
  http_callback* p = s->process.load();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->label, "first");
  ASSERT_NE(p->next.load(), nullptr);
  EXPECT_EQ(p->next.load()->label, nullptr);
  EXPECT_EQ(p->next.load()->next.load(), nullptr);
  EXPECT_STREQ(s->security.load()->label, "guard");
  http_freeserver(s);
}

// Turns a form into one comparable string, so "x=1&y" reads "[x=1][y=]". The rows are sorted so
// that the result does not depend on the order in which the context hands out its keys. Values are
// read as text, and aa_done must close the walk that aa_first opened.
std::string form_text(aaContext* form) {
  std::vector<std::string> rows;
  aa_first(form, nullptr);
  void* v;
  while (char* k = aa_next(form, &v)) rows.push_back(std::string(k) + "=" + static_cast<char*>(v));
  aa_done(form);
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (auto& r : rows) out += "[" + r + "]";
  return out;
}

// The rows fix the splitting rules: a pair ends its name at the first equals sign, so "a==b" gives
// "a" the value "=b"; a name without one gets an empty value; and a pair whose name is empty or
// starts with a space is dropped.
TEST(HttpdRecords, FormTextIsDecodedAndRestored) {
  struct {
    const char* text;
    const char* form;
  } rows[] = {
      {"x=1&y", "[x=1][y=]"},
      {"a%20b=c+d%26e", "[a b=c d&e]"},
      {"=skip& lead=skip&ok=1", "[ok=1]"},
      {"Name=1&name=2", "[name=2]"},  // later pair wins, names without case
      {"a==b&&c=", "[a==b][c=]"},
      {"", ""},
  };
  for (auto& r : rows) {
    aaContext* form = aa_new(AA_NOCASE | AA_NOSHRINK);
    std::string text = r.text;
    // The parser takes a writable buffer, so each row gets its own terminated copy, which must
    // read the same as the input once the parser returns.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    EXPECT_EQ(http_parseform(form, buf.data()), 0) << r.text;
    EXPECT_EQ(form_text(form), r.form) << r.text;
    EXPECT_STREQ(buf.data(), r.text);
    aa_free(form);
  }
  char text[] = "a=1";
  EXPECT_EQ(http_parseform(nullptr, text), -1);
  // A pair that decodes to a NUL is refused whole, never kept cut short.
  for (const char* bad :
       {"authkey=KEY%00junk&ok=1", "ok=1&n%00ame=v", "x=%00", "x=a%zz", "x=%4", "x=%", "n%g0=1"}) {
    aaContext* form = aa_new(AA_NOCASE);
    std::vector<char> buf(bad, bad + strlen(bad) + 1);
    // Broken escapes such as "%zz", "%4" or a lone "%" give the same -2 as a decoded NUL, which
    // keeps bad text apart from the -1 for a null form or null text. The buffer must be restored
    // on this path too.
    EXPECT_EQ(http_parseform(form, buf.data()), -2) << bad;
    EXPECT_EQ(aa_get(form, "authkey"), nullptr) << bad;
    EXPECT_EQ(aa_get(form, "x"), nullptr) << bad;
    EXPECT_STREQ(buf.data(), bad);
    aa_free(form);
  }
  aaContext* form = aa_new(AA_NOCASE);
  EXPECT_EQ(http_parseform(form, nullptr), -1);
  aa_free(form);
}

TEST(HttpdRecords, LocalhostFilterComparesExactAddressText) {
  struct {
    const char* addr;
    int rc;
  } rows[] = {
      {"127.0.0.1", 200}, {"::1", 200}, {"127.0.0.2", 403}, {"::ffff:127.0.0.1", 403}, {"", 403},
  };
  auto req = std::make_unique<http_request>();
  for (auto& r : rows) {
    strcpy(req->clientaddr, r.addr);
    EXPECT_EQ(http_localhostonly(req.get()), r.rc) << r.addr;
  }
}

// A request whose sends land in `sends` instead of a socket.
struct Capture {
  http_slot slot;
  std::unique_ptr<http_request> req = std::make_unique<http_request>();
  std::vector<std::string> sends;

  // Takes everything it is given, so a partial send cannot occur here. Each call adds one entry,
  // which lets the tests count sends as well as compare bytes.
  static int record(void* self, const void* data, int length) {
    static_cast<Capture*>(self)->sends.emplace_back(static_cast<const char*>(data), length);
    return length;
  }
  // The request keeps pointers to this object and to its slot, so a Capture has to stay where it
  // was built for as long as the request is used.
  Capture() {
    slot.socket = 1 << 20;  // open as far as the output path can tell; never used for calls
    req->slot = &slot;
    req->connection = this;
    req->send = record;
  }
  std::string all() const {
    std::string out;
    for (auto& s : sends) out += s;
    return out;
  }
};

TEST(HttpdOutput, SmallWritesLeaveInSendsOfAboutTheBufferSize) {
  Capture c;
  std::string expected;
  for (int i = 0; i < 1000; i++) {
    std::string piece(150, static_cast<char>('a' + i % 26));
    expected += piece;
    ASSERT_EQ(http_sendstr(c.req.get(), piece.c_str()), 150);
  }
  ASSERT_EQ(c.sends.size(), 1u);
  // 666 pieces of 150 bytes make 99900; the next would bring the total to 100050, so the buffer is
  // sent before that piece is added. The other 334 pieces, 50100 bytes, wait for the flush.
  EXPECT_EQ(c.sends[0].size(), 99900u);
  EXPECT_EQ(http_flush(c.req.get()), 50100);
  ASSERT_EQ(c.sends.size(), 2u);
  EXPECT_EQ(c.all(), expected);
  // Flushing an empty buffer returns 0 and must not call the send function at all.
  EXPECT_EQ(http_flush(c.req.get()), 0);
  EXPECT_EQ(c.sends.size(), 2u);
}

// The buffered "head" has to leave before the large block, or the client would get the bytes out
// of order. The block then goes out whole in a single send, leaving nothing buffered.
TEST(HttpdOutput, LargeWriteFlushesTheBufferAndGoesOutDirectly) {
  Capture c;
  std::string big(200000, 'z');
  EXPECT_EQ(http_sendstr(c.req.get(), "head"), 4);
  EXPECT_EQ(http_send(c.req.get(), big.data(), static_cast<int>(big.size())), 200000);
  ASSERT_EQ(c.sends.size(), 2u);
  EXPECT_EQ(c.sends[0], "head");
  EXPECT_EQ(c.sends[1].size(), 200000u);
  EXPECT_EQ(c.req->buffered, 0);
}

TEST(HttpdOutput, BufferedTextOlderThanItsAgeLimitLeavesWithTheNextWrite) {
  Capture c;
  http_sendstr(c.req.get(), "first ");
  // the waits are the text's age, the behaviour under test
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  http_sendstr(c.req.get(), "early ");
  EXPECT_TRUE(c.sends.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  http_sendstr(c.req.get(), "second");
  // At 300 ms the text was still held; about 1600 ms after the first write, the next one takes
  // everything along, itself included. A single send holding all three texts shows that nothing
  // left during the waits.
  ASSERT_EQ(c.sends.size(), 1u);
  EXPECT_EQ(c.sends[0], "first early second");
}

TEST(HttpdOutput, ClosedConnectionTakesNoMoreSends) {
  Capture c;
  http_sendstr(c.req.get(), "lost");
  // A socket of -1 marks the connection as closed. Both the flush and the direct path for large
  // writes must then report -1 without reaching the send function.
  c.slot.socket = -1;
  EXPECT_EQ(http_flush(c.req.get()), -1);
  std::string big(150000, 'x');
  EXPECT_EQ(http_send(c.req.get(), big.data(), static_cast<int>(big.size())), -1);
  EXPECT_TRUE(c.sends.empty());
}

// Here the connection pointer is not an address but the descriptor number itself, stored through
// intptr_t and cast back the same way.
int tcp_adapter(void* connection, const void* data, int length) {
  return http_tcpsend(static_cast<int>(reinterpret_cast<intptr_t>(connection)), data, length);
}

// Reads until end of stream or an error. The descriptor must be non-blocking, since an empty
// socket would otherwise hold the last read forever.
std::string drain(int fd) {
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

TEST(HttpdOutput, PartlySentBytesAreNeverSentTwice) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // A small send buffer and a non-blocking sender make the 100000 bytes too much for one call,
  // which is what forces a partial send.
  int small = 4096;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  fcntl(sv[1], F_SETFL, O_NONBLOCK);

  std::string data(100000, '\0');
  // The i / 251 term shifts the pattern, which would otherwise repeat every 26 bytes and could
  // hide a lost or doubled stretch. Byte 251 is 'Q', where i * 7 alone would give 'P'.
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<char>('A' + (i * 7 + i / 251) % 26);

  // The socket takes only part: the count of what went out comes back.
  int first = http_tcpsend(sv[0], data.data(), static_cast<int>(data.size()));
  ASSERT_GT(first, 0);
  ASSERT_LT(first, static_cast<int>(data.size()));
  EXPECT_EQ(drain(sv[1]), data.substr(0, static_cast<size_t>(first)));

  // Through the buffer: each flush drops what went out and keeps the rest.
  http_slot slot;
  slot.socket = sv[0];
  auto req = std::make_unique<http_request>();
  req->slot = &slot;
  req->connection = reinterpret_cast<void*>(static_cast<intptr_t>(sv[0]));
  req->send = tcp_adapter;
  // The result counts the bytes accepted, not those already on the socket; whatever the socket has
  // not taken stays buffered for the flushes below.
  ASSERT_EQ(http_send(req.get(), data.data(), static_cast<int>(data.size())), 100000);
  std::string received;
  int partial = 0;
  // The limit on rounds turns a flush that makes no progress into a failed check instead of an
  // endless loop. A negative flush is expected here: draining the other end makes room for the
  // next round.
  for (int round = 0; round < 10000 && req->buffered > 0; round++) {
    if (http_flush(req.get()) < 0) partial++;
    received += drain(sv[1]);
  }
  received += drain(sv[1]);
  EXPECT_GT(partial, 0);
  EXPECT_EQ(req->buffered, 0);
  EXPECT_EQ(received, data);
  close(sv[0]);
  close(sv[1]);
}

struct FileSender {
  testsupport::TempDir dir;
  Capture c;

  FileSender() {
    write("index.html", "<P>home");
    write("Logo.PNG", "png-bytes");
    // Each mkdir creates one level only, so parents come first, and the directories must exist
    // before the style sheets are written into them.
    mkdir((dir.path() + "/themes").c_str(), 0755);
    mkdir((dir.path() + "/themes/blue").c_str(), 0755);
    mkdir((dir.path() + "/themes/default").c_str(), 0755);
    write("themes/blue/x.css", "blue x");
    write("themes/default/y.css", "default y");
    write("secret.txt", "secret");
  }
  void write(const std::string& name, const std::string& body) {
    std::ofstream(dir.file(name)) << body;
  }
  // Runs one request from a clean state and flushes, so that the capture holds the full reply. The
  // directory and page pointers refer to local copies and are dead after the return; every new
  // request has to go through here again.
  int send(const char* directory, const char* page, const char* docdir) {
    c.sends.clear();
    c.req->buffered = 0;
    std::string d = directory, p = page;
    std::vector<char> dbuf(d.begin(), d.end()), pbuf(p.begin(), p.end());
    dbuf.push_back('\0');
    pbuf.push_back('\0');
    c.req->directory = dbuf.data();
    c.req->page = pbuf.data();
    int rc = http_sendfile(c.req.get(), docdir);
    http_flush(c.req.get());
    return rc;
  }
};

TEST(HttpdOutput, FileSenderPicksFileTypeAndRefusesBadPaths) {
  FileSender f;
  const char* doc = f.dir.path().c_str();
  struct {
    const char* dir;
    const char* page;
    bool docdir;
    int rc;
    const char* has;
  } rows[] = {
      {"", "", true, 200, "Content-Type:text/html\r\n"},
      {"", "", true, 200, "Content-Length:7\r\n\r\n<P>home"},
      {"", "Logo.PNG", true, 200, "Content-Type:image/png\r\n"},
      {"", "notes.md", true, 0, ""},
      {"", "missing.css", true, 0, ""},
      {"", "noextension", true, 0, ""},
      {"", "a.txt", false, 412, ""},
      {"/../etc", "passwd.txt", true, 406, ""},
      {"/a\\\\b", "x.txt", true, 406, ""},
      {"/c:", "x.txt", true, 406, ""},
      {"/sub", "../secret.txt", true, 406, ""},  // a decoded page may hold a slash
      {"", "ROBOTS.txt", true, 200,
       "HTTP/1.0 200 OK\r\nContent-type:text/plain\r\n\r\nUser-agent: *\nDisallow: /\n"},
      {"/themes/blue_dark", "x.css", true, 200, "blue x"},
      {"/themes/blue_dark", "y.css", true, 200, "default y"},
  };
  // A result of 200 means served, 0 that no file was sent, 406 a refused path and 412 no document
  // directory. An empty expected text matches any output, so those rows check the result only. The
  // blue_dark rows find x.css under themes/blue and fall back to themes/default for y.css.
  for (auto& r : rows) {
    EXPECT_EQ(f.send(r.dir, r.page, r.docdir ? doc : nullptr), r.rc) << r.dir << "|" << r.page;
    EXPECT_NE(f.c.all().find(r.has), std::string::npos) << r.dir << "|" << r.page << "\n"
                                                        << f.c.all();
  }
  // These 131 characters hold no forbidden sequence, so the refusal comes from the length alone.
  std::string longdir = "/" + std::string(130, 'd');
  EXPECT_EQ(f.send(longdir.c_str(), "a.txt", doc), 406);
  EXPECT_EQ(f.send("", "index.html", doc), 200);
  // Searching backwards from position 0 can match only at the start, so this checks that the reply
  // begins with these headers in this order.
  EXPECT_EQ(f.c.all().rfind(
                "HTTP/1.0 200 OK\r\nCache-Control:public\r\nContent-Type:text/html\r\nDate:", 0),
            0u);
  EXPECT_NE(f.c.all().find(" 00:00:00 GMT\r\nExpires:"), std::string::npos);
}

TEST(HttpdOutput, FileSenderServesRegularFilesOnly) {
  FileSender f;
  const char* doc = f.dir.path().c_str();
  mkdir(f.dir.file("folder.txt").c_str(), 0755);
  ASSERT_EQ(mkfifo(f.dir.file("pipe.txt").c_str(), 0600), 0);
  EXPECT_EQ(f.send("", "folder.txt", doc), 0);
  // A named pipe without a writer must not hold the worker.
  auto result = std::async(std::launch::async, [&] { return f.send("", "pipe.txt", doc); });
  // Opening a pipe for reading blocks until a writer appears, so the request runs on its own
  // thread with a deadline. On a timeout the pipe is opened for writing to release that thread,
  // because the future's destructor would otherwise wait for it forever.
  if (result.wait_for(testsupport::kWaitDeadline) != std::future_status::ready) {
    int w = open(f.dir.file("pipe.txt").c_str(), O_WRONLY | O_NONBLOCK);  // lets it go
    ADD_FAILURE() << "the file sender waits on a named pipe";
    result.wait();
    if (w >= 0) close(w);
    return;
  }
  // The captured output may be read only after get has returned, since until then the other thread
  // may still be adding to it.
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(f.c.all(), "");
}

}  // namespace
