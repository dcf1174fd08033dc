// Many threads on few positions, and pools made and destroyed with their monitor running.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dbpool/dbpool.h"
#include "dbpool/dbpool_internal.h"
#include "dbpool/dbtest.h"
#include "tests/support/wait.h"

namespace {

// A "driver call" that waits on a socket of its own until the test writes to the other end.
std::function<SQLRETURN()> blockingcall(int fd) {
  return [fd] {
    char x;
    return read(fd, &x, 1) == 1 ? SQL_SUCCESS : SQL_ERROR;
  };
}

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

// A bounded call ends for the caller at its deadline however long the driver's call takes, its
// result wins when it is there, and a cut touches nothing but its own record: sockets that other
// threads open, use and close meanwhile all keep working (a cut never shuts one down).
TEST(DbPoolThreaded, DeadlineCutsNoSocketOfAnotherThread) {
  std::atomic<bool> stop{false};
  std::atomic<int> broken{0}, used{0};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; t++)
    churn.emplace_back([&] {
      while (!stop) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) continue;
        char b = 0;
        if (write(sv[0], "x", 1) != 1 || read(sv[1], &b, 1) != 1 || b != 'x' ||
            write(sv[1], "y", 1) != 1 || read(sv[0], &b, 1) != 1 || b != 'y')
          broken++;
        used++;
        close(sv[0]);
        close(sv[1]);
      }
    });
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; t++)
    callers.emplace_back([&] {
      for (int round = 0; round < 25; round++) {
        // The "driver" waits on a socket of its own until the test answers it.
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) continue;
        auto* c = new dbconn;
        const int fd = sv[0];
        const auto start = std::chrono::steady_clock::now();
        const dbbound b{start + std::chrono::milliseconds(50), 1, "to the test", round % 2 == 0};
        SQLRETURN rc = db_call(*c, b, blockingcall(fd));
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const bool unknown = c->lastmsg.find("outcome is unknown") != std::string::npos;
        if (rc != SQL_ERROR || !c->cut || strcmp(c->sqlstate, "HYT00") != 0 || took < 0.045 ||
            unknown != (round % 2 == 0) || db_call(*c, b, [] { return SQL_SUCCESS; }) != SQL_ERROR)
          wrong++;
        (void)!write(sv[1], "x", 1);  // the call returns; its thread drops the record
        testsupport::wait_until([&] { return !c->pending; });
        db_free(c);
        // The same thread and deadline: a call that returns in time gives its own result.
        dbconn quick;
        if (db_call(quick, db_bound(30, "to the test"), [] { return SQL_NO_DATA; }) != SQL_NO_DATA)
          wrong++;
        close(sv[0]);
        close(sv[1]);
      }
    });
  for (auto& t : callers) t.join();
  stop = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(broken, 0);
  EXPECT_GT(used, 0);
  EXPECT_TRUE(testsupport::wait_until([] { return db_setaside() == 0; }));
}

// Each set-aside call holds a thread: at the limit no position is handed out or opened, and the
// query says why at once; once the calls return the pool serves again.
TEST(DbPoolThreaded, SetAsideLimitRefusesNewConnectionsAtOnce) {
  auto& pg = dbtest::server(dbtest::PG);
  ASSERT_TRUE(pg.ready()) << pg.error();
  std::unique_ptr<dbpool> p(dbtest::newpool("nvpg"));
  int answer[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, answer), 0);
  std::vector<dbconn*> stuck;
  for (int i = db_setaside(); i < DB_SETASIDE_LIMIT; i++) {
    auto* c = new dbconn;
    const int fd = answer[0];
    db_call(*c, dbbound{std::chrono::steady_clock::now(), 0, "to the test", false},
            blockingcall(fd));
    stuck.push_back(c);
  }
  EXPECT_EQ(db_setaside(), DB_SETASIDE_LIMIT);
  {
    const auto start = std::chrono::steady_clock::now();
    dbpool::query q(p.get(), 0, 60000, "SELECT 1");
    EXPECT_LT(dbtest::seconds_since(start), 30.0);  // not held for the 60 s wait: only a hang
    EXPECT_EQ(q.connection, DBC_NONE);
    EXPECT_STREQ(q.msg(), DB_SETASIDE_FULL);
  }
  for (size_t i = 0; i < stuck.size(); i++) (void)!write(answer[1], "x", 1);
  for (dbconn* c : stuck) db_free(c);
  EXPECT_TRUE(testsupport::wait_until([] { return db_setaside() == 0; }));
  dbpool::query q(p.get(), 0, 1000, "SELECT 1");
  EXPECT_TRUE(q.good()) << q.msg();
  close(answer[0]);
  close(answer[1]);
}

