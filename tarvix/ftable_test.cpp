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

// Writes the rows as a table file with a tab delimiter; false when a row was refused.
bool writeall(const std::string& path, const std::vector<std::vector<const char*>>& rows,
              const char* delimiter = "\t") {
  std::string text;
  for (const auto& row : rows) {
    std::vector<std::string> values;
    for (const char* v : row) values.push_back(v ? v : "");
    if (!ftable::formatrow(values, delimiter, text).empty()) return false;
  }
  spit(path, text);
  return true;
}

TEST(FlatFileTable, WritesTheExactBytes) {
  testsupport::TempDir dir;
  std::string path = dir.file("profile.dat");
  ASSERT_TRUE(writeall(path, {{"a\nb", "x\r\ny", ""}, {nullptr, "plain", "3"}}));
  EXPECT_EQ(slurp(path),
            "a\xB1"
            "b\tx\xB2\xB1y\t\xB3\t\n\xB3\tplain\t3\t\n");
  Rows want = {{"a\nb", "x\r\ny", ABSENT}, {ABSENT, "plain", "3"}};
  EXPECT_EQ(readall(path, 3), want);

  ASSERT_TRUE(writeall(dir.file("default"), {{"7", "4000000000"}}, ftable::default_delimiter));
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
    ASSERT_TRUE(writeall(path, {{"k", c.value}})) << c.value;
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
      {"esc\x1b", "it holds a control character"},
  };
  for (const auto& b : bad) {
    std::string out = "before\n";
    const std::string why = ftable::formatrow({"fine", b.value}, "\t", out);
    EXPECT_EQ(why.rfind(b.why, 0), 0u) << b.value << ": " << why;
    EXPECT_EQ(out, "before\n") << b.value;
  }
  std::string out;
  const std::string why = ftable::formatrow({std::string(ftable::max_line, 'x')}, "\t", out);
  EXPECT_EQ(why.rfind("Row of 32001 bytes too long for the file", 0), 0u) << why;
  EXPECT_EQ(out, "");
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

namespace {

const char* const FOLDER = "<folder>";
const char* const MISSING = "<missing>";

void place(const std::string& path, const std::string& what) {
  if (what == FOLDER)
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  else if (what != MISSING)
    spit(path, what);
}

std::string state(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return MISSING;
  if (S_ISDIR(st.st_mode)) return FOLDER;
  return slurp(path);
}

// A copy NAME.bak beside a table file is read only when the file is missing or damaged (what
// an interrupted rewrite of earlier versions left); reading never removes or changes either.
TEST(FlatFileTable, ACopyBesideTheFileIsReadOnlyWhenTheFileIsMissingOrDamaged) {
  using src = ftable::source;
  const std::string whole = "mine\t1\t\n", copy = "copy\t2\t\n";
  const Rows mine = {{"mine", "1"}}, copied = {{"copy", "2"}};
  const struct {
    const char* what;
    std::string file, bak;
    src source;
    Rows rows;
  } cases[] = {
      {"no copy", whole, MISSING, src::file, mine},
      {"a person's copy beside a whole file", whole, copy, src::file_beside_copy, mine},
      {"a whole file ending in CR LF", "mine\t1\t\r\n", copy, src::file_beside_copy, mine},
      {"an older copy beside an empty file of its own", "", "", src::file_beside_copy, {}},
      {"a folder named like the copy", whole, FOLDER, src::file, mine},
      {"the file missing", MISSING, copy, src::copy_for_missing, copied},
      // What a save of no records writes.
      {"an empty file beside a copy", "", copy, src::file_beside_copy, {}},
      {"the file cut short", whole + "mi", copy, src::copy_for_damaged, copied},
      {"the file with binary bytes", "mi\x01ne\t1\t\n", copy, src::copy_for_damaged, copied},
      {"the file with a NUL byte", std::string("mi\0ne\t1\t\n", 9), copy, src::copy_for_damaged,
       copied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const std::string path = dir.file("monitor.dat");
    place(path, c.file);
    place(path + ".bak", c.bak);
    {
      ftable t(path.c_str(), 2, "\t");
      EXPECT_EQ(t.reading(), c.source);
    }
    EXPECT_EQ(readall(path, 2), c.rows);
    EXPECT_EQ(state(path), c.file);
    EXPECT_EQ(state(path + ".bak"), c.bak);
  }
}

// Only a regular file (also behind a link) is read; anything else is refused at open, naming
// it, without waiting on it and without creating anything.
TEST(FlatFileTable, OnlyRegularFilesAreOpened) {
  testsupport::TempDir dir;
  const std::string folder = dir.file("folder"), fifo = dir.file("fifo"), link = dir.file("link");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  spit(dir.file("target"), "row\t\n");
  ASSERT_EQ(symlink("target", link.c_str()), 0);
  ASSERT_EQ(symlink("fifo", dir.file("fifolink").c_str()), 0);
  const struct {
    std::string path;
    std::string error;  // empty: read
  } cases[] = {
      {folder, "flOpen fail on " + folder + " [Is a directory]"},
      {fifo, "flOpen fail on " + fifo + " [not a regular file]"},
      {dir.file("fifolink"), "flOpen fail on " + dir.file("fifolink") + " [not a regular file]"},
      {"/dev/null", "flOpen fail on /dev/null [not a regular file]"},
      {link, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    try {
      EXPECT_EQ(readall(c.path, 1), Rows{{"row"}});
    } catch (const text_exception& e) {
      error = e.text();
    }
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(state(folder), FOLDER);
  EXPECT_NE(access((folder + ".bak").c_str(), F_OK), 0);
}

}  // namespace
