// The pool against servers that stop answering: private PostgreSQL and MariaDB servers, reached
// directly or through a relay that goes silent when the client sends a chosen statement, and the
// real servers stopped with SIGSTOP in the middle of a session. Every wait must end with a
// failure that says so; the times are printed for the record.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "dbpool/dbpool_internal.h"
#include "dbpool/dbtest.h"
#include "foundation/aacontext.h"
#include "tests/support/dbservers.h"
#include "tests/support/joined_thread.h"
#include "tests/support/stallproxy.h"
#include "tests/support/wait.h"
#include "velmoor/encryption.h"
#include "velmoor/radpages_harness.h"
#include "velmoor/radvalidate.h"

namespace {

using dbtest::seconds_since;
using testsupport::dbservers;
using testsupport::has;

using testsupport::stallproxy;

// A data source behind a relay that goes silent at the first statement holding `trigger`.
struct stallcase {
  const char* name;
  bool postgres;
  const char* trigger;
  const char* dsn;
  int listener;            // the relays' socket, bound before its port went into the ODBC files
  const char* extra = "";  // further keys of its data source
};

stallcase stallcases[] = {
    // The driver's own setup statement, right after the login.
    {"PostgreSQL setup", true, "DateStyle", "nvstallpgsetup", -1},
    // The pool's read of the session's character set, once the driver is done.
    {"MariaDB character-set read", false, "@@character_set_client", "nvstallmariamode", -1},
};

// A trigger no client sends.
constexpr const char* NEVER = "\x01never sent\x01";

// Data sources behind relays that the test silences at a chosen moment: PostgreSQL reading rows
// through a cursor (closing a result talks to the server), and MariaDB.
stallcase cmdsources[] = {
    {"MariaDB", false, NEVER, "nvstallmaria", -1},
    {"MariaDB batches", false, NEVER, "nvstallmariabatch", -1, "OPTION=67108864\n"},
    {"PostgreSQL cursor", true, NEVER, "nvstallpgcursor", -1, "UseDeclareFetch=1\nFetch=2\n"},
};
const stallcase& MARIA_RELAYED = cmdsources[0];
const stallcase& MARIA_BATCHES = cmdsources[1];  // multiple statements in one
const stallcase& PG_RELAYED = cmdsources[2];

// The relays' data sources go into the ODBC files before the first ODBC handle is made.
const bool sources_added = [] {
  auto& dbs = dbservers::get();
  auto add = [&](stallcase& c) {
    c.listener = stallproxy::listen_loopback();
    if (c.listener < 0) return false;
    testsupport::add_odbc_source(dbs.odbcdir(), c.dsn, c.postgres, stallproxy::port_of(c.listener));
    // Keys after a section's blank line still belong to it.
    std::ofstream(dbs.odbcdir() + "/odbc.ini", std::ios::app) << c.extra << "\n";
    return true;
  };
  for (auto& c : stallcases)
    if (!add(c)) return false;
  for (auto& c : cmdsources)
    if (!add(c)) return false;
  // A server known by a name only the resolver could give.
  std::ofstream(dbs.odbcdir() + "/odbc.ini", std::ios::app)
      << "[nvstallresolver]\nDriver=nv-postgres\nServername=db.nvstall.test\nPort=5432\n"
         "Database=nvtest\n\n";
  return true;
}();

constexpr int LOGIN = 2;  // the pools' login time-out, seconds
// Only a hang fails on time: a crowded machine may be slow.
constexpr double HANG = 4 * (LOGIN + 4) + 30;
// The settings validation's pool keeps the default login time-out; its connect is given up a
// margin later.
constexpr int VALIDATION_CONNECT = 5 + DB_CONNECT_MARGIN;

class DbPoolStall : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(sources_added);
    auto& dbs = dbservers::get();
    ASSERT_TRUE(dbs.postgres().ready()) << dbs.postgres().error();
    ASSERT_TRUE(dbs.mariadb().ready()) << dbs.mariadb().error();
  }
  // A set-aside position's thread still frees its driver session after the test's pool is
  // gone; the next test, and the leak check at exit, start only once every such thread ended.
  void TearDown() override {
    EXPECT_TRUE(testsupport::wait_until([] { return db_workers() == 0; }))
        << db_workers() << " pool thread(s) still running";
  }
  static std::unique_ptr<stallproxy> relay(const stallcase& c) {
    auto& dbs = dbservers::get();
    return std::make_unique<stallproxy>(stallproxy::listening{c.listener},
                                        c.postgres ? dbs.postgres().port() : dbs.mariadb().port(),
                                        c.trigger);
  }
  static std::unique_ptr<dbpool> pool(const char* dsn) {
    std::unique_ptr<dbpool> p(dbtest::newpool(dsn));
    p->setlogintimeout(LOGIN);
    return p;
  }
};

