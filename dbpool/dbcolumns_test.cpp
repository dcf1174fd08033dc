// Result columns against PostgreSQL and MariaDB, compared with what their own clients print.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "dbpool/dbpool.h"
#include "dbpool/dbtest.h"

namespace {

// Runs the same column tests against PostgreSQL and MariaDB. SetUp creates a two-row table, one
// row full and one mostly NULL, and opens a pool; the tests then read it by bound name, by
// description and by number. The row test takes its expected output from the server's own client.
// The name is long enough to show that such names survive description and lookup.
const char* const LONGNAME = "column_name_that_is_exactly_forty_chars_";  // 40 characters

// GetParam selects the database; SetUp runs before each test, so every test starts with a new
// table and a new pool.
class DbPoolColumns : public ::testing::TestWithParam<dbtest::database> {
protected:
  void SetUp() override {
    auto& s = dbtest::server(GetParam());
    ASSERT_TRUE(s.ready()) << s.error();
    const std::string c40 = LONGNAME;
    // PostgreSQL can hold "Name" and "NAME" as separate quoted columns. MariaDB ignores case in
    // column names, so its table has just nm and select() makes the pair with aliases.
    if (pg())
      ASSERT_EQ(s.sql("DROP TABLE IF EXISTS cols; CREATE TABLE cols (id INT, \"Name\" VARCHAR(20), "
                      "\"NAME\" VARCHAR(20), " +
                      c40 +
                      " INT, body TEXT, born TIMESTAMP); GRANT ALL ON cols TO nvtest;"
                      "INSERT INTO cols VALUES (1, 'first', 'FIRST', 40, repeat('x', 5000), "
                      "'2024-02-29 13:14:15'),"
                      " (2, NULL, 'SECOND', NULL, NULL, NULL);"),
                "");
    else
      ASSERT_EQ(
          s.sql(
              "DROP TABLE IF EXISTS cols; CREATE TABLE cols (id INT, nm VARCHAR(20), " + c40 +
              " INT, body LONGTEXT, born DATETIME);"
              "INSERT INTO cols VALUES (1, 'first', 40, repeat('x', 5000), '2024-02-29 13:14:15'),"
              " (2, NULL, NULL, NULL, NULL);"),
          "");
    pool.reset(dbtest::newpool(GetParam().dsn));
  }
  bool pg() const { return GetParam().postgres; }
  // Two columns whose names differ only in case, a long name, long text and a timestamp.
  std::string select() const {
    // Both forms yield six columns in the same order, so the tests can share positions and counts.
    return pg() ? std::string("SELECT id, \"Name\", \"NAME\", ") + LONGNAME +
                      ", body, born FROM cols ORDER BY id"
                : std::string("SELECT id, nm AS `Name`, upper(nm) AS `NAME`, ") + LONGNAME +
                      ", body, born FROM cols ORDER BY id";
  }
  std::unique_ptr<dbpool> pool;
};

TEST_P(DbPoolColumns, BoundColumnsAgreeWithTheServersClient) {
  dbpool::query q(pool.get(), 0, 1000);
  ASSERT_TRUE(q.exec(select().c_str())) << q.msg();
  // All six are counted, including the NAME that the table by name drops.
  EXPECT_EQ(q.colcount(), 6);
  for (const char* name : {"id", "Name", "body", "born"})
    EXPECT_EQ(q.bindChar(name), 0) << name << ": " << q.msg();
  EXPECT_EQ(q.bindInt(LONGNAME), 0) << q.msg();
  // A missing column is refused with a message; the query stays usable.
  EXPECT_EQ(q.bindChar("missing"), -1);
  // A failed binding leaves a message but must not mark the whole query as failed.
  EXPECT_TRUE(q.good());
  EXPECT_STREQ(q.msgSQLState(), "IM000");
  EXPECT_STREQ(q.msg(), "[dbpool] Column 'missing' missing from result set");

  std::ostringstream ours;
  // Needed because the expected text comes from each client's printed output, where NULL looks
  // different.
  const char* null = pg() ? "" : "NULL";  // how each client prints SQL NULL
  int rc = 0;
  while (q.fetch(rc)) {
    auto text = [&](const char* name) {
      return q.get(name) ? std::string(q.get(name)) : std::string(null);
    };
    ours << text("id") << '\t' << text("Name") << '\t';
    if (q.get(LONGNAME))
      ours << q.getInt0(LONGNAME);
    else
      ours << null;
    ours << '\t' << text("body") << '\t' << text("born") << '\n';
    // Only the first of two names that differ in case can be reached.
    EXPECT_EQ(q.get("NAME"), q.get("Name"));
    // Holds in the second row too, where Name is NULL and get returns null.
    EXPECT_NE(q.getPointer("Name"), nullptr);
  }
  // The loop must have ended because the rows ran out, not because of an error.
  EXPECT_EQ(rc, SQL_NO_DATA);

  std::string theirs = dbtest::server(GetParam()).sql(select() + ";");
  // Drop the third column, which the pool cannot reach by name.
  std::ostringstream expected;
  std::istringstream lines(theirs);
  for (std::string line; std::getline(lines, line);) {
    // a, b and c are the first three tabs; the text from b up to c is the third field. "1, first,
    // FIRST, 40" thus becomes "1, first, 40".
    size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1);
    expected << line.substr(0, b) << line.substr(c) << '\n';
  }
  EXPECT_EQ(ours.str(), expected.str());
  EXPECT_NE(ours.str().find(std::string(5000, 'x')), std::string::npos);
}

