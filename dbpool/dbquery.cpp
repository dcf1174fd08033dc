// dbpool::query: one statement context on one pooled connection.
#include "dbpool/dbpool.h"

#include "dbpool/dbpool_internal.h"
#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/threads.h"

#include <cstring>
#include <new>

namespace {
const char* const UNIT = "dbpool.cpp";

bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

const char* const NO_POSITION = "[DB Pool] Could not allocate database connection";
const char* const ALL_OFFLINE = "[DB Pool] All datasources within this group currently offline";
}  // namespace

dbpool::query::query(dbpool* pool, int group, int waitms) : dp(pool), connection(DBC_NONE), grp(group), wait(waitms) {
  CONTRACT(UNIT, dp != nullptr);
  connection = dp->SQLExec(DBC_TAKE, grp, wait, nullptr, stmttimeout, alloffline);
}

dbpool::query::query(dbpool* pool, int group, int waitms, const char* text)
    : dp(pool), connection(DBC_NONE), grp(group), wait(waitms) {
  CONTRACT(UNIT, dp != nullptr);
  connection = dp->SQLExec(DBC_TAKE_RUN, grp, wait, text, stmttimeout, alloffline);
}

dbpool::query* dbpool::query::create(dbpool* pool, int group, int waitms) {
  try {
    return new query(pool, group, waitms);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

dbpool::query* dbpool::query::create(dbpool* pool, int group, int waitms, const char* text) {
  try {
    return new query(pool, group, waitms, text);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

dbpool::query::~query() { release(); }

dbconn& dbpool::query::conn() {
  CONTRACT(UNIT, dp != nullptr && connection >= 0);
  return *dp->pool[connection];
}

void dbpool::query::release() {
  if (connection < 0) return;
  dbconn& c = conn();
  if (c.intrans) trans_rollback();
  c.intrans = false;
  if (c.drvconnected && c.connected && c.stmtopen) {
    SQLFreeStmt(c.hstmt, SQL_CLOSE);
    SQLFreeStmt(c.hstmt, SQL_UNBIND);
    SQLFreeStmt(c.hstmt, SQL_RESET_PARAMS);
    c.stmtopen = false;
  }
  c.clearmessage();
  c.freecols();
  dbslot& slot = *dp->slots[connection];
  event_ms* ev = dp->dbgroupinfo[grp]->event;
  connection = DBC_NONE;
  slot.busy = false;
  slot.mutex.unlock();
  event_signal(ev);
}

bool dbpool::query::good() { return connection >= 0 && conn().status; }
bool dbpool::query::bad() { return connection < 0 || !conn().status; }
bool dbpool::query::useable() { return connection >= 0 && dp->slots[connection]->valid; }
int dbpool::query::dbm() { return conn().dbtype; }
bool dbpool::query::intrans() { return connection >= 0 && conn().intrans; }
const char* dbpool::query::msgSQLState() { return connection >= 0 ? conn().sqlstate : "IM400"; }
int dbpool::query::msgNative() { return connection >= 0 ? conn().native : 0; }

const char* dbpool::query::msg() {
  if (connection >= 0) {
    dbconn& c = conn();
    return c.hasmsg ? c.lastmsg.c_str() : "N/A";
  }
  if (!alloffline) return NO_POSITION;
  hasmsgcopy = false;
  msgcopy.clear();
  if (grp >= 0 && grp < dp->groups) {
    const int first = grp * dp->dbmaxgroupconns;
    const dbconn* c = dp->dbgroupinfo[grp]->size.load(std::memory_order_acquire) > 0 ? dp->pool[first].get() : nullptr;
    if (c && !c->dsn.empty()) {
      std::lock_guard<std::mutex> lock(dp->failedmutex);
      const char* text = dp->failed ? static_cast<const char*>(aa_get(dp->failed, c->dsn.c_str())) : nullptr;
      if (text) {
        msgcopy = text;
        hasmsgcopy = true;
      }
    }
  }
  return hasmsgcopy ? msgcopy.c_str() : ALL_OFFLINE;
}

SQLHENV dbpool::query::henv() {
  CONTRACT(UNIT, dp != nullptr && connection >= 0 && dp->pool[connection]->status == true);
  return conn().henv;
}
SQLHDBC dbpool::query::hdbc() {
  CONTRACT(UNIT, dp != nullptr && connection >= 0 && dp->pool[connection]->status == true);
  return conn().hdbc;
}
SQLHSTMT dbpool::query::hstmt() {
  CONTRACT(UNIT, dp != nullptr && connection >= 0 && dp->pool[connection]->status == true);
  return conn().hstmt;
}

bool dbpool::query::exec(const char* text) {
  connection = dp->SQLExec(connection >= 0 ? connection : DBC_TAKE_RUN, grp, wait, text, stmttimeout, alloffline);
  return good();
}

bool dbpool::query::check() {
  if (connection >= 0 && conn().status) return true;
  connection = dp->SQLExec(connection >= 0 ? connection : DBC_TAKE_RUN, grp, wait, nullptr, stmttimeout, alloffline);
  return connection >= 0 && conn().status;
}

bool dbpool::query::fetch(int& rc) {
  CONTRACT(UNIT, dp != nullptr && connection >= 0 && dp->pool[connection]->status == true);
  dbconn& c = conn();
  rc = SQLFetch(c.hstmt);
  if (succeeded(rc)) return true;
  if (rc == SQL_NO_DATA) return false;
  // The error result stays in rc even when its text cannot be had: 100 would read as the end.
  if (!c.readdiag(SQL_HANDLE_STMT, c.hstmt)) c.setfailure("IM000", 0, "[dbpool] SQLError Failed");
  if (!c.intrans && (strncmp(c.sqlstate, "07", 2) == 0 || strncmp(c.sqlstate, "24", 2) == 0)) c.connected = false;
  return false;
}

bool dbpool::query::moreResults(int& rc) {
  CONTRACT(UNIT, dp != nullptr && connection >= 0 && dp->pool[connection]->status == true);
  dbconn& c = conn();
  rc = SQLMoreResults(c.hstmt);
  if (!succeeded(rc)) return false;
  SQLFreeStmt(c.hstmt, SQL_UNBIND);
  c.freecols();
  return true;
}

int dbpool::query::trans_begin() {
  if (connection < 0) {
    connection = dp->SQLExec(DBC_TAKE, grp, wait, nullptr, stmttimeout, alloffline);
    if (bad()) return -1;
  }
  dbconn& c = conn();
  // Rolling an open transaction back here would lose the caller's work without a word.
  if (c.intrans) return -1;
  if (!c.connected) {
    dp->SQLExec(connection, grp, wait, nullptr, stmttimeout, alloffline);
    if (!c.connected) return -1;
  }
  if (c.stmtopen) {
    SQLFreeStmt(c.hstmt, SQL_CLOSE);
    SQLFreeStmt(c.hstmt, SQL_UNBIND);
    SQLFreeStmt(c.hstmt, SQL_RESET_PARAMS);
    c.stmtopen = false;
  }
  for (int attempt = 0;; attempt++) {
    if (succeeded(SQLSetConnectAttr(c.hdbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0))) {
      c.intrans = true;
      c.status = true;
      return 0;
    }
    SQLErr(false);
    if (attempt > 0) {
      c.status = false;
      return -1;
    }
    SQLEndTran(SQL_HANDLE_DBC, c.hdbc, SQL_ROLLBACK);
    c.connected = false;
    dp->SQLExec(connection, grp, wait, nullptr, stmttimeout, alloffline);
    if (!c.connected) return -1;
  }
}

// Autocommit comes back on only after the transaction really ended: switching it on over a
// transaction that failed to roll back would commit that work. Such a connection is cut instead.
int dbpool::query::endtrans(SQLSMALLINT completion) {
  dbconn& c = conn();
  c.intrans = false;
  if (!succeeded(SQLEndTran(SQL_HANDLE_DBC, c.hdbc, completion))) {
    SQLErr(false);
    c.status = false;
    c.dropdriver();
    c.connected = false;
    return -1;
  }
  if (!succeeded(SQLSetConnectAttr(c.hdbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0)))
    c.connected = false;
  return 0;
}

int dbpool::query::trans_commit() { return endtrans(SQL_COMMIT); }
int dbpool::query::trans_rollback() { return endtrans(SQL_ROLLBACK); }

void dbpool::query::freeresult() {
  if (connection < 0) return;
  dbconn& c = conn();
  c.freecols();
  c.clearmessage();
}

int dbpool::query::SQLErr(bool statement) {
  dbconn& c = conn();
  if (statement) {
    if (!c.readdiag(SQL_HANDLE_STMT, c.hstmt)) c.setfailure("IM000", 0, "[dbpool] SQLGetDiagRec Failed");
  } else if (!c.readdiag(SQL_HANDLE_DBC, c.hdbc) && !c.readdiag(SQL_HANDLE_ENV, c.henv)) {
    c.setfailure("IM000", 0, "[dbpool] SQLError Failed");
  }
  return 0;
}