// The database settings of a server that validates through data source `dsn`, saved as the
// page saves them; "SAVED" or the page's answer.
std::string save_odbc_source(testsupport::radpages_server& server, const char* dsn) {
  return server.save({{"Mode", "1"},
                      {"ODBCDataSource", dsn},
                      {"UserName", dbservers::user},
                      {"Password", dbservers::password},
                      {"Password~type", "pw"}});
}

void report(const char* what, const char* name, double took) {
  printf("[ measured ] %s, %s: %.2f s\n", name, what, took);
}

// Query construction, the monitor's first pass and the query after it, and the pool's
// destruction while the monitor's test connect hangs: each ends with the time-out's failure.
TEST_F(DbPoolStall, EveryWaitOfMakingAConnectionEnds) {
  for (const auto& c : stallcases) {
    SCOPED_TRACE(c.name);
    auto proxy = relay(c);
    ASSERT_TRUE(proxy->ok());
    {
      auto p = pool(c.dsn);
      auto start = std::chrono::steady_clock::now();
      dbpool::query q(p.get(), 0, 1000);
      const double took = seconds_since(start);
      report("query construction", c.name, took);
      EXPECT_FALSE(q.good());
      EXPECT_TRUE(has(q.msg(), "did not answer within")) << q.msg();
      EXPECT_GE(took, LOGIN - 0.5);
      EXPECT_LT(took, HANG);
    }
    {
      auto p = pool(c.dsn);
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(p->startmonitor(true), 0);
      const double took = seconds_since(start);
      report("startmonitor(true)", c.name, took);
      EXPECT_GE(took, LOGIN - 0.5);
      EXPECT_LT(took, HANG);
      // The source is not called usable: the query fails at once with the monitor's text.
      start = std::chrono::steady_clock::now();
      dbpool::query q(p.get(), 0, 1000);
      EXPECT_FALSE(q.good());
      EXPECT_TRUE(has(q.msg(), "did not answer within")) << q.msg();
      EXPECT_LT(seconds_since(start), HANG);
    }
    {
      auto p = pool(c.dsn);
      const int before = proxy->stalled();
      EXPECT_EQ(p->startmonitor(false), 0);
      ASSERT_TRUE(testsupport::wait_until([&] { return proxy->stalled() > before; }));
      auto start = std::chrono::steady_clock::now();
      p.reset();
      const double took = seconds_since(start);
      report("pool destruction during the monitor's connect", c.name, took);
      EXPECT_LT(took, HANG);
    }
  }
}

// The settings validation (the write page) through the same relays ends with the failure.
TEST_F(DbPoolStall, ValidationEnds) {
  for (const auto& c : stallcases) {
    SCOPED_TRACE(c.name);
    auto proxy = relay(c);
    ASSERT_TRUE(proxy->ok());
    testsupport::radpages_server server("[Pellion]\n", rad_validate);
    ASSERT_EQ(save_odbc_source(server, c.dsn), "SAVED");
    auto start = std::chrono::steady_clock::now();
    const std::string msg = testsupport::radpages_server::message(server.request("write"));
    const double took = seconds_since(start);
    report("settings validation", c.name, took);
    EXPECT_TRUE(has(msg, "Error validating changes: [dbpool] The server did not answer within"))
        << msg;
    EXPECT_LT(took, 4 * VALIDATION_CONNECT + 30);
  }
}

