// Pool construction and adding data sources, the records' own threads and the one bounded way
// of making a driver call, freeing records, and the pure helpers.
#include "dbpool/dbpool.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <new>
#include <thread>

#include "dbpool/dbpool_internal.h"
#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/parsers.h"
#include "foundation/threads.h"

namespace {

// Blanks, CR and LF off both ends: what a settings form leaves around a value.
std::string trimmed(const char* s) {
  std::string v(s);
  const char* ws = " \r\n";
  size_t b = v.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  size_t e = v.find_last_not_of(ws);
  return v.substr(b, e - b + 1);
}

void freecol(void* p) {
  auto* col = static_cast<dbcol*>(p);
  free(col->data);
  delete col;
}
}  // namespace

void db_wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(&s[0], s.size());
  s.clear();
}

aaContext* db_newcols() { return aa_create(freecol, AA_NOCASE); }

// ---- the records' threads -----------------------------------------------------------------

struct dbworker::state {
  std::mutex mutex;
  // Each side sleeps on its own and is woken after the mutex is let go: a woken thread finds
  // it free instead of blocking on it again.
  std::condition_variable work;      // the thread: a job queued, or quit
  std::condition_variable answered;  // callers: a job done
  std::deque<std::function<void()>> jobs;
  unsigned long long queued = 0, done = 0;
  bool quit = false;
  std::thread::id id;
};

namespace {
std::atomic<int> workers{0};

void workerloop(std::shared_ptr<dbworker::state> s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    s->work.wait(lock, [&] { return !s->jobs.empty() || s->quit; });
    if (s->jobs.empty()) {
      workers--;
      return;
    }
    std::function<void()> job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception&) {
      // A call that could not be made (no memory for its buffers) fails with its result left
      // at SQL_ERROR; the thread lives on and its waiter hears of it now, not at its deadline.
    }
    job = nullptr;  // what it captured goes before the caller hears of it
    lock.lock();
    s->done++;
    lock.unlock();
    s->answered.notify_all();
    lock.lock();
  }
}
}  // namespace

