// The settings file under hostile timing: writers killed at random moments, and several
// processes rewriting one file while another reads it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/registry.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace {

using testsupport::slurp;
using testsupport::spit;

const int kKeys = 3;
std::string key(int k) { return "Key" + std::to_string(k); }
// Key 0 carries a long value so that a rewrite takes more than one write.
std::string value(char which, int round, int k) {
  std::string v = std::string(1, which) + std::to_string(round) + "-" + std::to_string(k);
  if (k == 0) v += std::string(20000, which);
  return v;
}

std::string lookup(registry& reg, const std::string& k, int& rc) {
  char* v = nullptr;
  rc = reg.get(k.c_str(), v);
  std::string s = rc == 0 ? v : "";
  registry::free(v);
  return s;
}

// Writers run until killed; a failed assertion must not leave them running.
struct Children {
  std::vector<pid_t> pids;
  ~Children() { stop(); }
  void stop() {
    for (pid_t pid : pids) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pids.clear();
  }
};

const std::string kBefore =
    "; RADIUS server settings\n"
    "[General]\n"
    "Name=one\n"
    "[Pellion]\n";
const std::string kAfter =
    "[Other]\n"
    "Sql=SELECT a FROM [b]\n"
    "; trailing comment\n";

// A commit of several keys is one rewrite: a kill at any moment leaves every key of it old or
// every key new, never a mix (a database host from the new settings with the old password).
TEST(RegistryCrash, WritersKilledMidCommitLeaveAllOldOrAllNewKeys) {
  testsupport::TempDir dir;
  const std::string path = dir.file("radiusd.ini");
  std::string section;
  for (int k = 0; k < kKeys; ++k) section += key(k) + "=" + value('o', 0, k) + "\n";
  spit(path, kBefore + section + kAfter);

  // The child counts its finished commits here, so that kills land before, inside and
  // after a commit whatever the speed of the disk.
  void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* commits = new (shared) std::atomic<int>(0);
  auto t0 = std::chrono::steady_clock::now();
  {
    registry reg(path.c_str(), "Pellion");
    reg.trans_begin();
    for (int k = 0; k < kKeys; ++k) reg.set(key(k).c_str(), value('o', 0, k).c_str());
    ASSERT_EQ(reg.trans_commit(), 0);
  }
  const int commit_us = int(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count());

  std::mt19937 rng(20240611);
  int changed_rounds = 0;
  for (int round = 1; round <= 300; ++round) {
    std::vector<std::string> old(kKeys);
    {
      registry reg(path.c_str(), "Pellion");
      for (int k = 0; k < kKeys; ++k) {
        int rc;
        old[k] = lookup(reg, key(k), rc);
        ASSERT_EQ(rc, 0);
      }
    }
    Children child;
    commits->store(0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      registry reg(path.c_str(), "Pellion");
      for (int n = 0;; ++n) {
        reg.trans_begin();
        for (int k = 0; k < kKeys; ++k)
          reg.set(key(k).c_str(), value(n % 2 ? 'b' : 'a', round, k).c_str());
        reg.trans_commit();
        commits->fetch_add(1);
      }
    }
    // Half the kills wait for a finished commit; all land anywhere within about one more.
    if (std::uniform_int_distribution<int>(0, 1)(rng)) {
      testsupport::wait_until([commits] { return commits->load() >= 1; });
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, commit_us * 5 / 4)(rng)));
    child.pids.push_back(pid);
    child.stop();

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << "round " << round;
    const std::string text = slurp(path);
    ASSERT_EQ(text.compare(0, kBefore.size(), kBefore), 0) << "round " << round;
    ASSERT_GE(text.size(), kAfter.size());
    ASSERT_EQ(text.compare(text.size() - kAfter.size(), kAfter.size(), kAfter), 0)
        << "round " << round;
    registry reg(path.c_str(), "Pellion");
    // Which write each key comes from: 'o' the old file, 'a' or 'b' the child's writes.
    std::string from;
    for (int k = 0; k < kKeys; ++k) {
      int rc;
      std::string v = lookup(reg, key(k), rc);
      ASSERT_EQ(rc, 0) << "round " << round << " " << key(k);
      char w = v == old[k]                 ? 'o'
               : v == value('a', round, k) ? 'a'
               : v == value('b', round, k) ? 'b'
                                           : '?';
      ASSERT_NE(w, '?') << "round " << round << " " << key(k) << "=" << v.substr(0, 40);
      from += w;
    }
    ASSERT_EQ(from, std::string(kKeys, from[0]))
        << "round " << round << ": keys from writes " << from;
    changed_rounds += from[0] != 'o';
    unlink((path + "~" + std::to_string(pid)).c_str());
  }
  munmap(shared, sizeof(std::atomic<int>));
  // The kills must have landed at varied moments for the test to mean anything.
  EXPECT_GT(changed_rounds, 10);
  std::printf("one commit: %d us; rounds with new values: %d of 300\n", commit_us, changed_rounds);
}