// The key check of the validation gives up on a table another session holds locked: the
// database's time-out text, within the login time-out (velmoor's pools keep the default, 5 s).
TEST_F(DbPoolStall, ValidationGivesUpOnALockedKeyTable) {
  struct {
    dbtest::database db;
    const char* lock;
  } cases[] = {
      {dbtest::PG, "BEGIN; LOCK TABLE Configs IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(120);"},
      {dbtest::MARIA, "LOCK TABLES Configs WRITE; SELECT SLEEP(120);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db.dsn);
    auto& s = dbtest::server(c.db);
    const std::string key = "the right key 42";
    encryption e;
    e.setkey(key.c_str());
    char* verifier = e.encrypt(const_cast<char*>("Pellion check"));
    ASSERT_NE(verifier, nullptr);
    std::string out = s.sql(
        "DROP TABLE IF EXISTS Configs; CREATE TABLE Configs (ConfigID int, NumValue int, Data "
        "varchar(255)); INSERT INTO Configs VALUES (220, 0, '" +
        std::string(verifier) + "'), (221, 1, NULL);" +
        (c.db.postgres ? "ALTER TABLE Configs OWNER TO nvtest;" : ""));
    free(verifier);
    ASSERT_EQ(out.rfind("ERROR", 0), std::string::npos) << out;
    // The locking session runs in a client of its own until the test ends it.
    testsupport::joined_thread locker(
        [&] { s.sql(c.lock); },
        [&] {
          if (c.db.postgres) {
            s.sql(
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                "query LIKE '%pg_sleep(120)%' AND pid <> pg_backend_pid();");
            return;
          }
          const std::string id = s.sql(
              "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO "
              "LIKE 'SELECT SLEEP(120)%';");
          if (!id.empty()) s.sql("KILL " + id.substr(0, id.find('\n')) + ";");
        });
    const char* held =
        c.db.postgres
            ? "SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' AND granted AND "
              "relation = 'configs'::regclass;"
            : "SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT "
              "SLEEP(120)%';";
    EXPECT_TRUE(testsupport::wait_until([&] { return s.sql(held) == "1\n"; }));
    testsupport::radpages_server server("[Pellion]\n", rad_validate);
    {
      registry cm(server.common.c_str(), nullptr);
      cm.setcrypt("EKey", key.c_str());
    }
    ASSERT_EQ(save_odbc_source(server, c.db.dsn), "SAVED");
    auto start = std::chrono::steady_clock::now();
    const std::string msg = testsupport::radpages_server::message(server.request("write"));
    const double took = seconds_since(start);
    report("validation on a locked key table", c.db.dsn, took);
    EXPECT_TRUE(has(msg,
                    "Error validating changes: Error retrieving encryption key settings and "
                    "key verifier "))
        << msg;
    EXPECT_TRUE(has(msg, c.db.postgres ? "statement timeout" : "max_statement_time")) << msg;
    EXPECT_GE(took, 5 - 0.5);
    EXPECT_LT(took, 4 * 5 + 30);
    locker.join();
  }
}

// Whether every thread of the process has stopped: a SIGSTOP reaches a thread running on another
// processor a moment later, and a server thread could still answer in that moment.
bool all_threads_stopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (!d) return false;
  bool stopped = true;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');  // the name may hold spaces and parentheses
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'T')
      stopped = false;
  }
  closedir(d);
  return stopped;
}

// Sends SIGCONT on every way out of a test that stopped a process.
struct stopped {
  pid_t pid;
  explicit stopped(pid_t p) : pid(p) {
    kill(pid, SIGSTOP);
    testsupport::wait_until([&] { return all_threads_stopped(pid); });
  }
  ~stopped() { resume(); }
  void resume() {
    if (pid > 0) kill(pid, SIGCONT);
    pid = -1;
  }
};

