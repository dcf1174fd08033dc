// A port that was free a moment ago, for test servers (TCP on the loopback interface) and
// for RADIUS listeners (UDP on every address, as they bind).
//
// Ports are drawn below the kernel's ephemeral range (32768 and up by default), where every
// outgoing connection of the tests running beside this one takes its local port: a port the
// kernel hands out as free there can be taken by a client before the server meant to have it
// binds.
//
// Also one exchange with a test server on loopback, byte for byte, for requests curl would not
// send as they stand or tables too long to spawn curl for.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>

namespace testsupport {

inline int free_port(int type = SOCK_STREAM, in_addr_t address = INADDR_LOOPBACK) {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(10000, 32000);
  for (;;) {
    const int port = pick(rng);
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(uint16_t(port));
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (bound) return port;
  }
}

inline uint16_t free_udp_port() { return uint16_t(free_port(SOCK_DGRAM, INADDR_ANY)); }

// Sends `request` to the loopback port and returns all the server answered until it closed;
// empty when it could not connect or take the request. Each read waits at most `seconds`.
inline std::string loopback_exchange(int port, const std::string& request, int seconds) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval limit{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buf[8192];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

}  // namespace testsupport