bool dbworker::start() {
  if (s) return true;
  try {
    auto made = std::make_shared<state>();
    workers++;
    try {
      thread = std::thread(workerloop, made);  // it holds its state: a call may outlive the record
    } catch (const std::exception&) {
      workers--;
      throw;
    }
    made->id = thread.get_id();
    s = std::move(made);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

dbworker::~dbworker() {
  if (!s) return;
  bool idle;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->quit = true;
    idle = s->jobs.empty() && s->done == s->queued;
  }
  s->work.notify_one();
  if (idle && std::this_thread::get_id() != s->id)
    thread.join();
  else
    thread.detach();
}

bool dbworker::idle() {
  if (!s) return true;
  std::lock_guard<std::mutex> lock(s->mutex);
  return s->jobs.empty() && s->done == s->queued;
}

void dbworker::post(std::function<void()> job) {
  if (!start()) {
    job();  // no thread to be had: the job runs here rather than never
    return;
  }
  // The job may free the record, and this worker with it, before the thread is woken.
  const std::shared_ptr<state> st = s;
  {
    std::lock_guard<std::mutex> lock(st->mutex);
    st->jobs.push_back(std::move(job));
    st->queued++;
  }
  st->work.notify_one();
}

bool dbworker::run(std::function<void()> job, dbclock::time_point deadline) {
  if (s && std::this_thread::get_id() == s->id) {
    job();
    return true;
  }
  if (!start()) return false;
  std::unique_lock<std::mutex> lock(s->mutex);
  s->jobs.push_back(std::move(job));
  const unsigned long long ticket = ++s->queued;
  lock.unlock();
  s->work.notify_one();
  lock.lock();
  // The answer is looked at before the clock: one that is there at the deadline is taken.
  return s->answered.wait_until(lock, deadline, [&] { return s->done >= ticket; });
}

// ---- bounded driver calls ----------------------------------------------------------------

namespace {
std::atomic<int> setaside{0};
}  // namespace

const char* const DB_SETASIDE_FULL =
    "[dbpool] Too many connections wait for servers that stopped answering; no connection is "
    "opened until one of them returns";

int db_setaside() { return setaside.load(); }

int db_workers() { return workers.load(); }

dbbound db_bound(int seconds, const char* during, bool sent) {
  return dbbound{dbclock::now() + std::chrono::seconds(seconds), seconds, during, sent};
}

SQLRETURN db_call(dbconn& c, const dbbound& b, std::function<SQLRETURN()> calls) {
  if (c.cut) return SQL_ERROR;
  if (!c.worker.start()) {
    c.setfailure("HY001", 0, "[dbpool] No thread can be started for the connection's calls");
    c.status = false;
    return SQL_ERROR;
  }
  auto rc = std::make_shared<SQLRETURN>(SQL_ERROR);
  if (c.worker.run([rc, calls = std::move(calls)] { *rc = calls(); }, b.deadline)) return *rc;
  // Set aside: its thread drops the session once the driver gives the call back.
  c.cut = true;
  c.pending = true;
  setaside++;
  c.worker.post([&c] {
    c.dropsession();
    setaside--;
    c.pending = false;
  });
  std::string text = "[dbpool] The server did not answer within " + std::to_string(b.seconds) +
                     " seconds " + b.during;
  text += b.sent ? ": its outcome is unknown, the server may still carry it out; the connection "
                   "was set aside"
                 : "; the connection was set aside";
  c.setfailure(DB_SILENT_STATE, 0, text.c_str());
  c.status = false;
  c.connected = false;
  return SQL_ERROR;
}

void db_free(dbconn* c) {
  if (!c) return;
  // A server that stopped answering does not hold up the pool's destruction. A record whose
  // thread still has work for it (a call given up on, the session's drop, the position's return)
  // is freed by that thread after the work.
  if (c->worker.idle() && !c->cut)
    db_call(*c, db_bound(DB_RELEASE_BOUND, "while the connection was closed"), [c] {
      c->freehandles();
      return SQL_SUCCESS;
    });
  // A set-aside record's handles are freed on its thread too, even once its call has returned:
  // no driver function is called on the caller's.
  if (c->worker.idle() && !c->cut)
    delete c;
  else
    c->worker.post([c] { delete c; });
}

// ---- connection record -------------------------------------------------------------------

dbconn::~dbconn() {
  db_wipe(password);
  freehandles();  // nothing left to do after db_free, unless on the record's own thread
}

void dbconn::freehandles() {
  if (drvconnected) SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK);
  dropsession();
  if (hdbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  if (henv != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, henv);
  hdbc = SQL_NULL_HDBC;
  henv = SQL_NULL_HENV;
}

void dbconn::setfailure(const char* state, int nativecode, const char* text) {
  size_t n = strnlen(state, 5);
  memcpy(sqlstate, state, n);
  sqlstate[n] = '\0';
  native = nativecode;
  lastmsg = text;
  hasmsg = true;
}

bool dbconn::readdiag(SQLSMALLINT type, SQLHANDLE handle) {
  if (handle == SQL_NULL_HANDLE) return false;
  SQLRETURN rc =
      db_call(*this, db_bound(DB_RELEASE_BOUND, "to a diagnostic read"), [this, type, handle] {
        io.buf.assign(DB_MSGSIZE, 0);
        memset(io.state, 0, sizeof io.state);
        io.native = 0;
        return SQLGetDiagRec(type, handle, 1, io.state, &io.native,
                             reinterpret_cast<SQLCHAR*>(io.buf.data()), DB_MSGSIZE, &io.len);
      });
  if (!succeeded(rc)) return false;
  setfailure(reinterpret_cast<char*>(io.state), io.native, io.buf.data());
  return true;
}

void dbconn::diag(SQLSMALLINT type, SQLHANDLE handle, const char* fallback) {
  if (!cut && !readdiag(type, handle)) setfailure("IM000", 0, fallback);
}

void dbconn::freecols() {
  aa_free(aaCols);
  aaCols = nullptr;
}

void dbconn::dropdriver() {
  db_call(*this, db_bound(DB_RELEASE_BOUND, "while the connection was closed"), [this] {
    dropsession();
    return SQL_SUCCESS;
  });
}

void dbconn::dropsession() {
  if (hstmt != SQL_NULL_HSTMT) {
    SQLFreeStmt(hstmt, SQL_CLOSE);
    SQLFreeHandle(SQL_HANDLE_STMT, hstmt);
    hstmt = SQL_NULL_HSTMT;
  }
  freecols();
  if (drvconnected) SQLDisconnect(hdbc);
  stmtopen = false;
  drvconnected = false;
  timeout = 0;
}

// ---- construction ------------------------------------------------------------------------

namespace {
int atleast1(int v) { return v <= 0 ? 1 : v; }
int product(int a, int b) {
  long long t = static_cast<long long>(atleast1(a)) * atleast1(b);
  if (t > INT_MAX / 2) throw std::bad_alloc();
  return static_cast<int>(t);
}
}  // namespace

dbpool::dbpool(int conns, int groups_, const char* app)
    : groups(atleast1(groups_)), dbmaxgroupconns(atleast1(conns)), total(product(conns, groups_)) {
  returns = std::make_shared<dbreturns>();
  pool.resize(total);
  slots.resize(total);
  for (int g = 0; g < groups; g++) {
    auto info = std::make_unique<dbgroup>();
    if (event_init(&info->event) != 0) throw std::bad_alloc();
    dbgroupinfo.push_back(std::move(info));
  }
  if (event_init(&poolevent) != 0) {
    for (auto& g : dbgroupinfo) event_noinit(g->event);
    throw std::bad_alloc();
  }
  if (app) {
    appname = app;
    hasapp = true;
  }
  constructed = 1;
}

dbpool::dbpool(int conns, int groups_) : dbpool(conns, groups_, nullptr) {}

dbpool* dbpool::create(int conns, int groups_, const char* app) {
  try {
    return new dbpool(conns, groups_, app);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

dbpool* dbpool::create(int conns, int groups_) { return create(conns, groups_, nullptr); }

dbpool::~dbpool() {
  if (!constructed) return;
  stopmonitor();
  {
    std::lock_guard<std::mutex> lock(returns->mutex);
    returns->alive = false;
  }
  std::lock_guard<std::mutex> lock(poolmutex);
  for (int i = 0; i < total; i++) freeconnection(i);
  for (auto& g : dbgroupinfo) event_noinit(g->event);
  aa_free(failed);
  failed = nullptr;
  event_noinit(poolevent);
  constructed = 0;
}

void dbpool::freeconnection(int index) {
  CONTRACT(index >= 0 && index < total);
  db_free(pool[index].release());  // rolls back and disconnects, bounded
  slots[index].reset();
}

int dbpool::setinitsql(const char* text) {
  if (!text) {
    initsql.clear();
    return 0;
  }
  try {
    initsql = text;
  } catch (const std::bad_alloc&) {
    initsql.clear();
    return -1;
  }
  return 0;
}

int dbpool::setlogintimeout(int seconds) {
  if (seconds < 1) return -1;
  logintimeout = seconds;
  return 0;
}

int dbpool::setwaitlimit(int seconds) {
  if (seconds < 1) return -1;
  waitlimit = seconds;
  return 0;
}

int dbpool::stallbound(int timeout) const {
  return (timeout > 0 ? timeout : waitlimit) + DB_STATEMENT_MARGIN;
}

dbbound dbpool::callbound(const dbconn& c, const char* during) const {
  // A cut record's calls fail at once, and its time-out may be changing on its own thread.
  return db_bound(stallbound(!c.cut && c.timeout > 0 ? c.timeout : 0), during);
}

int dbpool::setaside(int group) {
  if (group < 0 || group >= groups) return 0;
  const int size = dbgroupinfo[group]->size.load(std::memory_order_acquire);
  int n = 0;
  for (int p = 0; p < size; p++)
    if (pool[group * dbmaxgroupconns + p]->pending) n++;
  return n;
}

// ---- adding data sources -----------------------------------------------------------------

namespace {
std::vector<std::string> words(const char* list) {
  std::vector<std::string> out;
  const char* p = list;
  while (*p) {
    while (*p == ' ') p++;
    const char* b = p;
    while (*p && *p != ' ') p++;
    if (p > b) out.emplace_back(b, p - b);
  }
  return out;
}
}  // namespace

std::unique_ptr<dbconn> db_newconn(const std::string& name, const char* user,
                                   const char* password) {
  auto c = std::make_unique<dbconn>();
  c->dsn = trimmed(name.c_str());
  if (user) {
    c->user = trimmed(user);
    c->hasuser = true;
  }
  if (password) {
    c->password = trimmed(password);
    c->haspassword = true;
  }
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &c->henv))) {
    c->henv = SQL_NULL_HENV;
    return nullptr;
  }
  if (!succeeded(SQLSetEnvAttr(c->henv, SQL_ATTR_ODBC_VERSION,
                               reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)))
    return nullptr;
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_DBC, c->henv, &c->hdbc))) {
    c->hdbc = SQL_NULL_HDBC;
    return nullptr;
  }
  return c;
}

