// The loopback UDP ping-pong: the most round trips per second that two threads can make over
// 127.0.0.1 with datagrams of a request's and an answer's size, one at a time. It is the
// ceiling for a serial RADIUS client against a server that answers at once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pingpong {

inline double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

inline double thread_cpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Restricts the calling thread (and the threads it starts afterwards) to the first two CPUs
// it may use, so that client and peer share two cores; the destructor puts the old set back.
class two_cores {
public:
  two_cores() {
    sched_getaffinity(0, sizeof old_, &old_);
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; cpu++)
      if (CPU_ISSET(cpu, &old_)) {
        CPU_SET(cpu, &set);
        taken++;
      }
    sched_setaffinity(0, sizeof set, &set);
  }
  ~two_cores() { sched_setaffinity(0, sizeof old_, &old_); }
  two_cores(const two_cores&) = delete;
  two_cores& operator=(const two_cores&) = delete;

private:
  cpu_set_t old_;
};

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A peer thread on a loopback port of its own: every datagram gets `answer(datagram, out)`
// sent back at once; a datagram of one byte ends the thread.
template <class Answer>
class peer {
public:
  explicit peer(Answer answer) : answer_(answer) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("peer socket");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~peer() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port_);
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
    thread_.join();
    close(fd_);
  }
  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;
  uint16_t port() const { return port_; }

private:
  void run() {
    unsigned char in[4096], out[4096];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n == 1) return;
      if (n <= 0) continue;
      const size_t size = answer_(in, size_t(n), out);
      sendto(fd_, out, size, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  Answer answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct result {
  double per_second = 0;
  double cpu_us = 0;  // client thread CPU per round trip
};

// `count` round trips of a `request_size`-byte datagram answered by a `reply_size`-byte one.
// With `wait`, the client waits with poll before it receives, as a client with a time-out
// must; without, it blocks in the receive.
inline result run(int count, size_t request_size, size_t reply_size, bool wait) {
  auto echo = [reply_size](const unsigned char*, size_t, unsigned char* out) {
    out[0] = 2;
    return reply_size;
  };
  peer<decltype(echo)> server(echo);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(server.port());
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("client socket");
  std::vector<unsigned char> request(request_size, 1), reply(4096);
  const double cpu0 = thread_cpu(), wall0 = now();
  for (int i = 0; i < count; i++) {
    send(fd, request.data(), request.size(), 0);
    if (wait) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 5000);
    }
    recv(fd, reply.data(), reply.size(), 0);
  }
  result r;
  r.per_second = count / (now() - wall0);
  r.cpu_us = (thread_cpu() - cpu0) / count * 1e6;
  close(fd);
  return r;
}

}  // namespace pingpong
