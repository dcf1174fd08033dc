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

// The first column of a one-row statement's result as text; false when it cannot be had.
bool firstvalue(dbconn& c, const dbbound& b, const std::string& text, std::string& out) {
  SQLRETURN rc = db_call(c, b, [&c, text] {
    SQLFreeStmt(c.hstmt, SQL_CLOSE);
    c.io.buf.assign(1024, 0);
    c.io.n = SQL_NULL_DATA;
    SQLRETURN r = SQLExecDirect(c.hstmt, db_sqltext(text), SQL_NTS);
    if (succeeded(r)) r = SQLFetch(c.hstmt);
    if (succeeded(r))
      r = SQLGetData(c.hstmt, 1, SQL_C_CHAR, c.io.buf.data(), c.io.buf.size(), &c.io.n);
    SQLFreeStmt(c.hstmt, SQL_CLOSE);
    return r;
  });
  if (!succeeded(rc) || c.io.n == SQL_NULL_DATA) return false;
  out = c.io.buf.data();
  return true;
}

// The statement that gives a new session the pool's wait limit as the server's own, unless the
// server's configured limit is shorter: a statement past it is ended by the server, not left to
// commit after the pool reported it failed.
std::string sessionlimit(int dbtype, int seconds) {
  const std::string n = std::to_string(seconds);
  if (dbtype == DBT_MYSQL)
    return "SET SESSION max_statement_time=LEAST(" + n +
           ", IF(@@GLOBAL.max_statement_time > 0, @@GLOBAL.max_statement_time, " + n + "))";
  if (dbtype == DBT_POSTGRES)
    return "SELECT set_config('statement_timeout', CASE WHEN "
           "current_setting('statement_timeout')::interval > interval '0' AND "
           "current_setting('statement_timeout')::interval < interval '" +
           n + " seconds' THEN current_setting('statement_timeout') ELSE '" + n + "s' END, false)";
  return std::string();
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

void dbpool::settimeout(dbconn& c, int timeout, const dbbound& b) {
  if (timeout == c.timeout) return;
  SQLRETURN rc;
  if (c.dbtype == DBT_MYSQL) {
    // MariaDB's driver ignores the statement attribute: the server's own limit holds instead.
    // Without a time-out of its own the session keeps the pool's wait limit.
    const std::string set = timeout > 0
                                ? "SET SESSION max_statement_time=" + std::to_string(timeout)
                                : sessionlimit(DBT_MYSQL, waitlimit);
    rc = db_call(c, b, [&c, set] {
      SQLRETURN r = SQLExecDirect(c.hstmt, db_sqltext(set), SQL_NTS);
      SQLFreeStmt(c.hstmt, SQL_CLOSE);
      return r;
    });
  } else {
    // PostgreSQL's driver sets the session's statement_timeout for a statement with a time-out
    // and clears it for one without: the pool's wait limit goes in place of none.
    const int seconds = timeout > 0 || c.dbtype != DBT_POSTGRES ? timeout : waitlimit;
    rc = db_call(c, b, [&c, seconds] {
      return SQLSetStmtAttr(c.hstmt, SQL_ATTR_QUERY_TIMEOUT,
                            reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(seconds)), 0);
    });
  }
  if (succeeded(rc)) c.timeout = timeout;
}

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

void dbpool::giveback(int index) {
  dbconn& c = *pool[index];
  dbslot* slot = slots[index].get();
  event_ms* ev = dbgroupinfo[index / dbmaxgroupconns]->event;
  slot->mutex.unlock();
  // Behind the dropping of the session on the position's thread; busy until then.
  c.worker.post([&c, slot, ev, guard = returns] {
    c.cut = false;
    c.intrans = false;
    c.transbroken = false;
    c.connected = false;
    c.status = false;
    c.verified = false;
    c.clearmessage();
    std::lock_guard<std::mutex> lock(guard->mutex);
    if (!guard->alive) return;
    slot->busy = false;
    event_signal(ev);
  });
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
  if (c.cut) {
    c.status = false;  // set aside: the failure stands
    return;
  }
  if (c.drvconnected) c.dropdriver();
  // The login time-out covers all that makes the session usable: the driver's own setup
  // statements and the pool's, which the driver's connect time-out does not bound.
  const dbbound b = db_bound(logintimeout + DB_CONNECT_MARGIN, "while the connection was opened");
  if (!opensession(c, b) || !preparesession(c, timeout, b)) {
    connectfailed(c, listing);
    return;
  }
  c.connected = true;
  c.status = true;
  c.verified = true;
  c.answered = std::chrono::steady_clock::now();
}

