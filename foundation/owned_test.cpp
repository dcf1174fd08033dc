/*
 * Exercises the ownership wrappers on pipe descriptors and a strdup text, asking the system
 * whether a descriptor is still open after moves, release and reset.
 */
#include "foundation/owned.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Only EBADF counts as closed, so another fcntl failure is not mistaken for one.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(OwnedFd, MovedHolderClosesOnceAndReleaseHandsOver) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  {
    owned_fd a(fds[0]);
    owned_fd b(std::move(a));
    EXPECT_EQ(-1, a.get());
    EXPECT_EQ(fds[0], b.get());
    owned_fd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(fds[0]));
  }
  EXPECT_FALSE(is_open(fds[0]));

  owned_fd w(fds[1]);
  int raw = w.release();
  w.reset();
  EXPECT_TRUE(is_open(raw));
  w.reset(raw);
  w.reset();
  EXPECT_FALSE(is_open(raw));
}

TEST(OwnedPtr, FreesWithTheCAllocator) {
  owned_ptr<char> text(strdup("held"));
  EXPECT_STREQ("held", text.get());
}

}  // namespace
