#include "dbpool/dbpool.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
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

// ---- stall watchdog -------------------------------------------------------------------------

namespace {
// The sockets a thread is blocked on, read from the system call it is in: the drivers wait with
// poll() (or a plain read) on their session's socket. Empty when the thread is not waiting in
// one of those calls right now.
std::vector<int> blockedsockets(pid_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  FILE* f = fopen(path, "re");
  if (!f) return {};
  long nr = -1;
  unsigned long a[6] = {0};
  const int n =
      fscanf(f, "%ld %lx %lx %lx %lx %lx %lx", &nr, &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]);
  fclose(f);
  if (n < 3) return {};
  std::vector<int> fds;
  if (nr == SYS_poll || nr == SYS_ppoll) {
    // The array lives in the blocked thread's memory: copied by the kernel, which fails
    // cleanly if the call has just ended and the memory is gone.
    pollfd p[16];
    const size_t count = std::min<unsigned long>(a[1], 16);
    iovec local{p, count * sizeof(pollfd)};
    iovec remote{reinterpret_cast<void*>(a[0]), count * sizeof(pollfd)};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) ==
        static_cast<ssize_t>(count * sizeof(pollfd)))
      for (size_t i = 0; i < count; i++) fds.push_back(p[i].fd);
  } else if (nr == SYS_read || nr == SYS_recvfrom || nr == SYS_recvmsg || nr == SYS_write ||
             nr == SYS_sendto || nr == SYS_sendmsg || nr == SYS_connect) {
    fds.push_back(static_cast<int>(a[0]));
  }
  std::vector<int> sockets;
  for (int fd : fds) {
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) sockets.push_back(fd);
  }
  return sockets;
}

// One thread for the process, started with the first guard and never ended: guards are armed
// from any pool's threads, and at exit one may still be armed.
class watchdog {
public:
  static watchdog& get() {
    static watchdog* w = new watchdog;
    return *w;
  }
  void arm(dbstall* s) {
    std::lock_guard<std::mutex> lock(mutex);
    armed.push_back(s);
    if (s->deadline < next) wake.notify_one();
  }
  // Returns once no cut is in progress (cuts happen under the mutex).
  void settle() { std::lock_guard<std::mutex> lock(mutex); }
  // Once this returns the watchdog no longer touches the guard or its thread.
  void disarm(dbstall* s) {
    std::lock_guard<std::mutex> lock(mutex);
    armed.remove(s);
  }

private:
  using clock = std::chrono::steady_clock;
  watchdog() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      const auto now = clock::now();
      next = clock::time_point::max();
      for (auto it = armed.begin(); it != armed.end();) {
        dbstall* s = *it;
        if (s->deadline <= now) {
          // The guarded thread is still inside its call (disarming needs this mutex), so the
          // socket it waits on is its session's.
          bool cut = false;
          for (int fd : blockedsockets(s->tid)) cut = shutdown(fd, SHUT_RDWR) == 0 || cut;
          if (cut) {
            s->hasfired = true;
            it = armed.erase(it);
            continue;
          }
          // Between two waits of the driver: look again shortly.
          s->deadline = now + std::chrono::milliseconds(100);
        }
        next = std::min(next, s->deadline);
        ++it;
      }
      if (next == clock::time_point::max())
        wake.wait(lock);
      else
        wake.wait_until(lock, next);
    }
  }

  std::mutex mutex;
  std::condition_variable wake;
  std::list<dbstall*> armed;
  clock::time_point next = clock::time_point::max();
};
}  // namespace

dbstall::dbstall(int seconds) : bound(seconds) {
  if (seconds <= 0) return;
  tid = static_cast<pid_t>(syscall(SYS_gettid));
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  watchdog::get().arm(this);
}

bool dbstall::fired() const {
  if (bound <= 0) return false;
  watchdog::get().settle();
  return hasfired.load();
}

dbstall::~dbstall() {
  if (bound > 0) watchdog::get().disarm(this);
}

// ---- connection record -------------------------------------------------------------------

dbconn::~dbconn() {
  freecols();
  db_wipe(password);
  if (drvconnected) {
    // A server that stopped answering does not hold up the pool's destruction.
    dbstall guard(DB_RELEASE_BOUND);
    SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK);
    dropdriver();
  }
  if (hstmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, hstmt);
  if (hdbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  if (henv != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, henv);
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
  SQLCHAR state[6] = {0};
  SQLINTEGER code = 0;
  SQLCHAR text[DB_MSGSIZE] = {0};
  SQLSMALLINT len = 0;
  if (!succeeded(SQLGetDiagRec(type, handle, 1, state, &code, text, sizeof text, &len)))
    return false;
  setfailure(reinterpret_cast<char*>(state), code, reinterpret_cast<char*>(text));
  return true;
}

void dbconn::freecols() {
  aa_free(aaCols);
  aaCols = nullptr;
}

void dbconn::dropdriver() {
  if (hstmt != SQL_NULL_HSTMT) {
    SQLFreeStmt(hstmt, SQL_CLOSE);
    SQLFreeHandle(SQL_HANDLE_STMT, hstmt);
    hstmt = SQL_NULL_HSTMT;
  }
  freecols();
  SQLDisconnect(hdbc);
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
  pool[index].reset();  // the record's destructor rolls back, disconnects and frees its handles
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

// The socket of a session whose server stopped answering was shut down by its guard: the session
// is given up, and the failure says why (the driver only saw the connection end).
void dbpool::abandon(dbconn& c, const dbstall& guard, const char* during) {
  const std::string text = "[dbpool] The server did not answer within " +
                           std::to_string(guard.seconds()) + " seconds " + during +
                           "; the connection was closed";
  c.setfailure(DB_SILENT_STATE, 0, text.c_str());
  c.status = false;
  c.connected = false;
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
                           std::string& out, std::string& error, int logintimeout) {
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
  if (ok) out = s;
  db_wipe(s);
  return ok;
}