TEST_P(DbPoolColumns, DescriptionsAndTypes) {
  dbpool::query q(pool.get(), 0, 1000);
  ASSERT_TRUE(q.exec(select().c_str())) << q.msg();
  EXPECT_TRUE(q.colExists(LONGNAME));
  // The column is called born: lookup by name ignores case.
  EXPECT_TRUE(q.colExists("BORN"));
  EXPECT_FALSE(q.colExists("missing"));
  EXPECT_EQ(q.colSize("missing"), -1);
  EXPECT_EQ(q.colType("missing"), 0);
  char* name = nullptr;
  EXPECT_EQ(q.colType("born", name), SQL_TYPE_TIMESTAMP);
  EXPECT_STREQ(name, "datetime");
  EXPECT_EQ(q.colType("id", name), SQL_INTEGER);
  EXPECT_STREQ(name, "integer");
  EXPECT_EQ(q.colType("missing", name), 0);
  EXPECT_STREQ(name, "Unknown");
  // By number, born is column 6, since the dropped NAME still takes position 3.
  EXPECT_EQ(q.colType(6), SQL_TYPE_TIMESTAMP);
  EXPECT_TRUE(q.quoted("born"));
  EXPECT_FALSE(q.quoted("id"));
  EXPECT_EQ(q.getSize("missing"), 0);
  EXPECT_GT(q.getSize("body"), 0);
  // The body column has an unbounded type, so its size must be held to the pool's limit.
  EXPECT_LE(q.getSize("body"), 32768);
  int count = 0;
  for (const char* c = q.colFirst(); c; c = q.colNext()) count++;
  EXPECT_EQ(count, 5);  // "NAME" is dropped as a second "Name"
}

TEST_P(DbPoolColumns, ReadsByNumberWithNullsTruncationAndTimes) {
  dbpool::query q(pool.get(), 0, 1000);
  ASSERT_TRUE(q.exec("SELECT body, born, id FROM cols ORDER BY id")) << q.msg();
  int rc;
  ASSERT_TRUE(q.fetch(rc));
  char small[100];
  // 100 bytes leave room for 99 characters and the NUL; the 5000 x's are cut and the state below
  // reports it.
  EXPECT_EQ(q.get(1, small, sizeof small), 99);
  EXPECT_EQ(std::string(small), std::string(99, 'x'));
  EXPECT_STREQ(q.msgSQLState(), "01004");
  TIMESTAMP_STRUCT leap{2024, 2, 29, 13, 14, 15, 0};
  EXPECT_EQ(q.getDateTime(2), dbpool::ts2time(leap, false));
  EXPECT_EQ(q.getInt640(3), 1);
  ASSERT_TRUE(q.fetch(rc));
  // Old text shows whether reading SQL NULL really empties the buffer.
  strcpy(small, "stale");
  EXPECT_EQ(q.get(1, small, sizeof small), 0);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(q.getDateTime(2), 0);
  EXPECT_DOUBLE_EQ(q.getDouble0(3), 2.0);
  EXPECT_FALSE(q.fetch(rc));
  EXPECT_EQ(rc, SQL_NO_DATA);

  // Executes again on the same query object, now reading the timestamp through a binding instead
  // of by number.
  ASSERT_TRUE(q.exec("SELECT born FROM cols ORDER BY id"));
  ASSERT_EQ(q.bindDateTime("born"), 0);
  ASSERT_TRUE(q.fetch(rc));
  EXPECT_EQ(q.getDateTime("born"), dbpool::ts2time(leap, false));
  EXPECT_EQ(q.getDate("born"), dbpool::ts2time(leap, true));
  ASSERT_TRUE(q.fetch(rc));
  // In the second row born is NULL: the time is 0, and get confirms that it is NULL and not a real
  // zero.
  EXPECT_EQ(q.getDateTime("born"), 0);
  EXPECT_EQ(q.get("born"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Db, DbPoolColumns, ::testing::Values(dbtest::PG, dbtest::MARIA),
                         [](const auto& info) {
                           // Gives the two runs readable names in the test output in place of
                           // plain indexes.
                           return std::string(info.param.postgres ? "postgres" : "mariadb");
                         });

}  // namespace
