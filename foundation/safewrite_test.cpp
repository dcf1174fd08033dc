#include "foundation/safewrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::slurp;
using testsupport::spit;

mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string temp_of(const std::string& path) { return path + "~" + std::to_string(getpid()); }

TEST(SafeWrite, ReplacesWholeKeepsTheModeAndGivesNewFilesTheirs) {
  testsupport::TempDir dir;
  const mode_t old_umask = umask(0);
  const struct {
    const char* name;
    const char* before;  // null: no file yet
    mode_t mode_before;
    bool replace;
    int err;
    std::string after;
    mode_t mode_after;
  } cases[] = {
      {"kept-mode", "old", 0640, true, 0, "new text", 0640},
      {"new-secret", nullptr, 0, true, 0, "new text", 0600},
      {"no-replace-new", nullptr, 0, false, 0, "new text", 0600},
      {"no-replace-existing", "old", 0644, false, EEXIST, "old", 0644},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    if (c.before) {
      spit(path, c.before);
      chmod(path.c_str(), c.mode_before);
    }
    safe_stage stage = safe_stage::none;
    EXPECT_EQ(safe_write(path, "new text", 8, 0600, c.replace, &stage), c.err) << c.name;
    EXPECT_EQ(stage, c.err ? safe_stage::place : safe_stage::none) << c.name;
    EXPECT_EQ(slurp(path), c.after) << c.name;
    EXPECT_EQ(mode_of(path), c.mode_after) << c.name;
    EXPECT_FALSE(exists(temp_of(path))) << c.name;
  }
  umask(old_umask);
}

// A write that must not replace leaves an existing link alone, and a link planted under the
// new file's own name is never followed (a replacing write through the path's own link is
// the link's target's rewrite: see the ini file tests).
TEST(SafeWrite, NeverWritesThroughAPlantedLinkOrWithoutReplacing) {
  testsupport::TempDir dir;
  const std::string target = dir.file("target"), link = dir.file("link");
  spit(target, "keep");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(safe_write(link, "x", 1, 0600, false), EEXIST);
  // A link planted under the new file's own name is replaced, not followed.
  ASSERT_EQ(symlink(target.c_str(), temp_of(dir.file("f")).c_str()), 0);
  EXPECT_EQ(safe_write(dir.file("f"), "x", 1, 0600), 0);
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_EQ(slurp(dir.file("f")), "x");
}

// A killed writer's file is recognised by nobody holding it, not by its process number: the
// number may belong to any live process by now.
TEST(SafeWrite, LeftoversGoUnlessAWriterHoldsThem) {
  testsupport::TempDir dir;
  const std::string path = dir.file("data");
  const std::string live = std::to_string(getppid());
  const struct {
    std::string name;
    bool held;
    bool kept;
  } files[] = {
      {"data~" + live, false, false}, {"data~~" + live, false, false}, {"data~1", true, true},
      {"data~1x", false, true},       {"data.bak", false, true},       {"other~7", false, true},
  };
  std::vector<int> locks;
  for (const auto& f : files) {
    spit(dir.file(f.name), "copy");
    if (!f.held) continue;
    locks.push_back(open(dir.file(f.name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(locks.back(), LOCK_EX), 0);
  }
  EXPECT_EQ(remove_leftovers(path), 2);
  for (const auto& f : files) EXPECT_EQ(exists(dir.file(f.name)), f.kept) << f.name;
  for (int fd : locks) close(fd);
  EXPECT_EQ(remove_leftovers(path), 1);
}

// The new file of a writer that is still at work is held: another process's write of the
// same path leaves it alone, and the writer's own placing still works.
TEST(SafeWrite, AWriterAtWorkKeepsItsFile) {
  testsupport::TempDir dir;
  const std::string path = dir.file("data");
  safe_file mine(path, 0600);
  ASSERT_TRUE(mine.ok());
  ASSERT_TRUE(mine.write("mine"));
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) _exit(remove_leftovers(path) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(mine.place());
  EXPECT_EQ(slurp(path), "mine");
}

// A failed write leaves the old file as it was and no new file behind; the stage and the
// bytes written say where it stopped.
TEST(SafeWrite, AFailedWriteLeavesTheOldFile) {
  testsupport::TempDir dir;
  const std::string path = dir.file("data");
  spit(path, "old");
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldsig = signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = saved;
  lim.rlim_cur = 5;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  {
    safe_file f(path, 0600);
    EXPECT_FALSE(f.write(std::string(64, 'x')));
    EXPECT_FALSE(f.place());
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(f.stage(), safe_stage::write);
    EXPECT_EQ(f.error(), EFBIG);
    EXPECT_EQ(f.written(), 5u);
  }
  signal(SIGXFSZ, oldsig);
  EXPECT_EQ(slurp(path), "old");
  EXPECT_FALSE(exists(temp_of(path)));
}

// Threads writing one file in turn each land whole.
TEST(SafeWriteThreaded, WritersOfOnePathInOneProcessTakeTurns) {
  testsupport::TempDir dir;
  const std::string path = dir.file("data");
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++)
    writers.emplace_back([&path, t] {
      const std::string text(1000, char('a' + t));
      for (int i = 0; i < 20; i++) EXPECT_EQ(safe_write(path, text.data(), text.size(), 0600), 0);
    });
  for (std::thread& w : writers) w.join();
  const std::string last = slurp(path);
  ASSERT_EQ(last.size(), 1000u);
  EXPECT_EQ(last, std::string(1000, last[0]));
  EXPECT_FALSE(exists(temp_of(path)));
}

TEST(FileStamp, TellsAReplacementAndAWriteInPlaceFromNoChange) {
  testsupport::TempDir dir;
  const std::string path = dir.file("f"), other = dir.file("g");
  spit(path, "one");
  const file_stamp first = file_stamp::at(path.c_str());
  ASSERT_TRUE(first.present);
  EXPECT_EQ(file_stamp::at(path.c_str()), first);
  // Same size and times, another file: a rename that landed within one clock tick.
  spit(other, "two");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  utimensat(AT_FDCWD, other.c_str(), times, 0);
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  const file_stamp replaced = file_stamp::at(path.c_str());
  EXPECT_NE(replaced, first);
  EXPECT_FALSE(replaced.same_file(first));
  spit(path, "three");  // in place: same file, other size
  EXPECT_TRUE(file_stamp::at(path.c_str()).same_file(replaced));
  EXPECT_NE(file_stamp::at(path.c_str()), replaced);
  unlink(path.c_str());
  EXPECT_FALSE(file_stamp::at(path.c_str()).present);
  EXPECT_EQ(file_stamp::at(path.c_str()), file_stamp());
}

}  // namespace
