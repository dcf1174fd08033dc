// The mail peer of the end-to-end tests (tests/e2e/smtp_peer.py, aiosmtpd on 127.0.0.1 with
// AUTH LOGIN and CRAM-MD5) as an object: started in a scratch directory, stopped when the
// object goes. Delivered mails are mailN.eml, the session's commands session.log.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace testsupport {

class smarthost {
public:
  smarthost(const char* login, const char* password) : port_(free_port()) {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string port = std::to_string(port_);
      const std::string script = std::string(SOURCE_DIR) + "/tests/e2e/smtp_peer.py";
      execl("/usr/bin/python3", "python3", script.c_str(), port.c_str(), dir_.path().c_str(), login,
            password, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~smarthost() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  smarthost(const smarthost&) = delete;
  smarthost& operator=(const smarthost&) = delete;

  bool ready() const {
    return testsupport::wait_until(
        [this] { return access(dir_.file("ready").c_str(), F_OK) == 0; });
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Every recipient is answered with `reply` ("451 4.3.0 try later") until it is cleared ("").
  void answer_recipients(const std::string& reply) const {
    const std::string file = dir_.file("rcpt.answer");
    if (reply.empty()) {
      unlink(file.c_str());
      return;
    }
    spit(file + ".new", reply + "\n");  // whole or not at all: the peer reads it at any time
    rename((file + ".new").c_str(), file.c_str());
  }
  // Mails delivered so far.
  int mails() const {
    int n = 0;
    while (has_mail(n + 1)) n++;
    return n;
  }
  std::string log() const { return slurp(dir_.file("session.log")); }
  bool has_mail(int n) const {
    return access(dir_.file("mail" + std::to_string(n) + ".eml").c_str(), F_OK) == 0;
  }
  std::string mail(int n) const { return slurp(dir_.file("mail" + std::to_string(n) + ".eml")); }
  // The sender, then one recipient per line.
  std::string envelope(int n) const {
    return slurp(dir_.file("mail" + std::to_string(n) + ".env"));
  }

private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