// A call whose own code throws (no memory for its buffers) fails at once: the record is not set
// aside, and its thread serves the next call.
TEST(DbPoolThreaded, ThrowingCallFailsAtOnceAndItsThreadLivesOn) {
  const std::function<SQLRETURN()> throwers[] = {
      []() -> SQLRETURN { throw std::bad_alloc(); },
      []() -> SQLRETURN { throw std::length_error("buffer"); },
      []() -> SQLRETURN { return static_cast<SQLRETURN>(std::string().at(1)); },
  };
  const int before = db_setaside();
  dbconn c;
  for (const auto& thrower : throwers) {
    EXPECT_EQ(db_call(c, db_bound(600, "to the test"), thrower), SQL_ERROR);
    EXPECT_FALSE(c.cut);  // the deadline, ten minutes away, did not end the wait
    EXPECT_EQ(db_call(c, db_bound(600, "to the test"), [] { return SQL_NO_DATA; }), SQL_NO_DATA);
  }
  EXPECT_EQ(db_setaside(), before);
}

// A position set aside under a query goes back to the pool once its call returns, whether the
// pool still lives then or was destroyed meanwhile (its destruction not held by the call): the
// set-aside count falls back either way, and a living pool hands the position out again.
TEST(DbPoolThreaded, SetAsidePositionComesBackBeforeOrAfterThePoolEnds) {
  auto& pg = dbtest::server(dbtest::PG);
  ASSERT_TRUE(pg.ready()) << pg.error();
  for (const bool poolends : {false, true}) {
    SCOPED_TRACE(poolends ? "pool destroyed first" : "call returns first");
    const int before = db_setaside();
    std::unique_ptr<dbpool> p(dbtest::newpool("nvpg"));
    int answer[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, answer), 0);
    {
      dbpool::query q(p.get(), 0, 1000, "SELECT 1");
      ASSERT_TRUE(q.good()) << q.msg();
      const int fd = answer[0];
      db_call(*p->pool[q.connection],
              dbbound{std::chrono::steady_clock::now(), 0, "to the test", false}, blockingcall(fd));
      EXPECT_EQ(p->setaside(0), 1);
      EXPECT_EQ(db_setaside(), before + 1);
    }
    const auto start = std::chrono::steady_clock::now();
    if (poolends) p.reset();
    EXPECT_LT(dbtest::seconds_since(start), 4 * DB_RELEASE_BOUND + 30.0);  // only a hang
    (void)!write(answer[1], "x", 1);
    EXPECT_TRUE(testsupport::wait_until([&] { return db_setaside() == before; }));
    if (!poolends) {
      dbpool::query q(p.get(), 0, 60000, "SELECT 1");
      EXPECT_EQ(q.connection, 0);
      EXPECT_TRUE(q.good()) << q.msg();
    }
    p.reset();
    close(answer[0]);
    close(answer[1]);
  }
}

TEST(DbPoolLifecycle, TwoHundredCycles) {
  auto& pg = dbtest::server(dbtest::PG);
  ASSERT_TRUE(pg.ready()) << pg.error();
  cycles(200);
}

}  // namespace
