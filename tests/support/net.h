// A port that was free a moment ago, for test servers (TCP on the loopback interface) and
// for RADIUS listeners (UDP on every address, as they bind).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testsupport {

inline int free_port(int type = SOCK_STREAM, in_addr_t address = INADDR_LOOPBACK) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline uint16_t free_udp_port() { return uint16_t(free_port(SOCK_DGRAM, INADDR_ANY)); }

}  // namespace testsupport
