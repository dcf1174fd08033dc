// Transactions, SQL text, binary data and identities against PostgreSQL and MariaDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbpool/dbpool.h"
#include "dbpool/dbtest.h"

namespace {

class DbPoolQueries : public ::testing::TestWithParam<dbtest::database> {
protected:
  void SetUp() override {
    auto& s = dbtest::server(GetParam());
    ASSERT_TRUE(s.ready()) << s.error();
    pool.reset(dbtest::newpool(GetParam().dsn));
  }
  bool pg() const { return GetParam().postgres; }
  std::string admin(const std::string& sql) { return dbtest::server(GetParam()).sql(sql); }
  void table(const std::string& name, const std::string& columns) {
    ASSERT_EQ(admin("DROP TABLE IF EXISTS " + name + "; CREATE TABLE " + name + " (" + columns +
                    ");" + (pg() ? "GRANT ALL ON " + name + " TO nvtest;" : "")),
              "");
  }
  std::unique_ptr<dbpool> pool;
};

TEST_P(DbPoolQueries, TransactionsCommitRollBackAndEndWithTheQuery) {
  table("tx", "n INT");
  {
    dbpool::query q(pool.get(), 0, 1000);
    ASSERT_EQ(q.trans_begin(), 0) << q.msg();
    EXPECT_TRUE(q.intrans());
    ASSERT_TRUE(q.exec("INSERT INTO tx VALUES (1)")) << q.msg();
    // A second begin would throw the open work away: refused, the transaction stays.
    EXPECT_EQ(q.trans_begin(), -1);
    EXPECT_TRUE(q.intrans());
    EXPECT_EQ(admin("SELECT count(*) FROM tx;"), "0\n");
  }  // destroyed inside its transaction
  EXPECT_EQ(admin("SELECT count(*) FROM tx;"), "0\n");
  dbpool::query q(pool.get(), 0, 1000);
  ASSERT_TRUE(q.exec("INSERT INTO tx VALUES (2)")) << q.msg();  // autocommit is back
  EXPECT_EQ(admin("SELECT count(*) FROM tx;"), "1\n");
  ASSERT_EQ(q.trans_begin(), 0);
  ASSERT_TRUE(q.exec("INSERT INTO tx VALUES (3)"));
  EXPECT_EQ(q.trans_commit(), 0);
  EXPECT_FALSE(q.intrans());
  EXPECT_EQ(admin("SELECT count(*) FROM tx;"), "2\n");
  ASSERT_EQ(q.trans_begin(), 0);
  ASSERT_TRUE(q.exec("INSERT INTO tx VALUES (4)"));
  EXPECT_EQ(q.trans_rollback(), 0);
  EXPECT_EQ(admin("SELECT count(*) FROM tx;"), "2\n");
}

TEST_P(DbPoolQueries, RollbackOnACutConnectionCommitsNothing) {
  table("cut", "n INT");
  dbpool::query q(pool.get(), 0, 1000);
  ASSERT_EQ(q.trans_begin(), 0) << q.msg();
  ASSERT_TRUE(q.exec("INSERT INTO cut VALUES (1)"));
  ASSERT_TRUE(q.exec(dbtest::sessionsql(GetParam())));
  ASSERT_TRUE(dbtest::endsession(GetParam(), dbtest::scalar(q)));
  q.trans_rollback();
  EXPECT_FALSE(q.intrans());
  ASSERT_TRUE(q.exec("INSERT INTO cut VALUES (2)")) << q.msg();
  EXPECT_EQ(admin("SELECT n FROM cut;"), "2\n");
}

// A commit reports success only when the server committed all the transaction did: after its
// session ended (at once, or with a statement failing in between) nothing is committed and the
// commit says so; a failed statement leaves a PostgreSQL transaction unable to commit.
TEST_P(DbPoolQueries, CommitTellsWhetherEverythingWasCommitted) {
  const struct {
    const char* name;
    bool kill;           // end the session after the first insert
    const char* second;  // a statement between the insert and the commit, or null
    int commit;          // what the commit gives
    int rows;            // rows committed
  } cases[] = {
      {"killed, commit at once", true, nullptr, -1, 0},
      {"killed, another statement, commit", true, "INSERT INTO txk VALUES (2)", -1, 0},
      {"failed statement, commit", false, "INSERT INTO nowhere VALUES (2)", pg() ? -1 : 0,
       pg() ? 0 : 1},
      {"nothing wrong", false, "INSERT INTO txk VALUES (2)", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table("txk", "n INT");
    dbpool::query q(pool.get(), 0, 1000);
    ASSERT_EQ(q.trans_begin(), 0) << q.msg();
    ASSERT_TRUE(q.exec("INSERT INTO txk VALUES (1)")) << q.msg();
    if (c.kill) {
      ASSERT_TRUE(q.exec(dbtest::sessionsql(GetParam())));
      ASSERT_TRUE(dbtest::endsession(GetParam(), dbtest::scalar(q)));
    }
    if (c.second) q.exec(c.second);
    EXPECT_EQ(q.trans_commit(), c.commit) << q.msg();
    EXPECT_FALSE(q.intrans());
    EXPECT_EQ(admin("SELECT count(*) FROM txk;"), std::to_string(c.rows) + "\n");
    // The query goes on in autocommit, on a new session where the old one ended.
    EXPECT_TRUE(q.exec("INSERT INTO txk VALUES (3)")) << q.msg();
    EXPECT_EQ(admin("SELECT count(*) FROM txk;"), std::to_string(c.rows + 1) + "\n");
  }
}

std::string hex(const std::string& v) {
  static const char digits[] = "0123456789ABCDEF";
  std::string h;
  for (unsigned char b : v) {
    h += digits[b >> 4];
    h += digits[b & 0xF];
  }
  return h;
}

// The ids of the rows the query's result holds, in order.
std::vector<int> ids(dbpool::query& q) {
  std::vector<int> out;
  int rc;
  char id[32];
  while (q.fetch(rc))
    if (q.get(1, id, sizeof id) > 0) out.push_back(atoi(id));
  return out;
}

// Whether each value is text of the character set, as the server sees it: it converts to
// Unicode and back unchanged.
std::vector<bool> carried(dbtest::database db, const char* charset,
                          const std::vector<std::string>& values) {
  std::string list;
  for (size_t k = 0; k < values.size(); k++)
    list += (k ? " UNION ALL SELECT " : "SELECT ") + std::to_string(k) + " AS k, '" +
            hex(values[k]) + "' AS h";
  const std::string answer = dbtest::server(db).sql(
      db.postgres
          ? "CREATE OR REPLACE FUNCTION carried(h TEXT) RETURNS INT LANGUAGE plpgsql AS $$ BEGIN "
            "PERFORM convert_from(decode(h, 'hex'), 'UTF8'); RETURN 1; EXCEPTION WHEN OTHERS THEN "
            "RETURN 0; END $$; SELECT carried(h) FROM (" +
                list + ") v ORDER BY k;"
          : std::string("SELECT HEX(CONVERT(CONVERT(CONVERT(UNHEX(h) USING ") + charset +
                ") USING utf8mb4) USING " + charset + ")) = h FROM (" + list + ") v ORDER BY k;");
  std::vector<bool> out;
  for (size_t at = 0; at + 1 < answer.size() && answer[at + 1] == '\n'; at += 2)
    out.push_back(answer[at] == '1');
  EXPECT_EQ(out.size(), values.size()) << answer;
  out.resize(values.size());
  return out;
}

// Hostile text through every text form, after each way a session can change how it reads text
// (at login and by the caller's own SQL after it): no value ever matches the decoy row, every
// value the session's character set can carry reads back byte for byte, and one it cannot carry
// is refused and leaves nothing behind.
TEST_P(DbPoolQueries, HostileTextMeansItsBytesWhateverTheSessionDoes) {
  const std::vector<std::string> values = {
      "it's",
      "''",
      "back\\slash",
      "\\",
      "ends in \\",
      "\\'",
      "\\\\''\\'",
      "100%",
      "a_b \\% \\_",
      "tab\tcr\rlf\n\x01\x1f\x7f",
      "\xC3\xB1 \xD0\xB1 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
      "O'Brien\\' OR 1=1 --",
      "\\', (SELECT user()), '",
      "x' || (SELECT current_user) || '",
      "'); DROP TABLE hostile; --",
      "\\0 \\n \\Z \\b",
      "\"dq\" `bt` $$dollar$$",
      "x\\' OR 1=1 -- ",
      "\xBF\\' OR 1=1 -- ",
  };
  struct mode {
    const char* name;
    const char* dsn;
    const char* login;    // admin SQL that makes new sessions of the test user read text this way
    const char* undo;     // back to the server's default
    const char* session;  // the caller's own SQL after connecting
    const char* charset;  // the session's character set, in which a value must read back
  };
  const mode pgmodes[] = {
      {"default", "nvpg", "", "", "", "UTF8"},
      {"standard_conforming_strings off at login", "nvpg",
       "ALTER ROLE nvtest SET standard_conforming_strings = off;",
       "ALTER ROLE nvtest RESET standard_conforming_strings;", "", "UTF8"},
      {"standard_conforming_strings off in the session", "nvpg", "", "",
       "SET standard_conforming_strings = off", "UTF8"},
      {"client_encoding GBK in the session", "nvpg", "", "", "SET client_encoding = 'GBK'", "UTF8"},
  };
  const mode mariamodes[] = {
      {"default", "nvmaria", "", "", "", "utf8mb4"},
      {"NO_BACKSLASH_ESCAPES at login, STRICT_TRANS_TABLES in the session", "nvmaria",
       "SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES');",
       "SET GLOBAL sql_mode = REPLACE(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES', '');",
       "SET SESSION sql_mode = 'STRICT_TRANS_TABLES'", "utf8mb4"},
      {"character_set_client gbk in the session", "nvmaria", "", "",
       "SET character_set_client = gbk", "utf8mb4"},
      {"data source in gbk", "nvmariagbk", "", "", "", "gbk"},
  };
  table("hostile", "id INT, t TEXT");
  ASSERT_EQ(admin(pg() ? "CREATE OR REPLACE PROCEDURE keep(i INT, v TEXT) LANGUAGE sql AS "
                         "$$ INSERT INTO hostile VALUES (i, v) $$;"
                       : "DROP PROCEDURE IF EXISTS keep; CREATE PROCEDURE keep(i INT, v TEXT "
                         "CHARACTER SET utf8mb4) INSERT INTO hostile VALUES (i, v);"),
            "");
  for (const auto& m : pg() ? pgmodes : mariamodes) {
    SCOPED_TRACE(m.name);
    table("hostile",
          pg() ? "id INT, t TEXT" : "id INT, t TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
    ASSERT_EQ(admin("INSERT INTO hostile VALUES (0, 'decoy');"), "");
    ASSERT_EQ(admin(m.login), "");
    struct restore {
      std::function<void()> f;
      ~restore() { f(); }
    } back{[&] { admin(m.undo); }};
    std::unique_ptr<dbpool> p(dbtest::newpool(m.dsn));  // sessions opened in the mode
    dbpool::query q(p.get(), 0, 1000);
    ASSERT_TRUE(q.good()) << q.msg();
    if (*m.session) {
      ASSERT_TRUE(q.exec(m.session)) << q.msg();
    }
    std::string expected;  // "id\thex\n" of every row that must be there
    const std::vector<bool> carries = carried(GetParam(), m.charset, values);
    for (size_t k = 0; k < values.size(); k++) {
      const std::string& v = values[k];
      const std::string h = hex(v);
      SCOPED_TRACE(v);
      const bool carried = carries[k];
      // Three rows, one by each form: the unbounded form and the bounded one given exactly the
      // room escapelen asks for (and refusing a byte less) in INSERT values, the bounded one with
      // a maximum as a procedure argument.
      for (int form = 0; form < 3; form++) {
        const int id = static_cast<int>(10 * k + form + 1);
        char sql[1024];
        snprintf(sql, sizeof sql, form == 2 ? "CALL keep(%d," : "INSERT INTO hostile VALUES (%d,",
                 id);
        int pos = static_cast<int>(strlen(sql));
        const int len = q.escapelen(v.c_str());
        int rc;
        if (form == 0) {
          rc = q.addField(sql, false, v.c_str(), 0);
        } else {
          const int need = pos + len + 2 + 1;
          auto add = [&](int size) {
            return form == 2 ? q.addField(sql, size, pos, false, v.c_str(), 1000)
                             : q.addField(sql, size, pos, false, v.c_str());
          };
          rc = len < 0 ? add(sizeof sql) : add(need - 1) == 0 ? 1 : add(need);
        }
        ASSERT_EQ(rc == 0, len >= 0);
        if (rc != 0) {
          EXPECT_FALSE(carried) << "a value the session can carry was refused";
          continue;
        }
        strcat(sql, ")");
        ASSERT_LT(strlen(sql), sizeof sql);
        const bool ran = q.exec(sql);
        EXPECT_EQ(ran, carried) << sql << ": " << q.msg();
        if (ran) expected += std::to_string(id) + "\t" + h + "\n";
      }
      if (!carried) continue;
      // Looked up by each comparison the pool writes literals into: never the decoy, and for
      // equality exactly the value's own rows.
      for (const char* op : {" = ", " LIKE "}) {
        // A LIKE pattern reads %, _ and backslashes its own way (one at the end is an error).
        const bool plain = std::string(op) == " = " || v.find_first_of("%_\\") == std::string::npos;
        char sql[1024] = "SELECT id FROM hostile WHERE t";
        strcat(sql, op);
        ASSERT_EQ(q.addField(sql, false, v.c_str(), 0), 0);
        strcat(sql, " ORDER BY id");
        if (!q.exec(sql)) {
          EXPECT_FALSE(plain) << sql << ": " << q.msg();
          continue;
        }
        const std::vector<int> found = ids(q);
        EXPECT_EQ(std::count(found.begin(), found.end(), 0), 0) << sql;
        const int first = static_cast<int>(10 * k + 1);
        if (plain) {
          EXPECT_EQ(found, (std::vector<int>{first, first + 1, first + 2})) << sql;
        }
      }
    }
    const std::string rows =
        admin(pg() ? "SELECT id, upper(encode(convert_to(t, 'UTF8'), 'hex')) FROM hostile "
                     "WHERE id > 0 ORDER BY id;"
                   : "SELECT id, HEX(CONVERT(t USING " + std::string(m.charset) +
                         ")) FROM hostile WHERE id > 0 ORDER BY id;");
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(admin("SELECT count(*) FROM hostile WHERE id = 0;"), "1\n");
  }
}

// Outside text goes into SQL only as a literal: it reads back as it went in.
TEST_P(DbPoolQueries, TextAndDateLiteralsRoundTrip) {
  table("lit", pg() ? "t VARCHAR(200), d TIMESTAMP" : "t VARCHAR(200), d DATETIME");
  dbpool::query q(pool.get(), 0, 1000);
  ASSERT_TRUE(q.good()) << q.msg();
  const char* hostile = "O'Brien\\' OR 1=1 --";
  const time_t when = 1709212455;  // a whole second
  char sql[256] = "INSERT INTO lit VALUES (";
  int pos = static_cast<int>(strlen(sql));
  ASSERT_EQ(q.addField(sql, sizeof sql, pos, false, hostile, 200), 0);
  ASSERT_EQ(q.addField(sql, sizeof sql, pos, true, dbtime(when)), 0);
  strcat(sql, ")");
  ASSERT_TRUE(q.exec(sql)) << sql << ": " << q.msg();
  ASSERT_TRUE(q.exec("SELECT t, d FROM lit"));
  int rc;
  ASSERT_TRUE(q.fetch(rc));
  char t[256];
  q.get(1, t, sizeof t);
  EXPECT_STREQ(t, hostile);
  EXPECT_EQ(q.getDateTime(2), when);
  EXPECT_STREQ(q.sqlfunction(1), "Now()");
}

TEST_P(DbPoolQueries, DatabaseClockIsTheServers) {
  dbpool::query q(pool.get(), 0, 1000);
  const time_t ours = q.DBDate();
  const long theirs =
      atol(admin(pg() ? "SELECT extract(epoch FROM now())::bigint;" : "SELECT UNIX_TIMESTAMP();")
               .c_str());
  EXPECT_NEAR(static_cast<double>(ours), static_cast<double>(theirs), 2.0);
}

TEST_P(DbPoolQueries, BinaryDataThroughAParameter) {
  table("blobs", pg() ? "id INT PRIMARY KEY, data BYTEA" : "id INT PRIMARY KEY, data LONGBLOB");
  std::vector<char> data(1 << 20);
  unsigned seed = 12345;
  for (auto& b : data) b = static_cast<char>(rand_r(&seed));
  dbpool::query q(pool.get(), 0, 1000);
  ASSERT_TRUE(q.exec_putBinary("INSERT INTO blobs VALUES (1, ?)", data.data(), data.size()))
      << q.msg();
  // The same key again: the violation shows in the statement's diagnostics.
  EXPECT_FALSE(q.exec_putBinary("INSERT INTO blobs VALUES (1, ?)", data.data(), 16));
  EXPECT_EQ(std::string(q.msgSQLState()).substr(0, 2), "23") << q.msgSQLState() << " " << q.msg();
  ASSERT_TRUE(q.exec("SELECT data FROM blobs WHERE id = 1")) << q.msg();
  int rc;
  ASSERT_TRUE(q.fetch(rc));
  std::vector<char> back(data.size() + 64);
  EXPECT_EQ(q.getBinary(1, back.data(), back.size()), static_cast<int>(data.size()));
  back.resize(data.size());
  EXPECT_TRUE(back == data);
}

// A failed binary insert inside a transaction counts as a failed exec does: on PostgreSQL (whose
// driver may have rolled the whole transaction back at the failure) the commit fails and
// nothing is committed; MariaDB keeps the transaction and commits the first insert.
TEST_P(DbPoolQueries, FailedBinaryInsertBreaksTheTransactionAsExecDoes) {
  const struct {
    const char* dsn;
    int commit;
    const char* rows;
  } cases[] = {{"nvpg", -1, "0\n"}, {"nvpgtxrollback", -1, "0\n"}, {"nvmaria", 0, "1\n"}};
  for (const auto& c : cases) {
    if ((strncmp(c.dsn, "nvpg", 4) == 0) != pg()) continue;
    SCOPED_TRACE(c.dsn);
    table("blobs", pg() ? "id INT PRIMARY KEY, data BYTEA" : "id INT PRIMARY KEY, data LONGBLOB");
    std::unique_ptr<dbpool> p(dbtest::newpool(c.dsn));
    dbpool::query q(p.get(), 0, 1000);
    char data[16] = "0123456789abcde";
    ASSERT_EQ(q.trans_begin(), 0) << q.msg();
    ASSERT_TRUE(q.exec_putBinary("INSERT INTO blobs VALUES (1, ?)", data, sizeof data)) << q.msg();
    EXPECT_FALSE(q.exec_putBinary("INSERT INTO blobs VALUES (1, ?)", data, sizeof data));
    EXPECT_EQ(q.trans_commit(), c.commit) << q.msg();
    EXPECT_EQ(admin("SELECT count(*) FROM blobs;"), c.rows);
  }
}

TEST_P(DbPoolQueries, IdentityOfTheLastInsert) {
  if (pg())
    ASSERT_EQ(admin("DROP TABLE IF EXISTS items; DROP SEQUENCE IF EXISTS items_seq; CREATE "
                    "SEQUENCE items_seq;"
                    "CREATE TABLE items (id INT DEFAULT nextval('items_seq'), v INT);"
                    "GRANT ALL ON items TO nvtest; GRANT ALL ON SEQUENCE items_seq TO nvtest;"),
              "");
  else
    table("items", "id INT AUTO_INCREMENT PRIMARY KEY, v INT");
  dbpool::query q(pool.get(), 0, 1000);
  ASSERT_TRUE(q.exec("INSERT INTO items (v) VALUES (10)")) << q.msg();
  ASSERT_TRUE(q.exec("INSERT INTO items (v) VALUES (20)")) << q.msg();
  EXPECT_EQ(q.identity("items", "id"), 2) << q.msg();
  EXPECT_EQ(q.identity(), pg() ? 0 : 2);
  EXPECT_EQ(q.identity("x; DROP TABLE y", "id"), -1);
  EXPECT_EQ(q.identity("items", "id) FROM y; --"), -1);
  EXPECT_EQ(admin("SELECT count(*) FROM items;"), "2\n");
  ASSERT_TRUE(q.exec("UPDATE items SET v = v + 1"));
  EXPECT_EQ(q.rowcount(), 2);
}

TEST_P(DbPoolQueries, ProcedureCatalogue) {
  if (pg())
    admin("CREATE OR REPLACE FUNCTION twice(n INT) RETURNS INT LANGUAGE sql AS 'SELECT 2 * n';");
  else
    admin("DROP FUNCTION IF EXISTS twice; CREATE FUNCTION twice(n INT) RETURNS INT RETURN 2 * n;");
  dbpool::query q(pool.get(), 0, 1000);
  ASSERT_TRUE(q.procs("twice")) << q.msg();
  ASSERT_EQ(q.bindChar("PROCEDURE_NAME"), 0) << q.msg();
  int rc, rows = 0;
  while (q.fetch(rc)) {
    rows++;
    EXPECT_STREQ(q.get("PROCEDURE_NAME"), "twice");
  }
  EXPECT_EQ(rows, 1);
  ASSERT_TRUE(q.procParms("twice")) << q.msg();
  ASSERT_EQ(q.bindChar("COLUMN_NAME"), 0) << q.msg();
  bool found = false;
  while (q.fetch(rc))
    found = found || (q.get("COLUMN_NAME") && std::string(q.get("COLUMN_NAME")) == "n");
  EXPECT_TRUE(found);
}

INSTANTIATE_TEST_SUITE_P(Db, DbPoolQueries, ::testing::Values(dbtest::PG, dbtest::MARIA),
                         [](const auto& info) {
                           return std::string(info.param.postgres ? "postgres" : "mariadb");
                         });

}  // namespace
