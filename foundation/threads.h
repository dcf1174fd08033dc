// Thread start and the auto-reset event. Threads are detached and never joined: a thread is
// stopped by setting a flag it polls, signalling its event and polling until it has ended.
#pragma once

#include <pthread.h>

// Starts `entry(arg)` detached with a 512 KiB stack; the entry's result is ignored.
// `id` (may be null) receives the thread identifier. 0 started, -1 not started.
int thread_start(pthread_t* id, void* (*entry)(void*), void* arg);

// Auto-reset event: a signal wakes one waiter; a signal while nobody waits is latched (once)
// and consumed by the next wait.
struct event_ms {
  pthread_cond_t cond;    // waits measure their time-out on the monotonic clock
  pthread_mutex_t mutex;  // guards the two counters
  int refcount;           // threads currently waiting
  int latched;            // 1: a signal arrived while nobody waited and is not consumed yet
};

// 0 with *ev set; -1 when memory is short (*ev null); otherwise the non-zero sum of the
// initialisation results (*ev null, nothing to release).
int event_init(event_ms** ev);
// ms == -1 waits without limit; other negative values count as 0. 0 when signalled (or a
// latched signal was consumed; a spurious wake-up also gives 0, so callers recheck their own
// state), ETIMEDOUT when the time ran out, another error code otherwise.
int event_wait(event_ms* ev, int ms);
// 0 normally, else the error of the wake-up or unlock.
int event_signal(event_ms* ev);
// Destroys and frees the event; no thread may be waiting on it. Null is accepted.
void event_noinit(event_ms* ev);
