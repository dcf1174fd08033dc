// Clients that drip their request a byte at a time must not keep a normal client waiting:
// while connections wait for a worker, a client gets two seconds from its arrival to send
// its request header.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/wait.h"
#include "web/httpd.h"

namespace {

using steady = std::chrono::steady_clock;

int page(http_request* r) {
  http_sendstr(r, "HTTP/1.0 200 OK\r\n\r\nserved ");
  http_sendstr(r, r->page);
  return 200;
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The whole answer to one request, waiting at most `limit_ms`.
std::string fetch(int port, const std::string& request, int limit_ms) {
  int fd = connect_to(port);
  if (fd < 0) return "(connect failed)";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  auto until = steady::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Connections that send "GET /drip..." one byte every two seconds until stopped.
struct Drippers {
  std::vector<int> fds;
  std::atomic<bool> stop{false};
  std::thread thread;
  Drippers(int port, int count) {
    for (int i = 0; i < count; i++) fds.push_back(connect_to(port));
    thread = std::thread([this] {
      static const char text[] = "GET /drip HTTP/1.0\r\n";
      for (size_t at = 0; !stop.load(); at = (at + 1) % (sizeof text - 1)) {
        for (int fd : fds)
          if (fd >= 0) send(fd, text + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int t = 0; t < 20 && !stop.load(); t++)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~Drippers() {
    stop = true;
    thread.join();
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

TEST(HttpdSlowClients, NormalRequestIsAnsweredWhileManyClientsDrip) {
  const int workers = 10;
  for (int factor : {2, 5}) {
    int port = testsupport::free_port();
    http_server* s = http_create(nullptr, nullptr, port, -1, nullptr, nullptr, nullptr, nullptr, 0,
                                 nullptr, "127.0.0.1", workers);
    ASSERT_NE(s, nullptr);
    http_addcallback(s, page, nullptr, "page", HTTP_PROCESS);
    long took;
    std::string reply;
    {
      Drippers drip(port, factor * workers);
      for (int fd : drip.fds) ASSERT_GE(fd, 0);
      // Every worker holds a dripping client and has read what it sent, before the normal one.
      EXPECT_TRUE(testsupport::wait_until([s] {
        for (int i = 0; i < s->workers; i++) {
          const int fd = s->slots[i].socket.load();
          int pending = 0;
          if (s->slots[i].state.load() != HTTP_SLOT_BUSY || fd < 0 ||
              ioctl(fd, FIONREAD, &pending) != 0 || pending != 0)
            return false;
        }
        return true;
      }));
      auto start = steady::now();
      reply = fetch(port, "GET /normal HTTP/1.0\r\n\r\n", 30000);
      took = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count());
    }
    EXPECT_NE(reply.find("served normal"), std::string::npos) << factor << "x: " << reply;
    EXPECT_LT(took, 5000) << factor << " x workers dripping";
    std::printf("%d dripping clients, %d workers: normal request answered after %ld ms\n",
                factor * workers, workers, took);
    EXPECT_EQ(http_destroy(s), 0);
  }
}

// With no one waiting, a client that is merely slow is not cut at two seconds.
TEST(HttpdSlowClients, SlowClientAloneIsServed) {
  int port = testsupport::free_port();
  http_server* s = http_create(nullptr, nullptr, port, -1, nullptr, nullptr, nullptr, nullptr, 0,
                               nullptr, "127.0.0.1", 2);
  ASSERT_NE(s, nullptr);
  http_addcallback(s, page, nullptr, "page", HTTP_PROCESS);
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  const std::string parts[] = {"GET /sl", "ow HTTP/1.0\r\n", "\r\n"};
  for (const std::string& p : parts) {
    send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the slowness under test
  }
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  EXPECT_NE(out.find("served slow"), std::string::npos) << out;
  EXPECT_EQ(http_destroy(s), 0);
}

}  // namespace
