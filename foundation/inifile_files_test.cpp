// The ini layer against the files people and other programs leave: names spelled with blanks,
// every line end, text that is not text, links, named pipes and folders in place of the file,
// and the failures of the last two steps of a rewrite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <string>
#include <vector>

#include "foundation/files.h"
#include "foundation/inifile.h"
#include "foundation/registry.h"
#include "foundation/safewrite.h"
#include "foundation/safewrite_internal.h"
#include "foundation/text_exception.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::slurp;
using testsupport::spit;

const std::string kSection = "[Pellion]";
const std::string kUtf8Bom = "\xEF\xBB\xBF";

std::string temp_name(const std::string& path) { return path + "~" + std::to_string(getpid()); }

int read_key(const std::string& path, const std::string& header, const char* key,
             std::string& value, std::string& err) {
  ini_reader r;
  return ini_get(r, path.c_str(), header, key, value, err);
}

// The rule: blanks and tabs around a key, before its "=" and inside the brackets of a header
// are no part of the name; a value is every byte after the "=". Every spelling of the header
// and of the key line, under every line end, with and without a byte-order mark, reads the
// key, and a set replaces that very line inside that very section and keeps the line ends.
TEST(IniFileNames, BlanksAroundNamesAreNoPartOfThem) {
  const std::vector<std::string> headers = {"[Pellion]", "[ Pellion ]", "[\tpellion]",
                                            "[Pellion ] ; note"};
  const std::vector<std::string> keys = {"tvdir=", "tvdir =", " tvdir\t=", "\tTVDIR = "};
  const std::vector<std::string> ends = {"\n", "\r\n", "\r"};
  const std::string value = " /data, /more";  // a list value: its first blank is its own
  testsupport::TempDir dir;
  const std::string path = dir.file("radiusd.ini");
  for (const std::string& bom : {std::string(), kUtf8Bom})
    for (const std::string& eol : ends)
      for (const std::string& h : headers)
        for (const std::string& k : keys) {
          const std::string other = "[Other]" + eol + "tvdir=elsewhere" + eol;
          const std::string text = bom + h + eol + "a=1" + eol + k + value + eol + other;
          const std::string name = h + "|" + k + "|" + std::to_string(eol.size()) + bom;
          spit(path, text);
          std::string got, err;
          ASSERT_EQ(read_key(path, kSection, "tvdir", got, err), INI_OK) << name << err;
          EXPECT_EQ(got, (k.back() == ' ' ? " " : "") + value) << name;
          ASSERT_EQ(ini_change(path.c_str(), kSection, INI_SET, "tvdir", "/new", err), INI_OK)
              << name << err;
          EXPECT_EQ(slurp(path), bom + h + eol + "tvdir=/new" + eol + "a=1" + eol + other) << name;
          ASSERT_EQ(ini_change(path.c_str(), kSection, INI_DELETE, " tvdir ", nullptr, err), INI_OK)
              << name << err;
          EXPECT_EQ(slurp(path), bom + h + eol + "a=1" + eol + other) << name;
        }
}

// The unnamed section keeps its meaning with blanks between its brackets.
TEST(IniFileNames, BlankUnnamedHeaderIsTheUnnamedSection) {
  testsupport::TempDir dir;
  const std::string path = dir.file("common.ini");
  spit(path, "[ ]\nWCPassword = pw\n");
  std::string got, err;
  ASSERT_EQ(read_key(path, "[]", "WCPassword", got, err), INI_OK) << err;
  EXPECT_EQ(got, " pw");
  ASSERT_EQ(ini_change(path.c_str(), "[]", INI_SET, "WCPassword", "x", err), INI_OK) << err;
  EXPECT_EQ(slurp(path), "[ ]\nWCPassword=x\n");
}