bool dbpool::opensession(dbconn& c, const dbbound& b) {
  auto cs = std::make_shared<std::string>();
  std::string error;
  if (!connectstring(c.dsn.c_str(), c.hasuser ? c.user.c_str() : nullptr,
                     c.haspassword ? c.password.c_str() : nullptr,
                     hasapp ? appname.c_str() : nullptr, *cs, error, logintimeout,
                     waitlimit + DB_STATEMENT_MARGIN + 1)) {
    c.setfailure("IM000", 0, error.c_str());
    return false;
  }
  const int login = logintimeout;
  SQLRETURN rc = db_call(c, b, [&c, cs, login] {
    SQLSetConnectAttr(c.hdbc, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(login)), 0);
    // The completed string comes back with the password in it: wiped, never kept.
    SQLCHAR out[2048];
    SQLSMALLINT outlen = 0;
    SQLRETURN r = SQLDriverConnect(c.hdbc, nullptr, reinterpret_cast<SQLCHAR*>(&(*cs)[0]), SQL_NTS,
                                   out, sizeof out, &outlen, SQL_DRIVER_NOPROMPT);
    explicit_bzero(out, sizeof out);
    db_wipe(*cs);
    if (succeeded(r)) c.drvconnected = true;
    return r;
  });
  if (succeeded(rc)) return true;
  c.diag(SQL_HANDLE_DBC, c.hdbc, "[dbpool] SQLError Failed");
  // The handle is still connected from before: disconnected with the failure.
  if (strcasecmp(c.sqlstate, "08002") == 0) c.drvconnected = true;
  return false;
}

// The database type, the statement handle, the initial statement, the server's own wait limit
// and what text literals need.
bool dbpool::preparesession(dbconn& c, int timeout, const dbbound& b) {
  const bool learn = c.dbtype == DBT_UNKNOWN;
  SQLRETURN rc = db_call(c, b, [&c, learn] {
    if (learn) {
      c.io.buf.assign(200, 0);
      SQLGetInfo(c.hdbc, SQL_DBMS_NAME, c.io.buf.data(), 200, &c.io.len);
    }
    return SQLAllocHandle(SQL_HANDLE_STMT, c.hdbc, &c.hstmt);
  });
  if (!succeeded(rc)) {
    if (!c.cut) {
      c.hstmt = SQL_NULL_HSTMT;
      c.setfailure("IM000", 0, "[dbpool] Statement handle allocation failure");
    }
    return false;
  }
  if (learn) c.dbtype = static_cast<unsigned char>(dbmstype(c.io.buf.data()));
  c.timeout = -1;  // not known: the first statement sets the one it needs
  if (!initsql.empty()) {
    settimeout(c, timeout, b);
    db_call(c, b,
            [&c, text = initsql] { return SQLExecDirect(c.hstmt, db_sqltext(text), SQL_NTS); });
    if (!c.cut) c.stmtopen = true;
  }
  const std::string limit = sessionlimit(c.dbtype, waitlimit);
  if (!limit.empty() && succeeded(db_call(c, b, [&c, limit] {
        SQLFreeStmt(c.hstmt, SQL_CLOSE);
        SQLRETURN r = SQLExecDirect(c.hstmt, db_sqltext(limit), SQL_NTS);
        SQLFreeStmt(c.hstmt, SQL_CLOSE);
        return r;
      }))) {
    c.stmtopen = false;
    // What a statement without a time-out of its own needs is in force (MariaDB's limit is the
    // session's; PostgreSQL's statement attribute of a new handle is 0).
    if (c.dbtype == DBT_MYSQL || c.timeout < 0) c.timeout = 0;
  }
  readdialect(c, b);  // after the initial statement, which may change it
  return !c.cut;
}

// The one way out of a failed connect: the session given up and the data source listed.
void dbpool::connectfailed(dbconn& c, bool listing) {
  c.status = false;
  c.connected = false;
  if (!c.cut && c.drvconnected) c.dropdriver();
  if (listing) listfailed(c);
}

