#include "foundation/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/support/wait.h"

namespace {

using clock_type = std::chrono::steady_clock;

long elapsed_ms(clock_type::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count());
}

int waiters(event_ms* ev) {
  pthread_mutex_lock(&ev->mutex);
  int n = ev->refcount;
  pthread_mutex_unlock(&ev->mutex);
  return n;
}

// Only the event's own count shows that a thread has gone to sleep inside event_wait; no
// signal can say so without changing what is tested.
bool wait_for_waiters(event_ms* ev, int n) {
  return testsupport::wait_until([ev, n] { return waiters(ev) == n; });
}

// Set by a detached thread as its last act, waited for by the test. The thread holds its own
// reference, so the latch outlives the thread's last touch even when the test has moved on.
struct finish_latch {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  void signal() {
    std::lock_guard<std::mutex> g(m);
    set = true;
    cv.notify_all();
  }
  // Generous: only a hung thread runs into it.
  bool wait() {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(60), [this] { return set; });
  }
};
using finished = std::shared_ptr<finish_latch>;

struct waiter {
  event_ms* ev;
  int ms;
  std::atomic<int> result{-100};
  finished done = std::make_shared<finish_latch>();
};

void* wait_entry(void* p) {
  auto* w = static_cast<waiter*>(p);
  finished done = w->done;
  w->result = event_wait(w->ev, w->ms);
  done->signal();
  return nullptr;
}

}  // namespace

// Outside the anonymous namespace: the TEST_F classes below derive from it.
struct event_fixture : ::testing::Test {
  event_ms* ev = nullptr;
  void SetUp() override { ASSERT_EQ(event_init(&ev), 0); }
  void TearDown() override { event_noinit(ev); }
};

using Event = event_fixture;
using EventThreaded = event_fixture;

TEST_F(Event, OneSignalIsLatchedOnce) {
  EXPECT_EQ(event_signal(ev), 0);
  EXPECT_EQ(event_signal(ev), 0);
  auto start = clock_type::now();
  EXPECT_EQ(event_wait(ev, 10000), 0);
  EXPECT_LT(elapsed_ms(start), 5000);  // "at once", not after the 10 s
  start = clock_type::now();
  EXPECT_EQ(event_wait(ev, 50), ETIMEDOUT);
  EXPECT_GE(elapsed_ms(start), 50);
}

TEST_F(Event, ZeroAndTimedWaits) {
  const struct {
    bool latched;
    int ms;
    int result;
    long min_ms;
  } cases[] = {
      {false, 0, ETIMEDOUT, 0},       {true, 0, 0, 0},
      {false, -5, ETIMEDOUT, 0},      {false, 120, ETIMEDOUT, 120},
      {false, 1000, ETIMEDOUT, 1000}, {true, -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.latched << " " << c.ms);
    if (c.latched) event_signal(ev);
    auto start = clock_type::now();
    EXPECT_EQ(event_wait(ev, c.ms), c.result);
    long took = elapsed_ms(start);
    EXPECT_GE(took, c.min_ms);
    EXPECT_LT(took, 4 * std::max(c.ms, 0) + 30000);  // only a hang
  }
}

TEST_F(EventThreaded, SignalWakesAWaiterWithoutLatching) {
  waiter w{ev, -1};
  ASSERT_EQ(thread_start(nullptr, wait_entry, &w), 0);
  ASSERT_TRUE(wait_for_waiters(ev, 1));
  EXPECT_EQ(event_signal(ev), 0);
  ASSERT_TRUE(w.done->wait());
  EXPECT_EQ(w.result, 0);
  EXPECT_EQ(event_wait(ev, 0), ETIMEDOUT);
}

TEST_F(EventThreaded, TimedWaiterTimesOutAlone) {
  waiter w{ev, 100};
  auto start = clock_type::now();
  ASSERT_EQ(thread_start(nullptr, wait_entry, &w), 0);
  ASSERT_TRUE(w.done->wait());
  EXPECT_EQ(w.result, ETIMEDOUT);
  EXPECT_GE(elapsed_ms(start), 100);
  EXPECT_EQ(waiters(ev), 0);
}

TEST(EventPingPongThreaded, HandsOverManySignalsBetweenThreads) {
  // Ping-pong: each side signals the other and waits for its answer.
  event_ms *ping, *pong;
  ASSERT_EQ(event_init(&ping), 0);
  ASSERT_EQ(event_init(&pong), 0);
  struct ctx {
    event_ms *ping, *pong;
    std::atomic<int> rounds{0};
    finished done = std::make_shared<finish_latch>();
  } c{ping, pong};
  const int n = 2000;
  auto entry = [](void* p) -> void* {
    auto* c = static_cast<ctx*>(p);
    finished done = c->done;
    for (int i = 0; i < n; i++) {
      if (event_wait(c->ping, 10000) != 0) break;
      c->rounds++;
      event_signal(c->pong);
    }
    done->signal();
    return nullptr;
  };
  ASSERT_EQ(thread_start(nullptr, entry, &c), 0);
  for (int i = 0; i < n; i++) {
    event_signal(ping);
    ASSERT_EQ(event_wait(pong, 10000), 0) << i;
  }
  ASSERT_TRUE(c.done->wait());
  EXPECT_EQ(c.rounds, n);
  event_noinit(ping);
  event_noinit(pong);
}

TEST(ThreadStartThreaded, RunsDetachedWithItsFixedStack) {
  struct seen {
    finished done = std::make_shared<finish_latch>();
    size_t stack = 0;
    int detach = -1;
    pthread_t self{};
  } s;
  auto entry = [](void* p) -> void* {
    auto* s = static_cast<seen*>(p);
    finished done = s->done;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &s->stack);
    pthread_attr_getdetachstate(&attr, &s->detach);
    pthread_attr_destroy(&attr);
    s->self = pthread_self();
    done->signal();
    return nullptr;
  };
  pthread_t id;
  ASSERT_EQ(thread_start(&id, entry, &s), 0);
  ASSERT_TRUE(s.done->wait());
#ifdef __SANITIZE_THREAD__
  EXPECT_GE(s.stack, 512u * 1024u);  // the thread sanitizer adds room of its own
#else
  EXPECT_EQ(s.stack, 512u * 1024u);
#endif
  EXPECT_EQ(s.detach, PTHREAD_CREATE_DETACHED);
  EXPECT_TRUE(pthread_equal(id, s.self));
}

TEST(EventThreadedDeathTest, FreeingAnEventWithAWaiterFailsItsContract) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto free_while_waited_on = [] {
    event_ms* ev;
    event_init(&ev);
    waiter w{ev, -1};
    thread_start(nullptr, wait_entry, &w);
    ASSERT_TRUE(wait_for_waiters(ev, 1));
    event_noinit(ev);
  };
  EXPECT_DEATH(free_while_waited_on(),
               "threads\\.cpp:[0-9]+: void event_noinit\\(event_ms\\*\\): ");
}
