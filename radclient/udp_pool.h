// Connected UDP sockets kept for reuse, a few per server address. A request takes one for
// its whole exchange and gives it back when the server answered; a fresh source port per
// request would make a server keep every request as a new client port, and opening and
// closing a socket costs more than the request itself.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class udp_pool {
public:
  udp_pool() = default;
  ~udp_pool();
  udp_pool(const udp_pool&) = delete;
  udp_pool& operator=(const udp_pool&) = delete;

  // A socket connected to the address, used by no one else until it is given back; -1 with
  // errno set when none can be made (*connect_failed tells connect from socket failures).
  int checkout(const sockaddr* address, socklen_t length, bool* connect_failed);
  // Gives the socket back. A socket that saw no valid answer is closed instead: it may hold
  // a pending error of the peer's port, and a fresh one costs little on that rare path.
  void checkin(const sockaddr* address, socklen_t length, int fd, bool reusable);
  // Closes every idle socket.
  void clear();
  // Idle sockets kept for the address (for tests).
  size_t idle(const sockaddr* address, socklen_t length);

  static constexpr size_t idle_max = 16;        // per address: beyond, sockets are closed
  static constexpr size_t addresses_max = 256;  // beyond, new addresses keep nothing

private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<int>> idle_;
};
