#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dbpool/dbpool.h"
#include "dbpool/dbpool_internal.h"
#include "dbpool/dbtest.h"
#include "foundation/numtext.h"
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
      // A SQL_ASCII database stores bytes: each one beyond ASCII goes as a byte escape.
      {DBT_POSTGRES, "SQL_ASCII", "\xC3\xA9\xE2\x82\xAC!", "E'\\xC3\\xA9\\xE2\\x82\\xAC!'"},
      {DBT_POSTGRES, "SQL_ASCII", "\xBF\\' OR 1=1 -- ", "E'\\xBF\\\\'' OR 1=1 -- '"},
      {DBT_POSTGRES, "SQL_ASCII", "\xED\xA0\x80", "E'\\xED\\xA0\\x80'"},
      {DBT_POSTGRES, "UTF8", "\xC3\xA9", "E'\\u00E9'"},
      {DBT_POSTGRES, "UTF8", "\xBF", nullptr},
      {DBT_POSTGRES, "LATIN1", "\xC3\xA9", "E'\\u00E9'"},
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
      {DBT_POSTGRES, "SQL_ASCII", "ab\xC3\xA9z", 3, "E'ab'"},
      {DBT_POSTGRES, "SQL_ASCII", "ab\xC3\xA9z", 4, "E'ab\\xC3\\xA9'"},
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

// A double-byte client character set as the server's lexer reads it: which bytes start a
// character of two, and which bytes can be its second half.
struct doublebyte {
  const char* name;
  bool (*lead)(unsigned char);
  bool (*trail)(unsigned char);
};
const doublebyte DOUBLE_BYTE_SETS[] = {
    {"gbk", [](unsigned char b) { return b >= 0x81 && b <= 0xFE; },
     [](unsigned char b) { return b >= 0x40 && b <= 0xFE && b != 0x7F; }},
    {"big5", [](unsigned char b) { return b >= 0x81 && b <= 0xFE; },
     [](unsigned char b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE); }},
    {"sjis", [](unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); },
     [](unsigned char b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }},
    {"cp932", [](unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); },
     [](unsigned char b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }},
};

// Where the server ends the quoted name that starts the text, reading it in the set: the
// position of its closing quote character, or npos when it runs off the end.
size_t quotedend(const std::string& q, char close, const doublebyte& set) {
  for (size_t i = 1; i < q.size();) {
    const auto b = static_cast<unsigned char>(q[i]);
    if (set.lead(b) && i + 1 < q.size() && set.trail(static_cast<unsigned char>(q[i + 1]))) {
      i += 2;
    } else if (q[i] == close) {
      if (i + 1 < q.size() && q[i + 1] == close)
        i += 2;
      else
        return i;
    } else {
      i++;
    }
  }
  return std::string::npos;
}

bool ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Hostile names: every byte beyond ASCII before the type's closing quote character and a
// statement after it, and names whose quote characters are plain ASCII.
std::vector<std::string> hostilenames() {
  std::vector<std::string> names = {"a`b",  "a]b",         "a\"b",  "``",    "]]",
                                    "\"\"", "x` UNION --", "a\\`b", "a\\]b", "a\\\"b"};
  for (int b = 0x80; b <= 0xFF; b++)
    for (const char* close : {"`", "]", "\""}) {
      const std::string lead(1, static_cast<char>(b));
      names.push_back(lead + close + " UNION SELECT 'INJECTED' -- ");
      names.push_back("\"" + lead + close + " UNION SELECT 'INJECTED' -- ");
      names.push_back("x" + lead);
    }
  return names;
}

// Rule: a quoted name ends at its last byte under every client character set, or the name is
// refused; what can end on a swallowed quote character is never written.
TEST(DbPoolSqlText, QuotedNamesEndWhereWrittenInEveryCharacterSet) {
  const struct {
    int type;
    char close;
  } types[] = {{DBT_MYSQL, '`'},
               {DBT_MSSQL, ']'},
               {DBT_SYBASE, ']'},
               {DBT_POSTGRES, '"'},
               {DBT_ORACLE, '"'}};
  for (const auto& t : types)
    for (const std::string& name : hostilenames()) {
      SCOPED_TRACE(std::to_string(t.type) + " " + name);
      const std::string q = dbpool::quotename(t.type, name.c_str());
      // Back-quote and bracket names beyond ASCII are refused; ASCII names always written.
      EXPECT_EQ(q.empty(), !ascii(name) && t.close != '"');
      if (q.empty()) continue;
      for (const doublebyte& set : DOUBLE_BYTE_SETS)
        EXPECT_EQ(quotedend(q, t.close, set), q.size() - 1) << set.name;
    }
}