// The rule: a file that is not text as the reader knows it is neither read nor written, and
// every way in says which file and why: a read, a rewrite, and a store opening it.
TEST(IniFileText, FilesThatAreNotTextAreNeverWritten) {
  const std::string utf16le = std::string(
      "\xFF\xFE[\0P\0]\0\n\0k\0=\0"
      "1\0\n\0",
      18);
  const std::string utf16be = std::string("\xFE\xFF\0[\0P\0]\0\n", 10);
  struct Case {
    const char* name;
    std::string text;
    const char* why;
  } cases[] = {
      {"UTF-16 LE", utf16le, "not a text file: UTF-16 (only UTF-8 is read)"},
      {"UTF-16 BE", utf16be, "not a text file: UTF-16 (only UTF-8 is read)"},
      {"UTF-16 without mark", std::string("[\0P\0]\0\n\0", 8),
       "not a text file: a NUL byte before the first section header"},
      {"NUL before the header", std::string("k=1\0\n[Pellion]\nk=2\n", 19),
       "not a text file: a NUL byte before the first section header"},
      {"NUL in the header", std::string("[Pel\0lion]\nk=2\n", 15),
       "not a text file: a NUL byte before the first section header"},
      {"NUL after a BOM", kUtf8Bom + std::string("\0[Pellion]\n", 11),
       "not a text file: a NUL byte before the first section header"},
  };
  testsupport::TempDir dir;
  const std::string path = dir.file("radiusd.ini");
  spit(path, "[Pellion]\n");
  registry running(path.c_str(), "Pellion");  // a store opened before the file went bad
  for (const Case& c : cases) {
    spit(path, c.text);
    // The start-up write of the program's folder.
    EXPECT_EQ(defaultdir("/opt/x/prog", &running, "WorkDir"), -2) << c.name;
    EXPECT_EQ(std::string(running.errmsg()),
              "set_profile_string: not writing " + path + ": " + c.why)
        << c.name;
    std::string got, err;
    EXPECT_EQ(read_key(path, kSection, "k", got, err), INI_EREAD) << c.name;
    EXPECT_EQ(err, "Error reading file " + path + ": " + c.why + ".") << c.name;
    EXPECT_EQ(ini_change(path.c_str(), kSection, INI_SET, "WorkDir", "/opt/", err), INI_EREAD)
        << c.name;
    EXPECT_EQ(err, "set_profile_string: not writing " + path + ": " + c.why) << c.name;
    EXPECT_EQ(slurp(path), c.text) << c.name;
    try {
      registry reg(path.c_str(), "Pellion");
      ADD_FAILURE() << c.name << ": opened";
    } catch (const text_exception& e) {
      EXPECT_EQ(e.text(), "Error opening '" + path + "': " + c.why) << c.name;
    }
    EXPECT_EQ(slurp(path), c.text) << c.name;
    EXPECT_NE(access(temp_name(path).c_str(), F_OK), 0) << c.name;
  }
  // A NUL further down is inside a value: the file is text.
  spit(path, std::string("[Pellion]\nk=a\0b\n", 16));
  std::string got, err;
  ASSERT_EQ(read_key(path, kSection, "k", got, err), INI_OK) << err;
  EXPECT_EQ(got, std::string("a\0b", 3));
}