int dbpool::addconnection(const char* list, const char* user, const char* password, int group) {
  if (group < 0 || group >= groups || !list) return -1;
  try {
    std::vector<std::string> names = words(list);
    std::lock_guard<std::mutex> lock(poolmutex);
    dbgroup& info = *dbgroupinfo[group];
    for (const std::string& name : names) {
      const int position = info.size.load(std::memory_order_relaxed);
      if (position >= dbmaxgroupconns) return -1;
      const int index = group * dbmaxgroupconns + position;
      {
        std::lock_guard<std::mutex> flock(failedmutex);
        if (!failed) failed = aa_new(AA_NOCASE | AA_NOSHRINK | AA_SETZERO);
        if (!failed || aa_set(failed, trimmed(name.c_str()).c_str(), "",
                              AA_COPYKEY | AA_COPYVAL | AA_KEEP) < 0)
          return -1;
      }
      std::unique_ptr<dbconn> c = db_newconn(name, user, password);
      if (!c) return -1;
      auto slot = std::make_unique<dbslot>();
      // Both records are complete before the size publishes the position to takers.
      pool[index] = std::move(c);
      slots[index] = std::move(slot);
      info.size.store(position + 1, std::memory_order_release);
      event_signal(info.event);
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int dbpool::addconnections(const char* list, const char* user, const char* password, int group,
                           int count, bool whole) {
  if (count <= 0) return -1;
  int rc = 0;
  if (whole) {
    for (int i = 0; i < count; i++)
      if (addconnection(list, user, password, group) != 0) rc = -1;
    return rc;
  }
  char** names = strsplit(" ", list);
  if (!names) return -1;
  for (char** n = names; *n; n++)
    for (int i = 0; i < count; i++)
      if (addconnection(*n, user, password, group) != 0) rc = -1;
  strlistfree(names);
  return rc;
}

// ---- pure helpers ------------------------------------------------------------------------

int dbpool::dbmstype(const char* name) {
  if (!name) return DBT_MSSQL;
  if (strstr(name, "Microsoft SQL Server")) return DBT_MSSQL;
  if (strstr(name, "Sybase") || strcasecmp(name, "SQL Server") == 0 || strcasecmp(name, "ASE") == 0)
    return DBT_SYBASE;
  if (strstr(name, "ACCESS")) return DBT_ACCESS;
  if (strstr(name, "Oracle")) return DBT_ORACLE;
  if (strstr(name, "PostgreSQL")) return DBT_POSTGRES;
  if (strstr(name, "MySQL") || strstr(name, "MariaDB")) return DBT_MYSQL;
  return DBT_MSSQL;
}

dbverdict dbpool::classify(const char* sqlstate, int native, int dbtype) {
  const std::string state(sqlstate ? sqlstate : "");
  const std::string cls = state.substr(0, 2);
  // Connection gone before the statement ran: class 08, SQL Server's link-failure warnings, a
  // PostgreSQL session ended by the server (its transaction is aborted with it), and MariaDB's
  // client failing to send the statement at all ("server has gone away", write error).
  if (cls == "08") return DBV_LOST;
  if (cls == "01" && (native == 59 || native == 109 || native == 232)) return DBV_LOST;
  if (dbtype == DBT_POSTGRES && (state == "57P01" || state == "57P02")) return DBV_LOST;
  if (dbtype == DBT_MYSQL && (native == 2006 || native == 5014)) return DBV_LOST;
  if (state == "S0002") return DBV_DEAD;
  // MariaDB's max_statement_time, the statement time-out there: the session is fine.
  if (dbtype == DBT_MYSQL && native == 1969) return DBV_KEPT;
  static const char* const kept[] = {"00", "01", "02", "07", "0A", "22", "23", "24",
                                     "27", "2D", "33", "34", "37", "3C", "3D", "3F",
                                     "40", "42", "44", "51", "53", "54", "ZZ"};
  for (const char* k : kept)
    if (cls == k) return DBV_KEPT;
  if (state == "HYT00" || state == "S0001") return DBV_KEPT;
  if (cls == "S1" && dbtype != DBT_ORACLE) return DBV_KEPT;
  if (dbtype == DBT_ORACLE)
    for (int n : {955, 1430, 2260, 2275, 14452, 24344})
      if (native == n) return DBV_KEPT;
  return DBV_DEAD;
}

namespace {
// One "KEY=value;" attribute. A value holding ";", "{" or "}", or blanks at an end (which
// drivers trim), goes in braces with "}" doubled, so the driver reads it back unchanged.
bool attribute(std::string& out, const char* key, const char* what, const std::string& value,
               std::string& error) {
  if (value.size() > 128) {
    error = std::string("[dbpool] The ") + what + " is longer than 128 characters";
    return false;
  }
  out += key;
  out += '=';
  const bool braces = value.find_first_of(";{}") != std::string::npos ||
                      (!value.empty() && (value.front() == ' ' || value.back() == ' '));
  if (!braces) {
    out += value;
  } else {
    out += '{';
    for (char c : value) {
      out += c;
      if (c == '}') out += '}';
    }
    out += '}';
  }
  out += ';';
  return true;
}
}  // namespace

bool dbpool::connectstring(const char* dsn, const char* user, const char* password, const char* app,
                           std::string& out, std::string& error, int logintimeout,
                           int readtimeout) {
  db_wipe(out);
  error.clear();
  // No blanks between attributes: the PostgreSQL driver takes " UID" for an unknown key.
  std::string s;
  s.reserve(4 * (2 * 128 + 8) + 64);  // no reallocation leaves a copy of the password behind
  bool ok = attribute(s, "DSN", "data source name", dsn ? dsn : "", error) &&
            attribute(s, "UID", "user name", user ? user : "", error) &&
            attribute(s, "PWD", "password", password ? password : "", error) &&
            attribute(s, "APP", "application name", app ? app : "", error);
  if (ok && logintimeout > 0) {
    const std::string n = std::to_string(logintimeout);
    s += "CONN_TIMEOUT=" + n + ";WRITE_TIMEOUT=" + n + ";";
  }
  if (ok && readtimeout > 0) s += "READ_TIMEOUT=" + std::to_string(readtimeout) + ";";
  if (ok) out = s;
  db_wipe(s);
  return ok;
}
