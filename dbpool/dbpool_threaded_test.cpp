// Many threads on few positions, and pools made and destroyed with their monitor running.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbpool/dbpool.h"
#include "dbpool/dbpool_internal.h"
#include "dbpool/dbtest.h"

namespace {

TEST(DbPoolThreaded, SixteenThreadsOnFourPositions) {
  auto& pg = dbtest::server(dbtest::PG);
  ASSERT_TRUE(pg.ready()) << pg.error();
  std::unique_ptr<dbpool> p(dbtest::newpool("nvpg", 4));
  ASSERT_EQ(p->dbgroupinfo[0]->size, 4);
  ASSERT_EQ(p->startmonitor(true), 0);
  std::atomic<int> holders[4] = {};
  std::atomic<int> twice{0}, answered{0}, failed{0};
  std::vector<std::thread> threads;
  constexpr int rounds = 20;
  for (int t = 0; t < 16; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; i++) {
        dbpool::query q(p.get(), 0, 60000, "SELECT 1");
        if (q.connection < 0 || q.connection >= 4) {
          failed++;
          continue;
        }
        if (holders[q.connection]++ != 0) twice++;
        if (q.good() && dbtest::scalar(q) == "1")
          answered++;
        else
          failed++;
        holders[q.connection]--;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(answered, 16 * rounds);
}

void cycles(int n) {
  for (int i = 0; i < n; i++) {
    std::unique_ptr<dbpool> p(dbtest::newpool("nvpg", 2));  // declared first: outlives the query
    ASSERT_EQ(p->startmonitor(true), 0);
    dbpool::query q(p.get(), 0, 1000, "SELECT 1");
    ASSERT_TRUE(q.good()) << q.msg();
  }
}

TEST(DbPoolThreaded, CreateMonitorQueryDestroy) {
  auto& pg = dbtest::server(dbtest::PG);
  ASSERT_TRUE(pg.ready()) << pg.error();
  cycles(20);
}

// The guard ends a wait on a socket whose peer stays silent, whether the thread polls or reads,
// and a guard that ends in time leaves the socket alone. Many guards at once share one watchdog.
TEST(DbPoolThreaded, StallGuardEndsASilentWait) {
  struct waitcase {
    bool poll;     // poll() first, as the drivers do, or a plain read
    int bound;     // the guard's seconds
    int answerms;  // the peer answers after this many ms; -1 never
    bool fired;    // the guard cut the socket
  } cases[] = {{true, 1, -1, true}, {false, 1, -1, true}, {true, 30, 50, false}};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int round = 0; round < 4; round++)
    for (const auto& c : cases)
      threads.emplace_back([c, &wrong] {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
          wrong++;
          return;
        }
        std::thread peer;
        if (c.answerms >= 0)
          peer = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.answerms));
            (void)!write(sv[1], "x", 1);
          });
        const auto start = std::chrono::steady_clock::now();
        char b;
        ssize_t n;
        bool fired;
        {
          dbstall guard(c.bound);
          if (c.poll) {
            pollfd p{sv[0], POLLIN, 0};
            poll(&p, 1, -1);
          }
          n = read(sv[0], &b, 1);
          fired = guard.fired();
        }
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (peer.joinable()) peer.join();
        if (fired != c.fired || (c.fired && (n != 0 || took < c.bound - 0.2)) ||
            (!c.fired && n != 1)) {
          ADD_FAILURE() << "poll " << c.poll << " bound " << c.bound << ": fired " << fired
                        << ", read " << n << ", " << took << " s";
          wrong++;
        }
        close(sv[0]);
        close(sv[1]);
      });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(DbPoolLifecycle, TwoHundredCycles) {
  auto& pg = dbtest::server(dbtest::PG);
  ASSERT_TRUE(pg.ready()) << pg.error();
  cycles(200);
}

}  // namespace
