/*
 * Exercises the path functions with tables of text, and the file functions on real files in
 * temporary directories and on the devices /dev/null and /dev/full. The helpers take and search
 * copy C results into std::string and std::map and free the originals, so an assertion can compare
 * a whole result at once. The default directory tests put a registry over a table, and look into
 * the table itself to see what reached the store.
 */
#include "foundation/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "foundation/aacontext.h"
#include "foundation/owned.h"
#include "foundation/registry.h"
#include "tests/support/tempdir.h"

namespace {

using heapstr = owned_ptr<char>;

// The returned string is built before owned is destroyed, so it copies the text while it still
// exists. A null result becomes "(null)", which a table row can expect like any other text.
std::string take(char* s) {
  heapstr owned(s);
  return s ? std::string(s) : std::string("(null)");
}

// Changes the current directory for one test and goes back afterwards.
class InDir {
public:
  // The initialiser saves the old directory before the body changes it. A failed chdir is only
  // recorded, as a constructor cannot use the ASSERT macros.
  explicit InDir(const std::string& dir) : old_(getcwd(nullptr, 0)) {
    if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
  }
  // Going back in the destructor also covers a test that leaves early through a failed ASSERT.
  ~InDir() {
    if (::chdir(old_.get()) != 0) ADD_FAILURE() << "chdir back";
  }

private:
  heapstr old_;
};

std::map<std::string, std::string> search(const std::string& pattern) {
  std::map<std::string, std::string> found;
  aaContext* aa = filesearch(pattern.c_str());
  if (!aa) {
    // Marks a null table, which would otherwise look the same as a search without matches.
    found["(null)"] = "";
    return found;
  }
  void* v;
  // The walk runs from aa_first through aa_next, until that returns null, to aa_done. The map
  // copies each key and value, so the table can be freed afterwards.
  aa_first(aa, nullptr);
  while (char* k = aa_next(aa, &v)) found[k] = static_cast<char*>(v);
  aa_done(aa);
  aa_free(aa);
  return found;
}

}  // namespace

