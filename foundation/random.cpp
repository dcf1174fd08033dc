// Random bytes from the kernel's getrandom, and the random texts built from them.

#include "foundation/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "foundation/contract.h"
#include "foundation/numtext.h"
#include "foundation/strutil.h"

int urandom_open(int* fd) {
  *fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  return *fd < 0 ? -1 : 0;
}

int randombytes(void* buf, size_t count) {
  unsigned char* p = static_cast<unsigned char*>(buf);
  while (count > 0) {
    ssize_t n = getrandom(p, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
  return 0;
}

int urandom_read(int fd, void* buf, size_t count) {
  // A descriptor that a child process inherits would leak the random source into it.
  if (fd >= 0) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return randombytes(buf, count);
}

int randomtext(int fd, char* buf, size_t size) {
  CONTRACT(buf != nullptr);
  (void)fd;
  if (size < 1) return 0;
  int64_t v[2];
  if (randombytes(v, sizeof v) != 0) {
    buf[0] = '\0';
    return -1;
  }
  char text[32];
  int len = long2radix64(text, v[0]);
  long2radix64(text + len, v[1]);
  return static_cast<int>(strncopy(buf, text, size));
}