// A statement on a session whose server stops answering (PostgreSQL: the session's backend;
// MariaDB: the whole server) ends with a failure; once the server runs again the pool serves the
// next statement. With no time-out of its own the pool's wait limit bounds it. A session handed
// on to a new query is asked whether it is alive first: that question is bounded by the login
// time-out, and its silence fails the statement without a second wait on a new connect.
TEST_F(DbPoolStall, StatementOnAStoppedServerEnds) {
  struct {
    dbtest::database db;
    int timeout;    // the statement's own, seconds
    int waitlimit;  // the pool's, seconds
    bool handedon;  // the statement is the first of a new query on the session
  } cases[] = {
      {dbtest::PG, 2, 300, false},  {dbtest::MARIA, 2, 300, false}, {dbtest::PG, 0, 2, false},
      {dbtest::MARIA, 0, 2, false}, {dbtest::PG, 2, 300, true},     {dbtest::MARIA, 2, 300, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.db.dsn) + " time-out " + std::to_string(c.timeout) +
                 (c.handedon ? ", handed on" : ""));
    std::unique_ptr<dbpool> p(dbtest::newpool(c.db.dsn));
    p->setwaitlimit(c.waitlimit);
    p->setlogintimeout(LOGIN);
    std::string session;
    if (c.handedon) {
      dbpool::query first(p.get(), 0, 1000);
      ASSERT_TRUE(first.exec(dbtest::sessionsql(c.db))) << first.msg();
      session = dbtest::scalar(first);
    }
    dbpool::query q(p.get(), 0, 1000);
    if (!c.handedon) {
      ASSERT_TRUE(q.exec(dbtest::sessionsql(c.db))) << q.msg();
      session = dbtest::scalar(q);
    }
    q.setTimeout(c.timeout);
    if (!c.handedon) {
      ASSERT_TRUE(q.exec("SELECT 1")) << q.msg();
    } else {
      // The server answers its own client: by then the session has been idle long enough that
      // the pool asks it before the next statement.
      ASSERT_EQ(dbtest::server(c.db).sql("SELECT 1;"), "1\n");
    }
    {
      stopped server(c.db.postgres ? std::stoi(session) : dbtest::server(c.db).pid());
      auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(q.exec("SELECT 2"));
      const double took = seconds_since(start);
      report("statement on a stopped server", c.db.dsn, took);
      EXPECT_TRUE(has(q.msg(), "did not answer within")) << q.msg();
      const int bound = c.handedon ? LOGIN : c.timeout > 0 ? c.timeout : c.waitlimit;
      EXPECT_GE(took, bound - 0.5);
      // A stopped server cannot end the statement at its own time-out: the pool's margin later
      // does (the question before a handed-on statement has no margin).
      EXPECT_LT(took, 4 * (c.handedon ? bound : bound + DB_STATEMENT_MARGIN) + 30);
    }
    EXPECT_TRUE(q.exec("SELECT 3")) << q.msg();
    EXPECT_EQ(dbtest::scalar(q), "3");
  }
}

// MariaDB's server-wide max_statement_time holds for a session without a time-out of its own,
// also after a statement that had one.
TEST_F(DbPoolStall, ServerStatementLimitHolds) {
  auto& s = dbservers::get().mariadb();
  constexpr int LIMIT = 2;
  ASSERT_EQ(s.sql("SET GLOBAL max_statement_time = " + std::to_string(LIMIT) + ";"), "");
  std::unique_ptr<dbpool> p(dbtest::newpool("nvmaria"));
  for (int before : {0, 10}) {
    SCOPED_TRACE("time-out before: " + std::to_string(before));
    dbpool::query q(p.get(), 0, 1000);
    q.setTimeout(before);
    ASSERT_TRUE(q.exec("SELECT 1")) << q.msg();
    q.setTimeout(0);
    auto start = std::chrono::steady_clock::now();
    // Interrupted, SLEEP gives 1 (or the statement fails with the time-out).
    const bool ran = q.exec("SELECT SLEEP(30)");
    const std::string value = ran ? dbtest::scalar(q) : q.msg();
    const double took = seconds_since(start);
    report("SLEEP(30) under max_statement_time=2", "nvmaria", took);
    EXPECT_TRUE(value == "1" || has(value, "max_statement_time")) << value;
    EXPECT_GE(took, LIMIT - 0.5);
    EXPECT_LT(took, 4 * LIMIT + 30);
  }
  s.sql("SET GLOBAL max_statement_time = 0;");
}

// ---- the relay silent at the next client command ----------------------------------------

// What the test does on the query once the relay has gone silent.
enum class stallop { bind, columns, destroy, nextexec, transbegin, moreresults };

struct opcase {
  const char* name;
  const stallcase* source;
  const char* setup;  // runs while the relay still forwards
  stallop op;
  bool talks;  // the driver asks the server here, so only the time-out can end the call
};

