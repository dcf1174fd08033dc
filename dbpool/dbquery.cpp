// dbpool::query: one statement context on one pooled connection.
#include <cctype>
#include <cstring>
#include <new>

#include "dbpool/dbpool.h"
#include "dbpool/dbpool_internal.h"
#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/threads.h"

namespace {

// A statement of any kind failed and its diagnostics are read: inside the pool's transaction
// the same rule as for exec decides whether the commit can still be trusted.
void failedstatement(dbconn& c) {
  if (c.intrans) failedintrans(c, dbpool::classify(c.sqlstate, c.native, c.dbtype));
}

const char* const NO_POSITION = "[DB Pool] Could not allocate database connection";
const char* const ALL_OFFLINE = "[DB Pool] All datasources within this group currently offline";
}  // namespace

#define COLUMN_CONTRACT() \
  CONTRACT(dp != nullptr && connection >= 0 && dp->pool[connection]->status == true)

dbpool::query::query(dbpool* pool, int group, int waitms)
    : dp(pool), connection(DBC_NONE), grp(group), wait(waitms) {
  CONTRACT(dp != nullptr);
  connection = dp->SQLExec(DBC_TAKE, grp, wait, nullptr, stmttimeout, alloffline);
}

dbpool::query::query(dbpool* pool, int group, int waitms, const char* text)
    : dp(pool), connection(DBC_NONE), grp(group), wait(waitms) {
  CONTRACT(dp != nullptr);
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
  CONTRACT(dp != nullptr && connection >= 0);
  return *dp->pool[connection];
}

void dbpool::query::release() {
  if (connection < 0) return;
  dbconn& c = conn();
  if (c.intrans) trans_rollback();
  c.intrans = false;
  c.transbroken = false;
  if (c.drvconnected && c.connected && c.stmtopen) {
    SQLFreeStmt(c.hstmt, SQL_CLOSE);
    SQLFreeStmt(c.hstmt, SQL_UNBIND);
    SQLFreeStmt(c.hstmt, SQL_RESET_PARAMS);
    c.stmtopen = false;
  }
  c.clearmessage();
  c.freecols();
  c.verified = false;  // the next holder asks the session before its first statement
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
    const dbconn* c = dp->dbgroupinfo[grp]->size.load(std::memory_order_acquire) > 0
                          ? dp->pool[first].get()
                          : nullptr;
    if (c && !c->dsn.empty()) {
      std::lock_guard<std::mutex> lock(dp->failedmutex);
      const char* text =
          dp->failed ? static_cast<const char*>(aa_get(dp->failed, c->dsn.c_str())) : nullptr;
      if (text) {
        msgcopy = text;
        hasmsgcopy = true;
      }
    }
  }
  return hasmsgcopy ? msgcopy.c_str() : ALL_OFFLINE;
}

SQLHENV dbpool::query::henv() {
  CONTRACT(dp != nullptr && connection >= 0 && dp->pool[connection]->status == true);
  return conn().henv;
}
SQLHDBC dbpool::query::hdbc() {
  CONTRACT(dp != nullptr && connection >= 0 && dp->pool[connection]->status == true);
  return conn().hdbc;
}
SQLHSTMT dbpool::query::hstmt() {
  CONTRACT(dp != nullptr && connection >= 0 && dp->pool[connection]->status == true);
  return conn().hstmt;
}

bool dbpool::query::exec(const char* text) {
  connection = dp->SQLExec(connection >= 0 ? connection : DBC_TAKE_RUN, grp, wait, text,
                           stmttimeout, alloffline);
  return good();
}

bool dbpool::query::check() {
  if (connection >= 0 && conn().status) return true;
  connection = dp->SQLExec(connection >= 0 ? connection : DBC_TAKE_RUN, grp, wait, nullptr,
                           stmttimeout, alloffline);
  return connection >= 0 && conn().status;
}

