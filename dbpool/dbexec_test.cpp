// Statements through the pool against the private PostgreSQL and MariaDB servers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "dbpool/dbpool.h"
#include "dbpool/dbpool_internal.h"
#include "dbpool/dbtest.h"
#include "tests/support/wait.h"

namespace {

using dbtest::database;

class DbPoolServer : public ::testing::TestWithParam<database> {
protected:
  void SetUp() override {
    auto& s = dbtest::server(GetParam());
    ASSERT_TRUE(s.ready()) << s.error();
    pool.reset(dbtest::newpool(GetParam().dsn));
    ASSERT_NE(pool, nullptr);
  }
  std::string session() {
    dbpool::query q(pool.get(), 0, 1000, dbtest::sessionsql(GetParam()));
    EXPECT_TRUE(q.good()) << q.msg();
    return q.good() ? dbtest::scalar(q) : "";
  }
  std::string admin(const std::string& sql) { return dbtest::server(GetParam()).sql(sql); }
  std::unique_ptr<dbpool> pool;
};

TEST_P(DbPoolServer, SelectOneAndDatabaseType) {
  dbpool::query q(pool.get(), 0, 1000, "SELECT 1");
  ASSERT_TRUE(q.good()) << q.msg();
  EXPECT_TRUE(q.useable());
  EXPECT_EQ(q.dbm(), GetParam().postgres ? DBT_POSTGRES : DBT_MYSQL);
  EXPECT_EQ(dbtest::scalar(q), "1");
  EXPECT_STREQ(q.msg(), "N/A");
  // A syntax error keeps the connection.
  EXPECT_FALSE(q.exec("SELEC 1"));
  EXPECT_EQ(std::string(q.msgSQLState()).substr(0, 2), "42");
  EXPECT_NE(std::string(q.msg()), "N/A");
  EXPECT_TRUE(pool->pool[0]->connected);
  // No rows affected is no failure.
  admin("DROP TABLE IF EXISTS noop; CREATE TABLE noop (n INT);" +
        std::string(GetParam().postgres ? "GRANT ALL ON noop TO nvtest;" : ""));
  EXPECT_TRUE(q.exec("DELETE FROM noop WHERE n = 1")) << q.msg();
}

TEST_P(DbPoolServer, SessionEndedByTheServerIsReplacedOnTheNextCall) {
  const std::string first = session();
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(dbtest::endsession(GetParam(), first));
  dbpool::query q(pool.get(), 0, 1000, dbtest::sessionsql(GetParam()));
  ASSERT_TRUE(q.good()) << q.msgSQLState() << " " << q.msgNative() << " " << q.msg();
  const std::string second = dbtest::scalar(q);
  EXPECT_NE(second, first);
  EXPECT_NE(second, "<none>");
}

// A failure that is no connection loss marks the connection for a reconnect but does not run the
// statement again: the counter moves once.
TEST_P(DbPoolServer, StatementRunsOnceAfterAFailureThatIsNoConnectionLoss) {
  if (GetParam().postgres)
    ASSERT_EQ(
        admin(
            "DROP FUNCTION IF EXISTS bump(); DROP SEQUENCE IF EXISTS bumps; CREATE SEQUENCE bumps;"
            "GRANT ALL ON SEQUENCE bumps TO nvtest;"
            "CREATE FUNCTION bump() RETURNS int LANGUAGE plpgsql AS $$ BEGIN PERFORM "
            "nextval('bumps');"
            " RAISE EXCEPTION 'boom' USING ERRCODE = 'HY000'; END $$;"),
        "");
  else
    ASSERT_EQ(
        admin(
            "DROP PROCEDURE IF EXISTS bump; DROP TABLE IF EXISTS bumps;"
            "CREATE TABLE bumps (n INT) ENGINE=Aria; INSERT INTO bumps VALUES (0);\nDELIMITER //\n"
            "CREATE PROCEDURE bump() BEGIN UPDATE bumps SET n = n + 1;"
            " SIGNAL SQLSTATE 'HY000' SET MESSAGE_TEXT = 'boom'; END//\nDELIMITER ;\n"),
        "");
  const std::string before = session();
  dbpool::query q(pool.get(), 0, 1000);
  ASSERT_TRUE(q.good()) << q.msg();
  EXPECT_FALSE(q.exec(GetParam().postgres ? "SELECT bump()" : "CALL bump()"));
  EXPECT_STREQ(q.msgSQLState(), "HY000");
  EXPECT_NE(std::string(q.msg()).find("boom"), std::string::npos) << q.msg();
  EXPECT_FALSE(pool->pool[0]->connected);
  EXPECT_EQ(admin(GetParam().postgres ? "SELECT last_value FROM bumps;" : "SELECT n FROM bumps;"),
            "1\n");
  // The next statement runs on a new session.
  ASSERT_TRUE(q.exec(dbtest::sessionsql(GetParam()))) << q.msg();
  EXPECT_NE(dbtest::scalar(q), before);
}

// Inside a transaction a lost connection is not replaced: the statement fails and nothing of it
// reaches the database.
TEST_P(DbPoolServer, LostConnectionInsideATransactionIsNotRerun) {
  admin("DROP TABLE IF EXISTS rerun; CREATE TABLE rerun (n INT);" +
        std::string(GetParam().postgres ? "GRANT ALL ON rerun TO nvtest;" : ""));
  dbpool::query q(pool.get(), 0, 1000);
  ASSERT_EQ(q.trans_begin(), 0) << q.msg();
  ASSERT_TRUE(q.exec(dbtest::sessionsql(GetParam())));
  const std::string id = dbtest::scalar(q);
  ASSERT_TRUE(dbtest::endsession(GetParam(), id));
  EXPECT_FALSE(q.exec("INSERT INTO rerun VALUES (1)"));
  EXPECT_TRUE(q.intrans());
  EXPECT_FALSE(q.exec("INSERT INTO rerun VALUES (2)"));
  q.trans_commit();  // whatever the driver says, nothing can be committed
  EXPECT_FALSE(q.intrans());
  EXPECT_EQ(admin("SELECT count(*) FROM rerun;"), "0\n");
  // Out of the transaction the connection comes back, in autocommit.
  EXPECT_TRUE(q.exec("INSERT INTO rerun VALUES (3)")) << q.msg();
  EXPECT_EQ(admin("SELECT count(*) FROM rerun;"), "1\n");
}

// A statement goes to the server a second time only when its first run provably left nothing:
// a procedure that committed and then lost its session is not run again; a session found ended
// before the statement was sent is replaced, the statement runs once, and the message is that
// run's.
TEST_P(DbPoolServer, RerunsNeverRepeatCommittedWork) {
  const bool pg = GetParam().postgres;
  ASSERT_EQ(admin(pg ? "DROP TABLE IF EXISTS ran; CREATE TABLE ran (n INT); GRANT ALL ON ran TO "
                       "nvtest; CREATE OR REPLACE PROCEDURE work() LANGUAGE plpgsql AS $$ BEGIN "
                       "INSERT INTO ran VALUES (1); COMMIT; PERFORM pg_sleep(60); END $$;"
                     : "DROP TABLE IF EXISTS ran; CREATE TABLE ran (n INT); DROP PROCEDURE IF "
                       "EXISTS work;\nDELIMITER //\nCREATE PROCEDURE work() BEGIN INSERT INTO ran "
                       "VALUES (1); COMMIT; DO SLEEP(60); END//\nDELIMITER ;\n"),
            "");
  {
    dbpool::query q(pool.get(), 0, 1000, dbtest::sessionsql(GetParam()));
    ASSERT_TRUE(q.good()) << q.msg();
    const std::string id = dbtest::scalar(q);
    bool killed = false;
    std::thread killer([&] {
      killed =
          testsupport::wait_until([&] { return admin("SELECT count(*) FROM ran;") == "1\n"; }) &&
          dbtest::endsession(GetParam(), id);
    });
    EXPECT_FALSE(q.exec("CALL work()"));
    killer.join();
    EXPECT_TRUE(killed);
    EXPECT_EQ(admin("SELECT count(*) FROM ran;"), "1\n");
  }
  const std::string idle = session();
  ASSERT_TRUE(dbtest::endsession(GetParam(), idle));
  dbpool::query q(pool.get(), 0, 1000);
  EXPECT_TRUE(q.exec("INSERT INTO ran VALUES (2)")) << q.msg();
  EXPECT_STREQ(q.msg(), "N/A");
  EXPECT_STREQ(q.msgSQLState(), "00000");
  EXPECT_EQ(admin("SELECT count(*) FROM ran WHERE n = 2;"), "1\n");
}

struct outcome {
  bool ran;
  std::string state, msg;
};

// Runs text on q, whose statement takes row 1 of "locks" and then asks for row 2, while another
// session holds row 2 and waits for q's session: a deadlock whose victim is q's statement. The
// other session then gives its locks up, so a second run of the statement would go through.
// On MariaDB the other session asks for row 1 once q's statement waits (its transaction is the
// heavier one, so the server picks q's). On PostgreSQL the session that finds the deadlock is
// the victim: the other session already waits for an advisory lock of q's session, and never
// looks for a deadlock itself (its login's deadlock_timeout is long).
outcome underdeadlock(const database& db, dbpool::query& q, const char* text) {
  auto& s = dbtest::server(db);
  if (db.postgres) {
    EXPECT_TRUE(q.exec("SELECT pg_advisory_lock(42)")) << q.msg();
  }
  std::atomic<int> stage{0};  // 1 holding row 2, 2 done, -1 failed
  std::thread other([&] {
    std::unique_ptr<dbpool> p(dbpool::create(1, 1));
    p->addconnection(db.dsn, db.postgres ? "nvholder" : testsupport::dbservers::user,
                     testsupport::dbservers::password, 0);
    dbpool::query h(p.get(), 0, 1000);
    const bool held = h.trans_begin() == 0 &&
                      (db.postgres || (h.exec("INSERT INTO ballast SELECT seq FROM seq_1_to_100") &&
                                       h.exec("INSERT INTO hside VALUES (1)"))) &&
                      h.exec("UPDATE locks SET n = n + 1 WHERE id = 2");
    stage = held ? 1 : -1;
    if (!held) return;
    if (db.postgres) {
      h.exec("SELECT pg_advisory_lock(42)");
      h.exec("SELECT pg_advisory_unlock(42)");
    } else {
      if (!testsupport::wait_until([&] {
            return s.sql(
                       "SELECT count(*) FROM information_schema.INNODB_TRX WHERE trx_state = "
                       "'LOCK WAIT';") == "1\n";
          })) {
        stage = -1;
        return;
      }
      h.exec("UPDATE locks SET n = n + 1 WHERE id = 1");
    }
    h.trans_rollback();
    stage = 2;
  });
  testsupport::wait_until([&] { return stage != 0; });
  if (db.postgres)
    testsupport::wait_until([&] {
      return s.sql("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted;") ==
             "1\n";
    });
  outcome o{stage == 1 && q.exec(text), q.msgSQLState(), q.msg()};
  if (db.postgres && !q.exec("SELECT pg_advisory_unlock(42)")) {
    q.exec("ROLLBACK");  // a transaction of the caller's that the deadlock ended
    q.exec("SELECT pg_advisory_unlock(42)");
  }
  other.join();
  EXPECT_EQ(stage, 2);
  return o;
}

// A statement that reached the server is never sent again: a deadlock comes back to the caller
// with its state, whatever the statement or the transaction around it had done before.
TEST_P(DbPoolServer, DeadlockIsReturnedNeverRerun) {
  const bool pg = GetParam().postgres;
  ASSERT_EQ(
      admin(
          pg ? "DROP TABLE IF EXISTS locks, done, ballast; DROP SEQUENCE IF EXISTS side;"
               "CREATE TABLE locks (id INT PRIMARY KEY, n INT); CREATE TABLE done (n INT);"
               "CREATE TABLE ballast (n INT); CREATE SEQUENCE side;"
               "GRANT ALL ON locks, done, ballast, side TO nvtest;"
               "DO $$ BEGIN CREATE ROLE nvholder LOGIN PASSWORD 'nvtest-pw'; EXCEPTION WHEN "
               "duplicate_object THEN NULL; END $$;"
               "ALTER ROLE nvholder SET deadlock_timeout = '10min'; GRANT ALL ON locks TO nvholder;"
               "CREATE OR REPLACE PROCEDURE p() LANGUAGE plpgsql AS $$ BEGIN "
               "INSERT INTO done VALUES (1); COMMIT; UPDATE locks SET n = n + 1 WHERE id = 1;"
               " UPDATE locks SET n = n + 1 WHERE id = 2; END $$;"
               "CREATE OR REPLACE FUNCTION f() RETURNS INT LANGUAGE plpgsql AS $$ BEGIN "
               "PERFORM nextval('side'); UPDATE locks SET n = n + 1 WHERE id = 1;"
               " UPDATE locks SET n = n + 1 WHERE id = 2; RETURN 1; END $$;"
             : "DROP TABLE IF EXISTS locks, done, ballast, side, hside;"
               "CREATE TABLE locks (id INT PRIMARY KEY, n INT) ENGINE=InnoDB;"
               "CREATE TABLE done (n INT) ENGINE=InnoDB; CREATE TABLE ballast (n INT) "
               "ENGINE=InnoDB; CREATE TABLE side (n INT) ENGINE=Aria;"
               "CREATE TABLE hside (n INT) ENGINE=Aria;"
               "DROP PROCEDURE IF EXISTS p; DROP FUNCTION IF EXISTS f;\nDELIMITER //\n"
               "CREATE PROCEDURE p() BEGIN INSERT INTO done VALUES (1); COMMIT;"
               " START TRANSACTION; UPDATE locks SET n = n + 1 WHERE id = 1;"
               " UPDATE locks SET n = n + 1 WHERE id = 2; COMMIT; END//\n"
               "CREATE FUNCTION f() RETURNS INT BEGIN INSERT INTO side VALUES (1);"
               " UPDATE locks SET n = n + 1 WHERE id = 1;"
               " UPDATE locks SET n = n + 1 WHERE id = 2; RETURN 1; END//\nDELIMITER ;\n"),
      "");
  const char* const none[] = {nullptr};
  const char* const started[] = {"START TRANSACTION", "INSERT INTO done VALUES (1)",
                                 "UPDATE locks SET n = n + 1 WHERE id = 1", nullptr};
  const char* const noautocommit[] = {"SET autocommit = 0", "INSERT INTO done VALUES (1)",
                                      "UPDATE locks SET n = n + 1 WHERE id = 1", nullptr};
  const struct {
    const char* name;
    const char* const* before;  // statements of the caller before the one that deadlocks
    const char* text;
    const char* work;  // what the statements did, read after
    const char* once;  // its value when nothing ran twice and nothing was silently lost
  } cases[] = {
      {"comment, then CALL", none, "/* nightly */ CALL p()", "SELECT count(*) FROM done;", "1\n"},
      {"line comment, then CALL", none, "-- x\nCALL p()", "SELECT count(*) FROM done;", "1\n"},
      {"side-effecting SELECT", none, "SELECT f()",
       pg ? "SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM side;"
          : "SELECT count(*) FROM side;",
       "1\n"},
      // MariaDB ends the transaction with the deadlock; PostgreSQL's driver rolls back only the
      // failed statement, and the caller's commit keeps the insert.
      {"START TRANSACTION in SQL text", started, "UPDATE locks SET n = n + 1 WHERE id = 2",
       "SELECT count(*) FROM done;", pg ? "1\n" : "0\n"},
      {"autocommit off in SQL text", noautocommit, "UPDATE locks SET n = n + 1 WHERE id = 2",
       "SELECT count(*) FROM done;", "0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (pg && c.before == noautocommit) continue;  // PostgreSQL has no such setting
    ASSERT_EQ(admin(pg ? "TRUNCATE locks, done, ballast; ALTER SEQUENCE side RESTART;"
                         " INSERT INTO locks VALUES (1, 0), (2, 0);"
                       : "TRUNCATE locks; TRUNCATE done; TRUNCATE ballast; TRUNCATE side;"
                         " TRUNCATE hside; INSERT INTO locks VALUES (1, 0), (2, 0);"),
              "");
    dbpool::query q(pool.get(), 0, 1000);
    for (const char* const* b = c.before; *b; b++) ASSERT_TRUE(q.exec(*b)) << *b << ": " << q.msg();
    const outcome o = underdeadlock(GetParam(), q, c.text);
    EXPECT_FALSE(o.ran);
    EXPECT_EQ(o.state.substr(0, 2), "40") << o.state << " " << o.msg;
    EXPECT_NE(o.msg.find("eadlock"), std::string::npos) << o.msg;
    if (c.before != none) q.exec("COMMIT");
    if (c.before == noautocommit) q.exec("SET autocommit = 1");
    EXPECT_EQ(admin(c.work), c.once);
  }
}

// The statement time-out holds on both servers.
TEST_P(DbPoolServer, StatementTimeoutEndsALongStatement) {
  dbpool::query q(pool.get(), 0, 1000);
  q.setTimeout(1);
  const char* sleep4 = GetParam().postgres ? "SELECT pg_sleep(4)" : "SELECT SLEEP(4)";
  EXPECT_FALSE(q.exec(sleep4));
  EXPECT_TRUE(q.exec("SELECT 1")) << q.msg();
  q.setTimeout(0);
  EXPECT_TRUE(q.exec(GetParam().postgres ? "SELECT pg_sleep(1.5)" : "SELECT SLEEP(1.5)"))
      << q.msg();
}

TEST_P(DbPoolServer, InitialStatementRunsOnEveryConnect) {
  ASSERT_EQ(pool->setinitsql("CREATE TEMPORARY TABLE init_ran (n INT)"), 0);
  const std::string first = session();
  {
    dbpool::query q(pool.get(), 0, 1000, "SELECT count(*) FROM init_ran");
    ASSERT_TRUE(q.good()) << q.msg();
  }
  ASSERT_TRUE(dbtest::endsession(GetParam(), first));
  dbpool::query q(pool.get(), 0, 1000, "SELECT count(*) FROM init_ran");
  EXPECT_TRUE(q.good()) << q.msg();  // the new session ran it too
  EXPECT_EQ(dbtest::scalar(q), "0");
}

TEST_P(DbPoolServer, WrongPasswordGivesTheDriversText) {
  dbpool p(1, 1, "dbpool test");
  ASSERT_EQ(p.addconnection(GetParam().dsn, testsupport::dbservers::user, "wrong;{pw}", 0), 0);
  dbpool::query q(&p, 0, 1000, "SELECT 1");
  EXPECT_TRUE(q.bad());
  EXPECT_EQ(q.connection, 0);
  const std::string text = q.msg();
  EXPECT_TRUE(text.find("password") != std::string::npos ||
              text.find("Access denied") != std::string::npos)
      << text;
}

INSTANTIATE_TEST_SUITE_P(Db, DbPoolServer, ::testing::Values(dbtest::PG, dbtest::MARIA),
                         [](const auto& info) {
                           return std::string(info.param.postgres ? "postgres" : "mariadb");
                         });

// A password with the characters that delimit connect strings reaches the server unchanged.
TEST(DbPoolServerLogin, PasswordWithDelimitersIsSentUnchanged) {
  for (const database& db : {dbtest::PG, dbtest::MARIA}) {
    auto& s = dbtest::server(db);
    ASSERT_TRUE(s.ready()) << s.error();
    const char* pw = "p;w{x}}y";
    s.sql(db.postgres ? std::string("CREATE ROLE oddpw LOGIN PASSWORD '") + pw + "';"
                      : std::string("CREATE USER 'oddpw'@'127.0.0.1' IDENTIFIED BY '") + pw +
                            "'; GRANT SELECT ON nvtest.* TO 'oddpw'@'127.0.0.1';");
    dbpool p(1, 1);
    ASSERT_EQ(p.addconnection(db.dsn, "oddpw", pw, 0), 0);
    dbpool::query q(&p, 0, 1000, "SELECT 1");
    EXPECT_TRUE(q.good()) << db.dsn << ": " << q.msg();
  }
}

}  // namespace
