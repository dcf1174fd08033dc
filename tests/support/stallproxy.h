// A server that goes silent at a chosen point of its conversation, for any protocol: a TCP relay
// on loopback in front of a real server that forwards bytes both ways until the client sends a
// chosen text (a statement the test names, such as "DateStyle"), and from then on forwards nothing
// in either direction while keeping the connection open. The statement never reaches the server.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class stallproxy {
public:
  // A loopback socket bound to a port the kernel picks and listening: the port is read from it
  // afterwards, so no other program can take it in between. -1 when it cannot be had.
  static int listen_loopback() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (fd >= 0 &&
        (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0)) {
      close(fd);
      fd = -1;
    }
    return fd;
  }
  static int port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : -1;
  }
  struct listening {
    int fd;
  };
  // Serves on a listening socket the caller keeps (a duplicate of it), so that relays made one
  // after another answer on one port.
  stallproxy(listening on, int target, std::string trigger)
      : target_(target), trigger_(std::move(trigger)) {
    listener_ = fcntl(on.fd, F_DUPFD_CLOEXEC, 0);
    ok_ = listener_ >= 0 && pipe2(stop_, O_CLOEXEC) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~stallproxy() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    for (auto& p : pairs_) {
      close(p.client);
      close(p.server);
    }
    close(listener_);
    if (ok_) {
      close(stop_[0]);
      close(stop_[1]);
    }
  }
  stallproxy(const stallproxy&) = delete;
  stallproxy& operator=(const stallproxy&) = delete;

  bool ok() const { return ok_; }
  // From now on every connection of the relay forwards nothing, either way: the next client
  // command, and any answer still to come, is never delivered.
  void silence() { silenceall_ = true; }
  // Connections that have gone silent so far.
  int stalled() const { return stalled_.load(); }

private:
  struct pair {
    int client = -1, server = -1;
    bool silent = false;
    std::string seen;  // the client's last bytes, so that a text split between reads is found
  };

  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (auto& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) accept_one();
      for (size_t i = 0; i < pairs_.size() && 2 + 2 * i + 1 < fds.size(); i++) {
        pair& p = pairs_[i];
        bool open = true;
        if (fds[2 + 2 * i].revents) open = relay(p, p.client, p.server, true);
        if (open && fds[3 + 2 * i].revents) open = relay(p, p.server, p.client, false);
        if (!open) {
          close(p.client);
          close(p.server);
          p.client = p.server = -1;
        }
      }
      std::vector<pair> kept;
      for (auto& p : pairs_)
        if (p.client >= 0) kept.push_back(std::move(p));
      pairs_.swap(kept);
    }
  }

  void accept_one() {
    int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(target_);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(c);
      close(s);
      return;
    }
    pair p;
    p.client = c;
    p.server = s;
    pairs_.push_back(std::move(p));
  }

  // Moves what one side sent to the other; false when the side closed.
  bool relay(pair& p, int from, int to, bool fromclient) {
    char buf[16384];
    ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) return false;
    if (silenceall_ && !p.silent) {
      p.silent = true;
      stalled_++;
    }
    if (fromclient && !p.silent) {
      p.seen.append(buf, n);
      if (p.seen.find(trigger_) != std::string::npos) {
        p.silent = true;
        stalled_++;
      } else if (p.seen.size() > trigger_.size()) {
        p.seen.erase(0, p.seen.size() - trigger_.size());
      }
    }
    if (p.silent) return true;  // read and dropped: the peer hears nothing
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(to, buf + done, n - done);
      if (w <= 0) return false;
      done += w;
    }
    return true;
  }

  int target_;
  std::string trigger_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::atomic<int> stalled_{0};
  std::atomic<bool> silenceall_{false};
  std::vector<pair> pairs_;
  std::thread thread_;
};

// Adds a data source to the private ODBC configuration of tests/support/dbservers.h: the
// PostgreSQL or MariaDB driver on a loopback port. Call it before the process makes its first
// ODBC handle.
inline void add_odbc_source(const std::string& odbcdir, const std::string& name, bool postgres,
                            int port) {
  std::ofstream out(odbcdir + "/odbc.ini", std::ios::app);
  if (postgres)
    out << "[" << name << "]\nDriver=nv-postgres\nServername=127.0.0.1\nPort=" << port
        << "\nDatabase=nvtest\n\n";
  else
    out << "[" << name << "]\nDriver=nv-mariadb\nServer=127.0.0.1\nPort=" << port
        << "\nDatabase=nvtest\n\n";
}

}  // namespace testsupport
