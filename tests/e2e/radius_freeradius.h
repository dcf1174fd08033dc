// A private FreeRADIUS instance for tests and benchmarks: its configuration directory is
// generated from the templates in tests/e2e/radius/ with free loopback ports, the server runs
// in the foreground as a child process and is stopped when the object goes.
// Any system instance is left alone: other ports, other directories.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/wait.h"

namespace radtest {

class freeradius {
public:
  static const char* program() {
    for (const char* p : {"/usr/sbin/freeradius", "/usr/sbin/radiusd"})
      if (access(p, X_OK) == 0) return p;
    return nullptr;
  }

  // debug: -X (one thread, every request logged), else -f (the normal threaded server).
  freeradius(const std::string& templates, const std::string& dir, const std::string& secret,
             bool debug)
      : dir_(dir) {
    const char* prog = program();
    if (!prog) {
      error_ = "freeradius is not installed";
      return;
    }
    // A port found free can be taken by another test before the server binds it: a start that
    // fails on a taken address is tried again on new ports.
    for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
      if (start(prog, templates, secret, debug)) return;
      if (pid_ > 0 || error_.find("Address already in use") == std::string::npos) return;
    }
  }

  ~freeradius() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (testsupport::wait_until([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; })) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  freeradius(const freeradius&) = delete;
  freeradius& operator=(const freeradius&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }  // to pause the server (SIGSTOP) in outage tests
  const std::string& error() const { return error_; }
  std::string log() const { return read(dir_ + "/stdout.log") + read(dir_ + "/radius.log"); }

  uint16_t auth_port = 0, acct_port = 0, coa_port = 0;

private:
  static constexpr int START_ATTEMPTS = 5;

  // One start on newly picked ports; false, with the server's own text in error_, when it did
  // not come up.
  bool start(const char* prog, const std::string& templates, const std::string& secret,
             bool debug) {
    const std::string& dir = dir_;
    // Three different ports: each pick is free, but two picks could be the same.
    std::vector<uint16_t> picked;
    for (uint16_t* port : {&auth_port, &acct_port, &coa_port}) {
      do *port = uint16_t(testsupport::free_port(SOCK_DGRAM));
      while (std::find(picked.begin(), picked.end(), *port) != picked.end());
      picked.push_back(*port);
    }
    const std::pair<std::string, std::string> keys[] = {
        {"@DIR@", dir},
        {"@SECRET@", secret},
        {"@AUTHPORT@", std::to_string(auth_port)},
        {"@ACCTPORT@", std::to_string(acct_port)},
        {"@COAPORT@", std::to_string(coa_port)},
    };
    for (const char* name : {"radiusd.conf", "clients.conf"}) {
      std::string text = read(templates + "/" + name + ".in");
      for (const auto& [key, value] : keys)
        for (size_t at; (at = text.find(key)) != std::string::npos;)
          text.replace(at, key.size(), value);
      write(dir + "/" + name, text);
    }
    for (const char* name : {"users", "dictionary"})
      write(dir + "/" + name, read(templates + "/" + name));
    write(dir + "/users.acct", "");
    chmod((dir + "/clients.conf").c_str(), 0600);

    const std::string out = dir + "/stdout.log";
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      if (debug)
        execl(prog, prog, "-X", "-d", dir.c_str(), "-l", "stdout", static_cast<char*>(nullptr));
      else
        execl(prog, prog, "-f", "-d", dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once all three ports are taken.
    testsupport::wait_until([&] {
      ready_ = alive() && bound(auth_port) && bound(acct_port) && bound(coa_port);
      return ready_ || !alive();
    });
    if (ready_) return true;
    error_ = "freeradius did not start:\n" + read(out) + read(dir + "/radius.log");
    if (!alive()) pid_ = -1;  // already reaped by alive()
    return false;
  }

  bool alive() { return waitpid(pid_, nullptr, WNOHANG) == 0; }

  static bool bound(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    close(fd);
    return taken;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }

  std::string dir_;
  std::string error_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace radtest
