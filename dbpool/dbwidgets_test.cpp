/*
 * Runs the list builders against a private PostgreSQL server and compares what they return, or
 * draw on a test page, with exact text. The fixture makes a small table and a one-position pool
 * before each test, and the tests pass its query to the builders. One test uses a second data
 * source, where a statement can fail after rows have already arrived.
 */
#include "dbpool/dbwidgets.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dbpool/dbtest.h"
#include "foundation/aacontext.h"
#include "web/wc_testpage.h"
#include "web/wc_widgets.h"

namespace {

// Flattens the list to "key=value" strings in iteration order, so one vector comparison checks
// both content and order. The list stays the caller's to free.
std::vector<std::string> entries(aaContext* list) {
  std::vector<std::string> out;
  void* v;
  aa_first(list, nullptr);
  for (char* k; (k = aa_next(list, &v)) != nullptr;)
    out.push_back(std::string(k) + "=" + static_cast<char*>(v));
  aa_done(list);
  return out;
}

class DbPoolWidgets : public ::testing::Test {
protected:
  void SetUp() override {
    auto& s = dbtest::server(dbtest::PG);
    ASSERT_TRUE(s.ready()) << s.error();
    // The rows cover a NULL key (3), a NULL label (4) and a repeated key (1 and 5).
    ASSERT_EQ(
        s.sql(
            "DROP TABLE IF EXISTS opts; CREATE TABLE opts (ord INT, k VARCHAR(20), l VARCHAR(20));"
            "GRANT ALL ON opts TO nvtest; INSERT INTO opts VALUES (1, 'b', 'Bee'), (2, 'a', 'A & "
            "<a>'),"
            " (3, NULL, 'no value'), (4, 'c', NULL), (5, 'b', 'Later \"Bee\"');"),
        "");
    pool.reset(dbtest::newpool("nvpg"));
    q = std::make_unique<dbpool::query>(pool.get(), 0, 1000);
    ASSERT_TRUE(q->good()) << q->msg();
  }
  // Declared before the query, which holds a pointer to it, so that the query is destroyed first.
  std::unique_ptr<dbpool> pool;
  std::unique_ptr<dbpool::query> q;
  testsupport::wc_testpage page;
};

TEST_F(DbPoolWidgets, QueryListInRowOrderWithoutNulls) {
  aaContext* list =
      wc_querylist(&page.config, q.get(), "SELECT k, l FROM opts ORDER BY ord", "k", "l");
  ASSERT_NE(list, nullptr) << q->msg();
  // Key b keeps the place row 1 gave it but carries the label of row 5.
  EXPECT_EQ(entries(list), (std::vector<std::string>{"b=Later \"Bee\"", "a=A & <a>"}));
  // Drawn, the current value is selected and the texts are escaped.
  page.reg->set("Db", "a");
  wc_aaselect(&page.config, "Db", list, "", "Database");
  EXPECT_EQ(
      page.html(),
      "<TR><TD>Database</TD><TD><SELECT NAME=\"Db\" ><OPTION VALUE=\"b\" >Later &quot;Bee&quot;"
      "<OPTION VALUE=\"a\" SELECTED>A &amp; &lt;a&gt;</SELECT></TD>");
  aa_free(list);

  // With no label column the key labels itself, so row 4 now counts and gives c=c.
  list = wc_querylist(&page.config, q.get(), "SELECT k FROM opts ORDER BY ord", "k", nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(entries(list), (std::vector<std::string>{"b=b", "a=a", "c=c"}));
  aa_free(list);
}

// A row that fails on its way leaves no half list behind; the query keeps the error, not the end.
TEST_F(DbPoolWidgets, FetchErrorDiscardsTheRowsRead) {
  std::unique_ptr<dbpool> cursor(dbtest::newpool("nvpgcursor"));
  dbpool::query c(cursor.get(), 0, 1000);
  ASSERT_TRUE(c.good()) << c.msg();
  // Division by zero at x = 4, SQLSTATE 22012.
  const char* failing = "SELECT (10 / (4 - x))::text AS k FROM generate_series(1, 6) x";
  EXPECT_EQ(wc_querylist(&page.config, &c, failing, "k", nullptr), nullptr);
  EXPECT_STREQ(c.msgSQLState(), "22012");
  // Run again by hand to show that rows do arrive before the error, so the null list above came
  // from a failed fetch, not a failed statement.
  ASSERT_TRUE(c.exec(failing));
  ASSERT_EQ(c.bindChar("k"), 0);
  int rc = 0, rows = 0;
  while (c.fetch(rc)) rows++;
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(rc, SQL_ERROR);
}

TEST_F(DbPoolWidgets, FailuresGiveNoList) {
  // The statement itself succeeds here; the bind fails.
  EXPECT_EQ(wc_querylist(&page.config, q.get(), "SELECT k FROM opts", "nosuch", nullptr), nullptr);
  EXPECT_NE(std::string(q->msg()).find("nosuch"), std::string::npos);
  EXPECT_EQ(wc_querylist(&page.config, q.get(), "SELECT k FROM nosuchtable", "k", nullptr),
            nullptr);
  // Only SQL Server and Sybase list their databases.
  EXPECT_EQ(wc_getdblist(&page.config, q.get()), nullptr);
  EXPECT_EQ(wc_dblist(&page.config, q.get(), "Db", "Database"), -1);
  EXPECT_EQ(page.html(), "");
}

}  // namespace