// The same against the real MariaDB and PostgreSQL in sessions of each double-byte set: a name
// that is written selects one column of one row, whatever the bytes around its quotes.
TEST(DbPoolSqlText, QuotedNamesSelectOneColumnOnRealServers) {
  const struct {
    dbtest::database db;
    const char* dsn;
    const char* session;
  } sessions[] = {
      {dbtest::MARIA, "nvmariagbk", ""},  // the data source's own CHARSET=gbk
      {dbtest::MARIA, "nvmaria", "SET character_set_client = big5"},
      {dbtest::MARIA, "nvmaria", "SET character_set_client = sjis"},
      {dbtest::MARIA, "nvmaria", "SET character_set_client = cp932"},
      {dbtest::PG, "nvpg", "SET client_encoding = 'GBK'"},
      {dbtest::PG, "nvpg", "SET client_encoding = 'BIG5'"},
      {dbtest::PG, "nvpg", "SET client_encoding = 'SJIS'"},
  };
  for (const auto& s : sessions) {
    SCOPED_TRACE(std::string(s.dsn) + " " + s.session);
    ASSERT_TRUE(dbtest::server(s.db).ready()) << dbtest::server(s.db).error();
    std::unique_ptr<dbpool> p(dbtest::newpool(s.dsn));
    dbpool::query query(p.get(), 0, 1000);
    ASSERT_TRUE(query.good()) << query.msg();
    if (*s.session) {
      ASSERT_TRUE(query.exec(s.session)) << query.msg();
    }
    const int type = s.db.postgres ? DBT_POSTGRES : DBT_MYSQL;
    int written = 0;
    for (const std::string& name : hostilenames()) {
      const std::string q = dbpool::quotename(type, name.c_str());
      if (q.empty()) continue;
      written++;
      SCOPED_TRACE(name);
      const std::string sql = "SELECT COUNT(*) FROM (SELECT 1 AS " + q + ") t";
      // PostgreSQL refuses a byte beyond ASCII that starts no character of the session's set.
      if (!query.exec(sql.c_str())) {
        EXPECT_TRUE(s.db.postgres && !ascii(name)) << query.msg();
        ASSERT_TRUE(query.exec("SELECT 1")) << query.msg();
        dbtest::scalar(query);
        continue;
      }
      EXPECT_EQ(dbtest::scalar(query), "1");
    }
    EXPECT_GE(written, 10);
  }
}

// A data source on a new SQL_ASCII database of the private PostgreSQL server, added to the
// user's data sources: a copy of "nvpg" with another database.
std::string asciisource() {
  auto& pg = dbtest::server(dbtest::PG);
  std::string out;
  if (pg.sql("DROP DATABASE IF EXISTS nvascii;\nCREATE DATABASE nvascii ENCODING 'SQL_ASCII' "
             "LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0 OWNER nvtest;\n",
             out, true) != 0)
    return "ERROR: " + out;
  std::ifstream sys(std::string(getenv("ODBCSYSINI")) + "/odbc.ini");
  std::string line, section;
  bool in = false;
  while (std::getline(sys, line)) {
    if (!line.empty() && line[0] == '[') in = line == "[nvpg]";
    if (!in) continue;
    if (line == "[nvpg]") line = "[nvpgascii]";
    if (line.rfind("Database=", 0) == 0) line = "Database=nvascii";
    section += line + "\n";
  }
  std::ofstream(getenv("ODBCINI"), std::ios::app) << "\n" << section << "\n";
  return "nvpgascii";
}

// Rule: a SQL_ASCII database gets back the very bytes of every value, whatever they spell and
// whatever the session's client encoding, by every form of the text append.
TEST(DbPoolSqlText, SqlAsciiDatabaseKeepsTheBytes) {
  ASSERT_TRUE(dbtest::server(dbtest::PG).ready()) << dbtest::server(dbtest::PG).error();
  const std::string dsn = asciisource();
  ASSERT_EQ(dsn, "nvpgascii");
  const std::string values[] = {"plain",
                                "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                "\xBF\\' OR 1=1 -- ",
                                "\xE9t\xE9 latin-1",
                                "\x81\\",
                                "\xED\xA0\x80\xC0\xA7",
                                "it's a \\ back\\slash"};
  for (const char* session : {"", "SET client_encoding = 'SJIS'", "SET client_encoding = 'LATIN1'",
                              "SET standard_conforming_strings = off"}) {
    SCOPED_TRACE(session);
    std::unique_ptr<dbpool> p(dbtest::newpool(dsn.c_str()));
    dbpool::query q(p.get(), 0, 1000);
    ASSERT_TRUE(q.good()) << q.msg();
    ASSERT_TRUE(q.exec("DROP TABLE IF EXISTS kept; CREATE TABLE kept (id INT, t TEXT)")) << q.msg();
    if (*session) {
      ASSERT_TRUE(q.exec(session)) << q.msg();
    }
    for (size_t k = 0; k < sizeof values / sizeof values[0]; k++) {
      const std::string& v = values[k];
      SCOPED_TRACE(hexencode(v.data(), v.size()));
      char unbounded[512];
      snprintf(unbounded, sizeof unbounded, "INSERT INTO kept VALUES (%zu,", 2 * k);
      ASSERT_EQ(q.addField(unbounded, false, v.c_str(), 0), 0);
      strcat(unbounded, ")");
      char bounded[512];
      int pos = snprintf(bounded, sizeof bounded, "INSERT INTO kept VALUES (%zu,", 2 * k + 1);
      ASSERT_EQ(q.addField(bounded, sizeof bounded, pos, false, v.c_str()), 0);
      strcat(bounded, ")");
      for (const char* sql : {unbounded, bounded}) {
        ASSERT_TRUE(q.exec(sql)) << q.msg();
        const std::string back =
            "SELECT encode(convert_to(t, 'SQL_ASCII'), 'hex') FROM kept WHERE id = " +
            std::to_string(sql == unbounded ? 2 * k : 2 * k + 1);
        ASSERT_TRUE(q.exec(back.c_str())) << q.msg();
        EXPECT_EQ(dbtest::scalar(q), hexencode(v.data(), v.size())) << sql;
      }
    }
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