bool dbpool::query::fetch(int& rc) {
  CONTRACT(dp != nullptr && connection >= 0 && dp->pool[connection]->status == true);
  dbconn& c = conn();
  rc = SQLFetch(c.hstmt);
  if (succeeded(rc)) return true;
  if (rc == SQL_NO_DATA) return false;
  // The error result stays in rc even when its text cannot be had: 100 would read as the end.
  if (!c.readdiag(SQL_HANDLE_STMT, c.hstmt)) c.setfailure("IM000", 0, "[dbpool] SQLError Failed");
  if (!c.intrans && (strncmp(c.sqlstate, "07", 2) == 0 || strncmp(c.sqlstate, "24", 2) == 0))
    c.connected = false;
  failedstatement(c);
  return false;
}

bool dbpool::query::moreResults(int& rc) {
  CONTRACT(dp != nullptr && connection >= 0 && dp->pool[connection]->status == true);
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
  // A session that ended while idle is replaced before the transaction starts on it.
  if (!c.connected || !dp->verify(c)) {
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
    dbstall guard(dp->stallbound(stmttimeout));  // MariaDB's driver asks the server
    if (succeeded(SQLSetConnectAttr(c.hdbc, SQL_ATTR_AUTOCOMMIT,
                                    reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0))) {
      c.intrans = true;
      c.transbroken = false;
      c.status = true;
      return 0;
    }
    if (guard.fired()) {
      dp->abandon(c, guard, "to the start of the transaction");
      return -1;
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
// A commit of a transaction that lost part of its work (its session ended, or the server rolled
// it back) is a rollback that reports failure: some drivers report such a commit as done.
int dbpool::query::endtrans(SQLSMALLINT completion) {
  dbconn& c = conn();
  const bool broken = c.transbroken && completion == SQL_COMMIT;
  const bool lost = !c.connected;
  c.transbroken = false;
  c.intrans = false;
  // A session that died inside the transaction may have let the end pass unnoticed: asked again
  // before the next statement.
  c.verified = false;
  dbstall guard(dp->stallbound(stmttimeout));
  if (!succeeded(SQLEndTran(SQL_HANDLE_DBC, c.hdbc, broken ? SQL_ROLLBACK : completion))) {
    SQLErr(false);
    c.status = false;
    c.dropdriver();
    c.connected = false;
    if (guard.fired()) {
      // The end may or may not have reached the server.
      dp->abandon(c, guard, "to the end of the transaction");
      return -1;
    }
    if (!broken) return -1;
  } else if (!succeeded(SQLSetConnectAttr(c.hdbc, SQL_ATTR_AUTOCOMMIT,
                                          reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0))) {
    c.connected = false;
  }
  if (broken) {
    c.status = false;
    if (lost)
      c.setfailure("08007", 0,
                   "[dbpool] The session ended inside the transaction: nothing of it was "
                   "committed");
    else
      c.setfailure("40000", 0,
                   "[dbpool] A statement of the transaction failed and the server rolled the "
                   "transaction back: nothing was committed");
    return -1;
  }
  return 0;
}

int dbpool::query::trans_commit() { return endtrans(SQL_COMMIT); }
int dbpool::query::trans_rollback() { return endtrans(SQL_ROLLBACK); }

long dbpool::query::rowcount() {
  dbconn& c = conn();
  SQLLEN n = -1;
  if (succeeded(SQLRowCount(c.hstmt, &n)) && n >= 0) return static_cast<long>(n);
  if (c.dbtype != DBT_SYBASE || !exec("SELECT @@ROWCOUNT")) return -1;
  long last = -1;
  for (int rc; fetch(rc);) last = getInt0(1);
  return last;
}

// Runs the statement and gives the last "IDENT" value; `failure` is what a failed run gives.
long dbpool::query::readident(const char* text, bool failure) {
  const long failed = failure ? -1 : 0;
  if (!exec(text) || bindInt("IDENT") != 0) return failed;
  long value = 0;
  int rc = SQL_NO_DATA;
  while (fetch(rc)) value = getInt0("IDENT");
  return rc == SQL_NO_DATA ? value : failed;
}

long dbpool::query::identity() {
  COLUMN_CONTRACT();
  switch (conn().dbtype) {
    case DBT_MSSQL:
    case DBT_SYBASE:
    case DBT_MYSQL: return readident("SELECT @@IDENTITY AS IDENT", false);
    case DBT_ORACLE: return readident("SELECT LAST.IDENT AS IDENT FROM DUAL", false);
    case DBT_ACCESS: exec(nullptr); return -1;
    default: exec(nullptr); return 0;
  }
}

namespace {
// A name that can stand in SQL text as it is: a letter or "_", then letters, digits and "_".
bool barename(const char* s, size_t max) {
  if (!s || !*s || strlen(s) > max || !(isalpha(static_cast<unsigned char>(*s)) || *s == '_'))
    return false;
  for (; *s; s++)
    if (!isalnum(static_cast<unsigned char>(*s)) && *s != '_') return false;
  return true;
}
}  // namespace

long dbpool::query::identity(const char* table, const char* column) {
  COLUMN_CONTRACT();
  CONTRACT(table != nullptr);
  const int type = conn().dbtype;
  const size_t max = type == DBT_ACCESS ? 32 : 128;
  if (!barename(table, max) || (column && !barename(column, max)) ||
      (type == DBT_ACCESS && !column)) {
    conn().setfailure("IM000", 0, "[dbpool] Table and column must be plain names");
    return -1;
  }
  std::string text;
  switch (type) {
    case DBT_ORACLE: text = "SELECT LAST.IDENT AS IDENT FROM DUAL"; break;
    case DBT_POSTGRES: text = std::string("SELECT currval('") + table + "_seq') AS IDENT"; break;
    case DBT_ACCESS: text = std::string("Select MAX(") + column + ") AS IDENT From " + table; break;
    default: text = "Select @@IDENTITY As IDENT"; break;
  }
  return readident(text.c_str(), true);
}

namespace {
void closestatement(dbconn& c) {
  if (!c.stmtopen) return;
  SQLFreeStmt(c.hstmt, SQL_CLOSE);
  SQLFreeStmt(c.hstmt, SQL_UNBIND);
  SQLFreeStmt(c.hstmt, SQL_RESET_PARAMS);
  c.freecols();
  c.stmtopen = false;
}
}  // namespace

bool dbpool::query::procs(const char* pattern) {
  if (!check()) return false;
  dbconn& c = conn();
  closestatement(c);
  SQLCHAR* p = reinterpret_cast<SQLCHAR*>(const_cast<char*>(pattern));
  dbstall guard(dp->stallbound(stmttimeout));
  SQLRETURN rc = SQLProcedures(c.hstmt, nullptr, 0, nullptr, 0, p, p ? SQL_NTS : 0);
  if (guard.fired()) {
    dp->abandon(c, guard, "to the catalogue question");
    failedstatement(c);
    return false;
  }
  if (rc == SQL_ERROR) {
    SQLErr(true);
    failedstatement(c);
  }
  if (rc != SQL_SUCCESS) return false;
  c.stmtopen = true;
  return true;
}

bool dbpool::query::procParms(const char* name) {
  if (!check()) return false;
  dbconn& c = conn();
  closestatement(c);
  SQLCHAR* p = reinterpret_cast<SQLCHAR*>(const_cast<char*>(name));
  dbstall guard(dp->stallbound(stmttimeout));
  SQLRETURN rc =
      SQLProcedureColumns(c.hstmt, nullptr, 0, nullptr, 0, p, p ? SQL_NTS : 0, nullptr, 0);
  if (guard.fired()) {
    dp->abandon(c, guard, "to the catalogue question");
    failedstatement(c);
    return false;
  }
  if (rc == SQL_ERROR) {
    SQLErr(true);
    failedstatement(c);
  }
  if (rc != SQL_SUCCESS) return false;
  c.stmtopen = true;
  return true;
}

int dbpool::query::putdata(void* data, int length) {
  COLUMN_CONTRACT();
  if (succeeded(SQLPutData(conn().hstmt, data, length))) return 0;
  SQLErr(true);  // the failure belongs to the statement
  failedstatement(conn());
  return -1;
}

// The result is that of the last step: the final SQLParamData carries the outcome of the
// execution (a constraint violation shows there, not at SQLPutData).
bool dbpool::query::exec_putBinary(const char* text, void* data, int length) {
  if (connection < 0) exec(nullptr);
  if (connection < 0 || !conn().status) return false;
  dbconn& c = conn();
  closestatement(c);
  c.freecols();
  SQLLEN ind = SQL_DATA_AT_EXEC;
  bool ok = false, errorread = false;
  dbstall guard(dp->stallbound(stmttimeout));
  SQLRETURN rc = SQLPrepare(c.hstmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), SQL_NTS);
  if (succeeded(rc))
    rc = SQLBindParameter(c.hstmt, 1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, length, 0,
                          data, length, &ind);
  if (succeeded(rc)) {
    c.stmtopen = true;
    rc = SQLExecute(c.hstmt);
    SQLPOINTER token = nullptr;
    while (rc == SQL_NEED_DATA) {
      rc = SQLParamData(c.hstmt, &token);
      if (rc != SQL_NEED_DATA) break;
      if (!succeeded(SQLPutData(c.hstmt, data, length))) {
        SQLErr(true);
        errorread = true;
        SQLCancel(c.hstmt);
        rc = SQL_ERROR;
        break;
      }
    }
    ok = succeeded(rc) || rc == SQL_NO_DATA;
  }
  if (guard.fired()) {
    // It may have run: the server went silent, not away.
    dp->abandon(c, guard, "to the statement");
    ok = false;
    errorread = true;
  }
  if (!ok && !errorread) SQLErr(true);
  if (!ok) failedstatement(c);
  SQLFreeStmt(c.hstmt, SQL_RESET_PARAMS);  // the parameter pointed at our stack
  c.status = ok;
  return ok;
}

time_t dbpool::query::DBDate() {
  CONTRACT(dp != nullptr);
  if (connection < 0) exec(nullptr);
  if (connection < 0 || !good()) return 0;
  const char* text = nullptr;
  switch (conn().dbtype) {
    case DBT_MSSQL:
    case DBT_SYBASE: text = "SELECT GetDate() AS LocalDate"; break;
    case DBT_ORACLE: text = "SELECT sysdate AS LocalDate FROM dual"; break;
    case DBT_MYSQL:
    case DBT_POSTGRES: text = "SELECT now() AS LocalDate"; break;
    default: return time(nullptr);
  }
  if (!exec(text)) return 0;
  time_t last = 0;
  for (int rc; fetch(rc);) {
    TIMESTAMP_STRUCT ts{};
    SQLLEN ind = 0;
    if (succeeded(SQLGetData(conn().hstmt, 1, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind)) &&
        ind != SQL_NULL_DATA)
      last = ts2time(ts, false);
  }
  return last;
}

void dbpool::query::freeresult() {
  if (connection < 0) return;
  dbconn& c = conn();
  c.freecols();
  c.clearmessage();
}

int dbpool::query::SQLErr(bool statement) {
  dbconn& c = conn();
  if (statement) {
    if (!c.readdiag(SQL_HANDLE_STMT, c.hstmt))
      c.setfailure("IM000", 0, "[dbpool] SQLGetDiagRec Failed");
  } else if (!c.readdiag(SQL_HANDLE_DBC, c.hdbc) && !c.readdiag(SQL_HANDLE_ENV, c.henv)) {
    c.setfailure("IM000", 0, "[dbpool] SQLError Failed");
  }
  return 0;
}
