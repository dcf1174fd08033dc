// The settings store on a disk that refuses the write: a full file system and a read-only one,
// each in a private mount namespace of a child process (root only).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "foundation/registry.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

namespace {

// A tmpfs of 64 KiB over `top` holding radiusd.ini with a 40 KiB value: a rewrite needs a
// second copy, which does not fit; `readonly` makes the file system read-only instead.
// Returns what went wrong, or "".
std::string settings_on_refusing_disk(const std::string& top, bool readonly, const char* reason) {
  if (unshare(CLONE_NEWNS) != 0) return "unshare failed";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "private mount failed";
  if (mount("tmpfs", top.c_str(), "tmpfs", 0, "size=64k") != 0) return "tmpfs mount failed";
  const std::string path = top + "/radiusd.ini";
  const std::string text = "[Pellion]\nBig=" + std::string(40000, 'v') + "\nk=1\n";
  testsupport::spit(path, text);
  if (testsupport::slurp(path) != text) return "the file did not fit";
  if (readonly && mount(nullptr, top.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    return "read-only remount failed";
  registry reg(path.c_str(), "Pellion");
  if (reg.set("k", "2") != REG_FAIL) return "the write reported success";
  const std::string said = reg.errmsg();
  if (said.find(reason) == std::string::npos) return "message without the reason: " + said;
  if (said.find(path) == std::string::npos) return "message without the file: " + said;
  if (testsupport::slurp(path) != text) return "the file changed";
  if (access((path + "~" + std::to_string(getpid())).c_str(), F_OK) == 0)
    return "the new file was left behind";
  return "";
}

// The rule: a write the disk refuses names the file and gives the system's reason, and leaves
// the settings as they were.
TEST(SettingsDisk, RefusedWritesGiveTheSystemsReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  const struct {
    bool readonly;
    const char* reason;
  } cases[] = {{false, "No space left on device"}, {true, "Read-only file system"}};
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    testsupport::ChildResult child = testsupport::run_in_child(
        [&] { return settings_on_refusing_disk(dir.path(), c.readonly, c.reason); });
    EXPECT_TRUE(child.passed()) << c.reason << ": " << child.failure;
  }
}

}  // namespace
