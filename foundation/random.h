// Secure random bytes and random text, all from the kernel's getrandom.
#pragma once

#include <cstddef>

// Opens /dev/urandom read-only (close-on-exec). 0, or -1 with *fd set to -1.
int urandom_open(int* fd);
// Fills the buffer with count random bytes from the kernel (getrandom); a valid descriptor is
// marked close-on-exec for callers that keep one open. 0, or -1 when the bytes cannot be had.
int urandom_read(int fd, void* buf, size_t count);
// count random bytes from getrandom. 0, or -1.
int randombytes(void* buf, size_t count);

// Random text of at most 24 radix-64 characters (two random signed 64-bit numbers) into the
// buffer (size includes the NUL). The length copied, or -1 (buffer emptied) when no random
// bytes can be had. The descriptor is accepted for callers that keep /dev/urandom open;
// the bytes always come from getrandom.
int randomtext(int fd, char* buf, size_t size);
