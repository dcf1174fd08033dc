#include "radclient/udp_pool.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <set>
#include <vector>

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Sockets out at the same time are distinct; given back, a bounded number is kept per
// address and the rest are closed; a socket that saw no answer is never kept.
TEST(UdpPool, LeasesAreExclusiveAndIdleSocketsBounded) {
  udp_pool pool;
  const sockaddr_in a = loopback(9), b = loopback(10);
  const auto* sa = reinterpret_cast<const sockaddr*>(&a);
  const auto* sb = reinterpret_cast<const sockaddr*>(&b);
  std::vector<int> out;
  bool connect_failed = true;
  for (size_t i = 0; i < udp_pool::idle_max + 4; i++) {
    out.push_back(pool.checkout(sa, sizeof a, &connect_failed));
    ASSERT_GE(out.back(), 0);
    EXPECT_FALSE(connect_failed);
  }
  EXPECT_EQ(std::set<int>(out.begin(), out.end()).size(), out.size());
  for (int fd : out) pool.checkin(sa, sizeof a, fd, true);
  EXPECT_EQ(pool.idle(sa, sizeof a), udp_pool::idle_max);
  EXPECT_EQ(pool.idle(sb, sizeof b), 0u);

  // The kept ones are reused, last in first out; another address gets a socket of its own.
  const int again = pool.checkout(sa, sizeof a, &connect_failed);
  EXPECT_EQ(again, out[udp_pool::idle_max - 1]);
  const int other = pool.checkout(sb, sizeof b, &connect_failed);
  EXPECT_NE(other, again);
  pool.checkin(sb, sizeof b, other, false);
  EXPECT_EQ(pool.idle(sb, sizeof b), 0u);
  pool.checkin(sa, sizeof a, again, true);
  pool.clear();
  EXPECT_EQ(pool.idle(sa, sizeof a), 0u);
}

}  // namespace
