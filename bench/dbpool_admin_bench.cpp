// K threads each running "SELECT 1" and reading its row against a private PostgreSQL on
// loopback: through the connection pool (take a position, run, read, give it back) beside the same
// calls on raw ODBC handles that each thread keeps connected. The summary prints the pool's time
// per statement as a multiple of the raw handles' time.
#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbpool/dbpool.h"
#include "tests/support/dbservers.h"

namespace {

// Compares running a small statement through a shared connection pool with running it on handles
// private to each thread. main starts PostgreSQL, fills the pool and publishes it in shared_pool
// before the benches run, since their functions take no argument for it. The reporter then pairs
// the two benches by thread count. This constant sets both the pool's size and the highest thread
// count, so at full load there is a position for each thread.
constexpr int positions = 8;
// Not an owner: the unique_ptr in main keeps the pool alive through the runs.
dbpool* shared_pool = nullptr;

bool select_one(SQLHSTMT h) {
  if (!SQL_SUCCEEDED(
          SQLExecDirect(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>("SELECT 1")), SQL_NTS)))
    return false;
  SQLINTEGER v = 0;
  SQLLEN ind = 0;
  bool ok = SQL_SUCCEEDED(SQLFetch(h)) &&
            SQL_SUCCEEDED(SQLGetData(h, 1, SQL_C_LONG, &v, 0, &ind)) && v == 1;
  // Closed even when the fetch failed, because a statement with an open cursor cannot be executed
  // again.
  SQLCloseCursor(h);
  return ok;
}

void BM_pool(benchmark::State& state) {
  for (auto _ : state) {
    // Built and destroyed in each iteration, so taking the position and giving it back are both
    // timed.
    dbpool::query q(shared_pool, 0, -1, "SELECT 1");
    SQLINTEGER v = 0;
    SQLLEN ind = 0;
    if (!q.good() || !SQL_SUCCEEDED(SQLFetch(q.hstmt())) ||
        !SQL_SUCCEEDED(SQLGetData(q.hstmt(), 1, SQL_C_LONG, &v, 0, &ind)) || v != 1) {
      state.SkipWithError(q.msg());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Runs once in each thread, so no handle is shared; connecting and freeing lie outside the timed
// loop.
void BM_raw(benchmark::State& state) {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT st = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  // ODBC requires the version to be set before a connection handle is allocated from the
  // environment.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  std::string cs = std::string("DSN=nvpg;UID=") + testsupport::dbservers::user +
                   ";PWD=" + testsupport::dbservers::password + ";";
  SQLCHAR out[1024];
  SQLSMALLINT outlen;
  // The statement handle is allocated only once the connection stands.
  bool connected =
      SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(&cs[0]), SQL_NTS, out,
                                     sizeof out, &outlen, SQL_DRIVER_NOPROMPT)) &&
      SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st));
  for (auto _ : state) {
    if (!connected || !select_one(st)) {
      state.SkipWithError("raw SELECT 1 failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Children go before parents: ODBC does not free a connection handle that is still connected,
  // nor an environment that still has connections.
  if (st != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, st);
  if (connected) SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
}

// Runs with 1, 2, 4 and 8 threads. UseRealTime also adds "/real_time" to the run names, which
// summary relies on.
BENCHMARK(BM_raw)->ThreadRange(1, positions)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_pool)->ThreadRange(1, positions)->UseRealTime()->Unit(benchmark::kMicrosecond);

class ratio_reporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void summary() const {
    std::printf("\npool time / raw ODBC time per SELECT 1 (1.00: no overhead)\n%-8s %10s\n",
                "threads", "ratio");
    // Doubles as ThreadRange does. For two threads the names end in /real_time/threads:2; 60 us
    // against 50 us prints 1.20, and a count lacking either run gets no row.
    for (int k = 1; k <= positions; k *= 2) {
      const std::string suffix = "/real_time/threads:" + std::to_string(k);
      auto pool = times_.find("BM_pool" + suffix), raw = times_.find("BM_raw" + suffix);
      if (pool == times_.end() || raw == times_.end() || raw->second <= 0) continue;
      std::printf("%-8d %10.2f\n", k, pool->second / raw->second);
    }
  }

private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto& pg = testsupport::dbservers::get().postgres();
  if (!pg.ready()) {
    std::fprintf(stderr, "PostgreSQL did not start: %s\n", pg.error().c_str());
    return 1;
  }
  std::unique_ptr<dbpool> pool(dbpool::create(positions, 1, "dbpool bench"));
  pool->addconnections("nvpg", testsupport::dbservers::user, testsupport::dbservers::password, 0,
                       positions, true);
  shared_pool = pool.get();
  {
    // Connect every position before timing: the raw handles are connected before their loop too.
    std::vector<std::unique_ptr<dbpool::query>> warm;
    // The queries are held together so that each needs a position of its own; released one by one,
    // they could reuse a single connection. The end of the block gives them all back before timing
    // starts.
    for (int i = 0; i < positions; i++)
      warm.push_back(std::make_unique<dbpool::query>(shared_pool, 0, 1000, "SELECT 1"));
  }
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.summary();
  benchmark::Shutdown();
  return 0;
}
