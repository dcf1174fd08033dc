// The pool of connected UDP sockets, a few per server address, taken for one exchange and
// given back after an answer.

#include "radclient/udp_pool.h"

#include <unistd.h>

#include <cerrno>

namespace {

std::string key_of(const sockaddr* address, socklen_t length) {
  return std::string(reinterpret_cast<const char*>(address), length);
}

}  // namespace

udp_pool::~udp_pool() { clear(); }

int udp_pool::checkout(const sockaddr* address, socklen_t length, bool* connect_failed) {
  *connect_failed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = idle_.find(key_of(address, length));
    if (it != idle_.end() && !it->second.empty()) {
      const int fd = it->second.back();
      it->second.pop_back();
      return fd;
    }
  }
  const int fd = socket(address->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Connecting binds the socket to the family's any-address and a free port, and makes the
  // kernel drop datagrams from any other address or port.
  if (connect(fd, address, length) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    *connect_failed = true;
    return -1;
  }
  return fd;
}

void udp_pool::checkin(const sockaddr* address, socklen_t length, int fd, bool reusable) {
  if (fd < 0) return;
  if (reusable) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = key_of(address, length);
    auto it = idle_.find(key);
    if (it == idle_.end() && idle_.size() < addresses_max)
      it = idle_.emplace(key, std::vector<int>()).first;
    if (it != idle_.end() && it->second.size() < idle_max) {
      it->second.push_back(fd);
      return;
    }
  }
  close(fd);
}

void udp_pool::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : idle_)
    for (int fd : entry.second) close(fd);
  idle_.clear();
}

size_t udp_pool::idle(const sockaddr* address, socklen_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = idle_.find(key_of(address, length));
  return it == idle_.end() ? 0 : it->second.size();
}
