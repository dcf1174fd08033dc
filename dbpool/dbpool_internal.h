// Records of the connection pool, shared by its units (and by white-box tests).
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "dbpool/dbpool.h"

struct aaContext;
struct event_ms;

// Room for a driver message (2,047 characters and a NUL).
constexpr int DB_MSGSIZE = 2048;

// An ODBC call's result counts as success, with or without diagnostics to read.
inline bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// One column of the current result, in the connection's column table.
struct dbcol {
  int number = 0;        // 1 for the first column
  int size = 0;          // described size, 1 .. 32,768
  SQLLEN ind = 0;        // length/indicator written by the driver; SQL_NULL_DATA for NULL
  int sqltype = 0;       // SQL type code as described
  SWORD ctype = 0;       // buffer type of the binding
  char* data = nullptr;  // bound buffer, owned
  size_t alloc = 0;      // its size: the larger of the column size and the buffer type's, + 8
};

// One filled position. Used only by the thread whose query holds the position; the monitor
// reads the name and the login, which never change after the add.
struct dbconn {
  SQLHSTMT hstmt = SQL_NULL_HSTMT;
  SQLHDBC hdbc = SQL_NULL_HDBC;
  SQLHENV henv = SQL_NULL_HENV;
  std::string dsn;
  std::string user;
  std::string password;
  bool hasuser = false;
  bool haspassword = false;
  std::string lastmsg;
  bool hasmsg = false;
  int native = 0;
  int timeout = 0;  // statement time-out in force on hstmt; -1 not known yet
  unsigned char dbtype = DBT_UNKNOWN;
  bool status = false;
  bool connected = false;
  bool stmtopen = false;
  bool drvconnected = false;
  bool intrans = false;
  // A statement of the open transaction failed so that the server will not commit all of it
  // (the session ended, or the server rolled the transaction back): the commit must fail.
  bool transbroken = false;
  // The session answered since the position was taken: a loss found later may have come in
  // the middle of a statement.
  bool verified = false;
  std::chrono::steady_clock::time_point answered;  // the session's last success
  // The liveness question went unanswered: the next connect is not tried for this statement.
  bool silent = false;
  // Whether text literals can be written for the session, learnt at every connect.
  bool dialectknown = false;
  // MariaDB: the session's character set at connect, the introducer of every text literal.
  // PostgreSQL: the database's encoding (server_encoding).
  std::string charset;
  char sqlstate[6] = {0};
  aaContext* aaCols = nullptr;

  dbconn() = default;
  ~dbconn();
  dbconn(const dbconn&) = delete;
  dbconn& operator=(const dbconn&) = delete;

  void setfailure(const char* state, int nativecode, const char* text);
  void clearmessage() {
    lastmsg.clear();
    hasmsg = false;
  }
  // Reads the first diagnostic record of the handle into the record. False when there is none.
  bool readdiag(SQLSMALLINT type, SQLHANDLE handle);
  void freecols();
  // Closes and drops the statement and disconnects the driver.
  void dropdriver();
};

struct dbslot {
  std::atomic<bool> busy{false};
  std::mutex mutex;  // held by the thread whose query holds the position
  std::atomic<bool> valid{true};
};

struct dbgroup {
  std::atomic<int> size{0};   // positions filled; published after the position is complete
  event_ms* event = nullptr;  // signalled when a position is freed or added
};

// Records a failure of a statement run inside the pool's transaction (any statement path):
// marks the transaction broken when the server will not commit all of it.
void failedintrans(dbconn& c, dbverdict v);

// Bounds a blocking driver call made on the calling thread. Once a session is up the drivers wait
// for the server with no limit of their own (the PostgreSQL driver's setup statements run after
// libpq's connect time-out has ended), and a stopped server still acknowledges every packet, so
// no socket option ends the wait. When the guard is still armed at its deadline, a watchdog thread
// shuts down the socket this thread is blocked on: the driver's wait ends as a lost connection,
// and fired() tells the caller to report a time-out and give the session up.
class dbstall {
public:
  explicit dbstall(int seconds);  // 0 or less: no bound
  ~dbstall();
  dbstall(const dbstall&) = delete;
  dbstall& operator=(const dbstall&) = delete;
  // Waits for a cut in progress: the blocked call can end before the watchdog has marked it.
  bool fired() const;
  int seconds() const { return bound; }

  // Watchdog side; guarded by the watchdog's mutex.
  pid_t tid = 0;
  std::chrono::steady_clock::time_point deadline;
  std::atomic<bool> hasfired{false};

private:
  int bound;
};

// Margins over a time-out before a silent server's session is given up: a connect may take the
// login time-out and a little; a statement is left to the server's own time-out first.
constexpr int DB_CONNECT_MARGIN = 2;
constexpr int DB_STATEMENT_MARGIN = 3;
// The state of a failure whose server stopped answering.
constexpr const char* DB_SILENT_STATE = "HYT00";
// Seconds the rollback and disconnect of a position being freed may wait for the server.
constexpr int DB_RELEASE_BOUND = 5;

// Overwrites a secret before its memory goes back.
void db_wipe(std::string& s);

// A connection record with its own environment and connection handle (no connection opened), or
// null.
std::unique_ptr<dbconn> db_newconn(const std::string& name, const char* user, const char* password);

// Column table: case-insensitive, values are dbcol records it owns.
aaContext* db_newcols();
