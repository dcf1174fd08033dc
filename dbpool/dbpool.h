// ODBC connection pool: G groups of N pooled connections, opened lazily on first use and
// reopened when a failure shows them dead; a datasource monitor thread that retests data
// sources which failed; `dbpool::query`, one statement context on one pooled connection, with
// transactions and typed column access; SQL text helpers per database product.
//
// Position p of group g has the pool index g * N + p. A query holds its position (busy flag and
// slot mutex) from construction until destruction and belongs to the thread that created it.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct aaContext;
struct event_ms;
struct dbconn;   // dbpool/dbpool_internal.h
struct dbslot;
struct dbgroup;

// Database type codes (also "DBType" of the ODBC data-source pages).
enum : unsigned char {
  DBT_UNKNOWN = 0,
  DBT_MSSQL = 1,
  DBT_ACCESS = 2,
  DBT_SYBASE = 3,
  DBT_ORACLE = 4,
  DBT_MYSQL = 5,
  DBT_POSTGRES = 6,
};

// Verdict on a failed statement.
enum dbverdict {
  DBV_KEPT,  // the connection is fine
  DBV_DEAD,  // reconnect before the next statement; this one may have taken effect
  DBV_LOST,  // the connection was gone before the statement could take effect: safe to rerun
};

// Connection arguments of dbpool::SQLExec besides a pool index.
enum { DBC_NONE = -3, DBC_TAKE = -2, DBC_TAKE_RUN = -1 };

class dbpool {
public:
  typedef void (*monitor_callback)(dbpool*, void*);
  class query;

  dbpool(int conns, int groups, const char* app);
  dbpool(int conns, int groups);
  // NULL when construction threw (memory).
  static dbpool* create(int conns, int groups, const char* app);
  static dbpool* create(int conns, int groups);
  ~dbpool();
  dbpool(const dbpool&) = delete;
  dbpool& operator=(const dbpool&) = delete;

  // Adds one connection per blank-separated data source name to the group. 0, or -1.
  int addconnection(const char* list, const char* user, const char* password, int group);
  // count connections per name: the whole list count times (A, B, A, B) or each name count
  // times in turn (A, A, B, B). 0, or -1 when any add failed.
  int addconnections(const char* list, const char* user, const char* password, int group, int count,
                     bool whole);
  // Statement run once after every successful connect; NULL clears it. 0, or -1.
  int setinitsql(const char* text);
  // Seconds a connect may take before the driver gives up (every connect, the monitor's
  // included); 5 unless set. 0, or -1 for a value below 1.
  int setlogintimeout(int seconds);
  void freeconnection(int index);

  // Pool index of a position now held by the caller, or -3.
  int tryconnection(int group, bool& alloffline);
  // The core of every statement: see dbpool.cpp. The pool index used, or -3.
  int SQLExec(int connection, int group, int wait, const char* text, int timeout, bool& alloffline);

  // Datasource monitor. 0 started, 1 already running or nothing ever added, -1 no thread.
  int startmonitor(bool wait, monitor_callback callback, void* user);
  int startmonitor(bool wait);
  void stopmonitor();
  void markdsn(bool valid, const char* name);
  // Data source name -> "OK", its connect error, or "Marked invalid"; the caller frees it.
  aaContext* groupstatus(int group);
  bool grouponline(int group);

  // Pure helpers.
  // Database type from SQL_DBMS_NAME.
  static int dbmstype(const char* name);
  static dbverdict classify(const char* sqlstate, int native, int dbtype);
  // "DSN=...;UID=...;PWD=...;APP=...;" with values braced where they need it. False with a
  // message when a value cannot be written.
  static bool connectstring(const char* dsn, const char* user, const char* password, const char* app,
                            std::string& out, std::string& error);

  const int groups;
  const int dbmaxgroupconns;
  const int total;
  std::vector<std::unique_ptr<dbconn>> pool;      // by pool index; empty until filled
  std::vector<std::unique_ptr<dbslot>> slots;     // by pool index
  std::vector<std::unique_ptr<dbgroup>> dbgroupinfo;

private:
  int acquire(int group, int wait, bool& alloffline);
  void connectstep(dbconn& c, int timeout);
  dbverdict statementstep(dbconn& c, const char* text, int timeout);
  void listfailed(const dbconn& c);
  void monitorloop();
  void testdsn(const dbconn& c, aaContext* tests);
  static void* monitor_entry(void* arg);

  int constructed = 0;
  std::mutex poolmutex;
  std::mutex failedmutex;
  std::string appname;
  bool hasapp = false;
  std::string initsql;
  int logintimeout = 5;
  aaContext* failed = nullptr;  // data source name -> last connect error ("" untested)
  event_ms* poolevent = nullptr;
  std::atomic<bool> monitorstop{false};
  std::atomic<bool> monitorrunning{false};
  std::atomic<bool> firstpass{false};
  monitor_callback callback = nullptr;
  void* callbackuser = nullptr;
};

class dbpool::query {
public:
  query(dbpool* pool, int group, int wait);
  query(dbpool* pool, int group, int wait, const char* text);
  static query* create(dbpool* pool, int group, int wait);
  static query* create(dbpool* pool, int group, int wait, const char* text);
  ~query();
  query(const query&) = delete;
  query& operator=(const query&) = delete;

  bool good();
  bool bad();
  bool useable();
  int dbm();
  bool intrans();
  const char* msgSQLState();
  int msgNative();
  const char* msg();
  SQLHENV henv();
  SQLHDBC hdbc();
  SQLHSTMT hstmt();
  int timeout() const { return stmttimeout; }
  void setTimeout(int seconds) { stmttimeout = seconds; }
  int group() const { return grp; }

  bool exec(const char* text);
  bool check();
  bool fetch(int& rc);
  bool moreResults(int& rc);
  int trans_begin();
  int trans_commit();
  int trans_rollback();
  void freeresult();
  int SQLErr(bool statement);

  dbpool* dp;
  int connection;

private:
  dbconn& conn();
  void release();
  int endtrans(SQLSMALLINT completion);

  int grp;
  int wait;
  int stmttimeout = 0;
  bool alloffline = false;
  std::string msgcopy;
  bool hasmsgcopy = false;
};