const opcase opcases[] = {
    // The PostgreSQL driver asks the catalogue about the column.
    {"bindInt on a table column", &PG_RELAYED, "SELECT n FROM stallrows", stallop::bind, true},
    {"bindInt on a table column", &MARIA_RELAYED, "SELECT n FROM stallrows", stallop::bind, false},
    // The column listing describes the result first: a silence there lists nothing.
    {"colFirst on a table column", &PG_RELAYED, "SELECT n FROM stallrows", stallop::columns, true},
    {"query destruction", &PG_RELAYED, "SELECT n FROM stallrows", stallop::destroy, true},
    {"query destruction", &MARIA_RELAYED, "SELECT n FROM stallrows", stallop::destroy, false},
    {"next exec", &PG_RELAYED, "SELECT n FROM stallrows", stallop::nextexec, true},
    {"next exec", &MARIA_RELAYED, "SELECT n FROM stallrows", stallop::nextexec, true},
    {"trans_begin", &PG_RELAYED, "SELECT n FROM stallrows", stallop::transbegin, true},
    {"trans_begin", &MARIA_RELAYED, "SELECT n FROM stallrows", stallop::transbegin, true},
    // MariaDB's driver reads every result of a batch at the execution (a second result that
    // comes a second later holds the exec, not moreResults): bounded, and it never waits here.
    {"moreResults", &MARIA_BATCHES, "SELECT 1; SELECT SLEEP(0.5)", stallop::moreresults, false},
};

constexpr int STATEMENT_TIMEOUT = 1;
constexpr int CALL_BOUND = STATEMENT_TIMEOUT + DB_STATEMENT_MARGIN;