// What may stand at the path of a settings file. The rule: a link is followed, and the write
// lands in the file it names while the link stays; anything but a regular file is refused at
// once, never waited on, by the reader, the rewrite and the store, with a message naming it.
TEST(IniFileKinds, LinksAreFollowedAndOtherKindsRefused) {
  const std::string text = "[Pellion]\nk=1\n";
  struct Case {
    const char* name;
    void (*make)(const testsupport::TempDir& d, const std::string& path, const std::string& text);
    const char* refused;  // what the path names, or null when the write goes through
    const char* target;   // the file that gets the write
  } cases[] = {
      {"link",
       [](const testsupport::TempDir& d, const std::string& p, const std::string& t) {
         spit(d.file("real.ini"), t);
         chmod(d.file("real.ini").c_str(), 0640);
         symlink(d.file("real.ini").c_str(), p.c_str());
       },
       nullptr, "real.ini"},
      {"relative link to a link in another folder",
       [](const testsupport::TempDir& d, const std::string& p, const std::string& t) {
         mkdir(d.file("etc").c_str(), 0700);
         spit(d.file("etc/real.ini"), t);
         symlink("real.ini", d.file("etc/alias.ini").c_str());
         symlink("etc/alias.ini", p.c_str());
       },
       nullptr, "etc/real.ini"},
      {"named pipe",
       [](const testsupport::TempDir&, const std::string& p, const std::string&) {
         mkfifo(p.c_str(), 0600);
       },
       "a named pipe", nullptr},
      {"folder",
       [](const testsupport::TempDir&, const std::string& p, const std::string&) {
         mkdir(p.c_str(), 0700);
       },
       "a folder", nullptr},
      {"link to a named pipe",
       [](const testsupport::TempDir& d, const std::string& p, const std::string&) {
         mkfifo(d.file("pipe").c_str(), 0600);
         symlink(d.file("pipe").c_str(), p.c_str());
       },
       "a named pipe", nullptr},
  };
  for (const Case& c : cases) {
    testsupport::TempDir d;
    const std::string p = d.file("radiusd.ini");
    c.make(d, p, text);
    std::string got, err;
    if (c.refused == nullptr) {
      const std::string target = d.file(c.target);
      struct stat before;
      ASSERT_EQ(stat(target.c_str(), &before), 0) << c.name;
      ASSERT_EQ(read_key(p, kSection, "k", got, err), INI_OK) << c.name << err;
      ASSERT_EQ(ini_change(p.c_str(), kSection, INI_SET, "k", "2", err), INI_OK) << c.name << err;
      struct stat link;
      ASSERT_EQ(lstat(p.c_str(), &link), 0);
      EXPECT_TRUE(S_ISLNK(link.st_mode)) << c.name;
      EXPECT_EQ(slurp(target), "[Pellion]\nk=2\n") << c.name;
      struct stat after;
      ASSERT_EQ(stat(target.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
      EXPECT_NE(access(temp_name(target).c_str(), F_OK), 0) << c.name;
      registry reg(p.c_str(), "Pellion");
      ASSERT_EQ(reg.set("k", "3"), 0) << c.name << reg.errmsg();
      EXPECT_EQ(slurp(target), "[Pellion]\nk=3\n") << c.name;
      // Every other safe write too (the data files).
      EXPECT_EQ(safe_write(p, "x", 1, 0600), 0) << c.name;
      EXPECT_EQ(slurp(target), "x") << c.name;
      ASSERT_EQ(lstat(p.c_str(), &link), 0);
      EXPECT_TRUE(S_ISLNK(link.st_mode)) << c.name;
      continue;
    }
    const std::string why = std::string("not a regular file but ") + c.refused;
    EXPECT_EQ(read_key(p, kSection, "k", got, err), INI_EREAD) << c.name;
    EXPECT_EQ(err, "Error reading file " + p + ": " + why + ".") << c.name;
    EXPECT_EQ(ini_change(p.c_str(), kSection, INI_SET, "k", "2", err), INI_ECREATE) << c.name;
    EXPECT_EQ(err, "set_profile_string: not writing " + p + ": " + why) << c.name;
    try {
      registry reg(p.c_str(), "Pellion");
      ADD_FAILURE() << c.name << ": opened";
    } catch (const text_exception& e) {
      EXPECT_EQ(e.text(), "Error opening '" + p + "': " + why) << c.name;
    }
    safe_stage stage = safe_stage::none;
    EXPECT_NE(safe_write(p, "x", 1, 0600, true, &stage), 0) << c.name;
    EXPECT_EQ(stage, safe_stage::create) << c.name;
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0) << c.name;
    EXPECT_FALSE(S_ISREG(st.st_mode)) << c.name;
  }
}

// A rewrite never reads a file that some program has open for writing (an editor halfway
// through saving it): it waits, and when that lasts it gives up with a message naming the
// file, leaving it as that program writes it.
TEST(IniFileInPlace, AFileHeldOpenForWritingIsNotRewritten) {
  testsupport::TempDir dir;
  const std::string path = dir.file("radiusd.ini");
  spit(path, "[Pellion]\nk=1\n");
  const int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(pwrite(writer, "[Pellion]\nk=9", 13, 0), 13);
  const auto start = std::chrono::steady_clock::now();
  std::string err;
  const int rc = ini_change(path.c_str(), kSection, INI_SET, "k", "2", err);
  const auto waited = std::chrono::steady_clock::now() - start;
  close(writer);
  EXPECT_EQ(rc, INI_EREAD);
  EXPECT_EQ(err, "Error reading file " + path + ": another program keeps it open for writing");
  EXPECT_EQ(slurp(path), "[Pellion]\nk=9\n");
  EXPECT_LT(waited, std::chrono::seconds(4 * 5 + 30));  // bounds a hang only
  // Closed, it is rewritten at once.
  ASSERT_EQ(ini_change(path.c_str(), kSection, INI_SET, "k", "2", err), INI_OK) << err;
  EXPECT_EQ(slurp(path), "[Pellion]\nk=2\n");
}

// Two processes commit through the settings store into one file at nearly the same moment,
// round after round. The rule: every commit that reported success is in the final file.
TEST(IniFileProcesses, CommitsOfTwoProcessesLoseNothing) {
  constexpr int kRounds = 200;
  struct shared {
    std::atomic<int> arrived[kRounds];
    std::atomic<int> acked[2][kRounds];
  };
  void* mem =
      mmap(nullptr, sizeof(shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  shared* sh = new (mem) shared();
  testsupport::TempDir dir;
  const std::string path = dir.file("radiusd.ini");
  // A file of some size, so that a rewrite takes a while: the time another process has to
  // come between its read and its rename.
  std::string filler;
  for (int n = 0; n < 2000; ++n) filler += "F" + std::to_string(n) + "=a line of the file\n";
  spit(path, "; shared\n[Pellion]\nUsersFile=/etc/users\n[Other]\nk=1\n" + filler);
  pid_t pids[2];
  for (int who = 0; who < 2; ++who) {
    pids[who] = fork();
    ASSERT_GE(pids[who], 0);
    if (pids[who] != 0) continue;
    registry reg(path.c_str(), "Pellion");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int i = 0; i < kRounds; ++i) {
      sh->arrived[i]++;
      while (sh->arrived[i].load() < 2)  // both start the round together
        if (std::chrono::steady_clock::now() > end) _exit(2);
      reg.trans_begin();
      reg.set((std::string(who ? "B" : "A") + std::to_string(i)).c_str(), i);
      if (reg.trans_commit() == REG_OK) sh->acked[who][i] = 1;
    }
    _exit(0);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::string text = slurp(path);
  int acked = 0;
  std::vector<std::string> lost;
  for (int who = 0; who < 2; ++who)
    for (int i = 0; i < kRounds; ++i) {
      if (!sh->acked[who][i]) continue;
      acked++;
      const std::string line =
          std::string(who ? "B" : "A") + std::to_string(i) + "=" + std::to_string(i) + "\n";
      if (text.find("\n" + line) == std::string::npos) lost.push_back(line);
    }
  munmap(mem, sizeof(shared));
  EXPECT_EQ(acked, 2 * kRounds);
  EXPECT_TRUE(lost.empty()) << lost.size() << " lost, first " << lost.front();
  EXPECT_NE(text.find("[Other]\nk=1\n"), std::string::npos);
}

// Replaces the disk calls of every safe write for the life of the object.
struct failing_disk {
  safewrite_internal::disk_calls saved = safewrite_internal::disk();
  failing_disk(bool file, bool folder) {
    if (file) safewrite_internal::disk().sync_file = [](int) { return errno = EIO, -1; };
    if (folder) safewrite_internal::disk().sync_folder = [](const std::string&) { return EIO; };
  }
  ~failing_disk() { safewrite_internal::disk() = saved; }
};

// The last two steps of a rewrite: a failed sync of the new file leaves the old file and no
// new one; a failed sync of the folder comes after the rename, so the new text is in place but
// its lasting is in doubt. Each says which step failed and the system's reason.
TEST(IniFileDisk, FailedSyncsNameTheirStep) {
  testsupport::TempDir dir;
  const std::string path = dir.file("radiusd.ini");
  struct Case {
    bool file, folder;
    std::string err;
    std::string after;
    safe_stage stage;
  } cases[] = {
      {true, false,
       "change_profile_string: could not sync new file " + temp_name(path) + ": I/O error",
       "[Pellion]\nk=1\n", safe_stage::sync},
      {false, true, "change_profile_string: could not sync the folder of " + path + ": I/O error",
       "[Pellion]\nk=2\n", safe_stage::folder},
  };
  for (const Case& c : cases) {
    spit(path, "[Pellion]\nk=1\n");
    std::string err;
    safe_stage stage = safe_stage::none;
    {
      failing_disk disk(c.file, c.folder);
      EXPECT_EQ(ini_change(path.c_str(), kSection, INI_SET, "k", "2", err), INI_EWRITE);
      spit(path + ".data", "old");
      EXPECT_EQ(safe_write(path + ".data", "new", 3, 0600, true, &stage), EIO);
    }
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(slurp(path), c.after);
    EXPECT_EQ(stage, c.stage);
    EXPECT_EQ(slurp(path + ".data"), c.stage == safe_stage::sync ? "old" : "new");
    EXPECT_NE(access(temp_name(path).c_str(), F_OK), 0);
    EXPECT_NE(access(temp_name(path + ".data").c_str(), F_OK), 0);
  }
}

}  // namespace
