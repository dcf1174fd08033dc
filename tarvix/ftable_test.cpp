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

TEST(FlatFileTable, TextReadsBackUnchangedAndLineBreaksStayMarked) {
  // UTF-8 text keeps its own 0xB1 and 0xB2 bytes (the n of "Se\xC3\xB1or", Cyrillic b, v, g,
  // CJK, emoji); line breaks are stored as the marks, also right after a whole character.
  const struct {
    const char* value;
    const char* stored;
  } cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"Se\xC3\xB1or", "Se\xC3\xB1or"},
      {"\xD0\xB1\xD0\xB2\xD0\xB3 \xC3\xB2\xC3\xB3", "\xD0\xB1\xD0\xB2\xD0\xB3 \xC3\xB2\xC3\xB3"},
      {"\xE6\xB1\x89\xE5\xAD\x97", "\xE6\xB1\x89\xE5\xAD\x97"},
      {"\xF0\x9F\x98\xB1!", "\xF0\x9F\x98\xB1!"},
      {"a\nb",
       "a\xB1"
       "b"},
      {"x\r\ny", "x\xB2\xB1y"},
      {"\xC3\xB1\n\xD0\xB2\r", "\xC3\xB1\xB1\xD0\xB2\xB2"},
      {"ends in a lead byte \xC3", "ends in a lead byte \xC3"},
      {"\xE6\x97 half a CJK character", "\xE6\x97 half a CJK character"},
  };
  testsupport::TempDir dir;
  std::string path = dir.file("profile.dat");
  for (const auto& c : cases) {
    ASSERT_TRUE(writeall(path, {{"k", c.value}}, 2)) << c.value;
    EXPECT_EQ(slurp(path), std::string("k\t") + c.stored + "\t\n") << c.value;
    EXPECT_EQ(readall(path, 2), (Rows{{"k", c.value}})) << c.value;
    EXPECT_EQ(ftable::unstorable(c.value, "\t"), nullptr) << c.value;
  }
}

TEST(FlatFileTable, FilesOfTheEarlierFormatReadTheSame) {
  // Written before text could hold 0xB1 and 0xB2: every such byte is a line break, also the
  // ones after a whole character.
  testsupport::TempDir dir;
  std::string path = dir.file("profile.dat");
  spit(path,
       "caf\xC3\xA9\xB1"
       "bar\t\xD0\x94\xB2\xB1\t\xB1\xB1\t\n");
  EXPECT_EQ(readall(path, 3), (Rows{{"caf\xC3\xA9\nbar", "\xD0\x94\r\n", "\n\n"}}));
}

TEST(FlatFileTable, ValuesThatCannotReadBackAreRefused) {
  testsupport::TempDir dir;
  std::string path = dir.file("profile.dat");
  ASSERT_TRUE(writeall(path, {{"keep", "me"}}, 2));
  const struct {
    const char* value;
    const char* why;
  } bad[] = {
      {"a\tb", "it holds a tab"},
      // A lead byte and a line break would read back as one letter.
      {"Espa\xC3\n", "a line break follows an incomplete character"},
      {"\xE6\xB1\r", "a line break follows an incomplete character"},
      {"\xE6\xB1 half a CJK character", "a line break follows an incomplete character"},
      // Stray bytes outside any character would read back as line breaks.
      {"x\xB2", "a line break follows an incomplete character"},
      {"\xB3", "it begins with the byte 0xB3"},
  };
  for (const auto& b : bad) {
    ftable t(path.c_str(), 2, "\t");
    ASSERT_EQ(t.writemode(), 0);
    EXPECT_EQ(t.setcol(1, "fine"), 0);
    EXPECT_EQ(t.setcol(2, b.value), -1) << b.value;
    ASSERT_NE(t.errortext(), nullptr);
    const std::string text = t.errortext();
    EXPECT_EQ(text.rfind("Column 2 of " + path + " cannot be stored: " + b.why, 0), 0u) << text;
    EXPECT_FALSE(t.next());
    EXPECT_EQ(t.close(), -1);
    EXPECT_NE(t.errortext(), nullptr);
    EXPECT_EQ(readall(path, 2), (Rows{{"keep", "me"}})) << b.value;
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

namespace {

// What the format says of each row read: its line number, whether it ends with the delimiter,
// and why it cannot be read as a row (cut short, binary, too long).
TEST(FlatFileTable, RowsThatBreakTheFormatAreMarked) {
  testsupport::TempDir dir;
  std::string path = dir.file("t");
  const std::string longline(ftable::max_line + 10, 'x');
  spit(path, std::string("a\tb\t\r\n") + "no delimiter at the end\n" + std::string("n\0ul\t\n", 6) +
                 "esc\x1b\t\n" + longline + "\n" + "last\tcut");
  const struct {
    int number;
    bool delimited;
    const char* problem;  // null: none
  } want[] = {
      {1, true, nullptr},
      {2, false, nullptr},
      {3, false, "it holds binary bytes"},
      {4, false, "it holds binary bytes"},
      {5, false, "it is longer than the 31999 bytes a row may have"},
      {5, false, "it is longer than the 31999 bytes a row may have"},
      {6, false, "it has no line end (the file ends inside it)"},
  };
  ftable t(path.c_str(), 2, "\t");
  for (const auto& w : want) {
    SCOPED_TRACE(w.number);
    ASSERT_TRUE(t.next());
    EXPECT_EQ(t.rownumber(), w.number);
    EXPECT_EQ(t.rowdelimited(), w.delimited);
    EXPECT_STREQ(t.rowproblem(), w.problem);
  }
  EXPECT_FALSE(t.next());
}

}  // namespace
