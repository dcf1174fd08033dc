// The datasource monitor against a PostgreSQL server that the tests stop and start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "dbpool/dbpool.h"
#include "dbpool/dbpool_internal.h"
#include "dbpool/dbtest.h"
#include "foundation/aacontext.h"
#include "tests/support/wait.h"

namespace {

std::string status_of(dbpool& p, const char* dsn) {
  aaContext* status = p.groupstatus(0);
  if (!status) return "<no table>";
  const char* text = static_cast<const char*>(aa_get(status, dsn));
  std::string s = text ? text : "<missing>";
  aa_free(status);
  return s;
}

TEST(DbPoolMonitor, NothingToWatch) {
  dbpool p(2, 1);
  p.stopmonitor();  // never ran: returns at once
  EXPECT_EQ(p.startmonitor(true), 1);
}

TEST(DbPoolMonitor, StoppedDatabaseFailsAtOnceAndComesBack) {
  auto& pg = dbtest::server(dbtest::PG);
  ASSERT_TRUE(pg.ready()) << pg.error();
  std::unique_ptr<dbpool> p(dbtest::newpool("nvpg", 2));
  std::atomic<int> passes{0};
  ASSERT_EQ(p->startmonitor(
                true, [](dbpool*, void* n) { ++*static_cast<std::atomic<int>*>(n); }, &passes),
            0);
  EXPECT_GE(passes, 1);
  EXPECT_EQ(p->startmonitor(true), 1);
  EXPECT_EQ(status_of(*p, "nvpg"), "OK");
  {
    dbpool::query q(p.get(), 0, 1000, "SELECT 1");
    ASSERT_TRUE(q.good()) << q.msg();
  }

  pg.stop();
  std::string refused;
  {
    // The connection held from before is lost; its reconnect fails and lists the data source.
    dbpool::query q(p.get(), 0, 1000, "SELECT 1");
    EXPECT_TRUE(q.bad());
    refused = q.msg();
    EXPECT_NE(refused.find("127.0.0.1"), std::string::npos) << refused;
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return !p->grouponline(0); }));
  auto t0 = std::chrono::steady_clock::now();
  {
    dbpool::query q(p.get(), 0, 30000, "SELECT 1");
    EXPECT_LT(dbtest::seconds_since(t0), 15.0);  // no wait for a position that cannot be had
    EXPECT_EQ(q.connection, DBC_NONE);
    EXPECT_NE(std::string(q.msg()).find("Connection refused"), std::string::npos) << q.msg();
  }
  EXPECT_NE(status_of(*p, "nvpg").find("Connection refused"), std::string::npos)
      << status_of(*p, "nvpg");

  ASSERT_TRUE(pg.start()) << pg.error();
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(testsupport::wait_until([&] { return status_of(*p, "nvpg") == "OK"; }));
  // the monitor's 2 s retry; the bound only catches a monitor that hangs
  EXPECT_LT(dbtest::seconds_since(t0), 4 * 2 + 30.0);
  dbpool::query q(p.get(), 0, 1000, "SELECT 1");
  EXPECT_TRUE(q.good()) << q.msg();
}

// A host that accepts and never answers: every connect, handshake included, ends within the
// login time-out, on both drivers.
TEST(DbPoolMonitor, SilentHostIsBoundedByTheLoginTimeout) {
  auto& servers = testsupport::dbservers::get();
  testsupport::silent_listener silent(servers.silent_port());
  ASSERT_TRUE(silent.ok());
  const struct {
    const char* dsn;
    const char* text;  // in the driver's message
  } hosts[] = {{"nvsilent", "timeout"}, {"nvmariasilent", "handshake"}};
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.dsn);
    const int login = 2;
    std::unique_ptr<dbpool> p(dbtest::newpool(h.dsn));
    ASSERT_EQ(p->setlogintimeout(login), 0);
    auto t0 = std::chrono::steady_clock::now();
    {
      dbpool::query q(p.get(), 0, 1000, "SELECT 1");
      EXPECT_TRUE(q.bad());
      // the driver's text below says the time-out ended it; this bound only catches a hang
      EXPECT_LT(dbtest::seconds_since(t0), 4 * login + 30.0);
    }
    t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(p->startmonitor(true), 0);
    const double took = dbtest::seconds_since(t0);
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 4 * login + 30.0);
    EXPECT_FALSE(p->grouponline(0));
    dbpool::query q(p.get(), 0, 1000);
    EXPECT_EQ(q.connection, DBC_NONE);
    EXPECT_NE(std::string(q.msg()).find(h.text), std::string::npos) << q.msg();
    EXPECT_EQ(status_of(*p, h.dsn), q.msg());
  }
}

TEST(DbPoolMonitor, RestartWithNothingListedReturns) {
  auto& pg = dbtest::server(dbtest::PG);
  ASSERT_TRUE(pg.ready()) << pg.error();
  std::unique_ptr<dbpool> p(dbtest::newpool("nvpg"));
  ASSERT_EQ(p->startmonitor(true), 0);
  p->stopmonitor();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p->startmonitor(true), 0);
  // not held for a 2 s retry, with a busy machine's margin
  EXPECT_LT(dbtest::seconds_since(t0), 4.0);
}

}  // namespace
