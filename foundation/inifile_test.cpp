/*
 * Checks the ini layer at three levels: lookups through ini_get, text edits through ini_edit,
 * which takes and gives strings, and whole rewrites of a file through ini_change. Tests that touch
 * a file work in a temporary folder of their own, put a known text there, make the call and
 * compare the complete file with the expected bytes, so an unwanted change outside the edited line
 * shows too. Many then look for the process's own "~" file, which a rewrite must not leave behind,
 * whether it succeeds or fails. Several tests depend on order: limits and file flags are put back
 * before anything is checked, and time stamps are set only after the data is written.
 */
#include "foundation/inifile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace {

// Headers are passed with their brackets. Letter case does not count, so this one also finds the
// "[pellion] ; ..." line in kHead.
const std::string kPellion = "[Pellion]";

using testsupport::set_immutable;
using testsupport::slurp;
using testsupport::spit;

// SOURCE_DIR comes from the build, so the tests find their data in the source tree whatever folder
// they are started from.
std::string fixture(const char* name) {
  return slurp(std::string(SOURCE_DIR) + "/foundation/testdata/registry/" + name);
}

// The name a rewrite gives its new file before the rename. It holds the number of the calling
// process, so it fits only changes made by this very process, not by a forked child.
std::string tmpname(const std::string& path) { return path + "~" + std::to_string(getpid()); }

// Keeps one ini_reader across calls, so that a second get may be served from the text read before;
// the tests of changed files depend on that. The error text of a failed get is dropped, and tests
// that need it call ini_get themselves.
struct Reader {
  ini_reader r;
  std::string path;
  int get(const std::string& header, const char* key, std::string& value) {
    std::string err;
    return ini_get(r, path.c_str(), header, key, value, err);
  }
};

// The text of edge.ini, which every rewrite below must keep outside the lines it changes.
const std::string kHead =
    "; settings of the RADIUS server\n"
    "[General]\n"
    "Name=radius one\n"
    "AuthPort=1645\n"
    "\n"
    "[pellion] ; lower-case header, comment behind it\n";
// The lines behind the section under test. The indented "[" line already ends it, and the second
// [Pellion] repeats the name, so AuthPort=4000 shows whether an edit or a read runs on past the
// first section.
const std::string kTail =
    " [Indented]\n"
    "Tail=after the section\n"
    "[PellionX]\n"
    "AuthPort=3000\n"
    "[Pellion]\n"
    "AuthPort=4000\n";

// Compares the data file with the text the other tests build their expectations from. When someone
// edits edge.ini, or a tool changes its one CRLF line to LF, this test fails and points to the
// cause.
TEST(IniFile, FixtureIsWhatTheTestsExpect) {
  EXPECT_EQ(fixture("edge.ini"), kHead +
                                     ";AuthPort=9999\n"
                                     "AuthPort =7777\n"
                                     "AuthPort=1812\n"
                                     "LdapHost=ldap://[::1]:389\n"
                                     "Sql=SELECT name FROM [users] WHERE id=?\n"
                                     "AuthPort=1813\n"
                                     "WinPath=C:\\radius\r\n" +
                                     kTail);
}

TEST(IniFile, ReadsKeysByTheReaderRules) {
  testsupport::TempDir dir;
  Reader rd{{}, dir.file("edge.ini")};
  spit(rd.path, fixture("edge.ini"));
  struct Case {
    const char* header;
    const char* key;
    int rc;
    const char* value;
  } cases[] = {
      {"[Pellion]", "AuthPort", 0,
       "7777"},  // lower-case header found; comment skipped; a blank before "=" is no part
      {"[Pellion]", "authport", 0, "7777"},   // key letter case ignored
      {"[Pellion]", "AuthPort ", 0, "7777"},  // nor after the asked name
      {"[Pellion]", "LdapHost", 0, "ldap://[::1]:389"},
      {"[Pellion]", "WinPath", 0, "C:\\radius"},  // a CR before the LF is part of the line end
      {"[Pellion]", "Tail", INI_ENOKEY, ""},      // " [Indented]" ended the section
      {"[Pellion]", "Name", INI_ENOKEY, ""},
      {"[PellionX]", "AuthPort", 0, "3000"},
      {"[General]", "AuthPort", 0, "1645"},
      {"[Indented]", "Tail", INI_ENOKEY, ""},  // a header must begin the line
      {"[Missing]", "AuthPort", INI_ENOKEY, ""},
  };
  for (const Case& c : cases) {
    std::string v;
    EXPECT_EQ(rd.get(c.header, c.key, v), c.rc) << c.header << c.key;
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value) << c.header << c.key;
    }
  }
}

