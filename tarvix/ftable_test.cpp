#include "tarvix/ftable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/text_exception.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

using testsupport::slurp;
using testsupport::spit;

namespace {

using Rows = std::vector<std::vector<std::string>>;
const char* const ABSENT = "<absent>";

Rows readall(const std::string& path, int columns, const char* delimiter = "\t") {
  ftable t(path.c_str(), columns, delimiter);
  Rows rows;
  while (t.next()) {
    std::vector<std::string> row;
    for (int c = 1; c <= columns; c++) {
      char* v = nullptr;
      EXPECT_EQ(t.getcol(c, v), 0);
      row.push_back(v ? v : ABSENT);
    }
    rows.push_back(row);
  }
  return rows;
}

// Rewrites the table; false when any step or the close failed.
bool writeall(const std::string& path, const std::vector<std::vector<const char*>>& rows,
              int columns) {
  ftable t(path.c_str(), columns, "\t");
  if (t.writemode() != 0) return false;
  bool ok = true;
  for (const auto& row : rows) {
    for (int c = 1; c <= columns; c++) ok = t.setcol(c, row[static_cast<size_t>(c - 1)]) == 0 && ok;
    ok = t.next() && ok;
  }
  return t.close() == 0 && ok;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TEST(FlatFileTable, WritesTheExactBytes) {
  testsupport::TempDir dir;
  std::string path = dir.file("profile.dat");
  ASSERT_TRUE(writeall(path, {{"a\nb", "x\r\ny", ""}, {nullptr, "plain", "3"}}, 3));
  EXPECT_EQ(slurp(path),
            "a\xB1"
            "b\tx\xB2\xB1y\t\xB3\t\n\xB3\tplain\t3\t\n");
  EXPECT_FALSE(exists(path + ".bak"));
  Rows want = {{"a\nb", "x\r\ny", ABSENT}, {ABSENT, "plain", "3"}};
  EXPECT_EQ(readall(path, 3), want);

  ftable d(dir.file("default").c_str(), 2);  // default delimiter 0xB0
  ASSERT_EQ(d.writemode(), 0);
  d.setcol(1, 7);
  d.setcol(2, 4000000000ul);
  EXPECT_TRUE(d.next());
  EXPECT_EQ(d.close(), 0);
  EXPECT_EQ(slurp(dir.file("default")),
            "7\xB0"
            "4000000000\xB0\n");
}

TEST(FlatFileTable, ReadsRowsWrittenByOtherTools) {
  testsupport::TempDir dir;
  std::string path = dir.file("t");
  spit(path,
       "\t\ta\t\tb\t\n"   // leading and doubled delimiters
       "1\t2\t3\t4\t5\n"  // extra pieces are ignored
       "only\n"           // missing pieces stay absent
       "\n"               // no piece at all: a row of absent columns
       "x\r\ty\r\n"       // a piece ends at its first CR
       "\xB3\t-12.9\t99999999999999\t\n");
  Rows want = {{"a", "b", ABSENT},       {"1", "2", "3"},    {"only", ABSENT, ABSENT},
               {ABSENT, ABSENT, ABSENT}, {"x", "y", ABSENT}, {ABSENT, "-12.9", "99999999999999"}};
  EXPECT_EQ(readall(path, 3), want);

  ftable t(path.c_str(), 3, "\t");
  for (int i = 0; i < 6; i++) ASSERT_TRUE(t.next());
  int i = 5;
  unsigned u = 5;
  long l = 5;
  EXPECT_EQ(t.getcol(1, i), -1);  // 0xB3 is an absent column
  EXPECT_EQ(i, 0);
  EXPECT_EQ(t.getcol(2, i), 0);
  EXPECT_EQ(i, -12);
  EXPECT_EQ(t.getcol(2, l), 0);
  EXPECT_EQ(l, -12);
  EXPECT_EQ(t.getcol(3, l), 0);
  EXPECT_EQ(l, 99999999999999L);
  EXPECT_EQ(t.getcol(3, u), 0);
  EXPECT_EQ(u, 4294967295u);
  char* v = nullptr;
  EXPECT_EQ(t.getcol(0, v), -1);
  EXPECT_EQ(t.getcol(4, v), -1);
  EXPECT_EQ(t.setcol(1, "x"), -1);  // not writing
  EXPECT_FALSE(t.next());
}

TEST(FlatFileTable, MissingFileIsCreatedEmptyAndPrivate) {
  testsupport::TempDir dir;
  std::string path = dir.file("monitor.dat");
  EXPECT_TRUE(readall(path, 4).empty());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  try {
    ftable t(dir.file("no/such/dir").c_str(), 2);
    ADD_FAILURE() << "opened";
  } catch (const text_exception& e) {
    EXPECT_EQ(e.text(),
              "flOpen fail on " + dir.file("no/such/dir") + " [No such file or directory]");
  }
}

TEST(FlatFileTable, RewriteKeepsTheFileModeAndRemovesTheBackup) {
  testsupport::TempDir dir;
  std::string path = dir.file("listen.dat");
  ASSERT_TRUE(writeall(path, {{"old"}}, 1));
  chmod(path.c_str(), 0640);
  ASSERT_TRUE(writeall(path, {{"new"}}, 1));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(exists(path + ".bak"));
  EXPECT_EQ(readall(path, 1), Rows{{"new"}});
}

TEST(FlatFileTable, ABackupLeftBehindIsReadAndReplaced) {
  testsupport::TempDir dir;
  std::string path = dir.file("profile.dat");
  ASSERT_TRUE(writeall(path, {{"old", "1"}}, 2));
  // A rewrite that never reaches its close: the process ends in the middle.
  pid_t pid = fork();
  if (pid == 0) {
    ftable* t = new ftable(path.c_str(), 2, "\t");
    t->writemode();
    t->setcol(1, "half");
    t->next();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(exists(path + ".bak"));
  EXPECT_EQ(slurp(path + ".bak"), "old\t1\t\n");
  EXPECT_EQ(readall(path, 2), (Rows{{"old", "1"}}));
  EXPECT_TRUE(exists(path + ".bak"));  // reading alone keeps it

  ASSERT_TRUE(writeall(path, {{"new", "2"}}, 2));
  EXPECT_FALSE(exists(path + ".bak"));
  EXPECT_EQ(readall(path, 2), (Rows{{"new", "2"}}));
}

TEST(FlatFileTable, ValuesThatCannotReadBackAreRefused) {
  testsupport::TempDir dir;
  std::string path = dir.file("profile.dat");
  ASSERT_TRUE(writeall(path, {{"keep", "me"}}, 2));
  const char* bad[] = {"a\tb",
                       "Espa\xC3\xB1"
                       "a",
                       "x\xB2", "\xB3"};
  for (const char* value : bad) {
    ftable t(path.c_str(), 2, "\t");
    ASSERT_EQ(t.writemode(), 0);
    EXPECT_EQ(t.setcol(1, "fine"), 0);
    EXPECT_EQ(t.setcol(2, value), -1) << value;
    ASSERT_NE(t.errortext(), nullptr);
    EXPECT_EQ(std::string(t.errortext()),
              "Column 2 of " + path +
                  " cannot be stored: its value holds the delimiter or a byte 0xB1, 0xB2 or 0xB3");
    EXPECT_FALSE(t.next());
    EXPECT_EQ(t.close(), -1);
    EXPECT_NE(t.errortext(), nullptr);
    EXPECT_EQ(readall(path, 2), (Rows{{"keep", "me"}})) << value;
  }
  std::string huge(ftable::max_line, 'x');
  ftable t(path.c_str(), 1, "\t");
  ASSERT_EQ(t.writemode(), 0);
  EXPECT_EQ(t.setcol(1, huge.c_str()), 0);
  EXPECT_FALSE(t.next());  // a row longer than one read
  EXPECT_EQ(t.close(), -1);
  EXPECT_EQ(readall(path, 2), (Rows{{"keep", "me"}}));
}

TEST(FlatFileTable, AFailedSwitchToWritingIsReported) {
  testsupport::TempDir dir;
  std::string sub = dir.file("sub");
  mkdir(sub.c_str(), 0700);
  std::string path = sub + "/server";
  ftable t(path.c_str(), 2, "\t");
  unlink(path.c_str());
  rmdir(sub.c_str());
  EXPECT_EQ(t.writemode(), -2);
  EXPECT_STREQ(t.errortext(), ("flWrite fail on " + path + " [No such file or directory]").c_str());
  EXPECT_EQ(t.mode(), ftable::FT_BROKEN);
  EXPECT_EQ(t.setcol(1, "x"), -1);
  EXPECT_FALSE(t.next());
  EXPECT_EQ(t.close(), -1);
}

}  // namespace
