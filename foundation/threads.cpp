// Detached thread start with a fixed stack, and the auto-reset event (a mutex, a condition
// variable and one latched signal) on the monotonic clock.

#include "foundation/threads.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "foundation/contract.h"

namespace {

constexpr size_t thread_stack = 512 * 1024;

// Absolute monotonic deadline `ms` milliseconds from now, nanoseconds kept below one second.
timespec deadline_after(int ms) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}
}  // namespace

int thread_start(pthread_t* id, void* (*entry)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  pthread_t tid;
  int rc = pthread_attr_setstacksize(&attr, thread_stack);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) rc = pthread_create(&tid, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) return -1;
  if (id) *id = tid;
  return 0;
}

int event_init(event_ms** ev) {
  *ev = nullptr;
  auto* e = static_cast<event_ms*>(malloc(sizeof(event_ms)));
  if (!e) return -1;
  int mrc = pthread_mutex_init(&e->mutex, nullptr);
  pthread_condattr_t ca;
  int crc = pthread_condattr_init(&ca);
  if (crc == 0) {
    // Time-outs must not follow steps of the wall clock.
    crc = pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    if (crc == 0) crc = pthread_cond_init(&e->cond, &ca);
    pthread_condattr_destroy(&ca);
  }
  if (mrc != 0 || crc != 0) {
    // A failed init leaves its object unusable, so only the one that succeeded is destroyed.
    if (mrc == 0) pthread_mutex_destroy(&e->mutex);
    if (crc == 0) pthread_cond_destroy(&e->cond);
    free(e);
    return mrc + crc;
  }
  e->refcount = 0;
  e->latched = 0;
  *ev = e;
  return 0;
}

int event_wait(event_ms* ev, int ms) {
  CONTRACT(ev != nullptr);
  pthread_mutex_lock(&ev->mutex);
  if (ev->latched) {
    ev->latched = 0;
    pthread_mutex_unlock(&ev->mutex);
    return 0;
  }
  ev->refcount++;
  int rc;
  if (ms == -1) {
    rc = pthread_cond_wait(&ev->cond, &ev->mutex);
  } else {
    timespec until = deadline_after(ms < 0 ? 0 : ms);
    rc = pthread_cond_timedwait(&ev->cond, &ev->mutex, &until);
  }
  ev->refcount--;
  pthread_mutex_unlock(&ev->mutex);
  return rc;
}

int event_signal(event_ms* ev) {
  CONTRACT(ev != nullptr);
  pthread_mutex_lock(&ev->mutex);
  int rc = 0;
  if (ev->refcount > 0)
    // Woken under the lock: a waiter that then frees the event cannot pull it from under us.
    rc = pthread_cond_signal(&ev->cond);
  else
    ev->latched = 1;
  int urc = pthread_mutex_unlock(&ev->mutex);
  return rc ? rc : urc;
}

void event_noinit(event_ms* ev) {
  if (!ev) return;
  pthread_mutex_lock(&ev->mutex);
  int waiting = ev->refcount;
  pthread_mutex_unlock(&ev->mutex);
  CONTRACT(waiting == 0);
  pthread_cond_destroy(&ev->cond);
  pthread_mutex_destroy(&ev->mutex);
  free(ev);
}