void nap(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

// Stops this process from a child process a moment after it is made, and continues it a second
// later; the destructor waits for the child.
class pauser {
public:
  pauser() {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {  // only calls that are safe after fork() in a threaded process
      nap(200);
      kill(parent, SIGSTOP);
      nap(1000);
      kill(parent, SIGCONT);
      _exit(0);
    }
  }
  ~pauser() {
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  pauser(const pauser&) = delete;
  pauser& operator=(const pauser&) = delete;

private:
  pid_t pid_ = -1;
};

class DbPoolStallAtCommand : public DbPoolStall {
protected:
  void SetUp() override {
    DbPoolStall::SetUp();
    const char* rows = "DROP TABLE IF EXISTS stallrows; CREATE TABLE stallrows (n INT);";
    auto& dbs = dbservers::get();
    ASSERT_EQ(dbs.postgres().sql(std::string(rows) +
                                 "INSERT INTO stallrows SELECT generate_series(1, 10);"
                                 "GRANT ALL ON stallrows TO nvtest;"),
              "");
    ASSERT_EQ(dbs.mariadb().sql(std::string(rows) +
                                "INSERT INTO stallrows VALUES (1),(2),(3),(4),(5),(6),(7),(8);"),
              "");
  }

  // Runs the case, the process stopped for a second in the middle when `stop`; every call ends
  // within its bound. A call the driver makes to the server sets the position aside, which the
  // monitor's status shows, until the relay lets the driver go.
  void run(const opcase& c, bool stop) {
    const std::string what = std::string(c.name) + (stop ? ", process stopped for 1 s" : "");
    SCOPED_TRACE(what + " on " + c.source->name);
    auto proxy = relay(*c.source);
    ASSERT_TRUE(proxy->ok());
    auto p = pool(c.source->dsn);
    auto q = std::make_unique<dbpool::query>(p.get(), 0, 1000);
    q->setTimeout(STATEMENT_TIMEOUT);
    ASSERT_TRUE(q->exec(c.setup)) << q->msg();
    proxy->silence();
    double took;
    bool done = false;
    {
      std::unique_ptr<pauser> pause(stop ? new pauser : nullptr);
      const auto start = std::chrono::steady_clock::now();
      int rc = 0;
      switch (c.op) {
        case stallop::bind: done = q->bindInt("n") == 0; break;
        case stallop::columns: done = q->colFirst() != nullptr; break;
        case stallop::destroy:
          q.reset();
          done = true;
          break;
        case stallop::nextexec: done = q->exec("SELECT 2"); break;
        case stallop::transbegin: done = q->trans_begin() == 0; break;
        case stallop::moreresults: done = q->moreResults(rc); break;
      }
      took = seconds_since(start);
    }
    report(what.c_str(), c.source->name, took);
    const bool setaside = p->setaside(0) == 1;
    EXPECT_EQ(setaside, c.talks);
    if (c.op != stallop::destroy) {
      EXPECT_EQ(done, !c.talks);
    }
    if (c.talks) {
      if (q) {
        EXPECT_STREQ(q->msgSQLState(), "HYT00");
        EXPECT_TRUE(has(q->msg(), "did not answer within " + std::to_string(CALL_BOUND)))
            << q->msg();
      }
      EXPECT_GE(took, CALL_BOUND - 0.5);
      aaContext* status = p->groupstatus(0);
      ASSERT_NE(status, nullptr);
      const char* text = static_cast<const char*>(aa_get(status, c.source->dsn));
      EXPECT_TRUE(text && has(text, "1 connection set aside")) << (text ? text : "<none>");
      aa_free(status);
    }
    EXPECT_LT(took, 4 * CALL_BOUND + 30);
    // The relay lets go: the driver's call ends and its thread drops the session.
    q.reset();
    proxy.reset();
    EXPECT_TRUE(testsupport::wait_until([] { return db_setaside() == 0; }));
    EXPECT_EQ(p->setaside(0), 0);
  }
};

TEST_F(DbPoolStallAtCommand, EveryCallEndsWithinItsBound) {
  for (const auto& c : opcases) run(c, false);
}

// The stop and continue of the whole process (the waits' clock runs on meanwhile) changes
// nothing.
TEST_F(DbPoolStallAtCommand, EveryCallEndsWithinItsBoundAcrossAStop) {
  for (const auto& c : opcases) run(c, true);
}

// A statement without a time-out of its own that waits on a row another session holds is ended
// by the server at the pool's wait limit: reported failed, and never committed later when the
// row comes free. Also after a statement with a time-out of its own on the same session.
TEST_F(DbPoolStall, StatementPastTheWaitLimitIsNeverCommittedLater) {
  struct {
    dbtest::database db;
    int before;  // the time-out of the statement before, seconds
  } cases[] = {{dbtest::PG, 0}, {dbtest::PG, 10}, {dbtest::MARIA, 0}, {dbtest::MARIA, 10}};
  constexpr int LIMIT = 2, HOLD = 3 * (LIMIT + DB_STATEMENT_MARGIN);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.db.dsn) + ", time-out before " + std::to_string(c.before));
    auto& s = dbtest::server(c.db);
    ASSERT_EQ(s.sql("DROP TABLE IF EXISTS waitrows; CREATE TABLE waitrows (id INT PRIMARY KEY, "
                    "n INT); INSERT INTO waitrows VALUES (1, 0);" +
                    std::string(c.db.postgres ? "GRANT ALL ON waitrows TO nvtest;" : "")),
              "");
    std::unique_ptr<dbpool> p(dbtest::newpool(c.db.dsn));
    p->setwaitlimit(LIMIT);
    dbpool::query q(p.get(), 0, 1000);
    q.setTimeout(c.before);
    ASSERT_TRUE(q.exec("SELECT 1")) << q.msg();
    q.setTimeout(0);
    const std::string hold = std::to_string(HOLD);
    testsupport::joined_thread locker([&] {
      s.sql(c.db.postgres ? "BEGIN; SELECT n FROM waitrows WHERE id = 1 FOR UPDATE; SELECT "
                            "pg_sleep(" +
                                hold + "); COMMIT;"
                          : "BEGIN; SELECT n FROM waitrows WHERE id = 1 FOR UPDATE; SELECT "
                            "SLEEP(" +
                                hold + "); COMMIT;");
    });
    const std::string held =
        c.db.postgres ? "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(" +
                            hold + ")%' AND pid <> pg_backend_pid();"
                      : "SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                        "'SELECT SLEEP(" +
                            hold + ")%';";
    ASSERT_TRUE(testsupport::wait_until([&] { return s.sql(held) == "1\n"; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.exec("UPDATE waitrows SET n = n + 1 WHERE id = 1"));
    const double took = seconds_since(start);
    report("statement on a held row past the wait limit", c.db.dsn, took);
    EXPECT_TRUE(has(q.msg(), c.db.postgres ? "statement timeout" : "max_statement_time"))
        << q.msg();
    EXPECT_GE(took, LIMIT - 0.5);
    EXPECT_LT(took, 4 * (LIMIT + DB_STATEMENT_MARGIN) + 30);
    locker.join();  // the row comes free
    EXPECT_EQ(s.sql("SELECT n FROM waitrows WHERE id = 1;"), "0\n");
  }
}

// A MariaDB session set aside at the pool's wait limit ends by itself, the relay still silent:
// its driver's read time-out follows from the same limit.
TEST_F(DbPoolStall, MariaDbSessionSetAsideEndsByItself) {
  auto proxy = relay(MARIA_RELAYED);
  ASSERT_TRUE(proxy->ok());
  {
    auto p = pool(MARIA_RELAYED.dsn);
    constexpr int LIMIT = 1;
    p->setwaitlimit(LIMIT);
    dbpool::query q(p.get(), 0, 1000);
    ASSERT_TRUE(q.exec("SELECT 1")) << q.msg();
    proxy->silence();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.exec("SELECT 2"));
    report("statement, relay silent, wait limit 1 s", MARIA_RELAYED.name, seconds_since(start));
    EXPECT_TRUE(has(q.msg(), "its outcome is unknown")) << q.msg();
    EXPECT_EQ(db_setaside(), 1);
    EXPECT_TRUE(testsupport::wait_until([] { return db_setaside() == 0; }));
    const double ended = seconds_since(start);
    report("set-aside session ended by the driver's read time-out", MARIA_RELAYED.name, ended);
    EXPECT_LT(ended, 4 * (LIMIT + DB_STATEMENT_MARGIN + 1) + 30);
  }
}