// Each killed writer may leave its new file, a whole copy of the settings with their
// secrets; the next writer removes it, so however many are killed, at most one remains.
TEST(RegistryCrash, KilledWritersLeaveAtMostOneNewFile) {
  testsupport::TempDir dir;
  const std::string path = dir.file("radiusd.ini");
  spit(path, kBefore + "Key0=" + value('o', 0, 0) + "\n" + kAfter);
  auto leftovers = [&] {
    int n = 0;
    DIR* d = opendir(dir.path().c_str());
    while (dirent* e = readdir(d)) n += strncmp(e->d_name, "radiusd.ini~", 12) == 0;
    closedir(d);
    return n;
  };
  std::mt19937 rng(20261217);
  int caught = 0;
  testsupport::SharedCount sets;  // the child's finished rewrites
  for (int round = 1; round <= 300; ++round) {
    Children child;
    sets.reset();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      registry reg(path.c_str(), "Pellion");
      for (int n = 0;; ++n) {
        reg.set(key(0).c_str(), value(n % 2 ? 'b' : 'a', round, 0).c_str());
        sets.add();
      }
    }
    child.pids.push_back(pid);
    // Half the kills wait for a finished rewrite, whatever the speed of the machine.
    if (std::uniform_int_distribution<int>(0, 1)(rng))
      testsupport::wait_until([&sets] { return sets.load() >= 1; });
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(200, 3000)(rng)));
    child.stop();
    int left = leftovers();
    ASSERT_LE(left, 1) << "round " << round;
    caught += left;
    ASSERT_EQ(slurp(path).compare(0, kBefore.size(), kBefore), 0) << "round " << round;
  }
  // The kills must have caught writers mid-rewrite for the count to mean anything.
  EXPECT_GT(caught, 30);
  // Any later rewrite clears the last one.
  registry reg(path.c_str(), "Pellion");
  ASSERT_EQ(reg.set(key(0).c_str(), "final"), 0);
  EXPECT_EQ(leftovers(), 0);
  std::printf("kills that left a new file behind: %d of 300\n", caught);
}

TEST(RegistryCrash, ReaderNeverMissesAKeyWhileTwoProcessesRewrite) {
  testsupport::TempDir dir;
  const std::string path = dir.file("radiusd.ini");
  spit(path, "[Pellion]\nA0=0\nA1=0\nB0=0\nB1=0\nFixed=here\n");
  Children writers;
  for (char w : {'A', 'B'}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      registry reg(path.c_str(), "Pellion");
      for (int n = 1;; ++n) {
        reg.trans_begin();
        reg.set((std::string(1, w) + "0").c_str(), n);
        reg.set((std::string(1, w) + "1").c_str(), n);
        reg.trans_commit();
      }
    }
    writers.pids.push_back(pid);
  }
  registry reg(path.c_str(), "Pellion");
  const char* keys[] = {"A0", "A1", "B0", "B1", "Fixed"};
  long reads = 0;
  // Reads for 1.5 s, and on a busy machine on until both writers have committed.
  const auto now = std::chrono::steady_clock::now;
  const auto until = now() + std::chrono::milliseconds(1500);
  const auto give_up = until + testsupport::kWaitDeadline;
  bool a_moved = false, b_moved = false;
  while (now() < until || (!(a_moved && b_moved) && now() < give_up)) {
    for (const char* k : keys) {
      int rc;
      std::string v = lookup(reg, k, rc);
      ASSERT_EQ(rc, 0) << k << " after " << reads << " reads";
      ++reads;
      if (v != "0") {
        a_moved = a_moved || k[0] == 'A';
        b_moved = b_moved || k[0] == 'B';
      }
    }
  }
  writers.stop();
  int rc;
  EXPECT_EQ(lookup(reg, "Fixed", rc), "here");
  std::string a = lookup(reg, "A0", rc), b = lookup(reg, "B0", rc);
  EXPECT_NE(a, "0");  // both writers got through
  EXPECT_NE(b, "0");
  std::printf("%ld reads\n", reads);
}

}  // namespace
