// ODBC connection pool: G groups of N pooled connections, opened lazily on first use and
// reopened when a failure shows them dead; a datasource monitor thread that retests data
// sources which failed; `dbpool::query`, one statement context on one pooled connection, with
// transactions and typed column access; SQL text helpers per database product.
//
// Position p of group g has the pool index g * N + p. A query holds its position (busy flag and
// slot mutex) from construction until destruction and belongs to the thread that created it.
// Every driver call of a position runs on a thread of that position and is waited for only until
// its deadline; a position whose call passed it fails with HYT00 and is set aside (never handed
// out) until the call returns and its session is dropped. A query outside a transaction then
// takes another position for its next statement.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct aaContext;
struct event_ms;
struct dbconn;  // dbpool/dbpool_internal.h
struct dbbound;
struct dbreturns;
struct dbslot;
struct dbgroup;
struct dbcol;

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
  DBV_LOST,  // the session is gone: reconnect before the next statement, never resend this one
};

// A date-time value for dbpool::query::addField, which has integer forms of the same width.
struct dbtime {
  explicit dbtime(time_t v) : t(v) {}
  time_t t;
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

  // Adds one connection per blank-separated data source name to the group; no connection is
  // opened here. Names and logins lose surrounding blanks, CR and LF. 0, or -1.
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
  int getlogintimeout() const { return logintimeout; }
  // Seconds a statement without a time-out of its own may run: every session gets it as the
  // server's own statement limit (unless the server's is shorter), and a call the server leaves
  // unanswered a margin longer sets its position aside (with a time-out, the time-out and the
  // margin); 300 unless set. Takes effect for sessions opened afterwards. 0, or -1 for a value
  // below 1.
  int setwaitlimit(int seconds);
  void freeconnection(int index);

  // Pool index of a position now held by the caller, or -3.
  int tryconnection(int group, bool& alloffline);
  // The core of every statement (dbexec.cpp): takes or uses a position, connects it when needed,
  // runs the text. The pool index used (the caller reads its status), or -3.
  int SQLExec(int connection, int group, int wait, const char* text, int timeout, bool& alloffline);

  // Datasource monitor. 0 started, 1 already running or nothing ever added, -1 no thread.
  int startmonitor(bool wait, monitor_callback callback, void* user);
  int startmonitor(bool wait);
  void stopmonitor();
  void markdsn(bool valid, const char* name);
  // Data source name -> "OK", its connect error, or "Marked invalid"; the caller frees it.
  aaContext* groupstatus(int group);
  bool grouponline(int group);

  // Result columns by pool index.
  int SQLDescribe(int index);
  int SQLBindAny(int index, const char* name, SWORD type);
  int SQLBindAll(int index, SWORD type);
  char* SQLGet(int index, const char* name);
  void* SQLGetPointer(int index, const char* name);

  // Pure helpers.
  // Database type from SQL_DBMS_NAME.
  static int dbmstype(const char* name);
  static dbverdict classify(const char* sqlstate, int native, int dbtype);
  // "DSN=...;UID=...;PWD=...;APP=...;" with values braced where they need it, then, for a
  // login time-out above 0, "CONN_TIMEOUT=n;WRITE_TIMEOUT=n;" and, for a read time-out above 0,
  // "READ_TIMEOUT=n;": MariaDB's driver bounds its waits only by its own options (other drivers
  // ignore the keys), so a session the pool gave up on usually ends by itself. False with a
  // message when a value cannot be written.
  static bool connectstring(const char* dsn, const char* user, const char* password,
                            const char* app, std::string& out, std::string& error,
                            int logintimeout = 0, int readtimeout = 0);
  // Positions of the group whose driver call passed its deadline and still runs: set aside, not
  // handed out until the call returns and the session is dropped.
  int setaside(int group);
  // Date-time literal for the type into buf (at least 72 bytes); "NULL" when the time has no
  // local form.
  static char* datetext(time_t t, char* buf, int dbtype);
  // kind 1: current date and time, 2: current user. NULL for other kinds and types.
  static const char* sqlfunction(int kind, int dbtype);
  // NULL when the identifier can go unquoted (a letter, then letters, digits and "_").
  static const char* quotechar(int dbtype, const char* ident, bool opening);
  // The identifier as the type writes it: bare when it may be, else quoted with the closing
  // quote character doubled inside. Empty when the type has no quote characters and the name
  // needs them, and when the name holds a byte beyond ASCII and the type closes with a quote
  // character ("`", "]") that a double-byte client character set could take into a character.
  static std::string quotename(int dbtype, const char* ident);
  static const char* dbtypename(int dbtype);
  static time_t ts2time(const TIMESTAMP_STRUCT& ts, bool dateonly);

