// Taking a position, connecting it, running a statement and deciding after a failure whether
// the connection is dead and whether the statement may run a second time.
#include <strings.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "dbpool/dbpool.h"
#include "dbpool/dbpool_internal.h"
#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/threads.h"

namespace {

// How recently a session must have answered to be handed on without asking it first.
constexpr std::chrono::milliseconds ALIVE_WINDOW{2};

void settimeout(dbconn& c, int timeout) {
  if (timeout == c.timeout) return;
  if (c.dbtype == DBT_MYSQL) {
    // MariaDB's driver ignores the statement attribute: the server's own limit holds instead.
    // Without a time-out of its own the session keeps the server's limit.
    std::string set = "SET SESSION max_statement_time=" +
                      (timeout > 0 ? std::to_string(timeout) : std::string("DEFAULT"));
    if (succeeded(SQLExecDirect(c.hstmt, reinterpret_cast<SQLCHAR*>(&set[0]), SQL_NTS))) {
      SQLFreeStmt(c.hstmt, SQL_CLOSE);
      c.timeout = timeout;
    }
    return;
  }
  if (succeeded(SQLSetStmtAttr(c.hstmt, SQL_ATTR_QUERY_TIMEOUT,
                               reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout)), 0)))
    c.timeout = timeout;
}

// The first column of a one-row statement's result as text; false when it cannot be had.
bool firstvalue(dbconn& c, const char* text, std::string& out) {
  bool ok = false;
  SQLFreeStmt(c.hstmt, SQL_CLOSE);
  if (succeeded(
          SQLExecDirect(c.hstmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), SQL_NTS)) &&
      succeeded(SQLFetch(c.hstmt))) {
    char buf[1024] = {0};
    SQLLEN ind = 0;
    if (succeeded(SQLGetData(c.hstmt, 1, SQL_C_CHAR, buf, sizeof buf, &ind)) &&
        ind != SQL_NULL_DATA) {
      out = buf;
      ok = true;
    }
  }
  SQLFreeStmt(c.hstmt, SQL_CLOSE);
  return ok;
}

// A statement that touches no data, to learn whether the session still answers.
const char* pingtext(int dbtype) {
  switch (dbtype) {
    case DBT_ACCESS: return nullptr;
    case DBT_ORACLE: return "SELECT 1 FROM DUAL";
    default: return "SELECT 1";
  }
}

// The server says it rolled back the failed statement's transaction (deadlock, serialization
// failure).
bool rolledback(const dbconn& c) { return strncmp(c.sqlstate, "40", 2) == 0; }

}  // namespace

// A failure that leaves the open transaction unable to commit all it did: the session is gone,
// the server rolled the transaction back, or PostgreSQL refuses the rest of it (or its driver
// rolled it back). The commit must then fail.
void failedintrans(dbconn& c, dbverdict v) {
  if (v != DBV_KEPT || rolledback(c) || c.dbtype == DBT_POSTGRES) c.transbroken = true;
}

int dbpool::tryconnection(int group, bool& alloffline) {
  alloffline = true;
  dbgroup& info = *dbgroupinfo[group];
  const int size = info.size.load(std::memory_order_acquire);
  CONTRACT(size <= dbmaxgroupconns);
  for (int p = 0; p < size; p++) {
    const int index = group * dbmaxgroupconns + p;
    dbslot& slot = *slots[index];
    if (!slot.busy && slot.valid && slot.mutex.try_lock()) {
      if (!slot.busy && slot.valid) {
        slot.busy = true;
        alloffline = false;
        return index;
      }
      slot.mutex.unlock();
    }
    if (slot.valid) alloffline = false;
  }
  return DBC_NONE;
}

// Takes a position, waiting on the group event until the deadline: a signal latched by an add
// or taken by another waiter does not end the wait early.
int dbpool::acquire(int group, int wait, bool& alloffline) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(wait < 0 ? 0 : wait);
  for (;;) {
    int index = tryconnection(group, alloffline);
    if (index < 0 && !alloffline) {
      // A position being given back shows as busy for a moment (flag and mutex are released one
      // after the other): look once more before going to sleep.
      std::this_thread::yield();
      index = tryconnection(group, alloffline);
    }
    if (index >= 0 || alloffline) return index;
    int left = -1;
    if (wait >= 0) {
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (ms <= 0) return DBC_NONE;
      left = static_cast<int>(ms);
    }
    event_wait(dbgroupinfo[group]->event, left);
  }
}

