// The key check against a real PostgreSQL server through the connection pool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "dbpool/dbtest.h"
#include "velmoor/encryption.h"

namespace {

const char kRightKey[] = "the database key";
const char kWrongKey[] = "some other key";

// The table is made through admin and read through the pool, so both need a running PostgreSQL
// server; SetUp stops a test early when it is not ready.
class EncryptionDb : public testing::Test {
protected:
  void SetUp() override {
    auto& server = dbtest::server(dbtest::PG);
    ASSERT_TRUE(server.ready()) << server.error();
    pool.reset(dbtest::newpool(dbtest::PG.dsn));
    ASSERT_NE(pool, nullptr);
  }
  std::string admin(const std::string& sql) { return dbtest::server(dbtest::PG).sql(sql); }
  // A fresh table Configs holding the given rows ("(id, num, data), ...").
  void configs(const std::string& rows) {
    // Dropping the table first keeps rows of an earlier case out. With no rows the INSERT is left
    // out, since PostgreSQL rejects VALUES with nothing after it.
    ASSERT_EQ(
        admin("DROP TABLE IF EXISTS Configs; CREATE TABLE Configs (ConfigID INT, NumValue INT, "
              "Data VARCHAR(255)); GRANT ALL ON Configs TO nvtest;" +
              (rows.empty() ? "" : "INSERT INTO Configs VALUES " + rows + ";")),
        "");
  }
  int check(const char* key, bool& f221, bool& f222) {
    // A fresh object for each call, so no key carries over from one case to the next.
    encryption e;
    e.setkey(key);
    dbpool::query q(pool.get(), 0, 5000);
    return e.dbcheck(&q, f221, f222);
  }
  std::unique_ptr<dbpool> pool;
};

TEST_F(EncryptionDb, InUseMarksKeyAndVerifier) {
  encryption maker;
  maker.setkey(kRightKey);
  // The verifier is encrypted with the right key, so checkkey finds the check word under that key.
  char* made = maker.encrypt("Pellion");
  ASSERT_NE(made, nullptr);
  const std::string v = std::string("'") + made + "'";
  std::free(made);
  const std::string toolong =
      "'{pae}" + std::string(122, 'A') + "'";  // 127 characters: not a verifier

  struct Case {
    const char* what;
    std::string rows;
    const char* key;
    int result;
    bool f221, f222;
  };
  // The first three rows show that the key is not tested while no mark is set. A positive NumValue
  // sets a mark, so 5 counts like 1. In the last row dbcheck skips the 127-character text and
  // keeps the valid verifier.
  const Case cases[] = {
      {"not in use, no verifier", "(221,0,NULL),(222,0,NULL)", kWrongKey, 0, false, false},
      {"not in use, wrong key", "(220,0," + v + "),(221,0,NULL)", kWrongKey, 0, false, false},
      {"empty table", "", kWrongKey, 0, false, false},
      {"221 in use, right key", "(220,0," + v + "),(221,1,NULL)", kRightKey, 0, true, false},
      {"222 in use, right key", "(220,NULL," + v + "),(222,5,NULL)", kRightKey, 0, false, true},
      {"both in use, wrong key", "(220,0," + v + "),(221,1,NULL),(222,1,NULL)", kWrongKey, -5,
       false, false},
      {"in use, verifier missing", "(221,1,NULL)", kRightKey, -5, false, false},
      {"in use, verifier NULL", "(220,0,NULL),(222,1,NULL)", kRightKey, -5, false, false},
      {"in use, over-long verifier ignored",
       "(220,0," + v + "),(220,0," + toolong + "),(221,1,NULL)", kRightKey, 0, true, false},
  };
  for (const Case& c : cases) {
    configs(c.rows);
    // The flags start as the opposite of what is expected, so a flag that dbcheck merely left
    // alone fails the test.
    bool f221 = !c.f221, f222 = !c.f222;
    EXPECT_EQ(check(c.key, f221, f222), c.result) << c.what;
    EXPECT_EQ(f221, c.f221) << c.what;
    EXPECT_EQ(f222, c.f222) << c.what;
  }
}

TEST_F(EncryptionDb, UnreadableTableGivesMinusThree) {
  ASSERT_EQ(admin("DROP TABLE IF EXISTS Configs;"), "");
  bool f221 = true, f222 = true;
  EXPECT_EQ(check(kRightKey, f221, f222), -3);
  EXPECT_FALSE(f221);
  EXPECT_FALSE(f222);

  // A table of another shape fails the same way.
  ASSERT_EQ(
      admin("CREATE TABLE Configs (ConfigID INT, NumValue INT); GRANT ALL ON Configs TO nvtest;"),
      "");
  // Without the column Data the SELECT itself fails, so dbcheck stops at exec.
  EXPECT_EQ(check(kRightKey, f221, f222), -3);
  ASSERT_EQ(admin("DROP TABLE Configs;"), "");
}

}  // namespace
