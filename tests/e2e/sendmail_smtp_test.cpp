// The SMTP client against a real smart host on loopback: aiosmtpd with AUTH LOGIN and
// CRAM-MD5 (tests/e2e/smtp_peer.py), started and stopped by each test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarvix/sendmail.h"
#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace {

using testsupport::slurp;

// Sends mail through sendmail() to a Python SMTP peer in a child process and checks both ends of
// the exchange. The peer and the tests share a scratch directory: the peer marks itself ready
// there and leaves its session log, the delivered mails and their envelopes as files. Each test
// waits for ready() before sending, then compares the returned SMTP code and reply text, and reads
// the files to see what crossed the wire.
const char* const LOGIN = "monitor";
const char* const PASSWORD = "s3cret pass";

class SmartHost {
public:
  explicit SmartHost(bool loginonly = false) : port_(testsupport::free_port()) {
    pid_ = fork();
    if (pid_ == 0) {
      std::string port = std::to_string(port_);
      std::string script = std::string(SOURCE_DIR) + "/tests/e2e/smtp_peer.py";
      execl("/usr/bin/python3", "python3", script.c_str(), port.c_str(), dir_.path().c_str(), LOGIN,
            PASSWORD, loginonly ? "--login-only" : "", static_cast<char*>(nullptr));
      // Reached only when exec fails. _exit skips destructors and exit handlers, so the child does
      // not clean up objects that belong to the parent; ready() then reports the failure by timing
      // out.
      _exit(127);
    }
  }
  ~SmartHost() {
    // A failed fork leaves -1 here, and kill(-1) would signal every process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const {
    return testsupport::wait_until(
        [this] { return access(dir_.file("ready").c_str(), F_OK) == 0; });
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return slurp(dir_.file("session.log")); }
  std::string mail(int n) const { return slurp(dir_.file("mail" + std::to_string(n) + ".eml")); }
  std::string envelope(int n) const {
    return slurp(dir_.file("mail" + std::to_string(n) + ".env"));
  }

private:
  // Declared first, so the directory exists before the fork and outlives the peer, which the
  // destructor stops and reaps.
  testsupport::TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

std::string hostname() {
  char name[256] = "";
  // One byte is held back from a zeroed buffer, so a truncated name still ends in a null.
  gethostname(name, sizeof name - 1);
  return name;
}

TEST(SendmailSmtp, MailWithCopiesArrivesStuffedAndWithCrLf) {
  SmartHost server;
  ASSERT_TRUE(server.ready());
  // A line starting with a dot would lose it, and a lone dot would end the mail early, unless the
  // client doubles them in transit. The inner line feed must arrive as CR LF.
  const char* body[] = {"Server radius-1 is DOWN.", ".hidden dot", ".", "last\nline", nullptr};
  const std::string host = server.host();
  std::string reply;
  int rc = sendmail({"Monitor <monitor@example.test>", "ops@example.test,noc@example.test",
                     "boss@example.test", "audit@example.test", "DOWN: radius-1", body},
                    {host.c_str(), LOGIN, PASSWORD}, reply);
  EXPECT_EQ(rc, 250) << reply;
  EXPECT_EQ(reply, "delivered as mail1");

  // The display name is stripped from the sender. Recipients follow in the order To, blind copy,
  // CC, one RCPT for each address.
  EXPECT_EQ(server.envelope(1),
            "monitor@example.test\nops@example.test\nnoc@example.test\naudit@example.test\nboss@"
            "example.test\n");
  std::string log = server.log();
  EXPECT_NE(log.find("EHLO " + hostname() + "\n"), std::string::npos)
      << log;  // this machine, not the smart host
  // The peer offers LOGIN as well, so this shows which one the client prefers.
  EXPECT_NE(log.find("AUTH CRAM-MD5 ok\n"), std::string::npos) << log;

  std::string mail = server.mail(1);
  // rfind with position 0 is a starts-with test; the prefix stops at "Date:" because the value
  // changes with each run.
  EXPECT_EQ(
      mail.rfind("From:Monitor <monitor@example.test>\r\nTo:ops@example.test,noc@example.test\r\n"
                 "Subject:DOWN: radius-1\r\nDate:",
                 0),
      0u)
      << mail;
  EXPECT_NE(mail.find("\r\nCC:boss@example.test\r\nX-Mailer:Vessary Management Suite\r\n\r\n"
                      "Server radius-1 is DOWN.\r\n.hidden dot\r\n.\r\nlast\r\nline\r\n"),
            std::string::npos)
      << mail;
  EXPECT_EQ(mail.find("audit@"), std::string::npos);  // blind copies stay out of the headers
  for (size_t i = mail.find('\n'); i != std::string::npos; i = mail.find('\n', i + 1))
    ASSERT_EQ(mail[i - 1], '\r') << "bare line feed at " << i;
}

TEST(SendmailSmtp, LoginWhenCramMd5IsNotOffered) {
  SmartHost server(true);
  ASSERT_TRUE(server.ready());
  const std::string host = server.host();
  // Here the body is one string in the last field, with the array of lines left null.
  const mail_message mail{"a@example.test", "b@example.test", nullptr, nullptr, "s",
                          nullptr,          "hello"};
  std::string reply;
  EXPECT_EQ(sendmail(mail, {host.c_str(), LOGIN, PASSWORD}, reply), 250) << reply;
  EXPECT_NE(server.log().find("AUTH LOGIN ok\n"), std::string::npos) << server.log();

  EXPECT_EQ(sendmail(mail, {host.c_str(), LOGIN, "wrong"}, reply), 535) << reply;
  // The first delivery was mail1, so a mail sent despite the failed login would be mail2.
  EXPECT_EQ(server.mail(2), "");
}

TEST(SendmailSmtp, ARefusedRecipientGivesTheLastFailureAndNoData) {
  SmartHost server;
  ASSERT_TRUE(server.ready());
  const std::string host = server.host();
  std::string reply;
  bool refused = false;
  // The first recipient is refused and the second accepted, yet the result is the refusal's 550
  // and not the later success.
  EXPECT_EQ(sendmail({"a@example.test", "refused@example.test,ok@example.test", nullptr, nullptr,
                      "s", nullptr, "hello"},
                     {host.c_str()}, reply, &refused),
            550);
  EXPECT_EQ(reply, "5.1.1 no such user");
  EXPECT_TRUE(refused);
  std::string log = server.log();
  EXPECT_NE(log.find("RCPT refused@example.test\nRCPT ok@example.test\n"), std::string::npos)
      << log;
  // One refusal stops the whole mail, so the accepted recipient gets nothing either.
  EXPECT_EQ(log.find("DATA"), std::string::npos) << log;
}

TEST(SendmailSmtp, ASubjectWithLineBreaksStaysOneHeaderLine) {
  SmartHost server;
  ASSERT_TRUE(server.ready());
  const std::string host = server.host();
  std::string reply;
  ASSERT_EQ(sendmail({"a@example.test", "b@example.test", nullptr, nullptr,
                      "Server x\r\nBcc: victim@example.test", nullptr, "hello"},
                     {host.c_str()}, reply),
            250)
      << reply;
  std::string mail = server.mail(1);
  // CR and LF are dropped with nothing put in their place, so "x" and "Bcc:" run together as
  // "xBcc:" and Date follows as the next header.
  EXPECT_NE(mail.find("\r\nSubject:Server xBcc: victim@example.test\r\nDate:"), std::string::npos)
      << mail;
  // The address in the subject never becomes a recipient.
  EXPECT_EQ(server.envelope(1), "a@example.test\nb@example.test\n");
}

}  // namespace
