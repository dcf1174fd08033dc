#include "radclient/random_buffer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// Bytes are handed out once: a run of draws holds no repeated 16-byte block, across refills.
TEST(RandomBuffer, DrawsDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    unsigned char v[16];
    ASSERT_EQ(random_buffer_fill(v, sizeof v), 0);
    EXPECT_TRUE(seen.insert(std::string(reinterpret_cast<char*>(v), sizeof v)).second);
  }
  unsigned char odd[700];  // larger than one buffer
  ASSERT_EQ(random_buffer_fill(odd, sizeof odd), 0);
  EXPECT_NE(memcmp(odd, odd + 512, 16), 0);
}

// A forked child must not hand out the bytes its parent still holds in its buffer.
TEST(RandomBuffer, ChildAfterForkDrawsOtherBytes) {
  unsigned char first[16];
  ASSERT_EQ(random_buffer_fill(first, sizeof first), 0);  // the buffer now holds more
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsigned char v[16];
    random_buffer_fill(v, sizeof v);
    _exit(write(fds[1], v, sizeof v) == sizeof v ? 0 : 1);
  }
  close(fds[1]);
  unsigned char theirs[16], ours[16];
  ASSERT_EQ(read(fds[0], theirs, sizeof theirs), ssize_t(sizeof theirs));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(random_buffer_fill(ours, sizeof ours), 0);
  EXPECT_NE(memcmp(theirs, ours, 16), 0);
}

}  // namespace