void dbpool::listfailed(const dbconn& c) {
  if (!monitorrunning) return;
  {
    std::lock_guard<std::mutex> lock(failedmutex);
    if (failed) aa_set(failed, c.dsn.c_str(), c.lastmsg.c_str(), AA_COPYKEY | AA_COPYVAL | AA_KEEP);
  }
  listings++;
  event_signal(poolevent);
}

void dbpool::connectstep(dbconn& c, int timeout, bool listing) {
  if (c.drvconnected) c.dropdriver();
  if (c.silent) {
    c.silent = false;  // the failure stands for this statement; the next one connects
    c.status = false;
    return;
  }
  // The login time-out covers all that makes the session usable: the driver's own setup
  // statements and the pool's, which the driver's connect time-out does not bound.
  dbstall guard(logintimeout + DB_CONNECT_MARGIN);
  std::string cs, error;
  SQLRETURN rc = SQL_ERROR;
  if (connectstring(c.dsn.c_str(), c.hasuser ? c.user.c_str() : nullptr,
                    c.haspassword ? c.password.c_str() : nullptr,
                    hasapp ? appname.c_str() : nullptr, cs, error, logintimeout)) {
    SQLSetConnectAttr(c.hdbc, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(logintimeout)), 0);
    // The completed string comes back with the password in it: wiped, never kept.
    SQLCHAR out[2048];
    SQLSMALLINT outlen = 0;
    rc = SQLDriverConnect(c.hdbc, nullptr, reinterpret_cast<SQLCHAR*>(&cs[0]), SQL_NTS, out,
                          sizeof out, &outlen, SQL_DRIVER_NOPROMPT);
    explicit_bzero(out, sizeof out);
    db_wipe(cs);
    if (!succeeded(rc) && !c.readdiag(SQL_HANDLE_DBC, c.hdbc))
      c.setfailure("IM000", 0, "[dbpool] SQLError Failed");
  } else {
    c.setfailure("IM000", 0, error.c_str());
  }
  if (!succeeded(rc)) {
    c.status = false;
    c.connected = false;
    if (guard.fired()) abandon(c, guard, "while the connection was opened");
    if (strcasecmp(c.sqlstate, "08002") == 0) c.dropdriver();
    if (listing) listfailed(c);
    return;
  }
  c.drvconnected = true;
  if (c.dbtype == DBT_UNKNOWN) {
    SQLCHAR name[200] = {0};
    SQLSMALLINT len = 0;
    SQLGetInfo(c.hdbc, SQL_DBMS_NAME, name, sizeof name, &len);
    c.dbtype = static_cast<unsigned char>(dbmstype(reinterpret_cast<char*>(name)));
  }
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, c.hdbc, &c.hstmt))) {
    c.hstmt = SQL_NULL_HSTMT;
    c.connected = false;
    c.status = false;
    c.setfailure("IM000", 0, "[dbpool] Statement handle allocation failure");
    return;
  }
  c.timeout = -1;  // not known: the first statement sets the one it needs
  if (!initsql.empty()) {
    settimeout(c, timeout);
    SQLExecDirect(c.hstmt, reinterpret_cast<SQLCHAR*>(&initsql[0]), SQL_NTS);
    c.stmtopen = true;
  }
  readdialect(c);  // after the initial statement, which may change it
  if (guard.fired()) {
    abandon(c, guard, "while the connection was opened");
    c.dropdriver();
    if (listing) listfailed(c);
    return;
  }
  c.connected = true;
  c.status = true;
  c.verified = true;
  c.answered = std::chrono::steady_clock::now();
}

// What text literals of the new session need. MariaDB's are written in the character set the
// session started with, PostgreSQL's by the database's encoding, each by name: a name that
// cannot be read leaves text refused rather than written by a guess.
void dbpool::readdialect(dbconn& c) {
  c.dialectknown = false;
  c.charset.clear();
  const char* ask = c.dbtype == DBT_MYSQL      ? "SELECT @@character_set_client"
                    : c.dbtype == DBT_POSTGRES ? "SHOW server_encoding"
                                               : nullptr;
  if (ask) {
    std::string v;
    if (!firstvalue(c, ask, v) || v.empty()) return;
    for (char ch : v)
      if (!isalnum(static_cast<unsigned char>(ch)) && ch != '_') return;
    c.charset = v;
  }
  c.dialectknown = true;
}

