// Random bytes for request authenticators and salts, drawn from a per-thread buffer that is
// refilled with getrandom, so that a request costs no system call for its randomness.
#pragma once

#include <cstddef>

// Fills `out` with `count` unpredictable bytes: 0, or -1 when the kernel gives none (the
// bytes are zero then). A child process after fork never repeats its parent's bytes.
int random_buffer_fill(void* out, size_t count);
