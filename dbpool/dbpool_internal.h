// Records of the connection pool, shared by its units (and by white-box tests).
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

using dbclock = std::chrono::steady_clock;

// The thread on which every driver call of one connection record runs, started with the first
// call. The caller waits for a call only until its deadline: no driver, server, resolver or
// stopped process can hold the caller longer, on any platform, whatever the driver waits in.
class dbworker {
public:
  dbworker() = default;
  // An idle thread is joined (its exit handlers run now, not at the process's end); one still
  // inside a call is left to end by itself after it.
  ~dbworker();
  dbworker(const dbworker&) = delete;
  dbworker& operator=(const dbworker&) = delete;
  // Runs the job on the thread. True when it returned by the deadline (also when it returned
  // just as the deadline passed: its result wins); false while it still runs, or when no
  // thread could be started. On the thread itself the job runs at once.
  bool run(std::function<void()> job, dbclock::time_point deadline);
  // Queues the job behind the ones before it, without waiting.
  void post(std::function<void()> job);
  // Starts the thread when it is not running; false when no thread can be had.
  bool start();
  // No job is queued or running: nothing on the thread refers to the record.
  bool idle();
  struct state;

private:
  std::shared_ptr<state> s;
  std::thread thread;
};

// What the driver calls of one bounded call hand back. Written on the record's thread, read by
// the caller once the call returned; a call the caller gave up on may still write it, so the
// caller reads it only after a call that returned.
struct dbio {
  SQLHSTMT hstmt = SQL_NULL_HSTMT;
  SQLSMALLINT count = 0;
  SQLSMALLINT type = 0;
  SQLSMALLINT digits = 0;
  SQLSMALLINT len = 0;
  SQLULEN size = 0;
  SQLLEN n = 0;
  std::string name;
  std::vector<char> buf;  // the caller's input or output, copied: its own may be gone
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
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
  // Whether text literals can be written for the session, learnt at every connect.
  bool dialectknown = false;
  // MariaDB: the session's character set at connect, the introducer of every text literal.
  // PostgreSQL: the database's encoding (server_encoding).
  std::string charset;
  char sqlstate[6] = {0};
  aaContext* aaCols = nullptr;
  // A call passed its deadline and may still run: every later call fails at once, and nothing
  // the call may touch (handles, column buffers, io) is used or freed until the record's thread
  // has dropped the session. Caller side.
  bool cut = false;
  // The call given up on still runs (cleared by the record's thread once the session is dropped).
  std::atomic<bool> pending{false};
  dbio io;
  dbworker worker;  // last: joined before the handles and buffers the calls use are gone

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
  // The failure of a call that did not succeed: its diagnostics, or the fallback text when there
  // are none. A cut record keeps its time-out failure.
  void diag(SQLSMALLINT type, SQLHANDLE handle, const char* fallback);
  void freecols();
  // Closes and drops the statement and disconnects the driver; on the record's thread, bounded.
  void dropdriver();
  // The same, called on the record's thread itself.
  void dropsession();
  // Rolls back, disconnects and frees every handle; on the record's thread.
  void freehandles();
};

struct dbslot {
  std::atomic<bool> busy{false};
  std::mutex mutex;  // held by the thread whose query holds the position
  std::atomic<bool> valid{true};
};

// Lets the thread of a set-aside position hand it back only while its pool lives.
struct dbreturns {
  std::mutex mutex;
  bool alive = true;
};

struct dbgroup {
  std::atomic<int> size{0};   // positions filled; published after the position is complete
  event_ms* event = nullptr;  // signalled when a position is freed or added
};

// SQL text as the driver functions take it (they do not write to it).
inline SQLCHAR* db_sqltext(const std::string& text) {
  return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

// Records a failure of a statement run inside the pool's transaction (any statement path):
// marks the transaction broken when the server will not commit all of it.
void failedintrans(dbconn& c, dbverdict v);

// How long a bounded call may take, and what its failure says when the deadline passes.
struct dbbound {
  dbclock::time_point deadline;
  int seconds;
  const char* during;  // "to the statement", "while the connection was opened", ...
  bool sent;           // a statement or a transaction's end may have reached the server
};
dbbound db_bound(int seconds, const char* during, bool sent = false);

// The one way a driver call is made: the calls run on the record's own thread and the caller
// waits until the deadline. The calls may touch only the record's handles, its column buffers,
// `io` and the session fields set while connecting, and capture nothing of the caller's by
// reference: at the deadline the caller goes on while they still run. The record is then cut
// (a time-out failure, HYT00, that says whether the statement's outcome is unknown), and once
// the calls return its thread drops the session. A cut record fails at once.
SQLRETURN db_call(dbconn& c, const dbbound& b, std::function<SQLRETURN()> calls);

// Records whose given-up call still runs, in the whole process (threads of pools already gone
// included); at DB_SETASIDE_LIMIT no connection is handed out or opened.
int db_setaside();
// Records' threads still running in the whole process, detached ones included: a program (or a
// test) that must not end while a driver still frees a session waits for none.
int db_workers();
constexpr int DB_SETASIDE_LIMIT = 16;
extern const char* const DB_SETASIDE_FULL;

// Frees a record: its session bounded by DB_RELEASE_BOUND; one still inside a call is handed to
// its own thread, which frees it when the call returns.
void db_free(dbconn* c);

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