// Files as editors save them: a byte-order mark, CRLF line ends, keys with no header.
TEST(IniFile, ReadsFilesAsEditorsSaveThem) {
  testsupport::TempDir dir;
  const std::string bom = "\xEF\xBB\xBF";
  // An unnamed lookup goes through the keys before the first header and then through the first
  // "[]" only. In "k=1, [], k=3" it therefore gives 1, and in "a=1, [], b=1, [], k=3" it finds
  // nothing, since k stands under the second "[]". A byte-order mark counts only as the very first
  // bytes: behind an "x" it is ordinary text, so that line is no header.
  struct Case {
    std::string text, header;
    const char* key;
    int rc;
    const char* value;
  } cases[] = {
      {bom + "[]\nWCPassword=pw\n", "[]", "WCPassword", 0, "pw"},
      {bom + "[Pellion]\r\ntvdir=/abs/data\r\n", kPellion, "tvdir", 0, "/abs/data"},
      {"[]\r\nWCPassword=pw\r\n", "[]", "WCPassword", 0, "pw"},
      {"[Pellion]\r\nk=\r\n", kPellion, "k", 0, ""},
      {"[Pellion]\r\n;k=1\r\n\r\n [Other]\r\nk=2\r\n", kPellion, "k", INI_ENOKEY, ""},
      {"WCPassword=pw\n", "[]", "WCPassword", 0, "pw"},
      {bom + "; hand-written\r\nWCPassword=pw\r\n[Other]\r\n", "[]", "WCPassword", 0, "pw"},
      {"a=1\n[Other]\nk=2\n[]\nk=3\n", "[]", "k", 0, "3"},
      {"k=1\n[]\nk=3\n", "[]", "k", 0, "1"},
      {"a=1\n[]\nb=1\n[]\nk=3\n", "[]", "k", INI_ENOKEY, ""},
      {"k=1\n[Pellion]\nj=2\n", kPellion, "k", INI_ENOKEY, ""},
      {"x" + bom + "[Pellion]\nk=1\n", kPellion, "k", INI_ENOKEY, ""},
  };
  for (const Case& c : cases) {
    // A new reader for each row: the rows share one file name, and no row may be answered from the
    // text of the row before.
    Reader rd{{}, dir.file("hand.ini")};
    spit(rd.path, c.text);
    std::string v;
    EXPECT_EQ(rd.get(c.header, c.key, v), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(IniFile, SetPutsTheKeyUnderTheHeaderAndDropsItsOtherLines) {
  testsupport::TempDir dir;
  std::string path = dir.file("edge.ini");
  spit(path, fixture("edge.ini"));
  std::string err;
  ASSERT_EQ(ini_change(path.c_str(), kPellion, INI_SET, "authport", "1900", err), INI_OK) << err;
  // Every older AuthPort line goes: a "[" inside a value does not end the section.
  EXPECT_EQ(slurp(path), kHead +
                             "authport=1900\n"
                             ";AuthPort=9999\n"
                             "LdapHost=ldap://[::1]:389\n"
                             "Sql=SELECT name FROM [users] WHERE id=?\n"
                             "WinPath=C:\\radius\r\n" +
                             kTail);
  // A later delete therefore leaves no stale line behind to come back.
  ASSERT_EQ(ini_change(path.c_str(), kPellion, INI_DELETE, "AuthPort", nullptr, err), INI_OK)
      << err;
  // AuthPort=4000 is still in the file, but under the second [Pellion]. A read ends with the first
  // section of the name, so the key counts as missing.
  Reader rd{{}, path};
  std::string v;
  EXPECT_EQ(rd.get(kPellion, "AuthPort", v), INI_ENOKEY);
  EXPECT_EQ(access(tmpname(path).c_str(), F_OK), -1);
}

// Several keys in one rewrite: each change applies to the text the one before left, and
// deleting what is not there changes nothing.
TEST(IniFile, SeveralChangesLandInOneRewrite) {
  testsupport::TempDir dir;
  std::string path = dir.file("edge.ini");
  spit(path, fixture("edge.ini"));
  std::string expect, err;
  // The expected text is made by chaining single edits, each fed with the result of the one
  // before; the two strings take turns so that input and output are never the same object. The
  // delete of "Missing" has no step here, because ini_edit answers it with INI_ENOKEY, while in a
  // list of changes it is passed over.
  ASSERT_EQ(ini_edit(fixture("edge.ini"), kPellion, INI_SET, "New", "1", expect), INI_OK);
  std::string step;
  ASSERT_EQ(ini_edit(expect, kPellion, INI_DELETE, "LdapHost", nullptr, step), INI_OK);
  ASSERT_EQ(ini_edit(step, kPellion, INI_SET, "authport", "1900", expect), INI_OK);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  std::vector<ini_op> ops = {{INI_SET, "New", "1"},
                             {INI_DELETE, "Missing", ""},
                             {INI_DELETE, "LdapHost", ""},
                             {INI_SET, "authport", "1900"}};
  ASSERT_EQ(ini_change(path.c_str(), kPellion, ops, err), INI_OK) << err;
  EXPECT_EQ(slurp(path), expect);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced by a rename, not written in place

  // Only deletions of what is not there: no rewrite at all.
  ops = {{INI_DELETE, "Missing", ""}, {INI_DELETE, "k", ""}};
  // In a list of changes even a missing section is no error for a delete. The form with a single
  // key does report it, as INI_ENOSECTION. The unchanged inode below shows that no new file was
  // renamed into place.
  ASSERT_EQ(ini_change(path.c_str(), "[Nowhere]", ops, err), INI_OK);
  struct stat same;
  ASSERT_EQ(stat(path.c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, after.st_ino);
  EXPECT_EQ(access(tmpname(path).c_str(), F_OK), -1);
}

// A delete takes one line, here "AuthPort =7777", and skips the comment above it. The key does not
// vanish: the next read gives 1812, the line that was hidden behind the first. Only after a set,
// which drops the duplicates in the section, does one delete make the key unreadable.
TEST(IniFile, DeleteRemovesOnlyTheFirstKeyLine) {
  testsupport::TempDir dir;
  std::string path = dir.file("edge.ini");
  spit(path, fixture("edge.ini"));
  std::string err;
  ASSERT_EQ(ini_change(path.c_str(), kPellion, INI_DELETE, "AuthPort", nullptr, err), INI_OK)
      << err;
  EXPECT_EQ(slurp(path), kHead +
                             ";AuthPort=9999\n"
                             "AuthPort=1812\n"
                             "LdapHost=ldap://[::1]:389\n"
                             "Sql=SELECT name FROM [users] WHERE id=?\n"
                             "AuthPort=1813\n"
                             "WinPath=C:\\radius\r\n" +
                             kTail);
  Reader rd{{}, path};
  std::string v;
  EXPECT_EQ(rd.get(kPellion, "AuthPort", v), 0);
  EXPECT_EQ(v, "1812");
}

TEST(IniFile, EditCases) {
  // Rows worth knowing before changing ini_edit: appended lines take the line end the file already
  // uses, so "[Other]\r\nk=1" first gets its missing CRLF and then a CRLF header. A set in the
  // unnamed section puts the key on the first line if keys stand before any header, but under "[]"
  // if that header exists, and then removes the earlier line. A set edits the first section of the
  // name only, while a delete looks for its line under every header of that name.
  struct Case {
    const char* name;
    std::string in, header;
    int op;
    const char* key;
    const char* value;
    int rc;
    std::string out;
  } cases[] = {
      {"empty file", "", kPellion, INI_SET, "k", "v", INI_OK, "[Pellion]\nk=v\n"},
      {"section appended after a last line without LF", "[Other]\nk=1", kPellion, INI_SET, "k", "2",
       INI_OK, "[Other]\nk=1\n[Pellion]\nk=2\n"},
      {"header without LF at the end", "a=1\n[Pellion]", kPellion, INI_SET, "k", "v", INI_OK,
       "a=1\n[Pellion]\nk=v\n"},
      {"CRLF lines are kept", "[Pellion]\r\nk=old\r\nx=1\r\n", kPellion, INI_SET, "k", "new",
       INI_OK, "[Pellion]\r\nk=new\r\nx=1\r\n"},
      {"CRLF file: appended lines are CRLF", "[Other]\r\nk=1", kPellion, INI_SET, "k", "2", INI_OK,
       "[Other]\r\nk=1\r\n[Pellion]\r\nk=2\r\n"},
      {"BOM before the header is kept", "\xEF\xBB\xBF[Pellion]\r\nk=1\r\n", kPellion, INI_SET, "k",
       "2", INI_OK, "\xEF\xBB\xBF[Pellion]\r\nk=2\r\n"},
      {"BOM alone", "\xEF\xBB\xBF", kPellion, INI_SET, "k", "v", INI_OK,
       "\xEF\xBB\xBF[Pellion]\nk=v\n"},
      {"BOM: delete", "\xEF\xBB\xBF[]\nk=1\n", "[]", INI_DELETE, "k", nullptr, INI_OK,
       "\xEF\xBB\xBF[]\n"},
      {"keys before any header are the unnamed section", "; note\nk=1\n[Other]\nk=9\n", "[]",
       INI_SET, "k", "2", INI_OK, "k=2\n; note\n[Other]\nk=9\n"},
      {"unnamed: keys before the header give way to the header's", "k=1\n[]\nj=1\n", "[]", INI_SET,
       "k", "2", INI_OK, "[]\nk=2\nj=1\n"},
      {"unnamed: only comments before the first header", "; note\n[Other]\n", "[]", INI_SET, "k",
       "2", INI_OK, "; note\n[Other]\n[]\nk=2\n"},
      {"unnamed: delete before any header", "k=1\n[]\nk=2\n", "[]", INI_DELETE, "k", nullptr,
       INI_OK, "[]\nk=2\n"},
      {"unnamed: delete, key missing", "j=1\n", "[]", INI_DELETE, "k", nullptr, INI_ENOKEY, ""},
      {"keys before [Pellion] are not its", "k=1\n[Pellion]\nj=1\n", kPellion, INI_SET, "k", "2",
       INI_OK, "k=1\n[Pellion]\nk=2\nj=1\n"},
      {"name differs by one letter", "[PellionX]\nk=1\n", kPellion, INI_SET, "k", "2", INI_OK,
       "[PellionX]\nk=1\n[Pellion]\nk=2\n"},
      {"later header of the same name is an ordinary line", "[Pellion]\nk=1\n[Pellion]\nk=2\n",
       kPellion, INI_SET, "k", "3", INI_OK, "[Pellion]\nk=3\n[Pellion]\nk=2\n"},
      {"blank and [ ends the section", "[Pellion]\n [Next]\nk=1\n", kPellion, INI_SET, "k", "2",
       INI_OK, "[Pellion]\nk=2\n [Next]\nk=1\n"},
      {"store without section name", "a=1\n[]\nk=1\n", "[]", INI_SET, "k", "2", INI_OK,
       "a=1\n[]\nk=2\n"},
      {"comment is never the key", "[Pellion]\n;k=1\nk=2\n", kPellion, INI_DELETE, "k", nullptr,
       INI_OK, "[Pellion]\n;k=1\n"},
      {"delete last line without LF", "[Pellion]\nk=1", kPellion, INI_DELETE, "k", nullptr, INI_OK,
       "[Pellion]\n"},
      {"delete from every header of the name", "[Pellion]\na=1\n[Pellion]\nk=2\n", kPellion,
       INI_DELETE, "k", nullptr, INI_OK, "[Pellion]\na=1\n[Pellion]\n"},
      {"delete: section missing", "[Other]\nk=1\n", kPellion, INI_DELETE, "k", nullptr,
       INI_ENOSECTION, ""},
      {"delete: key missing", "[Pellion]\nj=1\n[Other]\nk=1\n", kPellion, INI_DELETE, "k", nullptr,
       INI_ENOKEY, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(ini_edit(c.in, c.header, c.op, c.key, c.value, out), c.rc) << c.name;
    // The output is compared only for edits that succeed; for INI_ENOKEY and INI_ENOSECTION the
    // table makes no promise about it.
    if (c.rc == INI_OK) {
      EXPECT_EQ(out, c.out) << c.name;
    }
  }
}

TEST(IniFile, LongLinesAreReadAndCopiedWhole) {
  // Pieces of 4,096 bytes would read "[cut]" as a section end and "After=evil" as a key line.
  const std::string sql = "Sql=" + std::string(4092, 'x') + "[cut]" + std::string(50000, 'y');
  // "Note=" has 5 bytes and 5 + 4091 = 4096, so "After=evil" begins exactly where a second piece
  // would. In the line above, 4 + 4092 puts "[cut]" at the same place.
  const std::string note = "Note=" + std::string(4091, 'z') + "After=evil";
  testsupport::TempDir dir;
  Reader rd{{}, dir.file("long.ini")};
  spit(rd.path, "[Pellion]\n" + sql + "\n" + note + "\nAfter=1\n");
  std::string v;
  ASSERT_EQ(rd.get(kPellion, "After", v), 0);
  EXPECT_EQ(v, "1");
  ASSERT_EQ(rd.get(kPellion, "Sql", v), 0);
  // The value comes back without its key, so the key is put in front again to compare with the
  // whole line, all 54,000-odd bytes of it.
  EXPECT_EQ("Sql=" + v, sql);

  std::string err;
  ASSERT_EQ(ini_change(rd.path.c_str(), kPellion, INI_SET, "After", "2", err), INI_OK) << err;
  EXPECT_EQ(slurp(rd.path), "[Pellion]\nAfter=2\n" + sql + "\n" + note + "\n");
}

TEST(IniFile, ReaderNoticesAReplacementWithinTheSameSecond) {
  testsupport::TempDir dir;
  Reader rd{{}, dir.file("r.ini")};
  spit(rd.path, "[Pellion]\nk=old\n");
  std::string v;
  ASSERT_EQ(rd.get(kPellion, "k", v), 0);
  // Same size and the very same time stamps: only the inode tells the files apart.
  struct stat st;
  ASSERT_EQ(stat(rd.path.c_str(), &st), 0);
  std::string other = dir.file("other");
  spit(other, "[Pellion]\nk=new\n");
  // utimensat takes the access time first, then the modification time. The stamps are set on the
  // other file before the rename, so the path never shows a new modification time that would give
  // the change away.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  ASSERT_EQ(rename(other.c_str(), rd.path.c_str()), 0);
  ASSERT_EQ(rd.get(kPellion, "k", v), 0);
  EXPECT_EQ(v, "new");
}

// The text read last serves the next reads only while the file is unchanged: a write in
// place, same size and modification time put back, is still seen.
TEST(IniFile, ReaderSeesAWriteInPlace) {
  testsupport::TempDir dir;
  Reader rd{{}, dir.file("r.ini")};
  spit(rd.path, "[Pellion]\nk=old\n");
  std::string v;
  ASSERT_EQ(rd.get(kPellion, "k", v), 0);
  struct stat st;
  ASSERT_EQ(stat(rd.path.c_str(), &st), 0);
  {
    // Opening for both reading and writing does not truncate, so inode and size stay the same. The
    // stream must be closed before the times are put back: a later flush would move the
    // modification time again.
    std::fstream f(rd.path, std::ios::in | std::ios::out);
    // "[Pellion]\n" is 10 bytes and "k=" 2 more, so offset 12 is the first byte of "old", and
    // three new bytes replace it exactly.
    f.seekp(12);
    f << "new";
  }
  // Only the change time tells; it moves with the clock's tick, which the test waits for.
  ASSERT_TRUE(testsupport::wait_until([&] {
    // Putting the times back is itself a change of the inode and sets its change time to now.
    // Repeating it until that time differs from the first one gives the reader something to notice
    // even where the clock ticks coarsely.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    struct stat now;
    return utimensat(AT_FDCWD, rd.path.c_str(), times, 0) == 0 &&
           stat(rd.path.c_str(), &now) == 0 &&
           (now.st_ctim.tv_sec != st.st_ctim.tv_sec || now.st_ctim.tv_nsec != st.st_ctim.tv_nsec);
  }));
  ASSERT_EQ(rd.get(kPellion, "k", v), 0);
  EXPECT_EQ(v, "new");
}

TEST(IniFile, RewriteKeepsModeAndOwner) {
  testsupport::TempDir dir;
  std::string path = dir.file("m.ini");
  spit(path, "[Pellion]\nk=1\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // Giving a file to another user normally needs root, so the owner is checked only then. The new
  // file of a rewrite starts out owned by the writing process; without a step that hands it over,
  // 1234:5678 would turn into root's own ids.
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
  }
  std::string err;
  ASSERT_EQ(ini_change(path.c_str(), kPellion, INI_SET, "k", "2", err), INI_OK) << err;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
}

// Files of killed writers hold a whole copy of the settings; the next rewrite removes those
// that no writer holds any more, even when their process number has been given to a live
// process, and nothing else.
TEST(IniFile, RewriteRemovesTheFilesOfWritersThatAreGone) {
  testsupport::TempDir dir;
  std::string path = dir.file("s.ini");
  spit(path, "[Pellion]\nk=1\n");
  // The child ends at once and is waited for, which frees its number: a process that existed and
  // is gone. The parent of the test supplies the number of one that is alive.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child), live = std::to_string(getppid());
  // What goes is the settings name, one or two "~" and a plain decimal process number, if nobody
  // holds a lock on the file. A leading zero, a trailing letter, another base name or a number too
  // large for a process id (99999999999 is above 2147483647) keeps a file. The lock decides, not
  // whether the process lives: both "live" files go, and the locked "s.ini~1" stays.
  const struct {
    std::string name;
    bool held;  // a writer holds its lock on it
    bool kept;
  } files[] = {
      {"s.ini~" + dead, false, false},
      {"s.ini~~" + dead, false, false},
      {"s.ini~" + live, false, false},
      {"s.ini~~" + live, false, false},
      {"s.ini~1", true, true},
      {"s.ini~0" + dead, false, true},
      {"s.ini~" + dead + "x", false, true},
      {"s.ini~x", false, true},
      {"t.ini~" + dead, false, true},
      {"s.ini_ROLLBACK_FAILED", false, true},
      {"s.ini~99999999999", false, true},
  };
  std::vector<int> locks;
  for (const auto& f : files) {
    spit(dir.file(f.name), "[Pellion]\nsecret=1\n");
    if (!f.held) continue;
    // A flock belongs to the open file, not to the process, so this lock also stands against a
    // descriptor that ini_change opens itself in the same process. It has to be held until the
    // files have been checked.
    locks.push_back(open(dir.file(f.name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(locks.back(), LOCK_EX), 0);
  }
  std::string err;
  ASSERT_EQ(ini_change(path.c_str(), kPellion, INI_SET, "k", "2", err), INI_OK) << err;
  for (const auto& f : files)
    EXPECT_EQ(access(dir.file(f.name).c_str(), F_OK) == 0, f.kept) << f.name;
  for (int fd : locks) close(fd);
}

TEST(IniFile, OpenWaitsForAMissingFileThenCreatesItPrivate) {
  testsupport::TempDir dir;
  std::string path = dir.file("late.ini");
  auto t0 = std::chrono::steady_clock::now();
  FILE* f = ini_open(path.c_str(), "R", true);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_NE(f, nullptr);
  fclose(f);
  // Only a lower bound, so a slow machine cannot fail the test. The steady clock keeps a change of
  // the system time out of the measurement.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Exactly 0600: a plain fopen under the usual umask of 022 would create the file as 0644,
  // readable by everyone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // Without retries a missing file is simply not there.
  EXPECT_EQ(ini_open(dir.file("none").c_str(), "r", false), nullptr);
}

TEST(IniFile, FailuresReportTheirCodeAndTextAndChangeNothing) {
  testsupport::TempDir dir;
  const std::string sub = dir.file("sub"), path = sub + "/x.ini";
  const std::string text = "[Pellion]\nk=1\n";
  struct Case {
    const char* name;
    // Runs after a good file has been written and turns it into the state that the change must
    // fail on.
    void (*setup)(const std::string& sub, const std::string& path);
    int op;
    int rc;
    std::string err;
  } cases[] = {
      {"directory gone",
       [](const std::string& s, const std::string& p) { unlink(p.c_str()), rmdir(s.c_str()); },
       INI_SET, INI_ECREATE,
       "set_profile_string: Error opening file " + tmpname(path) + ": No such file or directory"},
      {"file gone", [](const std::string&, const std::string& p) { unlink(p.c_str()); }, INI_DELETE,
       INI_ECREATE,
       "set_profile_string: ini_rewind failed: " + path + ": No such file or directory"},
      {"file is a directory",
       [](const std::string&, const std::string& p) { unlink(p.c_str()), mkdir(p.c_str(), 0700); },
       INI_SET, INI_ECREATE,
       "set_profile_string: not writing " + path + ": not a regular file but a folder"},
      {"section missing",
       [](const std::string&, const std::string& p) { spit(p, "[Other]\nk=1\n"); }, INI_DELETE,
       INI_ENOSECTION, ""},
  };
  for (const Case& c : cases) {
    // The first row removes the folder, so each round makes it again; where it still exists the
    // call fails harmlessly.
    mkdir(sub.c_str(), 0700);
    spit(path, text);
    c.setup(sub, path);
    // Taken after the setup, so it is the damaged state, not the first text, that the failed
    // change must leave as it was.
    std::string before = slurp(path), err;
    EXPECT_EQ(ini_change(path.c_str(), kPellion, c.op, "k", c.op == INI_SET ? "2" : nullptr, err),
              c.rc)
        << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(slurp(path), before) << c.name;
    EXPECT_NE(access(tmpname(path).c_str(), F_OK), 0) << c.name;
    // The path may now be a file, a folder or nothing. rmdir removes only a folder and unlink a
    // file, so together they clear it for the next round.
    rmdir(path.c_str());
    unlink(path.c_str());
  }
  // The reader: a missing file, a directory.
  mkdir(sub.c_str(), 0700);
  Reader rd{{}, path};
  std::string v, err;
  // A file that is not there comes back as INI_ENOMEM, so this code does not by itself mean that
  // memory ran out. The folder made below gives INI_EREAD instead.
  EXPECT_EQ(ini_get(rd.r, path.c_str(), kPellion, "k", v, err), INI_ENOMEM);
  mkdir(path.c_str(), 0700);
  EXPECT_EQ(ini_get(rd.r, path.c_str(), kPellion, "k", v, err), INI_EREAD);
  EXPECT_EQ(err, "Error reading file " + path + ": not a regular file but a folder.");
}

// Writing stops where the file-size limit bites; the message names what was being written.
TEST(IniFile, WriteFailuresNameWhatWasBeingWritten) {
  testsupport::TempDir dir;
  const std::string path = dir.file("w.ini");
  const std::string tmp = tmpname(path);
  // The system's reason comes last: here the file-size limit.
  const std::string kTooLarge = ": File too large";
  const std::string body = "[Pellion]\nk=1\nlong=" + std::string(200, 'v') + "\n";
  struct Case {
    std::string text;
    int op;
    // The most bytes a file may grow to. The [Other] text is 8 + 100 + 1 = 109 bytes long, so with
    // 109 the old text just fits and the first appended byte fails. In the last row 16 falls
    // inside the second header, which starts at byte 14 and still comes before the removed line.
    rlim_t limit;
    std::string err;
  } cases[] = {
      {body, INI_SET, 0, "set_profile_string: writing old failed: " + tmp + kTooLarge},
      {body, INI_SET, 12, "set_profile_string: writing new line failed: " + tmp + kTooLarge},
      {body, INI_SET, 50, "set_profile_string: writing line failed: " + tmp + kTooLarge},
      {"[Other]\n" + std::string(100, ';') + "\n", INI_SET, 109,
       "set_profile_string: writing new line + subkey failed: " + tmp + kTooLarge},
      {body, INI_DELETE, 3, "delete_profile_string: writing old failed: " + tmp + kTooLarge},
      {body, INI_DELETE, 50, "delete_profile_string: writing new line failed: " + tmp + kTooLarge},
      {"[Pellion]\na=1\n[Pellion]\nk=1\n", INI_DELETE, 16,
       "delete_profile_string: writing old failed: " + tmp + kTooLarge},
  };
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit raises SIGXFSZ, which would end the test process. Once it is ignored, the
  // write fails with EFBIG and the code under test gets to handle it.
  auto oldsig = signal(SIGXFSZ, SIG_IGN);
  for (const Case& c : cases) {
    spit(path, c.text);
    struct rlimit lim = saved;
    // Only the soft limit is lowered. The hard one stays, since a process without privileges could
    // not raise it again for the next row.
    lim.rlim_cur = c.limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    std::string err;
    int rc = ini_change(path.c_str(), kPellion, c.op, "k", c.op == INI_SET ? "2" : nullptr, err);
    // Restored before any check, because the limit holds for the whole process and would also cut
    // off the test's own output if that goes to a file.
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(rc, INI_EWRITE) << c.err;
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(slurp(path), c.text);
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);
  }
  signal(SIGXFSZ, oldsig);
}

TEST(IniFile, FailedRenameLeavesTheOldFileInPlace) {
  testsupport::TempDir dir;
  const std::string path = dir.file("i.ini");
  spit(path, "[Pellion]\nk=1\n");
  // An immutable file can still be read, and a new file can be made beside it, so the rewrite gets
  // as far as its last step: the rename over the old name is what the system refuses.
  if (!set_immutable(path, true))
    GTEST_SKIP() << "no immutable files here (needs root and a supporting file system)";
  std::string err;
  int rc = ini_change(path.c_str(), kPellion, INI_SET, "k", "2", err);
  // The flag is taken off before the checks, since a file that keeps it could not be deleted along
  // with the temporary folder.
  set_immutable(path, false);
  EXPECT_EQ(rc, INI_ERENAME);
  EXPECT_EQ(err, "change_profile_string: failed to rename new file " + tmpname(path) +
                     " to old file " + path +
                     ", successfully rolled back to old file: Operation not permitted");
  EXPECT_EQ(slurp(path), "[Pellion]\nk=1\n");
  EXPECT_NE(access(tmpname(path).c_str(), F_OK), 0);
}

// A key is refused if its line would read back as something else: "[" as a header, ";" as a
// comment, "a=b" as the key "a", a line end as two lines. A byte-order mark in front is refused
// too, as a key of the unnamed section can land on the first line of the file, where those bytes
// count as the file's mark.
TEST(IniFile, KeysAndValuesThatWouldAddLinesAreNotGood) {
  // Blanks and tabs around a key are no part of it: what they surround is what counts.
  for (const char* k : {"", "[Pellion]", " [x", "  [k", "\t[k", " ;k", " \t ", ";k", "a=b", "a\nb",
                        "a\rb", "\n", "\xEF\xBB\xBFk", " \xEF\xBB\xBFk", "\t \xEF\xBB\xBFk"})
    EXPECT_FALSE(ini_goodkey(k)) << k;
  for (const char* k : {"k", "Auth Port", " k", "k\t", "a[b]", "k;"})
    EXPECT_TRUE(ini_goodkey(k)) << k;
  // A value runs from the "=" to the line end, so only CR and LF can break out of it. "[x]" or
  // another "=" is harmless there, because neither stands at the start of a line.
  for (const char* v : {"a\nb", "a\r", "\n[Other]"}) EXPECT_FALSE(ini_goodvalue(v)) << v;
  for (const char* v : {"", "a=b", "[x]", "ldap://[::1]"}) EXPECT_TRUE(ini_goodvalue(v)) << v;
}

}  // namespace
