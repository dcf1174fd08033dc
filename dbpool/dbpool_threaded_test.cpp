// Many threads on few positions, and pools made and destroyed with their monitor running.
#include <gtest/gtest.h>

#include <atomic>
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

TEST(DbPoolLifecycle, TwoHundredCycles) {
  auto& pg = dbtest::server(dbtest::PG);
  ASSERT_TRUE(pg.ready()) << pg.error();
  cycles(200);
}

}  // namespace