// What text literals of the new session need. MariaDB's are written in the character set the
// session started with, PostgreSQL's by the database's encoding, each by name: a name that
// cannot be read leaves text refused rather than written by a guess.
void dbpool::readdialect(dbconn& c, const dbbound& b) {
  c.dialectknown = false;
  c.charset.clear();
  const char* ask = c.dbtype == DBT_MYSQL      ? "SELECT @@character_set_client"
                    : c.dbtype == DBT_POSTGRES ? "SHOW server_encoding"
                                               : nullptr;
  if (ask) {
    std::string v;
    if (!firstvalue(c, b, ask, v) || v.empty()) return;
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
  if (!c.cut && c.stmtopen)
    db_call(c, callbound(c, "while the statement was closed"),
            [&c] { return SQLFreeStmt(c.hstmt, SQL_CLOSE); });
  // A question that went unanswered set the position aside: the statement fails now.
  c.connected = v == DBV_KEPT;
  c.verified = c.connected;
  return c.connected;
}

namespace {

// On the record's thread: the previous result closed, or at least cancelled.
SQLRETURN closeorcancel(dbconn& c) {
  SQLRETURN r = SQLFreeStmt(c.hstmt, SQL_CLOSE);
  return succeeded(r) ? r : SQLCancel(c.hstmt);
}

// Nothing can run on the statement: the work on the connection is given up, and with it any
// transaction, which the caller must no longer believe open.
dbverdict unclosable(dbconn& c, const dbbound& b) {
  const bool intrans = c.intrans;
  db_call(c, b, [&c, intrans] {
    SQLEndTran(SQL_HANDLE_DBC, c.hdbc, SQL_ROLLBACK);
    SQLCancel(c.hstmt);
    if (intrans)
      SQLSetConnectAttr(c.hdbc, SQL_ATTR_AUTOCOMMIT,
                        reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    return SQL_SUCCESS;
  });
  if (c.intrans) {
    c.intrans = false;
    c.transbroken = true;
  }
  if (c.cut) return DBV_DEAD;
  c.status = false;
  c.connected = false;
  c.setfailure("IM000", 0,
               "[dbpool] The previous statement could not be closed; its work was rolled back");
  return DBV_DEAD;
}
}  // namespace

// The usual statement is one call on the record's thread (closing the previous result, unbinding
// and running); a new time-out goes in between closing and running, in calls of their own.
dbverdict dbpool::statementstep(dbconn& c, const char* text, int timeout, int bound) {
  if (c.cut) return DBV_DEAD;
  const int seconds = bound > 0 ? bound : stallbound(timeout);
  const dbbound before = db_bound(seconds, "while the previous statement was closed");
  const bool close = c.stmtopen, unbind = c.stmtopen || c.aaCols, apart = timeout != c.timeout;
  if (apart && close && !succeeded(db_call(c, before, [&c] { return closeorcancel(c); })))
    return c.cut ? DBV_DEAD : unclosable(c, before);
  if (apart && unbind) db_call(c, before, [&c] { return SQLFreeStmt(c.hstmt, SQL_UNBIND); });
  if (apart) settimeout(c, timeout, before);
  c.io.count = 0;  // 1: the previous result could not be closed
  SQLRETURN rc =
      db_call(c, db_bound(seconds, "to the statement", true),
              [&c, close = close && !apart, unbind = unbind && !apart, t = std::string(text)] {
                if (close && !succeeded(closeorcancel(c))) {
                  c.io.count = 1;
                  return static_cast<SQLRETURN>(SQL_ERROR);
                }
                if (unbind) SQLFreeStmt(c.hstmt, SQL_UNBIND);
                return SQLExecDirect(c.hstmt, db_sqltext(t), SQL_NTS);
              });
  if (c.cut) return DBV_DEAD;  // it may have run: the server went silent, not away
  if (c.io.count == 1) return unclosable(c, before);
  c.freecols();  // unbound above
  c.stmtopen = true;
  if (succeeded(rc) || rc == SQL_NO_DATA) {
    c.status = true;
    c.connected = true;
    c.answered = std::chrono::steady_clock::now();
    return DBV_KEPT;
  }
  c.status = false;
  c.diag(
      SQL_HANDLE_STMT, c.hstmt,
      rc == SQL_INVALID_HANDLE ? "[dbpool] Invalid statement handle" : "[dbpool] SQLError Failed");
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
    // Each position set aside holds a thread in a driver call: past the limit none is added.
    if (db_setaside() >= DB_SETASIDE_LIMIT) return DBC_NONE;
    index = acquire(group, wait, alloffline);
    if (index < 0) return DBC_NONE;
  }
  dbconn& c = *pool[index];
  if (c.cut) {
    c.status = false;  // set aside: every statement on it fails with its time-out
    return index;
  }
  // A failure of the probe, which the statement's own outcome replaces.
  const bool failedbefore =
      connection != DBC_TAKE && text && c.connected && !c.intrans && !verify(c);
  if (!c.connected && !c.intrans) connectstep(c, timeout);
  if (c.cut) return index;  // its handles may still be in use on its own thread
  if (connection == DBC_TAKE) {
    c.stmtopen = c.hstmt != SQL_NULL_HSTMT;
    c.status = c.connected;
  } else if ((c.connected || c.intrans) && text) {
    const bool intrans = c.intrans;
    dbverdict v = statementstep(c, text, timeout);
    if (c.cut && intrans)
      c.transbroken = true;
    else if (c.status)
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
