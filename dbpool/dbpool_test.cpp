/*
 * Checks the pool without a working database: the static helpers that turn names, driver failures
 * and logins into types, verdicts and connect strings, then the filling of positions, then what a
 * caller sees when no usable position can be had. The helper tests are tables of inputs and
 * expected results, so a new case is a new row. The other tests build a small pool each and read
 * its public arrays directly, where position p of group g sits at g * N + p. Only the last test
 * attempts connections and uses a second thread.
 */
#include "dbpool/dbpool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "dbpool/dbpool_internal.h"
#include "dbpool/dbtest.h"
#include "foundation/aacontext.h"
#include "foundation/threads.h"
#include "tests/support/joined_thread.h"
#include "tests/support/wait.h"

namespace {

// The near misses matter most here. "BASE" must not match as "ASE", and "Microsoft SQL Server"
// must not fall to Sybase although it contains "SQL Server". Lower case is accepted for "sql
// server" and "ase" but not for "postgresql". An unknown or empty name gives DBT_MSSQL, not
// DBT_UNKNOWN.
TEST(DbPoolNames, DbmsNameGivesType) {
  const struct {
    const char* name;
    int type;
  } cases[] = {
      {"Microsoft SQL Server", DBT_MSSQL},
      {"SQL Server", DBT_SYBASE},
      {"sql server", DBT_SYBASE},
      {"ASE", DBT_SYBASE},
      {"ase", DBT_SYBASE},
      {"Sybase IQ", DBT_SYBASE},
      {"BASE", DBT_MSSQL},
      {"ACCESS", DBT_ACCESS},
      {"Oracle", DBT_ORACLE},
      {"PostgreSQL", DBT_POSTGRES},
      {"postgresql", DBT_MSSQL},
      {"MySQL", DBT_MYSQL},
      {"MariaDB", DBT_MYSQL},
      {"DB2/LINUXX8664", DBT_MSSQL},
      {"", DBT_MSSQL},
  };
  for (const auto& c : cases) EXPECT_EQ(dbpool::dbmstype(c.name), c.type) << c.name;
}

// The verdict depends on state, native code and type together, so no column can be dropped: HY000
// with 2006 is DBV_LOST on MySQL but DBV_DEAD on SQL Server, and HY000 with 955 is DBV_DEAD on SQL
// Server while S1000 with 955 is DBV_KEPT on Oracle. Even a warning state such as 01000 counts as
// a lost session with native code 59 or 232.
TEST(DbPoolNames, FailureClassification) {
  const struct {
    const char* state;
    int native;
    int type;
    dbverdict verdict;
  } cases[] = {
      {"08S01", 2013, DBT_MYSQL, DBV_LOST},   {"08001", 0, DBT_MSSQL, DBV_LOST},
      {"01000", 59, DBT_MSSQL, DBV_LOST},     {"01000", 232, DBT_MSSQL, DBV_LOST},
      {"01004", 0, DBT_MSSQL, DBV_KEPT},      {"57P01", 35, DBT_POSTGRES, DBV_LOST},
      {"57P01", 0, DBT_MYSQL, DBV_DEAD},      {"HY000", 5014, DBT_MYSQL, DBV_LOST},
      {"HY000", 2006, DBT_MYSQL, DBV_LOST},   {"HY000", 2006, DBT_MSSQL, DBV_DEAD},
      {"S0002", 0, DBT_MSSQL, DBV_DEAD},      {"42P01", 1, DBT_POSTGRES, DBV_KEPT},
      {"23505", 0, DBT_POSTGRES, DBV_KEPT},   {"22012", 0, DBT_POSTGRES, DBV_KEPT},
      {"40001", 0, DBT_MSSQL, DBV_KEPT},      {"ZZ000", 0, DBT_MSSQL, DBV_KEPT},
      {"HYT00", 0, DBT_MSSQL, DBV_KEPT},      {"HY000", 0, DBT_MYSQL, DBV_DEAD},
      {"HY008", 0, DBT_MSSQL, DBV_DEAD},      {"IM001", 0, DBT_MSSQL, DBV_DEAD},
      {"S0001", 0, DBT_MSSQL, DBV_KEPT},      {"S1000", 0, DBT_MSSQL, DBV_KEPT},
      {"S1000", 0, DBT_ORACLE, DBV_DEAD},     {"S1000", 955, DBT_ORACLE, DBV_KEPT},
      {"HY000", 24344, DBT_ORACLE, DBV_KEPT}, {"HY000", 955, DBT_MSSQL, DBV_DEAD},
      {"P0001", 0, DBT_POSTGRES, DBV_DEAD},   {"42000", 955, DBT_ORACLE, DBV_KEPT},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dbpool::classify(c.state, c.native, c.type), c.verdict)
        << c.state << " " << c.native << " " << c.type;
}

TEST(DbPoolNames, ConnectStringBracesWhatNeedsThem) {
  // One password on each side of the length limit: 128 characters pass, 129 are refused.
  const std::string long128(128, 'p'), long129(129, 'p');
  const struct {
    const char *dsn, *user, *password, *app;
    const char* expected;  // null: refused
  } cases[] = {
      {"pg", "bob", "secret", "velmoor", "DSN=pg;UID=bob;PWD=secret;APP=velmoor;"},
      {"pg", nullptr, nullptr, nullptr, "DSN=pg;UID=;PWD=;APP=;"},
      {"pg", "bob", "a;b", "x", "DSN=pg;UID=bob;PWD={a;b};APP=x;"},
      {"pg", "bob", "{x}y}", "x", "DSN=pg;UID=bob;PWD={{x}}y}}};APP=x;"},
      {"pg", "bob", "pw", "my app ", "DSN=pg;UID=bob;PWD=pw;APP={my app };"},
      {"pg", "bob", long128.c_str(), "x", nullptr},
      {"pg", "bob", long129.c_str(), "x", nullptr},
  };
  for (const auto& c : cases) {
    std::string out, error;
    bool ok = dbpool::connectstring(c.dsn, c.user, c.password, c.app, out, error);
    // Both long passwords have a null expectation, so the accepted one is recognised by its
    // pointer, which stays the same because the string outlives the table.
    if (c.password == long128.c_str()) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(out, "DSN=pg;UID=bob;PWD=" + long128 + ";APP=x;");
      // With a login time-out, MariaDB's own connect and write time-outs follow.
      ASSERT_TRUE(dbpool::connectstring(c.dsn, c.user, c.password, c.app, out, error, 7));
      EXPECT_EQ(out, "DSN=pg;UID=bob;PWD=" + long128 + ";APP=x;CONN_TIMEOUT=7;WRITE_TIMEOUT=7;");
    } else if (c.expected) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(out, c.expected);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, "[dbpool] The password is longer than 128 characters");
      // A refusal leaves no partial connect string behind.
      EXPECT_EQ(out, "");
    }
  }
}

