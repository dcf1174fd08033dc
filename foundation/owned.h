// One owner type per resource: a file descriptor closed exactly once, and memory from the C
// allocator (malloc, strdup, realloc) released with free.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>

class owned_fd {
public:
  explicit owned_fd(int fd = -1) noexcept : fd_(fd) {}
  ~owned_fd() { reset(); }
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  owned_fd(owned_fd&& other) noexcept : fd_(other.release()) {}
  owned_fd& operator=(owned_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const noexcept { return fd_; }
  // Hands the descriptor to the caller, who closes it from now on.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and takes fd.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_;
};

struct free_deleter {
  void operator()(void* p) const { free(p); }
};

template <class T>
using owned_ptr = std::unique_ptr<T, free_deleter>;
