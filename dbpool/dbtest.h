// Helpers for the pool's tests against the private database servers (tests/support/dbservers.h).
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "dbpool/dbpool.h"
#include "tests/support/dbservers.h"

namespace dbtest {

// The driver manager keeps the configuration it read first: the private ODBC files are named
// before any test makes an ODBC handle.
inline const bool odbc_files_named = (testsupport::dbservers::get(), true);

// One of the two servers, as a test parameter.
struct database {
  const char* dsn;
  bool postgres;
  friend std::ostream& operator<<(std::ostream& o, const database& d) { return o << d.dsn; }
};
inline const database PG{"nvpg", true};
inline const database MARIA{"nvmaria", false};

inline testsupport::dbserver& server(const database& db) {
  auto& all = testsupport::dbservers::get();
  return db.postgres ? all.postgres() : all.mariadb();
}

// A pool of `conns` positions in one group, filled with the list of data sources (repeated as
// often as it fits), with the test login.
inline dbpool* newpool(const char* dsns, int conns = 1, const char* app = "dbpool test") {
  dbpool* p = dbpool::create(conns, 1, app);
  int names = 0;
  for (const char* s = dsns; *s; s++)
    if (*s != ' ' && (s == dsns || s[-1] == ' ')) names++;
  const int times = names > 0 && conns / names > 0 ? conns / names : 1;
  if (p)
    p->addconnections(dsns, testsupport::dbservers::user, testsupport::dbservers::password, 0,
                      times, true);
  return p;
}

// The first column of the next row as text, read straight from the statement handle; "<none>"
// when there is no row, "<null>" for SQL NULL.
inline std::string scalar(dbpool::query& q) {
  SQLHSTMT h = q.hstmt();
  if (!SQL_SUCCEEDED(SQLFetch(h))) return "<none>";
  char buf[256];
  SQLLEN ind = 0;
  if (!SQL_SUCCEEDED(SQLGetData(h, 1, SQL_C_CHAR, buf, sizeof buf, &ind))) return "<error>";
  SQLCloseCursor(h);
  return ind == SQL_NULL_DATA ? "<null>" : buf;
}

inline const char* sessionsql(const database& db) {
  return db.postgres ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()";
}

// Ends a session from the server's side and waits until it is gone.
inline bool endsession(const database& db, const std::string& id) {
  auto& s = server(db);
  s.sql(db.postgres ? "SELECT pg_terminate_backend(" + id + ");" : "KILL " + id + ";");
  const std::string probe =
      db.postgres ? "SELECT count(*) FROM pg_stat_activity WHERE pid = " + id + ";"
                  : "SELECT count(*) FROM information_schema.PROCESSLIST WHERE ID = " + id + ";";
  for (int i = 0; i < 200; i++) {
    if (s.sql(probe) == "0\n") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace dbtest
