// A buffer of kernel randomness per thread. Bytes are handed out once and wiped as they go,
// so nothing drawn stays in memory longer than the request that needs it. After fork the
// child would hand out the same bytes as the parent: a fork handler moves a generation on,
// and a buffer of an older generation is thrown away.
#include "radclient/random_buffer.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t pool_size = 512;  // 32 authenticators per refill

std::atomic<unsigned> generation{0};

void forked() { generation.fetch_add(1, std::memory_order_relaxed); }

struct thread_buffer {
  unsigned char bytes[pool_size];
  size_t left = 0;
  unsigned gen = 0;
  ~thread_buffer() { explicit_bzero(bytes, sizeof bytes); }
};

thread_local thread_buffer buffer;

bool refill(thread_buffer& b) {
  static const int registered = pthread_atfork(nullptr, nullptr, forked);
  (void)registered;
  size_t got = 0;
  while (got < pool_size) {
    const ssize_t n = getrandom(b.bytes + got, pool_size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      b.left = 0;
      return false;
    }
    got += size_t(n);
  }
  b.left = pool_size;
  b.gen = generation.load(std::memory_order_relaxed);
  return true;
}

}  // namespace

int random_buffer_fill(void* out, size_t count) {
  unsigned char* to = static_cast<unsigned char*>(out);
  const size_t total = count;
  thread_buffer& b = buffer;
  if (b.gen != generation.load(std::memory_order_relaxed)) b.left = 0;
  while (count > 0) {
    if (b.left == 0 && !refill(b)) {
      memset(out, 0, total);
      return -1;
    }
    const size_t n = count < b.left ? count : b.left;
    unsigned char* from = b.bytes + (pool_size - b.left);
    memcpy(to, from, n);
    explicit_bzero(from, n);
    b.left -= n;
    to += n;
    count -= n;
  }
  return 0;
}
