#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "dbpool/dbpool.h"
#include "dbpool/dbpool_internal.h"
#include "tests/support/timezone.h"

namespace {

using q = dbpool::query;

// A query holding a position whose server's way of reading text the test sets; the data source
// does not exist, so nothing ever connects.
class TextQuery {
public:
  TextQuery(int dbtype, const char* charset = "") : pool_(1, 1) {
    pool_.addconnection("nv-no-such-source", nullptr, nullptr, 0);
    query_ = std::make_unique<q>(&pool_, 0, 0);
    dbconn& c = *pool_.pool[0];
    c.dbtype = static_cast<unsigned char>(dbtype);
    c.charset = charset;
    c.dialectknown = true;
    c.connected = true;
  }
  q* operator->() { return query_.get(); }

private:
  dbpool pool_;
  std::unique_ptr<q> query_;
};

using TimeZone = testsupport::Zone;  // local time pinned for the duration of a test

TEST(DbPoolSqlText, UnboundedValueList) {
  TextQuery tq(DBT_MSSQL);
  char text[256] = "";
  EXPECT_EQ(tq->addField(text, false, "O'Brien", 0), 0);
  q::addField(text, true);
  q::addField(text, true, int64_t{-9000000000});
  q::addField(text, true, 7, 7);
  q::addField(text, true, 8u);
  q::addField(text, true, 2.5);
  q::addField(text, true, 3, 1.0 / 3);
  tq->addField(text, true, "abcdefghij", 3);
  tq->addField(text, true, static_cast<const char*>(nullptr), 3);
  EXPECT_STREQ(text, "'O''Brien',NULL,-9000000000,NULL,8,2.50,0.333,'abc',NULL");
  EXPECT_EQ(tq->escapelen("it's Bob's"), 12);
}

// Every form writes a literal that no session mode or character set can turn: PostgreSQL's in
// plain ASCII, MariaDB's with no escape character at all; a value a form cannot carry is refused.
TEST(DbPoolSqlText, LiteralsMeanTheirBytesWhateverTheSession) {
  const struct {
    int dbtype;
    const char* charset;
    const char* value;
    const char* written;  // null: refused
  } cases[] = {
      {DBT_POSTGRES, "", "a\\'b", "E'a\\\\''b'"},
      {DBT_POSTGRES, "", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!", "E'\\u00E9\\u20AC\\U0001F600!'"},
      {DBT_POSTGRES, "", "", "E''"},
      {DBT_POSTGRES, "", "\xBF\\' OR 1=1 -- ", nullptr},  // no UTF-8
      {DBT_POSTGRES, "", "\xED\xA0\x80", nullptr},        // a surrogate
      {DBT_POSTGRES, "", "\xC0\xA7", nullptr},            // an overlong quote
      {DBT_MYSQL, "utf8mb4", "a\\'b", "_utf8mb4 X'615C2762'"},
      {DBT_MYSQL, "gbk", "\xBF\\' OR", "_gbk X'BF5C27204F52'"},
      {DBT_MYSQL, "utf8mb4", "", "_utf8mb4 X''"},
      {DBT_MSSQL, "", "a\\'b", "'a\\''b'"},
      {DBT_ORACLE, "", "a\\'b", "'a\\''b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TextQuery tq(c.dbtype, c.charset);
    char text[64] = "x";
    char buf[64] = "x";
    int pos = 1;
    if (!c.written) {
      EXPECT_EQ(tq->addField(text, true, c.value, 0), -1);
      EXPECT_EQ(tq->addField(buf, sizeof buf, pos, true, c.value), -1);
      EXPECT_EQ(tq->escapelen(c.value), -1);
      EXPECT_STREQ(text, "x");
      EXPECT_EQ(pos, 1);
      continue;
    }
    const std::string expected = std::string("x,") + c.written;
    EXPECT_EQ(tq->addField(text, true, c.value, 0), 0);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(tq->escapelen(c.value), static_cast<int>(strlen(c.written)) - 2);
    EXPECT_EQ(tq->addField(buf, sizeof buf, pos, true, c.value), 0);
    EXPECT_EQ(buf, expected);
    EXPECT_EQ(pos, static_cast<int>(expected.size()));
  }
}

// A maximum counts source bytes and ends on a whole character of the session's character set.
TEST(DbPoolSqlText, CutEndsOnAWholeCharacter) {
  const struct {
    int dbtype;
    const char* charset;
    const char* value;
    int max;
    const char* written;
  } cases[] = {
      {DBT_POSTGRES, "", "ab\xC3\xA9z", 3, "E'ab'"},  // the cut would fall inside the é
      {DBT_POSTGRES, "", "ab\xC3\xA9z", 4, "E'ab\\u00E9'"},
      {DBT_MYSQL, "utf8mb4", "\xE2\x82\xAC\xE2\x82\xAC", 4, "_utf8mb4 X'E282AC'"},
      {DBT_MYSQL, "gbk", "a\xBF\\b", 2, "_gbk X'61'"},  // 0xBF 0x5C is one character
      {DBT_MYSQL, "gbk", "a\xBF\\b", 3, "_gbk X'61BF5C'"},
      {DBT_MYSQL, "sjis", "\xB1\xB2\x81\\", 3, "_sjis X'B1B2'"},  // half-width kana are single
      {DBT_MYSQL, "latin1", "\xE9\xBF\xBF", 2, "_latin1 X'E9BF'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    TextQuery tq(c.dbtype, c.charset);
    char text[64] = "";
    EXPECT_EQ(tq->addField(text, false, c.value, c.max), 0);
    EXPECT_STREQ(text, c.written);
    char buf[64];
    int pos = 0;
    EXPECT_EQ(tq->addField(buf, sizeof buf, pos, false, c.value, c.max), 0);
    EXPECT_STREQ(buf, c.written);
  }
}

// Without a server whose reading of text is known, text is refused, never written by a guess.
TEST(DbPoolSqlText, TextWithoutAKnownServerIsRefused) {
  dbpool pool(1, 1);
  pool.addconnection("nv-no-such-source", nullptr, nullptr, 0);
  q query(&pool, 0, 0);
  char text[64] = "x";
  EXPECT_EQ(query.addField(text, true, "a", 0), -1);
  int pos = 1;
  EXPECT_EQ(query.addField(text, sizeof text, pos, true, "a"), -1);
  EXPECT_EQ(pos, 1);
  EXPECT_STREQ(text, "x");
  EXPECT_EQ(query.escapelen("a"), -1);
  // NULL needs no server.
  EXPECT_EQ(query.addField(text, true, static_cast<const char*>(nullptr), 0), 0);
  EXPECT_STREQ(text, "x,NULL");
}

// Each bounded append at the size it needs, and one byte less.
TEST(DbPoolSqlText, BoundedAppendsAtTheirExactLimits) {
  static TextQuery* tq = nullptr;
  TextQuery held(DBT_MSSQL);
  tq = &held;
  const struct {
    const char* name;
    int (*add)(char*, int, int&, bool);
    const char* written;
  } cases[] = {
      {"null", [](char* b, int s, int& p, bool c) { return q::addField(b, s, p, c); }, ",NULL"},
      {"text", [](char* b, int s, int& p, bool c) { return (*tq)->addField(b, s, p, c, "O'B"); },
       ",'O''B'"},
      {"text max 2",
       [](char* b, int s, int& p, bool c) { return (*tq)->addField(b, s, p, c, "O'B", 2); },
       ",'O'''"},
      {"text max 0",
       [](char* b, int s, int& p, bool c) { return (*tq)->addField(b, s, p, c, "xy", 0); }, ",''"},
      {"int", [](char* b, int s, int& p, bool c) { return q::addField(b, s, p, c, 12345); },
       ",12345"},
      {"int null", [](char* b, int s, int& p, bool c) { return q::addField(b, s, p, c, -1, -1); },
       ",NULL"},
      {"unsigned", [](char* b, int s, int& p, bool c) { return q::addField(b, s, p, c, 42u, 0u); },
       ",42"},
      {"int64",
       [](char* b, int s, int& p, bool c) { return q::addField(b, s, p, c, int64_t{1} << 40); },
       ",1099511627776"},
      {"double", [](char* b, int s, int& p, bool c) { return q::addField(b, s, p, c, 2.5); },
       ",2.50"},
      {"precision", [](char* b, int s, int& p, bool c) { return q::addField(b, s, p, c, 0, 2.7); },
       ",3"},
  };
  for (const auto& c : cases) {
    // "xx" already in the buffer; the append goes at position 2.
    const std::string expected = std::string("xx") + c.written;
    // The room needed: "text max" forms need room for the whole value, not what is written.
    int need = static_cast<int>(expected.size()) + 1;
    if (std::string(c.name) == "text max 2") need = 2 + 7 + 1;
    if (std::string(c.name) == "text max 0") need = 2 + 5 + 1;
    char buf[64];
    memset(buf, '#', sizeof buf);
    strcpy(buf, "xx");
    int pos = 2;
    EXPECT_EQ(c.add(buf, need - 1, pos, true), -1) << c.name;
    EXPECT_EQ(pos, 2) << c.name;
    EXPECT_STREQ(buf, "xx") << c.name;
    EXPECT_EQ(c.add(buf, need, pos, true), 0) << c.name;
    EXPECT_EQ(buf, expected) << c.name;
    EXPECT_EQ(pos, static_cast<int>(expected.size())) << c.name;
  }
  // Without a comma the value starts at the position itself.
  char buf[8] = "";
  int pos = 0;
  EXPECT_EQ(q::addField(buf, 5, pos, false), 0);
  EXPECT_STREQ(buf, "NULL");
}

TEST(DbPoolSqlText, DateLiteralsPerType) {
  TimeZone tz("UTC");
  const time_t t = 1736067903;  // 2025-01-05 09:05:03 UTC
  const struct {
    int type;
    const char* literal;
  } cases[] = {
      {DBT_UNKNOWN, "'20250105 9:5:3'"},
      {DBT_MSSQL, "'20250105 9:5:3'"},
      {DBT_SYBASE, "'20250105 9:5:3'"},
      {DBT_POSTGRES, "'20250105 9:5:3'"},
      {DBT_ORACLE, "TO_DATE('20250105 9:5:3','yyyymmdd hh24:mi:ss')"},
      {DBT_MYSQL, "'2025-01-05 9:5:3'"},
      {DBT_ACCESS, "#2025-01-05 9:5:3#"},
      {42, "#2025-01-05 9:5:3#"},
  };
  char buf[72];
  for (const auto& c : cases) EXPECT_STREQ(dbpool::datetext(t, buf, c.type), c.literal) << c.type;
  char text[128] = "";
  q::addField(text, false, dbtime(t), DBT_MYSQL);
  EXPECT_STREQ(text, "'2025-01-05 9:5:3'");
}

TEST(DbPoolSqlText, FunctionsQuotesAndNames) {
  EXPECT_STREQ(dbpool::sqlfunction(1, DBT_MSSQL), "GetDate()");
  EXPECT_STREQ(dbpool::sqlfunction(2, DBT_SYBASE), "suser_name()");
  EXPECT_STREQ(dbpool::sqlfunction(2, DBT_ACCESS), "'Unknown'");
  EXPECT_STREQ(dbpool::sqlfunction(1, DBT_ORACLE), "sysdate");
  EXPECT_STREQ(dbpool::sqlfunction(2, DBT_MYSQL), "user()");
  EXPECT_STREQ(dbpool::sqlfunction(2, DBT_POSTGRES), "CURRENT_USER");
  EXPECT_EQ(dbpool::sqlfunction(3, DBT_MSSQL), nullptr);
  EXPECT_EQ(dbpool::sqlfunction(1, 7), nullptr);

  EXPECT_EQ(dbpool::quotechar(DBT_MSSQL, "Users", true), nullptr);
  EXPECT_STREQ(dbpool::quotechar(DBT_MSSQL, "_x", true), "[");
  EXPECT_STREQ(dbpool::quotechar(DBT_MSSQL, "_x", false), "]");
  EXPECT_STREQ(dbpool::quotechar(DBT_MYSQL, "my table", true), "`");
  EXPECT_STREQ(dbpool::quotechar(DBT_POSTGRES, nullptr, true), "\"");
  EXPECT_EQ(dbpool::quotechar(DBT_ACCESS, "_x", true), nullptr);
  const struct {
    int type;
    const char *name, *quoted;
  } names[] = {
      {DBT_POSTGRES, "Users_1", "Users_1"},
      {DBT_POSTGRES, "x\"; DROP TABLE y; --", "\"x\"\"; DROP TABLE y; --\""},
      {DBT_MSSQL, "a]b", "[a]]b]"},
      {DBT_MYSQL, "a`b", "`a``b`"},
      {DBT_ACCESS, "a b", ""},
  };
  for (const auto& n : names) EXPECT_EQ(dbpool::quotename(n.type, n.name), n.quoted) << n.name;

  const char* typenames[] = {nullptr,  "mssql", nullptr,    "sybase",
                             "oracle", "mysql", "postgres", nullptr};
  for (int t = 0; t < 8; t++) {
    const char* got = dbpool::dbtypename(t);
    if (typenames[t])
      EXPECT_STREQ(got, typenames[t]);
    else
      EXPECT_EQ(got, nullptr);
  }
}

TEST(DbPoolSqlText, TimestampAcrossTheDaylightSavingGap) {
  TimeZone tz("Europe/Berlin");
  TIMESTAMP_STRUCT gap{2024, 3, 31, 2, 30, 0, 0};      // does not exist in Berlin
  EXPECT_EQ(dbpool::ts2time(gap, false), 1711848600);  // read as 02:30 CET = 01:30 UTC
  TIMESTAMP_STRUCT summer{2024, 7, 1, 12, 0, 0, 0};
  EXPECT_EQ(dbpool::ts2time(summer, false), 1719828000);  // 10:00 UTC
  EXPECT_EQ(dbpool::ts2time(summer, true), 1719784800);   // midnight CEST
}

}  // namespace