// An unfilled position is a null pointer in the pool, hence the check before the name is read.
std::string dsnat(dbpool& p, int index) { return p.pool[index] ? p.pool[index]->dsn : "<empty>"; }

TEST(DbPoolAdd, SizesAndPositions) {
  // Sizes below 1 are raised to 1, so even this pool has one position.
  dbpool tiny(0, -1);
  EXPECT_EQ(tiny.groups, 1);
  EXPECT_EQ(tiny.dbmaxgroupconns, 1);
  EXPECT_EQ(tiny.total, 1);

  dbpool p(3, 2);
  // Group 1 of a pool with three positions per group starts at index 1 * 3 + 0 = 3, so A and B
  // land at 3 and 4 and group 0 stays empty.
  EXPECT_EQ(p.addconnection("  A  B ", " bob\r\n", "pa;ss ", 1), 0);
  EXPECT_EQ(dsnat(p, 3), "A");
  EXPECT_EQ(dsnat(p, 4), "B");
  EXPECT_EQ(dsnat(p, 0), "<empty>");
  EXPECT_EQ(p.pool[3]->user, "bob");
  EXPECT_EQ(p.pool[3]->password, "pa;ss");  // written braced when connecting, never cut
  // A full group takes what fits and refuses the rest.
  EXPECT_EQ(p.addconnection("C D", nullptr, nullptr, 1), -1);
  // The -1 does not undo the call: C took the last free position, index 5, and only D was refused.
  EXPECT_EQ(dsnat(p, 5), "C");
  EXPECT_EQ(p.dbgroupinfo[1]->size, 3);
  EXPECT_EQ(p.addconnection("E", nullptr, nullptr, 1), -1);
  EXPECT_EQ(p.addconnection("E", nullptr, nullptr, 2), -1);
  EXPECT_EQ(p.addconnection("E", nullptr, nullptr, -1), -1);
  EXPECT_EQ(p.addconnection(nullptr, nullptr, nullptr, 0), -1);
  EXPECT_EQ(p.dbgroupinfo[0]->size, 0);
  // Names listed twice show once in the status table.
  aaContext* status = p.groupstatus(1);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(aa_count(status), 3);
  EXPECT_STREQ(static_cast<char*>(aa_get(status, "a")), "OK");
  aa_free(status);
  EXPECT_EQ(p.groupstatus(2), nullptr);
  // Online does not mean connected: nothing was opened here, but the positions of group 1 are
  // still valid, while group 0 has none.
  EXPECT_TRUE(p.grouponline(1));
  EXPECT_FALSE(p.grouponline(0));
  p.markdsn(false, "b");
  // The name is matched without regard to case, and only positions of that data source change.
  EXPECT_FALSE(p.slots[4]->valid);
  EXPECT_TRUE(p.slots[3]->valid);
  status = p.groupstatus(1);
  EXPECT_STREQ(static_cast<char*>(aa_get(status, "B")), "");  // listed, not tested yet
  aa_free(status);
}

