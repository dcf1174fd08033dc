// dbpool::query: one statement context on one pooled connection.
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dbpool/dbpool.h"
#include "dbpool/dbpool_internal.h"
#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/threads.h"

namespace {

// Drops the current result, its bindings and parameters.
void closestatement(dbconn& c, const dbbound& b) {
  if (!c.stmtopen) return;
  db_call(c, b, [&c] {
    SQLFreeStmt(c.hstmt, SQL_CLOSE);
    SQLFreeStmt(c.hstmt, SQL_UNBIND);
    return SQLFreeStmt(c.hstmt, SQL_RESET_PARAMS);
  });
  if (c.cut) return;
  c.freecols();
  c.stmtopen = false;
}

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
  if (!c.cut && c.drvconnected && c.connected && c.stmtopen)
    closestatement(c, dp->callbound(c, "while the statement was closed"));
  if (c.cut) {
    // Its call may still use the handles and buffers: the position's own thread hands it back.
    const int index = connection;
    connection = DBC_NONE;
    dp->giveback(index);
    return;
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
  if (!alloffline) return db_setaside() >= DB_SETASIDE_LIMIT ? DB_SETASIDE_FULL : NO_POSITION;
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

void dbpool::query::leavecut() {
  if (connection >= 0 && conn().cut && !conn().intrans) release();
}

bool dbpool::query::exec(const char* text) {
  leavecut();
  connection = dp->SQLExec(connection >= 0 ? connection : DBC_TAKE_RUN, grp, wait, text,
                           stmttimeout, alloffline);
  return good();
}

bool dbpool::query::check() {
  leavecut();
  if (connection >= 0 && conn().status) return true;
  connection = dp->SQLExec(connection >= 0 ? connection : DBC_TAKE_RUN, grp, wait, nullptr,
                           stmttimeout, alloffline);
  return connection >= 0 && conn().status;
}

bool dbpool::query::fetch(int& rc) {
  CONTRACT(dp != nullptr && connection >= 0 && dp->pool[connection]->status == true);
  dbconn& c = conn();
  rc = db_call(c, dp->callbound(c, "to the fetch"), [&c] { return SQLFetch(c.hstmt); });
  if (succeeded(rc)) return true;
  if (rc == SQL_NO_DATA) return false;
  // The error result stays in rc even when its text cannot be had: 100 would read as the end.
  c.diag(SQL_HANDLE_STMT, c.hstmt, "[dbpool] SQLError Failed");
  if (!c.intrans && (strncmp(c.sqlstate, "07", 2) == 0 || strncmp(c.sqlstate, "24", 2) == 0))
    c.connected = false;
  failedstatement(c);
  return false;
}

bool dbpool::query::moreResults(int& rc) {
  CONTRACT(dp != nullptr && connection >= 0 && dp->pool[connection]->status == true);
  dbconn& c = conn();
  rc = db_call(c, dp->callbound(c, "to the next result"), [&c] {
    SQLRETURN r = SQLMoreResults(c.hstmt);
    if (succeeded(r)) SQLFreeStmt(c.hstmt, SQL_UNBIND);
    return r;
  });
  if (!succeeded(rc)) return false;
  c.freecols();
  return true;
}

int dbpool::query::trans_begin() {
  leavecut();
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
  closestatement(c, dp->callbound(c, "while the statement was closed"));
  for (int attempt = 0;; attempt++) {
    // MariaDB's driver asks the server.
    const dbbound b = db_bound(dp->stallbound(stmttimeout), "to the start of the transaction");
    if (succeeded(db_call(c, b, [&c] {
          return SQLSetConnectAttr(c.hdbc, SQL_ATTR_AUTOCOMMIT,
                                   reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
        }))) {
      c.intrans = true;
      c.transbroken = false;
      c.status = true;
      return 0;
    }
    if (c.cut) return -1;
    SQLErr(false);
    if (attempt > 0) {
      c.status = false;
      return -1;
    }
    db_call(c, b, [&c] { return SQLEndTran(SQL_HANDLE_DBC, c.hdbc, SQL_ROLLBACK); });
    if (c.cut) return -1;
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
  if (c.cut) {
    // Set aside inside the transaction: the server rolls it back with the session, unless the
    // end itself was what went unanswered (its failure says so).
    c.status = false;
    if (completion == SQL_COMMIT && strcmp(c.sqlstate, DB_SILENT_STATE) == 0 &&
        !strstr(c.lastmsg.c_str(), "end of the transaction"))
      c.setfailure("08007", 0,
                   "[dbpool] The server stopped answering inside the transaction: nothing of it "
                   "was committed");
    return -1;
  }
  const bool commit = !broken && completion == SQL_COMMIT;
  const dbbound b = db_bound(dp->stallbound(stmttimeout), "to the end of the transaction", commit);
  const SQLSMALLINT how = broken ? SQL_ROLLBACK : completion;
  if (!succeeded(db_call(c, b, [&c, how] { return SQLEndTran(SQL_HANDLE_DBC, c.hdbc, how); }))) {
    if (c.cut) return -1;  // the end may or may not have reached the server: its text says so
    SQLErr(false);
    c.status = false;
    c.dropdriver();
    c.connected = false;
    if (!broken) return -1;
  } else if (!succeeded(db_call(c, b, [&c] {
               return SQLSetConnectAttr(c.hdbc, SQL_ATTR_AUTOCOMMIT,
                                        reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
             }))) {
    c.connected = false;
  }
  if (c.cut) return -1;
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
  if (succeeded(db_call(c, dp->callbound(c, "to the row count"),
                        [&c] {
                          c.io.n = -1;
                          return SQLRowCount(c.hstmt, &c.io.n);
                        })) &&
      c.io.n >= 0)
    return static_cast<long>(c.io.n);
  if (c.cut) return -1;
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

bool dbpool::query::catalogue(std::function<SQLRETURN(SQLHSTMT)> call) {
  if (!check()) return false;
  dbconn& c = conn();
  closestatement(c, dp->callbound(c, "while the statement was closed"));
  SQLRETURN rc = db_call(c, db_bound(dp->stallbound(stmttimeout), "to the catalogue question"),
                         [&c, call = std::move(call)] { return call(c.hstmt); });
  if (rc == SQL_ERROR) {
    SQLErr(true);
    failedstatement(c);
  }
  if (rc != SQL_SUCCESS) return false;
  c.stmtopen = true;
  return true;
}

// The pattern is copied: the call may outlive the caller's text.
bool dbpool::query::procs(const char* pattern) {
  const bool has = pattern != nullptr;
  return catalogue([p = std::string(has ? pattern : ""), has](SQLHSTMT h) {
    SQLCHAR* text = has ? db_sqltext(p) : nullptr;
    return SQLProcedures(h, nullptr, 0, nullptr, 0, text, has ? SQL_NTS : 0);
  });
}

bool dbpool::query::procParms(const char* name) {
  const bool has = name != nullptr;
  return catalogue([p = std::string(has ? name : ""), has](SQLHSTMT h) {
    SQLCHAR* text = has ? db_sqltext(p) : nullptr;
    return SQLProcedureColumns(h, nullptr, 0, nullptr, 0, text, has ? SQL_NTS : 0, nullptr, 0);
  });
}

// The data is copied: the driver may still read it after the caller has gone on.
int dbpool::query::putdata(void* data, int length) {
  COLUMN_CONTRACT();
  dbconn& c = conn();
  auto copy = std::make_shared<std::vector<char>>(static_cast<const char*>(data),
                                                  static_cast<const char*>(data) + length);
  if (succeeded(db_call(c, dp->callbound(c, "to the data"), [&c, copy] {
        return SQLPutData(c.hstmt, copy->data(), static_cast<SQLLEN>(copy->size()));
      })))
    return 0;
  SQLErr(true);  // the failure belongs to the statement
  failedstatement(c);
  return -1;
}

// The result is that of the last step: the final SQLParamData carries the outcome of the
// execution (a constraint violation shows there, not at SQLPutData). Text and data are copied
// into the call, which may outlive the caller's.
bool dbpool::query::exec_putBinary(const char* text, void* data, int length) {
  leavecut();
  if (connection < 0) exec(nullptr);
  if (connection < 0 || !conn().status) return false;
  dbconn& c = conn();
  closestatement(c, dp->callbound(c, "while the statement was closed"));
  if (c.cut) return false;
  c.freecols();
  c.stmtopen = true;
  c.io.buf.assign(static_cast<const char*>(data), static_cast<const char*>(data) + length);
  c.io.count = 0;  // 1: the failure's diagnostics are in io, 2: it has none
  SQLRETURN rc = db_call(
      c, db_bound(dp->stallbound(stmttimeout), "to the statement", true),
      [&c, t = std::string(text)] {
        SQLLEN size = static_cast<SQLLEN>(c.io.buf.size());
        c.io.n = SQL_DATA_AT_EXEC;
        SQLRETURN r = SQLPrepare(c.hstmt, db_sqltext(t), SQL_NTS);
        if (succeeded(r))
          r = SQLBindParameter(c.hstmt, 1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, size,
                               0, c.io.buf.data(), size, &c.io.n);
        if (succeeded(r)) r = SQLExecute(c.hstmt);
        SQLPOINTER token = nullptr;
        bool cancel = false;
        while (r == SQL_NEED_DATA) {
          r = SQLParamData(c.hstmt, &token);
          if (r != SQL_NEED_DATA) break;
          r = SQLPutData(c.hstmt, c.io.buf.data(), size);
          if (!succeeded(r)) {
            cancel = true;
            break;
          }
          r = SQL_NEED_DATA;  // the next SQLParamData carries the outcome
        }
        // Read before the next call on the statement clears them.
        if (!succeeded(r) && r != SQL_NO_DATA) {
          c.io.name.assign(DB_MSGSIZE, '\0');
          c.io.count = succeeded(SQLGetDiagRec(
                           SQL_HANDLE_STMT, c.hstmt, 1, c.io.state, &c.io.native,
                           reinterpret_cast<SQLCHAR*>(&c.io.name[0]), DB_MSGSIZE, &c.io.len))
                           ? 1
                           : 2;
          r = SQL_ERROR;
        }
        if (cancel) SQLCancel(c.hstmt);
        SQLFreeStmt(c.hstmt, SQL_RESET_PARAMS);  // the parameter pointed at io
        return r;
      });
  const bool ok = succeeded(rc) || rc == SQL_NO_DATA;
  if (!ok && !c.cut) {
    if (c.io.count == 1)
      c.setfailure(reinterpret_cast<char*>(c.io.state), c.io.native, c.io.name.c_str());
    else
      c.setfailure("IM000", 0, "[dbpool] SQLGetDiagRec Failed");
  }
  if (!ok) failedstatement(c);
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
    if (succeeded(getdata(1, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, ind)) && ind != SQL_NULL_DATA)
      last = ts2time(ts, false);
  }
  return last;
}

void dbpool::query::freeresult() {
  if (connection < 0) return;
  dbconn& c = conn();
  if (c.cut) return;  // its call may still fill the buffers
  c.freecols();
  c.clearmessage();
}

int dbpool::query::SQLErr(bool statement) {
  dbconn& c = conn();
  if (c.cut) return 0;  // the time-out is the failure
  if (statement) {
    if (!c.readdiag(SQL_HANDLE_STMT, c.hstmt))
      c.setfailure("IM000", 0, "[dbpool] SQLGetDiagRec Failed");
  } else if (!c.readdiag(SQL_HANDLE_DBC, c.hdbc) && !c.readdiag(SQL_HANDLE_ENV, c.henv)) {
    c.setfailure("IM000", 0, "[dbpool] SQLError Failed");
  }
  return 0;
}