// Whether the session still answers, asked before a statement is sent on a connection that has
// not answered since the position was taken: a loss found here is a loss before sending, so the
// statement can go to a new session without any doubt that it ran twice.
bool dbpool::verify(dbconn& c) {
  if (c.verified || !c.connected || c.intrans) return c.connected;
  // A position handed straight on (a busy pool) skips the question: a loss in so short a time
  // only returns the failure instead of replacing the session first.
  if (std::chrono::steady_clock::now() - c.answered < ALIVE_WINDOW) return true;
  const char* ping = pingtext(c.dbtype);
  if (!ping) return true;
  dbverdict v = statementstep(c, ping, c.timeout, logintimeout);
  if (c.stmtopen) SQLFreeStmt(c.hstmt, SQL_CLOSE);
  c.connected = v == DBV_KEPT;
  // A server that went silent would hold a new connect as long again: the statement fails now.
  if (v == DBV_DEAD && strcmp(c.sqlstate, DB_SILENT_STATE) == 0) c.silent = true;
  c.verified = c.connected;
  return c.connected;
}

dbverdict dbpool::statementstep(dbconn& c, const char* text, int timeout, int bound) {
  if (c.stmtopen && !succeeded(SQLFreeStmt(c.hstmt, SQL_CLOSE)) && !succeeded(SQLCancel(c.hstmt))) {
    // Nothing can run on this statement: the work on the connection is given up, and with it
    // any transaction, which the caller must no longer believe open.
    SQLEndTran(SQL_HANDLE_DBC, c.hdbc, SQL_ROLLBACK);
    SQLCancel(c.hstmt);
    if (c.intrans) {
      c.intrans = false;
      c.transbroken = true;
      SQLSetConnectAttr(c.hdbc, SQL_ATTR_AUTOCOMMIT,
                        reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    }
    c.status = false;
    c.connected = false;
    c.setfailure("IM000", 0,
                 "[dbpool] The previous statement could not be closed; its work was rolled back");
    return DBV_DEAD;
  }
  if (c.stmtopen || c.aaCols) SQLFreeStmt(c.hstmt, SQL_UNBIND);
  c.stmtopen = true;
  dbstall guard(bound > 0 ? bound : stallbound(timeout));
  settimeout(c, timeout);
  SQLRETURN rc =
      SQLExecDirect(c.hstmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), SQL_NTS);
  c.freecols();
  if (guard.fired()) {
    // It may have run: the server went silent, not away.
    abandon(c, guard, "to the statement");
    return DBV_DEAD;
  }
  if (succeeded(rc) || rc == SQL_NO_DATA) {
    c.status = true;
    c.connected = true;
    c.answered = std::chrono::steady_clock::now();
    return DBV_KEPT;
  }
  c.status = false;
  if (!c.readdiag(SQL_HANDLE_STMT, c.hstmt))
    c.setfailure("IM000", 0,
                 rc == SQL_INVALID_HANDLE ? "[dbpool] Invalid statement handle"
                                          : "[dbpool] SQLError Failed");
  dbverdict v = classify(c.sqlstate, c.native, c.dbtype);
  c.connected = v == DBV_KEPT;
  return v;
}

// connection: DBC_NONE, DBC_TAKE (take and connect, run nothing), DBC_TAKE_RUN (take, connect,
// run), or the pool index the caller holds. A statement that reached the server is never sent
// again: the pool cannot know what it did before it failed (a procedure's commits, a function's
// writes to tables outside any transaction, the earlier work of a transaction opened in SQL
// text), so a deadlock or serialization failure goes back to the caller with its state. The one
// resend is of a statement never sent: a session found lost before sending is replaced first.
int dbpool::SQLExec(int connection, int group, int wait, const char* text, int timeout,
                    bool& alloffline) {
  alloffline = false;
  if (group < 0 || group >= groups || connection >= total || connection < DBC_TAKE) return DBC_NONE;
  if (connection >= 0 && connection / dbmaxgroupconns != group) return DBC_NONE;
  int index = connection;
  if (connection < 0) {
    index = acquire(group, wait, alloffline);
    if (index < 0) return DBC_NONE;
  }
  dbconn& c = *pool[index];
  // A failure of the probe, which the statement's own outcome replaces.
  const bool failedbefore =
      connection != DBC_TAKE && text && c.connected && !c.intrans && !verify(c);
  if (!c.connected && !c.intrans) connectstep(c, timeout);
  if (connection == DBC_TAKE) {
    c.stmtopen = c.hstmt != SQL_NULL_HSTMT;
    c.status = c.connected;
  } else if ((c.connected || c.intrans) && text) {
    const bool intrans = c.intrans;
    dbverdict v = statementstep(c, text, timeout);
    if (c.status)
      c.verified = true;
    else if (intrans)
      failedintrans(c, v);
  }
  if (c.status && failedbefore) {
    // The message and state are the successful run's, not those of the probe it replaced.
    c.setfailure("00000", 0, "");
    c.clearmessage();
  }
  return index;
}