// ---- a resolver that never answers ------------------------------------------------------

const char* const SILENT_RESOLVER_ENV = "DBPOOL_SILENT_RESOLVER";

// Inside a mount namespace whose /etc/resolv.conf names a nameserver that never answers (made by
// the test below): the driver waits in the resolver, where no socket of the pool's can be cut, and
// the connect still ends at its bound.
TEST(DbPoolStallResolver, ConnectEndsWhileTheResolverIsSilent) {
  if (!getenv(SILENT_RESOLVER_ENV)) GTEST_SKIP() << "runs inside the namespace of the test below";
  std::unique_ptr<dbpool> p(dbtest::newpool("nvstallresolver"));
  p->setlogintimeout(LOGIN);
  const auto start = std::chrono::steady_clock::now();
  dbpool::query q(p.get(), 0, 1000);
  const double took = seconds_since(start);
  report("query construction, resolver silent", "nvstallresolver", took);
  EXPECT_FALSE(q.good());
  EXPECT_TRUE(has(q.msg(), "did not answer within " + std::to_string(LOGIN + DB_CONNECT_MARGIN) +
                               " seconds while the connection was opened"))
      << q.msg();
  EXPECT_GE(took, LOGIN + DB_CONNECT_MARGIN - 0.5);
  EXPECT_LT(took, HANG);
  EXPECT_EQ(p->setaside(0), 1);  // the driver is still in the resolver
}

// Runs the test above in a mount namespace of its own (root only): /etc/resolv.conf there names
// a loopback address where a socket of this process takes the questions and never answers.
TEST(DbPoolStallResolver, SilentResolverInItsOwnNamespace) {
  if (getenv(SILENT_RESOLVER_ENV)) GTEST_SKIP() << "the namespace's own run";
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(dns, 0);
  std::string address;
  for (int i = 0; i < 50 && address.empty(); i++) {
    const std::string a =
        "127.53." + std::to_string(getpid() % 250 + 1) + "." + std::to_string(i + 2);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
    if (bind(dns, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) address = a;
  }
  ASSERT_FALSE(address.empty());
  const std::string conf = dbservers::get().odbcdir() + "/silent-resolv.conf";
  std::ofstream(conf) << "nameserver " << address << "\noptions timeout:30 attempts:5\n";
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string script = "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"";
  const pid_t child = fork();
  if (child == 0) {
    setenv(SILENT_RESOLVER_ENV, "1", 1);
    execlp("unshare", "unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
           script.c_str(), conf.c_str(), self,
           "--gtest_filter=DbPoolStallResolver.ConnectEndsWhileTheResolverIsSilent", nullptr);
    _exit(127);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      testsupport::wait_until([&] { return waitpid(child, &status, WNOHANG) == child; },
                              std::chrono::milliseconds(static_cast<int>(1000 * (HANG + 30)))));
  if (seconds_since(start) >= HANG + 30) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  close(dns);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
