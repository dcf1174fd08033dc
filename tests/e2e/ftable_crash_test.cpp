// The flat-file table's backup under hostile conditions: rewriting processes killed at
// random moments, and a rewrite that runs out of space on a small tmpfs (root only, in a
// private mount namespace so that nothing stays mounted).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tarvix/ftable.h"
#include "tests/support/child.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace {

constexpr int kColumns = 3;

// Generation g of the table: every row says which generation it belongs to.
std::vector<std::string> generation(int g, int rows) {
  std::vector<std::string> out;
  for (int r = 0; r < rows; r++)
    out.push_back("gen" + std::to_string(g) + "-row" + std::to_string(r) +
                  std::string(40, 'a' + g % 26));
  return out;
}

bool rewrite(const std::string& path, int g, int rows) {
  ftable t(path.c_str(), kColumns, "\t");
  if (t.writemode() != 0) return false;
  bool ok = true;
  for (const std::string& v : generation(g, rows)) {
    ok = t.setcol(1, v.c_str()) == 0 && ok;
    ok = t.setcol(2, g) == 0 && ok;
    ok = t.setcol(3, "line\nbreak") == 0 && ok;
    ok = t.next() && ok;
  }
  return t.close() == 0 && ok;
}

// The generation that the table holds whole, or -1 (with the reason) when it holds a mix
// or a part.
int wholegeneration(const std::string& path, int rows, std::string& why) {
  ftable t(path.c_str(), kColumns, "\t");
  std::vector<std::string> seen;
  int g = -1;
  while (t.next()) {
    char* v = nullptr;
    int col2 = -1;
    t.getcol(1, v);
    if (v == nullptr || t.getcol(2, col2) != 0) {
      why = "row without its columns";
      return -1;
    }
    if (g < 0) g = col2;
    seen.push_back(v);
  }
  if (g < 0 || seen != generation(g, rows)) {
    why = "table holds " + std::to_string(seen.size()) + " rows, not one whole generation";
    return -1;
  }
  return g;
}

TEST(FlatFileCrash, KilledRewritesLeaveOneWholeGeneration) {
  testsupport::TempDir dir;
  const std::string path = dir.file("profile.dat");
  const int rows = 300;
  ASSERT_TRUE(rewrite(path, 0, rows));
  std::mt19937 rng(4711);
  std::uniform_int_distribution<int> delay_us(0, 15000);
  int last = 0;
  int changed = 0;
  testsupport::SharedCount rewrites;  // the child's finished rewrites
  for (int round = 0; round < 200; round++) {
    rewrites.reset();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int g = last + 1;; g++) {
        rewrite(path, g, rows);
        rewrites.add();
      }
    }
    // Half the kills wait for a finished rewrite, whatever the speed of the machine; all land
    // anywhere within the delay after.
    if (std::uniform_int_distribution<int>(0, 1)(rng))
      testsupport::wait_until([&rewrites] { return rewrites.load() >= 1; });
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string why;
    int g = wholegeneration(path, rows, why);
    ASSERT_GE(g, 0) << "round " << round << ": " << why;
    ASSERT_GE(g, last) << "round " << round << ": an older generation came back";
    if (g != last) changed++;
    last = g;
  }
  // Some kills land before the first rewrite finishes; most rounds should still move on.
  RecordProperty("rounds_with_new_rows", changed);
  EXPECT_GT(changed, 0);
}

// In a child: a private mount namespace with a 64 KiB tmpfs. Returns a failure text.
std::string fulldisk(const std::string& mountpoint) {
  if (unshare(CLONE_NEWNS) != 0) return "unshare failed";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "private mount failed";
  if (mount("tmpfs", mountpoint.c_str(), "tmpfs", 0, "size=64k") != 0) return "tmpfs mount failed";
  const std::string path = mountpoint + "/monitor.dat";
  if (!rewrite(path, 1, 200)) return "the first rewrite failed";  // about 14 KiB
  ftable t(path.c_str(), kColumns, "\t");
  if (t.writemode() != 0) return "switch to writing failed";
  bool rowsok = true;
  for (const std::string& v : generation(2, 2000)) {  // about 140 KiB: cannot fit
    t.setcol(1, v.c_str());
    t.setcol(2, 2);
    rowsok = t.next() && rowsok;
  }
  if (t.close() == 0) return "a rewrite on a full file system reported success";
  if (t.errortext() == nullptr ||
      std::string(t.errortext()).find("No space left on device") == std::string::npos)
    return std::string("error text: ") + (t.errortext() ? t.errortext() : "(none)");
  (void)rowsok;
  std::string why;
  int g = wholegeneration(path, 200, why);
  if (g != 1) return "after the failed rewrite: " + why;
  return "";
}

TEST(FlatFileCrash, AFullFileSystemKeepsTheOldRows) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  testsupport::TempDir dir;
  testsupport::ChildResult child = testsupport::run_in_child([&] { return fulldisk(dir.path()); });
  EXPECT_TRUE(child.passed()) << child.failure;
}

}  // namespace