  const int groups;
  const int dbmaxgroupconns;
  const int total;
  std::vector<std::unique_ptr<dbconn>> pool;   // by pool index; empty until filled
  std::vector<std::unique_ptr<dbslot>> slots;  // by pool index
  std::vector<std::unique_ptr<dbgroup>> dbgroupinfo;

private:
  int acquire(int group, int wait, bool& alloffline);
  // listing: a failure lists the data source for the monitor (not for the monitor's own tests).
  void connectstep(dbconn& c, int timeout, bool listing = true);
  bool opensession(dbconn& c, const dbbound& b);
  bool preparesession(dbconn& c, int timeout, const dbbound& b);
  void connectfailed(dbconn& c, bool listing);
  void settimeout(dbconn& c, int timeout, const dbbound& b);
  void readdialect(dbconn& c, const dbbound& b);
  // Hands a held position that was set aside back once its call has returned.
  void giveback(int index);
  // The bound of a call on the current statement of the record.
  dbbound callbound(const dbconn& c, const char* during) const;
  bool verify(dbconn& c);
  // bound: seconds the server may stay silent, 0 for the statement's own bound (stallbound).
  dbverdict statementstep(dbconn& c, const char* text, int timeout, int bound = 0);
  int stallbound(int timeout) const;
  void listfailed(const dbconn& c);
  void monitorloop();
  void monitorpause(int ms);
  void testdsn(const dbconn& c, aaContext* tests);
  std::vector<const dbconn*> listed(aaContext* work);
  static void* monitor_entry(void* arg);

  int constructed = 0;
  std::shared_ptr<dbreturns> returns;  // lets a set-aside position come back while the pool lives
  std::mutex poolmutex;
  std::mutex failedmutex;
  std::string appname;
  bool hasapp = false;
  std::string initsql;
  int logintimeout = 5;
  int waitlimit = 300;
  aaContext* failed = nullptr;  // data source name -> last connect error ("" untested)
  event_ms* poolevent = nullptr;
  std::atomic<bool> monitorstop{false};
  std::atomic<bool> monitorrunning{false};
  std::atomic<bool> firstpass{false};
  std::atomic<unsigned> listings{0};  // connect failures of queries listed for the monitor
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
  long rowcount();
  // 0 when there is none or it cannot be read; -1 on Access.
  long identity();
  // Table and column are bare names (a letter or "_", then letters, digits and "_"); anything
  // else is refused. -1 on failure, 0 when there is no identity.
  long identity(const char* table, const char* column);
  bool procs(const char* pattern);
  bool procParms(const char* name);
  int putdata(void* data, int length);
  bool exec_putBinary(const char* text, void* data, int length);
  void freeresult();
  int SQLErr(bool statement);

  // Result columns: by name after a bind (the buffers belong to the pool), or by number with
  // SQLGetData.
  int colcount();
  int colType(int column);
  int colType(const char* name);
  int colType(const char* name, char*& type);
  int colSize(const char* name);
  int getSize(const char* name);
  bool colExists(const char* name);
  bool quoted(const char* name);
  int colScale(const char* name);
  const char* colFirst();
  const char* colNext();
  int bindChar(const char* name);
  int bindInt(const char* name);
  int bindDouble(const char* name);
  int bindInt64(const char* name);
  int bindDateTime(const char* name);
  int bindBinary(const char* name);
  int bindAny(const char* name, SWORD type);
  int bindAllChar();
  int bindAll();
  int bindAllAny(SWORD type);
  char* get(const char* name);
  void* getPointer(const char* name);
  int getInt0(const char* name);
  int64_t getInt640(const char* name);
  double getDouble0(const char* name);
  time_t getDateTime(const char* name);
  time_t getDate(const char* name);
  // Characters placed in buf (at most length - 1, NUL-terminated); a longer value is cut and
  // flagged with SQLSTATE "01004". 0 and an empty buffer for NULL; -1 when the read failed.
  int get(int column, char* buf, int length);
  // Bytes placed in buf (at most length), flagged the same way.
  int getBinary(int column, char* buf, int length);
  int getInt0(int column);
  int64_t getInt640(int column);
  double getDouble0(int column);
  time_t getDateTime(int column);