TEST(DbPoolAdd, ConnectionsWholeListOrEachName) {
  dbpool p(4, 2);
  EXPECT_EQ(p.addconnections("A B", nullptr, nullptr, 0, 2, true), 0);
  EXPECT_EQ(p.addconnections("A B", nullptr, nullptr, 1, 2, false), 0);
  const char* expected[] = {"A", "B", "A", "B", "A", "A", "B", "B"};
  // Indexes 0 to 3 are group 0, the whole list twice; 4 to 7 are group 1, each name twice in turn.
  for (int i = 0; i < 8; i++) EXPECT_EQ(dsnat(p, i), expected[i]) << i;
  EXPECT_EQ(p.addconnections("A", nullptr, nullptr, 0, 0, true), -1);
  EXPECT_EQ(p.addconnections("   ", nullptr, nullptr, 0, 1, false), -1);
}

TEST(DbPoolExec, RefusesConnectionsOutsideTheGroup) {
  dbpool p(2, 2);
  ASSERT_EQ(p.addconnection("A B", nullptr, nullptr, 0), 0);
  bool off = false;
  // Group 0 owns indexes 0 and 1. 2 and 3 belong to group 1, 4 and 1000 lie past the pool, and -4
  // is the first value below the DBC_ codes.
  for (int connection : {-4, -100, 2, 3, 4, 1000})
    EXPECT_EQ(p.SQLExec(connection, 0, 0, "SELECT 1", 0, off), DBC_NONE) << connection;
  EXPECT_EQ(p.SQLExec(DBC_NONE, 0, 0, "SELECT 1", 0, off), DBC_NONE);
  EXPECT_EQ(p.SQLExec(DBC_TAKE, 2, 0, nullptr, 0, off), DBC_NONE);
  // A group with no position counts as offline.
  EXPECT_EQ(p.tryconnection(1, off), DBC_NONE);
  EXPECT_TRUE(off);
}

TEST(DbPoolQuery, NoPositionMessages) {
  dbpool empty(1, 1);
  // Construction succeeds without a position; the failure must be readable from the query although
  // no connection record exists.
  dbpool::query q(&empty, 0, 0);
  EXPECT_TRUE(q.bad());
  EXPECT_FALSE(q.good());
  EXPECT_EQ(q.connection, DBC_NONE);
  EXPECT_STREQ(q.msg(), "[DB Pool] All datasources within this group currently offline");
  EXPECT_STREQ(q.msgSQLState(), "IM400");
  EXPECT_EQ(q.msgNative(), 0);
  EXPECT_FALSE(q.intrans());
  EXPECT_FALSE(q.useable());
}

// "nvdown" refuses connections at once, so a query holds its position with a failed connect.
TEST(DbPoolQuery, WaitsForAPositionUntilItsDeadline) {
  // Declared before the queries so that it is destroyed after them: they hold a plain pointer to
  // it.
  std::unique_ptr<dbpool> p(dbtest::newpool("nvdown nvdown", 2));
  auto a = std::make_unique<dbpool::query>(p.get(), 0, 0);
  auto b = std::make_unique<dbpool::query>(p.get(), 0, 0);
  ASSERT_EQ(a->connection, 0);
  ASSERT_EQ(b->connection, 1);
  EXPECT_TRUE(a->bad());
  EXPECT_NE(std::string(a->msg()).find("127.0.0.1"), std::string::npos) << a->msg();
  // The adds left a signal latched on the group event; it must not end the wait.
  auto t0 = std::chrono::steady_clock::now();
  dbpool::query c(p.get(), 0, 500);
  // The wait is in milliseconds; 0.45 leaves a little slack below the 500 asked for.
  EXPECT_GE(dbtest::seconds_since(t0), 0.45);
  EXPECT_EQ(c.connection, DBC_NONE);
  // Busy positions give another message than a group that has none.
  EXPECT_STREQ(c.msg(), "[DB Pool] Could not allocate database connection");
  EXPECT_STREQ(c.msgSQLState(), "IM400");
  // A position given back while a query waits goes to it.
  int taken = DBC_NONE;
  // The query is created and destroyed on this thread, as a position belongs to the thread that
  // took it. `taken` is read only after the join, so it needs no lock.
  testsupport::joined_thread waiter([&] {
    dbpool::query w(p.get(), 0, 10000);
    taken = w.connection;
  });
  event_ms* ev = p->dbgroupinfo[0]->event;
  // Without this, b could be released before the waiter asks, and the test would pass without a
  // wake-up ever happening.
  ASSERT_TRUE(testsupport::wait_until([ev] {
    pthread_mutex_lock(&ev->mutex);
    const bool asleep = ev->refcount > 0;
    pthread_mutex_unlock(&ev->mutex);
    return asleep;
  }));  // the waiter sleeps on the group event
  b.reset();
  waiter.join();
  // a still holds position 0, so only the one b gave up can be handed over.
  EXPECT_EQ(taken, 1);
}

}  // namespace
