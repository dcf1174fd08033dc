// Taking a position, connecting it, running a statement and deciding after a failure whether
// the connection is dead and whether the statement may run a second time.
#include <strings.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "dbpool/dbpool.h"
#include "dbpool/dbpool_internal.h"
#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/threads.h"

namespace {
const char* const UNIT = "dbpool.cpp";

bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

void settimeout(dbconn& c, int timeout) {
  if (timeout == c.timeout) return;
  if (succeeded(SQLSetStmtAttr(c.hstmt, SQL_ATTR_QUERY_TIMEOUT,
                               reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout)), 0)))
    c.timeout = timeout;
}
}  // namespace

int dbpool::tryconnection(int group, bool& alloffline) {
  alloffline = true;
  dbgroup& info = *dbgroupinfo[group];
  const int size = info.size.load(std::memory_order_acquire);
  CONTRACT(UNIT, size <= dbmaxgroupconns);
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
  event_signal(poolevent);
}

void dbpool::connectstep(dbconn& c, int timeout) {
  if (c.drvconnected) c.dropdriver();
  std::string cs, error;
  SQLRETURN rc = SQL_ERROR;
  if (connectstring(c.dsn.c_str(), c.hasuser ? c.user.c_str() : nullptr,
                    c.haspassword ? c.password.c_str() : nullptr,
                    hasapp ? appname.c_str() : nullptr, cs, error)) {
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
    if (strcasecmp(c.sqlstate, "08002") == 0) c.dropdriver();
    listfailed(c);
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
  c.timeout = 0;
  if (!initsql.empty()) {
    settimeout(c, timeout);
    SQLExecDirect(c.hstmt, reinterpret_cast<SQLCHAR*>(&initsql[0]), SQL_NTS);
    c.stmtopen = true;
  }
  c.connected = true;
  c.status = true;
}

dbverdict dbpool::statementstep(dbconn& c, const char* text, int timeout) {
  if (c.stmtopen && !succeeded(SQLFreeStmt(c.hstmt, SQL_CLOSE)) && !succeeded(SQLCancel(c.hstmt))) {
    // Nothing can run on this statement: the work on the connection is given up, and with it
    // any transaction, which the caller must no longer believe open.
    SQLEndTran(SQL_HANDLE_DBC, c.hdbc, SQL_ROLLBACK);
    SQLCancel(c.hstmt);
    if (c.intrans) {
      c.intrans = false;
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
  settimeout(c, timeout);
  SQLRETURN rc =
      SQLExecDirect(c.hstmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), SQL_NTS);
  c.freecols();
  if (succeeded(rc) || rc == SQL_NO_DATA) {
    c.status = true;
    c.connected = true;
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
// run), or the pool index the caller holds. A statement runs a second time only when the
// connection was alive and outside a transaction on entry and the failure shows that it was
// lost before the statement could take effect.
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
  bool retry = c.connected && !c.intrans;
  for (;;) {
    if (!c.connected && !c.intrans) connectstep(c, timeout);
    dbverdict v = DBV_KEPT;
    if (connection == DBC_TAKE) {
      c.stmtopen = c.hstmt != SQL_NULL_HSTMT;
      c.status = c.connected;
    } else if ((c.connected || c.intrans) && text) {
      v = statementstep(c, text, timeout);
    }
    if (retry && !c.connected && v == DBV_LOST) {
      retry = false;
      continue;
    }
    return index;
  }
}