  // SQL text. A text value is written so that it means exactly its bytes whatever the session
  // does to its modes and character set after connecting: on PostgreSQL as E'...' with quotes
  // and backslashes doubled and every character beyond ASCII as a Unicode escape (the value must
  // be UTF-8); on MariaDB as its bytes in hex behind the session's character-set introducer
  // (_utf8mb4 X'...'), about twice the value's length; elsewhere between single quotes with
  // single quotes doubled. A maximum counts source bytes and never cuts a character. Without a
  // connection whose server is known the query first tries to get one; failing that, or for a
  // value the form cannot carry, the text forms write nothing and give -1 (escapelen too). The
  // unbounded forms trust the caller for room: size the buffer with escapelen, never guess.
  // The length of the value as a literal less two (a caller adds 2, as for the quotes).
  int escapelen(const char* text);
  static void addField(char* text, bool comma);
  int addField(char* text, bool comma, const char* value, int max);
  static void addField(char* text, bool comma, int64_t value);
  static void addField(char* text, bool comma, int64_t value, int64_t nullmarker);
  static void addField(char* text, bool comma, unsigned int value);
  static void addField(char* text, bool comma, unsigned int value, unsigned int nullmarker);
  static void addField(char* text, bool comma, int value);
  static void addField(char* text, bool comma, int value, int nullmarker);
  static void addField(char* text, bool comma, double value);
  static void addField(char* text, bool comma, int precision, double value);
  static void addField(char* text, bool comma, dbtime value, int dbtype);
  void addField(char* text, bool comma, dbtime value);
  // Bounded: 0, or -1 with buffer and position untouched when the value does not fit.
  static int addField(char* buf, int size, int& pos, bool comma);
  int addField(char* buf, int size, int& pos, bool comma, const char* value, int max);
  int addField(char* buf, int size, int& pos, bool comma, const char* value);
  static int addField(char* buf, int size, int& pos, bool comma, int precision, double value);
  static int addField(char* buf, int size, int& pos, bool comma, double value);
  static int addField(char* buf, int size, int& pos, bool comma, dbtime value, int dbtype);
  int addField(char* buf, int size, int& pos, bool comma, dbtime value);
  static int addField(char* buf, int size, int& pos, bool comma, int64_t value);
  static int addField(char* buf, int size, int& pos, bool comma, int64_t value, int64_t nullmarker);
  static int addField(char* buf, int size, int& pos, bool comma, unsigned int value);
  static int addField(char* buf, int size, int& pos, bool comma, unsigned int value,
                      unsigned int nullmarker);
  static int addField(char* buf, int size, int& pos, bool comma, int value);
  static int addField(char* buf, int size, int& pos, bool comma, int value, int nullmarker);
  char* datetext(time_t t, char* buf);
  const char* sqlfunction(int kind);
  time_t DBDate();

  dbpool* dp;
  int connection;

private:
  dbconn& conn();
  const dbconn* dialect();
  void release();
  int endtrans(SQLSMALLINT completion);
  long readident(const char* text, bool failure);
  dbcol* column(const char* name);
  SQLRETURN getdata(int column, SWORD type, void* buf, SQLLEN length, SQLLEN& ind);
  // A held position that was set aside is let go (outside a transaction): the next statement
  // takes another.
  void leavecut();
  // A catalogue question on the statement: the one call differs.
  bool catalogue(std::function<SQLRETURN(SQLHSTMT)> call);

  int grp;
  int wait;
  int stmttimeout = 0;
  bool alloffline = false;
  std::string msgcopy;
  bool hasmsgcopy = false;
};
