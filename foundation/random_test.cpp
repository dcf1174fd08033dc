/*
 * Checks the random texts for alphabet, length and repeats, and the descriptor calls for the
 * close-on-exec flag.
 */
#include "foundation/random.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

TEST(RandomText, Radix64AlphabetAndLength) {
  const std::string alphabet = "0123456789aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpPqQrRsStTuUvVwWxXyYzZ-_";
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    char buf[64];
    int n = randomtext(-1, buf, sizeof buf);
    ASSERT_GT(n, 0);
    ASSERT_LE(n, 24);
    ASSERT_EQ(static_cast<size_t>(n), std::strlen(buf));
    for (const char* p = buf; *p; ++p) ASSERT_NE(alphabet.find(*p), std::string::npos) << buf;
    seen.insert(buf);
  }
  EXPECT_EQ(seen.size(), 200u);  // 128 random bits: a repeat means no randomness

  // Eight bytes hold seven characters and the NUL; the rest of the text is cut off.
  char small[8];
  EXPECT_EQ(randomtext(-1, small, sizeof small), 7);
  EXPECT_EQ(std::strlen(small), 7u);
}

TEST(RandomBytes, UrandomDescriptorBecomesCloseOnExec) {
  int fd = ::open("/dev/null", O_RDONLY);  // inherited descriptor without close-on-exec
  ASSERT_GE(fd, 0);
  unsigned char a[32] = {}, b[32] = {};
  EXPECT_EQ(urandom_read(fd, a, sizeof a), 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
  // Without a descriptor the bytes must still come. Two equal blocks of 32 random bytes are
  // practically impossible, so equality means a buffer was not filled.
  EXPECT_EQ(urandom_read(-1, b, sizeof b), 0);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);

  int ufd = 123;
  ASSERT_EQ(urandom_open(&ufd), 0);
  EXPECT_NE(::fcntl(ufd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(ufd);
}