TEST(PathText, Join) {
  // An absolute name replaces the directory in all three forms: slash, backslash and drive letter.
  // An empty name still gets the separator, so "/etc" gives "/etc/".
  const struct {
    const char* dir;
    const char* name;
    const char* joined;
  } cases[] = {
      {"/etc", "a.ini", "/etc/a.ini"},
      {"/etc/", "a.ini", "/etc/a.ini"},
      {"C:\\x\\", "a.ini", "C:\\x\\a.ini"},
      {"/etc", "/tmp/x", "/tmp/x"},
      {"/etc", "\\tmp", "\\tmp"},
      {"/etc", "C:x", "C:x"},
      {"", "x", "x"},
      {nullptr, "x", "x"},
      {"/etc", "", "/etc/"},
      {"data", "sub/f", "data/sub/f"},
      {"/etc", nullptr, "(null)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(take(pathjoin(c.dir, c.name)), c.joined)
        << (c.dir ? c.dir : "NULL") << " + " << (c.name ? c.name : "NULL");
}

TEST(PathText, RelativeToReference) {
  // In "a/b\c" the backslash comes last and ends the directory part. An empty name leaves the bare
  // directory, "./".
  const struct {
    const char* ref;
    const char* name;
    const char* result;
  } cases[] = {
      {"/usr/local/bin/prog", "dictionary", "/usr/local/bin/dictionary"},
      {"prog", "x", "x"},
      {nullptr, "x", "x"},
      {"./prog", "", "./"},
      {"C:\\bin\\prog.exe", "d", "C:\\bin\\d"},
      {"a/b\\c", "d", "a/b\\d"},
      {"/opt/x/", "y", "/opt/x/y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(take(relpath(c.ref, c.name)), c.result) << (c.ref ? c.ref : "NULL");
}

TEST(PathText, NamesAndExtensions) {
  EXPECT_EQ(take(relname("/opt/app/server.cfg.bak")), "server");
  EXPECT_EQ(take(relname("a\\b/c.txt")), "b/c");
  EXPECT_EQ(take(relname("plain")), "plain");
  EXPECT_STREQ(pathfile("/opt/app/x.ini"), "x.ini");
  EXPECT_STREQ(pathfile("C:\\dir\\y"), "y");
  EXPECT_STREQ(pathfile("z"), "z");

  EXPECT_TRUE(exticmp("A.TXT", ".txt"));
  EXPECT_FALSE(extcmp("A.TXT", ".txt"));
  EXPECT_TRUE(extcmp("a.txt", "txt"));
  // The name is shorter than the extension, so the comparison must not start before its first
  // character.
  EXPECT_FALSE(extcmp("t", ".txt"));
  EXPECT_TRUE(extcmp("x", ""));
  EXPECT_TRUE(isabspath("/a"));
  EXPECT_TRUE(isabspath("\\a"));
  EXPECT_TRUE(isabspath("C:"));
  EXPECT_FALSE(isabspath("a/b"));
  EXPECT_FALSE(isabspath(""));
}

TEST(Files, KindsOfPath) {
  testsupport::TempDir dir;
  std::string f = dir.file("f");
  ASSERT_EQ(filewrite(f.c_str(), "x"), 0);
  EXPECT_TRUE(fileexists(f.c_str()) && isfile(f.c_str()) && !isdir(f.c_str()));
  EXPECT_TRUE(fileexists(dir.path().c_str()) && isdir(dir.path().c_str()) &&
              !isfile(dir.path().c_str()));
  // A character device exists but is neither a regular file nor a directory, so both narrower
  // tests must reject it.
  EXPECT_TRUE(fileexists("/dev/null") && !isfile("/dev/null") && !isdir("/dev/null"));
  std::string missing = dir.file("missing");
  EXPECT_FALSE(fileexists(missing.c_str()) || isfile(missing.c_str()) || isdir(missing.c_str()));
}

TEST(Files, ReadWholeFiles) {
  testsupport::TempDir dir;
  std::string empty = dir.file("empty"), data = dir.file("data");
  ASSERT_EQ(filewrite(empty.c_str(), "", 0), 0);
  // 99 is a value no read here produces, so the 0 below proves that the length was written.
  size_t len = 99;
  heapstr text(fileread(empty.c_str(), &len));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text.get(), "");
  EXPECT_EQ(len, 0u);

  // The NUL in the middle shows that the length comes from the file and not from strlen, which
  // would stop after "a".
  const char bytes[] = {'a', '\0', 'b', '\n'};
  ASSERT_EQ(filewrite(data.c_str(), bytes, sizeof bytes), 0);
  text.reset(fileread(data.c_str(), &len));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(len, sizeof bytes);
  EXPECT_EQ(std::memcmp(text.get(), bytes, sizeof bytes), 0);
  EXPECT_EQ(text.get()[len], '\0');

  // Set to 99 again to show that a failed read leaves the length alone.
  len = 99;
  EXPECT_EQ(fileread(dir.file("missing").c_str(), &len), nullptr);
  EXPECT_EQ(len, 99u);
  EXPECT_EQ(fileread(dir.path().c_str()), nullptr);  // a directory cannot be read whole
}

TEST(Files, WriteReportsEveryFailure) {
  testsupport::TempDir dir;
  std::string f = dir.file("f");
  // The first text is longer than the second, so a file that was not truncated would still show
  // its tail.
  ASSERT_EQ(filewrite(f.c_str(), "long old content"), 0);
  ASSERT_EQ(filewrite(f.c_str(), "new"), 0);  // truncates
  heapstr text(fileread(f.c_str()));
  EXPECT_STREQ(text.get(), "new");

  // The parent directory is missing, so the file cannot be created: -1, not the -2 of a failed
  // write.
  EXPECT_EQ(filewrite(dir.file("no/such/dir").c_str(), "x"), -1);
  // A full disk must not pass for success, even when the data fits the stream buffer.
  EXPECT_EQ(filewrite("/dev/full", "x"), -2);
  // One MiB is more than the stream buffer holds, so here the write itself reaches the device and
  // fails, while the single byte above fails only at the flush.
  std::string big(1 << 20, 'z');
  EXPECT_EQ(filewrite("/dev/full", big.data(), big.size()), -2);
}

TEST(Files, CloseOnlyValidDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  closefd(fds[0]);
  // Closing again must fail, which proves that closefd really closed the descriptor.
  EXPECT_EQ(::close(fds[0]), -1);  // already closed
  closefd(-1);
  ::close(fds[1]);
}

TEST(Files, SearchListsRegularFilesByFullPath) {
  testsupport::TempDir t;
  const std::string d = t.path();
  for (const char* f : {"app.log", "OTHER.LOG", "notes.txt"})
    ASSERT_EQ(filewrite(t.file(f).c_str(), f), 0);
  ASSERT_EQ(::mkdir(t.file("dir.log").c_str(), 0700), 0);  // matches, but is no regular file
  // The link's target is relative to the link's own directory. The search follows it to a regular
  // file and lists it under the link's name.
  ASSERT_EQ(::symlink("app.log", t.file("link.log").c_str()), 0);

  using M = std::map<std::string, std::string>;
  // The upper-case pattern must find "app.log" too, and leave out the directory "dir.log".
  EXPECT_EQ(search(d + "/*.LOG"), (M{{d + "/app.log", "app.log"},
                                     {d + "/OTHER.LOG", "OTHER.LOG"},
                                     {d + "/link.log", "link.log"}}));
  M all{{d + "/app.log", "app.log"},
        {d + "/OTHER.LOG", "OTHER.LOG"},
        {d + "/link.log", "link.log"},
        {d + "/notes.txt", "notes.txt"}};
  EXPECT_EQ(search(d), all);
  // The trailing slash must not be doubled in the keys, so the result equals that of the search
  // without it.
  EXPECT_EQ(search(d + "/"), all);
  EXPECT_EQ(search(d + "/n?tes.*"), (M{{d + "/notes.txt", "notes.txt"}}));
  // A directory that cannot be opened gives an empty table; a null one would show up as the
  // "(null)" entry.
  EXPECT_EQ(search(d + "/missing/*"), M{});
  {
    // The inner scope restores the old directory before t is destroyed. Without a slash in the
    // pattern the search runs in ".", so the keys begin with "./".
    InDir here(d);
    EXPECT_EQ(search("*.TXT"), (M{{"./notes.txt", "notes.txt"}}));
  }
}

TEST(Files, DefaultDirMakesTheKeyAbsolute) {
  testsupport::TempDir t;
  char real[PATH_MAX];
  // getcwd reports a path with its links resolved, so the expected text must be resolved as well
  // in case the temporary directory is reached through a link.
  ASSERT_NE(::realpath(t.path().c_str(), real), nullptr);
  const std::string cwd = real;
  // Started through PATH: the directory of the program file, wherever the process runs.
  ASSERT_NE(::realpath(BINARY_DIR "/foundation", real), nullptr);
  const std::string bindir = std::string(real) + "/";

  // The rows cover an argv[0] that is relative, absolute or without a separator, then stored
  // values that are relative, blank or absolute. "./prog" keeps its dot, which gives cwd + "/./".
  const struct {
    const char* argv0;
    const char* stored;  // NULL: key absent
    const char* suffix;
    std::string expect;
  } cases[] = {
      {"./prog", nullptr, nullptr, cwd + "/./"},
      {"/opt/x/prog", nullptr, nullptr, "/opt/x/"},
      {"prog", nullptr, nullptr, bindir},
      {"bin/prog", "data", "run/", cwd + "/bin/run/"},  // relative value is replaced
      {"/opt/x/prog", "  ", "run/", "/opt/x/run/"},
      {"/opt/x/prog", "/data", nullptr, "/data"},  // absolute values stay
      {"/opt/x/prog", "C:\\data", nullptr, "C:\\data"},
  };
  InDir here(cwd);
  for (const auto& c : cases) {
    aaContext* aa = aa_new(AA_NOCASE);
    ASSERT_NE(aa, nullptr);
    // The key and value are literals, so the table is told to copy them.
    if (c.stored) aa_set(aa, "WorkDir", c.stored, AA_COPYKEY | AA_COPYVAL);
    {
      registry reg(aa);
      EXPECT_EQ(defaultdir(c.argv0, &reg, "WorkDir", c.suffix), 0);
    }
    // Read from the table and not through the registry, to prove that the value was stored there.
    const char* v = static_cast<const char*>(aa_get(aa, "WorkDir"));
    EXPECT_EQ(v ? std::string(v) : std::string("(absent)"), c.expect) << c.argv0;
    aa_free(aa);
  }
}

TEST(Files, DefaultDirGoesThroughPendingChanges) {
  aaContext* aa = aa_new(AA_NOCASE);
  ASSERT_NE(aa, nullptr);
  {
    registry reg(aa);
    ASSERT_EQ(reg.trans_begin(), 0);
    ASSERT_EQ(reg.set("WorkDir", "/pending"), 0);
    // "/pending" exists only in the open transaction; a lookup in the table alone would find no
    // key.
    EXPECT_EQ(defaultdir("/opt/x/prog", &reg, "WorkDir"), 0);  // pending value already absolute
    ASSERT_EQ(reg.set("WorkDir", "rel"), 0);
    EXPECT_EQ(defaultdir("/opt/x/prog", &reg, "WorkDir"), 0);
    EXPECT_EQ(aa_get(aa, "WorkDir"), nullptr);  // not in the store before the commit
    char* v = nullptr;
    // The registry shows the new value while the table has none, so defaultdir both read and wrote
    // through the transaction.
    ASSERT_EQ(reg.get("WorkDir", v), 0);
    EXPECT_STREQ(v, "/opt/x/");
    registry::free(v);
    reg.trans_rollback();
  }
  aa_free(aa);
}

TEST(FilesDeathTest, DefaultDirNeedsStoreAndKey) {
  aaContext* aa = aa_new(0);
  registry reg(aa);
  // The death test runs the call in a child process, so reg and aa are still usable for the second
  // check. The pattern asks for the file, the function and the failed condition in the message.
  EXPECT_DEATH(defaultdir("/x/p", nullptr, "WorkDir"),
               "files\\.cpp:[0-9]+: .*defaultdir.*reg != nullptr");
  EXPECT_DEATH(defaultdir("/x/p", &reg, nullptr), "key != nullptr");
  aa_free(aa);
}
