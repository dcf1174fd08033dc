// A scripted Asterisk manager-interface peer on the loopback interface for listener tests:
// it greets, checks the login against its secret, answers pings and sends the event writes
// the test hands it, one connection at a time on its own thread.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace testsupport {

// The constructor opens a listening socket and starts one thread, which accepts a client, serves
// it to its end and only then takes the next. Test threads steer it through flags and a queue and
// read back logins, pings and connections; that shared state is guarded by one mutex. The thread
// polls with short time-outs, so it notices a stop or hang-up without being woken.
class ami_peer {
public:
  struct login {
    std::string user, secret;
  };

  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
  // thread starts last, once the descriptor and port are set.
  explicit ami_peer(std::string secret) : secret_(std::move(secret)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { run(); });
  }
  ~ami_peer() {
    {
      // The lock must be released before the join, because the thread takes the same mutex to see
      // the flag. The socket is closed only after the thread has stopped using it.
      std::lock_guard<std::mutex> hold(m_);
      stop_ = true;
    }
    thread_.join();
    close(fd_);
  }
  ami_peer(const ami_peer&) = delete;
  ami_peer& operator=(const ami_peer&) = delete;

  int port() const { return port_; }

  // Script knobs; take effect at the next connection.
  void set_greeting(std::string g) {
    with([&] { greeting_ = std::move(g); });
  }
  void set_secret(std::string s) {
    with([&] { secret_ = std::move(s); });
  }
  // The login reply in two writes, 100 ms apart.
  void split_login_reply(bool on) {
    with([&] { split_reply_ = on; });
  }

  // Writes for the logged-in connection (now or the next one), each sent by itself, 50 ms
  // apart so that they arrive as separate receives.
  void send(std::vector<std::string> writes) {
    with([&] {
      for (auto& w : writes) writes_.push_back(std::move(w));
    });
  }
  // Ends the current connection from the peer's side.
  void hang_up() {
    // Each new connection clears this flag, so a call made between connections does not end the
    // next one.
    with([&] { hang_up_ = true; });
  }

  std::vector<login> logins() {
    std::lock_guard<std::mutex> hold(m_);
    return logins_;
  }
  int pings() {
    std::lock_guard<std::mutex> hold(m_);
    return pings_;
  }
  int connections() {
    std::lock_guard<std::mutex> hold(m_);
    return connections_;
  }
  // Waits until pred() holds, or the shared deadline passes.
  bool wait(const std::function<bool()>& pred) { return testsupport::wait_until(pred); }

private:
  template <class F>
  void with(F f) {
    // The mutex is not recursive: f must not call anything that locks it again, such as
    // stopping().
    std::lock_guard<std::mutex> hold(m_);
    f();
  }
  bool stopping() {
    std::lock_guard<std::mutex> hold(m_);
    return stop_;
  }
  static void write_all(int fd, const std::string& text) {
    for (size_t off = 0; off < text.size();) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test program. A short send continues from the new offset.
      ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += size_t(n);
    }
  }
  static std::string field(const std::string& block, const std::string& name) {
    size_t at = block.find(name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    // The last field of a block has no line end, since read_block cuts it off with the blank line.
    // find then gives npos, and substr stops at the end of the text.
    return block.substr(at, block.find("\r\n", at) - at);
  }
  // Reads until a whole block is in; false on EOF, error or stop.
  bool read_block(int fd, std::string& in, std::string& block) {
    for (;;) {
      const size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        block = in.substr(0, end);
        // Bytes after the blank line stay in the buffer for the caller's next parse.
        in.erase(0, end + 4);
        return true;
      }
      if (stopping()) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, size_t(n));
    }
  }

  void serve(int fd) {
    std::string greeting, secret;
    bool split;
    // The script is copied under one lock, so a knob turned later cannot change this connection
    // halfway.
    with([&] {
      connections_++;
      greeting = greeting_;
      secret = secret_;
      split = split_reply_;
      hang_up_ = false;
    });
    write_all(fd, greeting);
    std::string in, block;
    if (!read_block(fd, in, block)) return;
    login l{field(block, "Username"), field(block, "Secret")};
    // Noted before the secret is compared, so refused logins are listed too.
    with([&] { logins_.push_back(l); });
    if (l.secret != secret) {
      write_all(fd, "Response: Error\r\nMessage: Authentication failed\r\n\r\n");
      return;
    }
    const std::string reply = "Response: Success\r\nMessage: Authentication accepted\r\n\r\n";
    if (split) {
      // The first write ends inside a word, "Response: Su", so the client has to join two receives
      // to read the line.
      write_all(fd, reply.substr(0, 12));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      write_all(fd, reply.substr(12));
    } else {
      write_all(fd, reply);
    }
    for (;;) {
      std::string next;
      bool quit = false;
      // Only the queue is touched under the lock; sending and sleeping happen outside it, so test
      // threads are not held up.
      with([&] {
        quit = stop_ || hang_up_;
        if (!writes_.empty()) {
          next = std::move(writes_.front());
          writes_.pop_front();
        }
      });
      if (quit) return;
      if (!next.empty()) {
        write_all(fd, next);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      pollfd p{fd, POLLIN, 0};
      // After a write the poll does not wait, which leaves the 50 ms pause as the spacing between
      // writes. With nothing queued it waits up to 20 ms for input.
      if (poll(&p, 1, next.empty() ? 20 : 0) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, size_t(n));
      // One receive may hold several blocks or part of one: two pings together get two replies,
      // and an unfinished block waits for more bytes. Blocks that do not start with "Action: ping"
      // are dropped without a reply.
      for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
        if (in.compare(0, 12, "Action: ping") == 0) {
          with([&] { pings_++; });
          write_all(fd, "Response: Success\r\nPing: Pong\r\n\r\n");
        }
        in.erase(0, end + 4);
      }
    }
  }

  void run() {
    while (!stopping()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Runs on this thread, so further clients wait in the listen backlog until it returns.
      serve(c);
      close(c);
    }
  }

  std::mutex m_;
  bool stop_ = false;
  std::string secret_;
  std::string greeting_ = "Asterisk Call Manager/5.0.1\r\n";
  bool split_reply_ = false;
  bool hang_up_ = false;
  // Kept across connections: what one leaves unsent goes to the next that logs in.
  std::deque<std::string> writes_;
  std::vector<login> logins_;
  int pings_ = 0;
  int connections_ = 0;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testsupport
