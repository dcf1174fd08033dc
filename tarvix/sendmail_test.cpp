#include "tarvix/sendmail.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tarvix/httpget.h"
#include "tarvix/sendmail_internal.h"
#include "tests/support/net.h"
#include "tests/support/peer.h"

using testsupport::ScriptedPeer;

namespace {

// A scripted smart host: a greeting, the given EHLO reply, and for every other command the
// answer of `policy` (default: 250, 354 for DATA, 334 with a challenge for AUTH).
class FakeSmtp {
public:
  using policy_fn = std::function<std::string(const std::string& command)>;

  // The callback captures this and uses the other members, so peer_ has to stay the last member:
  // it is then constructed after the strings, policy and mutex, and destroyed before them.
  explicit FakeSmtp(std::string ehlo, policy_fn policy = nullptr)
      : ehlo_(std::move(ehlo)),
        policy_(std::move(policy)),
        peer_([this](int fd, int) { session(fd); }) {}

  int port() const { return peer_.port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  // Returns a copy taken under the lock, so the caller can index it while the session may still be
  // appending.
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> lock(m_);
    return commands_;
  }
  std::string data() {
    std::lock_guard<std::mutex> lock(m_);
    return data_;
  }

private:
  // Takes the next CR LF line out of pending, reading more only when no full line is buffered. One
  // recv may bring several lines or part of one; the surplus stays in pending for the next call.
  // False after 10 seconds of silence, a closed connection or an error, and an unfinished line is
  // then dropped.
  static bool readline(int fd, std::string& pending, std::string& line) {
    for (;;) {
      size_t eol = pending.find("\r\n");
      if (eol != std::string::npos) {
        line = pending.substr(0, eol);
        pending.erase(0, eol + 2);
        return true;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  // An empty string from the policy means "no opinion" and falls through to the defaults, so a
  // test scripts only the command it cares about. The credential lines after AUTH match no default
  // prefix and get the plain 250.
  std::string answer(const std::string& command) {
    if (policy_) {
      std::string a = policy_(command);
      if (!a.empty()) return a;
    }
    if (command == "data") return "354 go ahead\r\n";
    if (command.rfind("AUTH CRAM-MD5", 0) == 0)
      return "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n";
    if (command.rfind("AUTH LOGIN", 0) == 0) return "334 VXNlcm5hbWU6\r\n";
    return "250 OK\r\n";
  }

  void session(int fd) {
    ScriptedPeer::write_all(fd, "220 fake ESMTP\r\n");
    std::string pending, line;
    bool indata = false;
    while (readline(fd, pending, line)) {
      // Taken only after a line has arrived, so commands() and data() are not blocked while the
      // session waits for the client.
      std::lock_guard<std::mutex> lock(m_);
      if (indata) {
        if (line == ".") {
          indata = false;
          ScriptedPeer::write_all(fd, "250 queued as 42\r\n");
        } else {
          // Body lines are kept as received, with doubled dots left in place, so the tests can see
          // the dot-stuffing itself.
          data_ += line + "\r\n";
        }
        continue;
      }
      // Recorded before the answer is written, so a client that has its reply can rely on the
      // command being in the list.
      commands_.push_back(line);
      std::string a = line.rfind("EHLO ", 0) == 0 ? ehlo_ : answer(line);
      // Body mode starts only when the answer really is a 354. After a refused "data" the next
      // line still counts as a command.
      if (line == "data" && a.rfind("354", 0) == 0) indata = true;
      ScriptedPeer::write_all(fd, a);
    }
  }

  std::string ehlo_;
  policy_fn policy_;
  std::mutex m_;
  std::vector<std::string> commands_;
  std::string data_;
  ScriptedPeer peer_;
};

// The mechanisms stand on a continuation line, not on the last line of the reply, so the client
// must look at the whole EHLO answer to find them.
const char* const EHLO_ALL = "250-fake\r\n250-AUTH PLAIN LOGIN CRAM-MD5\r\n250 HELP\r\n";
const char* const EHLO_PLAIN = "250-fake\r\n250-AUTH PLAIN\r\n250 HELP\r\n";
const char* const EHLO_LOGIN = "250-fake\r\n250-AUTH LOGIN\r\n250 HELP\r\n";

int send(FakeSmtp& server, const char* from, const char* to, const char* subject,
         std::vector<const char*> body, const char* login, const char* password, std::string& text,
         bool eightbit = false, bool* refused = nullptr) {
  // The client finds the end of the lines by a null entry. body is a by-value copy, so adding it
  // leaves the caller's list alone, and its data() stays valid until sendmail returns.
  body.push_back(nullptr);
  mail_message mail;
  mail.from = from;
  mail.to = to;
  mail.subject = subject;
  mail.lines = body.data();
  mail.eightbit = eightbit;
  const std::string host = server.host();
  return sendmail(mail, {host.c_str(), login, password}, text, refused);
}

TEST(SmtpClient, CramMd5AnswerOfRfc2195) {
  std::string answer;
  ASSERT_TRUE(smtp_crammd5("tim", "tanstaaftanstaaf",
                           "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+", answer));
  EXPECT_EQ(answer, "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
}

TEST(SmtpClient, AuthenticationFollowsWhatTheServerOffers) {
  std::string text;
  FakeSmtp all(EHLO_ALL);
  EXPECT_EQ(send(all, "a@x.test", "b@x.test", "s", {"hi"}, "tim", "tanstaaftanstaaf", text), 250);
  EXPECT_EQ(text, "queued as 42");
  std::vector<std::string> c = all.commands();
  // Stops the test before the indexing below could run past the end of a short list.
  ASSERT_GE(c.size(), 3u);
  EXPECT_EQ(c[0].rfind("EHLO ", 0), 0u);
  EXPECT_EQ(c[1], "AUTH CRAM-MD5");
  EXPECT_EQ(c[2], "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");

  FakeSmtp plain(EHLO_PLAIN);
  EXPECT_EQ(send(plain, "a@x.test", "b@x.test", "s", {"hi"}, "tim", "secret", text), 250);
  EXPECT_EQ(plain.commands()[1], "mail from:<a@x.test>");  // no AUTH at all

  FakeSmtp login(EHLO_LOGIN);
  EXPECT_EQ(send(login, "a@x.test", "b@x.test", "s", {"hi"}, "tim", "secret", text), 250);
  c = login.commands();
  ASSERT_GE(c.size(), 4u);
  EXPECT_EQ(c[1], "AUTH LOGIN");
  EXPECT_EQ(c[2], "dGlt");
  EXPECT_EQ(c[3], "c2VjcmV0");

  FakeSmtp refused(EHLO_LOGIN, [](const std::string& cmd) {
    return cmd == "c2VjcmV0" ? std::string("535 bad credentials\r\n") : std::string();
  });
  EXPECT_EQ(send(refused, "a@x.test", "b@x.test", "s", {"hi"}, "tim", "secret", text), 535);
  EXPECT_EQ(text, "bad credentials");
  EXPECT_EQ(refused.commands().size(), 4u);  // nothing after the refusal
}

// The counts include EHLO: a refused MAIL FROM ends at 2 commands, a refused recipient at 4 (EHLO,
// MAIL FROM, two RCPT TO), a refused DATA at 5. With the first recipient refused the second is
// still tried, and its 250 must not hide the 550.
TEST(SmtpClient, RefusalsEndTheDialogue) {
  struct Case {
    const char* refuse;  // command prefix that gets the refusal
    const char* answer;
    int code;
    size_t commands;  // commands the server saw
    bool refused;     // for good: the same mail would be refused again
  } cases[] = {
      {"mail from:", "400 try later\r\n", 400, 2, false},
      {"rcpt to:<first", "550 no such user\r\n", 550, 4, true},  // both RCPTs, no DATA
      {"data", "554 no thanks\r\n", 554, 5, true},
      {"rcpt to:<second", "452 mailbox full\r\n", 452, 4, false},
  };
  for (const Case& k : cases) {
    FakeSmtp server(EHLO_PLAIN, [&k](const std::string& cmd) {
      return cmd.rfind(k.refuse, 0) == 0 ? std::string(k.answer) : std::string();
    });
    std::string text;
    // Starts as the opposite of the expected value, so a call that never sets it fails the check.
    bool refused = !k.refused;
    EXPECT_EQ(send(server, "a@x.test", "first@x.test, second@x.test", "s", {"hi"}, nullptr, nullptr,
                   text, false, &refused),
              k.code)
        << k.refuse;
    EXPECT_EQ(refused, k.refused) << k.refuse;
    std::vector<std::string> c = server.commands();
    EXPECT_EQ(c.size(), k.commands) << k.refuse;
    EXPECT_EQ(server.data(), "");
  }
}

TEST(SmtpClient, HeadersBodyAndEnvelope) {
  FakeSmtp server(EHLO_PLAIN);
  std::string text;
  ASSERT_EQ(send(server, "Monitor <mon@x.test\n>", "ops@x.test", nullptr,
                 {"first line", ".dotted", ".", "two\nlines\r\n.x"}, nullptr, nullptr, text, true),
            250);
  std::vector<std::string> c = server.commands();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[1], "mail from:<mon@x.test> BODY=8BITMIME");
  EXPECT_EQ(c[2], "rcpt to:<ops@x.test>");
  std::string data = server.data();
  // Compared only up to "Date:", since the date differs on every run; the check resumes at the
  // X-Mailer line.
  EXPECT_EQ(
      data.rfind("From:Monitor <mon@x.test>\r\nTo:ops@x.test\r\nSubject:No Subject\r\nDate:", 0),
      0u)
      << data;
  size_t mailer = data.find("X-Mailer:Vessary Management Suite\r\n\r\n");
  ASSERT_NE(mailer, std::string::npos);
  // The end of the data is sent as a line of its own after the body's last line end.
  EXPECT_EQ(data.substr(mailer + 37),
            "first line\r\n..dotted\r\n..\r\ntwo\r\nlines\r\n..x\r\n\r\n");

  // A body that opens with a Content-Type line continues the header block: no blank line is put
  // before it, and the body's own empty entry ends the headers.
  FakeSmtp typed(EHLO_PLAIN);
  ASSERT_EQ(send(typed, "a@x.test", "b@x.test", "s", {"Content-Type: text/html", "", "<p>"},
                 nullptr, nullptr, text),
            250);
  EXPECT_NE(typed.data().find("Suite\r\nContent-Type: text/html\r\n\r\n<p>\r\n"),
            std::string::npos);
}

// Failures before or outside a dialogue: each gives its own code and text, and none is a
// refusal for good (mending the settings makes the same mail go out).
TEST(SmtpClient, LocalFailures) {
  const char* body[] = {"x", nullptr};
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::free_port());
  // Sends the start of a continuation line without its line end, so the greeting never becomes a
  // complete reply.
  ScriptedPeer mute([](int fd, int) { ScriptedPeer::write_all(fd, "220-still"); });
  const std::string silent = "127.0.0.1:" + std::to_string(mute.port());
  const char* const missing = "From, To, Message and SmartHost are required";
  const struct {
    const char* what;
    mail_message mail;
    const char* smarthost;
    int code;
    const char* reply;  // its start
  } cases[] = {
      {"no smart host", {"a@x.test", "b@x.test", nullptr, nullptr, "s", body}, "", 521, missing},
      {"no recipient", {"a@x.test", "", nullptr, nullptr, "s", body}, "127.0.0.1", 521, missing},
      {"no sender", {" ", "b@x.test", nullptr, nullptr, "s", body}, "127.0.0.1", 521, missing},
      {"no body", {"a@x.test", "b@x.test", nullptr, nullptr, "s"}, "127.0.0.1", 521, missing},
      {"nobody listening",
       {"a@x.test", "b@x.test", nullptr, nullptr, "s", nullptr, "x"},
       closed.c_str(),
       421,
       "TCP connect failed (111)"},
      {"no greeting",
       {"a@x.test", "b@x.test", nullptr, nullptr, "s", nullptr, "x"},
       silent.c_str(),
       422,
       ""},
  };
  httpget stream;  // one given stream, reset and reused by every call
  for (const auto& c : cases) {
    // Each case runs with a stream made by sendmail and with the shared one, which carries over
    // whatever the previous case left in it. The cast gives both list elements one type, which the
    // braced list needs.
    for (httpget* given : {static_cast<httpget*>(nullptr), &stream}) {
      SCOPED_TRACE(testing::Message() << c.what << (given ? ", given stream" : ""));
      std::string reply = "stale";
      // The opposite of what is expected, so a failure path that returns without setting it is
      // caught.
      bool refused = true;
      EXPECT_EQ(sendmail(c.mail, {c.smarthost, nullptr, nullptr}, reply, &refused, given), c.code);
      EXPECT_FALSE(refused);
      EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << reply;
    }
  }
}

TEST(SmtpClient, RepliesSplitAcrossReadsAndOverflow) {
  ScriptedPeer peer([](int fd, int index) {
    if (index == 0) {
      ScriptedPeer::write_all(fd, "250-first\r\n25");
      usleep(50000);  // the reply split across the client's reads, the case under test
      ScriptedPeer::write_all(fd, "0-second\r\n250 last line\r\n");
    } else {
      // One line of more than 5000 bytes against the 4096-byte buffer below: the buffer fills
      // before a line end is seen, which must end in an error, not in a truncated reply.
      ScriptedPeer::write_all(fd, "250-" + std::string(5000, 'x') + "\r\n250 end\r\n");
    }
  });
  httpget s;
  s.settimeout(10000);
  ASSERT_EQ(
      s.stream_connect("127.0.0.1", static_cast<unsigned short>(peer.port()), HG_TRANSPORT_TCP), 0);
  char buf[SMTP_LINE_SIZE + 1];
  int code = 0;
  char* text = nullptr;
  ASSERT_EQ(smtp_consume(&s, buf, sizeof buf, code, text), 0);
  EXPECT_EQ(code, 250);
  EXPECT_STREQ(text, "last line");
  // Connecting again on the same stream reaches the peer's other script, the overlong line.
  ASSERT_EQ(
      s.stream_connect("127.0.0.1", static_cast<unsigned short>(peer.port()), HG_TRANSPORT_TCP), 0);
  EXPECT_EQ(smtp_consume(&s, buf, sizeof buf, code, text), -1);
  EXPECT_EQ(code, SMTP_READ_FAILED);
}

// With the line ends gone, "Bcc: x@y" stays part of the value and cannot become a header of its
// own. The name lookup gets -1, no usable socket, and must still yield something that fits on the
// EHLO line: not empty, and without spaces or line breaks.
TEST(SmtpClient, HeaderValuesAndHeloName) {
  EXPECT_EQ(smtp_headervalue("Server $name\r\nBcc: x@y\n"), "Server $nameBcc: x@y");
  std::string name = smtp_heloname(-1);
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find_first_of(" \r\n"), std::string::npos);
}

}  // namespace
