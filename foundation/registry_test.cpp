/*
 * The tests drive the settings store through its public calls, over scratch ini files, a pinned
 * ini file and in-memory tables. Many build a Store, act through its registry and then compare up
 * to three views of the result: what that store reads with its pending set on top, what a second
 * store reads from the file, and the raw bytes of the file. The scrambling tests check round
 * trips, pinned stored forms and the generator behind them. The threaded tests share one store
 * between threads, or one file between several stores, and check the end state once the threads
 * are joined.
 */
#include "foundation/registry.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/text_exception.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace {

using testsupport::slurp;
using testsupport::spit;

// A store over a scratch file holding `text`.
struct Store {
  // Declaration order matters here: path is built from dir, and reg is destroyed before the
  // directory object it depends on.
  testsupport::TempDir dir;
  std::string path = dir.file("radiusd.ini");
  std::unique_ptr<registry> reg;
  // The text is written before the store is made, because the registry constructor waits about
  // five seconds for a missing file.
  explicit Store(const std::string& text) {
    spit(path, text);
    reg = std::make_unique<registry>(path.c_str(), "Pellion");
  }
  // Reads through this store, so a pending value wins over the file. A failed get comes back as
  // its code in angle brackets, "<-1>" for blank and "<-6>" for missing, which lets a test tell
  // the two apart with one string comparison.
  std::string value(const char* key) {
    char* v = nullptr;
    int rc = reg->get(key, v);
    std::string s = rc == 0 ? v : "<" + std::to_string(rc) + ">";
    registry::free(v);
    return s;
  }
  // What a fresh store sees in the file, ignoring anything pending in this one.
  std::string filevalue(const char* key) {
    // A second registry has no pending set of its own, so its get goes straight to the file.
    registry other(path.c_str(), "Pellion");
    char* v = nullptr;
    int rc = other.get(key, v);
    std::string s = rc == 0 ? v : "<" + std::to_string(rc) + ">";
    registry::free(v);
    return s;
  }
};

TEST(Registry, PendingChangesShadowTheFileUntilCommit) {
  Store s("[Pellion]\nk=old\n");
  ASSERT_EQ(s.reg->trans_begin(), 0);
  ASSERT_EQ(s.reg->set("k", "new"), 0);
  EXPECT_EQ(s.value("k"), "new");
  EXPECT_EQ(s.filevalue("k"), "old");
  s.reg->trans_rollback();
  EXPECT_FALSE(s.reg->intrans());
  EXPECT_EQ(s.value("k"), "old");

  ASSERT_EQ(s.reg->trans_begin(), 0);
  ASSERT_EQ(s.reg->set("k", "newer"), 0);
  ASSERT_EQ(s.reg->set("n", 42), 0);
  ASSERT_EQ(s.reg->trans_set("ll", "7"), 0);
  EXPECT_EQ(s.reg->trans_commit(), 0);
  EXPECT_FALSE(s.reg->intrans());
  EXPECT_EQ(s.filevalue("k"), "newer");
  EXPECT_EQ(s.filevalue("n"), "42");
  EXPECT_EQ(s.filevalue("ll"), "7");
  // With no pending set, set writes through and trans_set stores nothing.
  EXPECT_EQ(s.reg->trans_set("k", "ignored"), 0);
  // 9000000000 does not fit a 32-bit int; the LL suffix selects the 64-bit overload, and the
  // digits must arrive in the file uncut.
  ASSERT_EQ(s.reg->set("k", 9000000000LL), 0);
  EXPECT_EQ(s.filevalue("k"), "9000000000");
  EXPECT_EQ(s.reg->trans_commit(), 0);  // nothing pending: nothing happens
}

TEST(Registry, BlankPendingValuesReadAbsentAndDeleteAtCommit) {
  Store s("[Pellion]\nk=1\nj=2\nkeep=3\n");
  ASSERT_EQ(s.reg->trans_begin(), 0);
  ASSERT_EQ(s.reg->set("k", " \t "), 0);
  ASSERT_EQ(s.reg->set("j", nullptr), 0);  // stored as the empty string
  ASSERT_EQ(s.reg->set("gone", ""), 0);    // deleting a missing key is no failure
  // A pending blank answers -1 and not -6: the key is known to be blank, and the lookup does not
  // go on to the file's "1".
  EXPECT_EQ(s.value("k"), "<-1>");
  EXPECT_EQ(s.value("j"), "<-1>");
  EXPECT_EQ(s.reg->trans_commit(), 0);
  EXPECT_FALSE(s.reg->intrans());
  // Comparing the whole file also shows that the blank "gone" left no empty line behind and that
  // "keep" was not touched.
  EXPECT_EQ(slurp(s.path), "[Pellion]\nkeep=3\n");
}

TEST(Registry, FailedGetsLeaveThePresetValue) {
  Store s("[Pellion]\nempty=\nblank= \t\nnum=12\n");
  for (const char* key : {"missing", "empty", "blank"}) {
    // A key without a line in the file gives -6, while a line whose value is blank gives -1.
    int expect = std::strcmp(key, "missing") == 0 ? -6 : -1;
    int i = 5;
    double d = 2.5;
    long long ll = 7;
    void* p = &i;
    char* str = strdup("preset");
    // Keeping the old pointer lets the test see that a failed get neither swapped nor reallocated
    // the caller's string; comparing text alone would miss that.
    char* before = str;
    char buf[8] = "buffer";
    EXPECT_EQ(s.reg->get(key, i), expect) << key;
    EXPECT_EQ(s.reg->get(key, d), expect) << key;
    EXPECT_EQ(s.reg->get(key, ll), expect) << key;
    EXPECT_EQ(s.reg->get(key, p), expect) << key;
    EXPECT_EQ(s.reg->get(key, str), expect) << key;
    EXPECT_EQ(s.reg->get(key, buf, sizeof buf), expect) << key;
    EXPECT_EQ(i, 5);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(ll, 7);
    EXPECT_EQ(p, &i);
    EXPECT_EQ(str, before);
    EXPECT_STREQ(buf, "buffer");
    std::free(str);
  }
  // A pending blank value hides the file's value the same way.
  ASSERT_EQ(s.reg->trans_begin(), 0);
  ASSERT_EQ(s.reg->set("num", ""), 0);
  // The file still holds num=12, so reading 12 here would mean the pending blank had been passed
  // over.
  int n = 5;
  EXPECT_EQ(s.reg->get("num", n), -1);
  EXPECT_EQ(n, 5);
}

TEST(Registry, StringFormsHandOverCopies) {
  Store s("[Pellion]\nk=value\n");
  // The string must come from malloc, as strdup's does, because the get that finds different text
  // frees it before handing over a new one.
  char* mine = strdup("value");
  char* before = mine;
  ASSERT_EQ(s.reg->get("k", mine), 0);
  EXPECT_EQ(mine, before);  // equal text: the caller keeps its own string
  ASSERT_EQ(s.reg->set("k", "other"), 0);
  ASSERT_EQ(s.reg->get("k", mine), 0);
  EXPECT_STREQ(mine, "other");
  registry::free(mine);

  char buf[4];
  // Filling with 'x' first makes the zero fill visible: a byte the store failed to clear would
  // still be 'x'.
  std::memset(buf, 'x', sizeof buf);
  // A size of 4 leaves room for three characters, so "other" is cut to "oth" plus the terminator.
  ASSERT_EQ(s.reg->get("k", buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string("oth\0", 4));
  char big[10];
  std::memset(big, 'x', sizeof big);
  // The comparison covers all ten bytes: five characters of text and then five zeros, not just the
  // first terminator.
  ASSERT_EQ(s.reg->get("k", big, sizeof big), 0);
  EXPECT_EQ(std::string(big, sizeof big), std::string("other\0\0\0\0\0", 10));

  char* raw = nullptr;
  ASSERT_EQ(s.reg->get_profile("k", raw), 0);
  EXPECT_STREQ(raw, "other");
  registry::free(raw);
}

// One text can give three different numbers. For "1e3" the int form stops at the 'e' and gives 1,
// while the 64-bit form sees no plain integer, goes through strtod and gives 1000.
// 9007199254740993 is 2^53 + 1: the 64-bit form keeps it exactly, the double rounds it to ...992.
// "0x10" is 0 in base 10 but 16 to strtod, and 99999999999999999999 is clamped to LLONG_MAX.
TEST(Registry, NumbersConvert) {
  // The i column counts only in rows whose ll fits an int; in the other rows it is a filler that
  // is not compared.
  struct Case {
    const char* text;
    int i;
    long long ll;
    double d;
  } cases[] = {
      {"42", 42, 42, 42.0},
      {"-17", -17, -17, -17.0},
      {" 8abc", 8, 8, 8.0},
      {"abc", 0, 0, 0.0},
      {"9007199254740993", 0, 9007199254740993LL, 9007199254740992.0},
      {"-9223372036854775807", 0, -9223372036854775807LL, -9223372036854775807.0},
      {"99999999999999999999", 0, LLONG_MAX, 1e20},
      {"1e3", 1, 1000, 1000.0},
      {"2.75", 2, 2, 2.75},
      {"0x10", 0, 16, 16.0},
      {"-1e30", -1, LLONG_MIN, -1e30},
  };
  for (const Case& c : cases) {
    Store s(std::string("[Pellion]\nn=") + c.text + "\n");
    int i = 0;
    long long ll = 0;
    double d = 0;
    void* p = nullptr;
    ASSERT_EQ(s.reg->get("n", ll), 0) << c.text;
    ASSERT_EQ(s.reg->get("n", d), 0) << c.text;
    ASSERT_EQ(s.reg->get("n", i), 0) << c.text;
    ASSERT_EQ(s.reg->get("n", p), 0) << c.text;
    EXPECT_EQ(ll, c.ll) << c.text;
    EXPECT_EQ(d, c.d) << c.text;
    // The pointer form carries the same number as the 64-bit form, so -17 becomes the
    // sign-extended pointer value.
    EXPECT_EQ(p, reinterpret_cast<void*>(static_cast<intptr_t>(c.ll))) << c.text;
    // int goes through strtol as it always did; only the plainly representable cases are pinned.
    if (c.ll >= INT_MIN && c.ll <= INT_MAX) {
      EXPECT_EQ(i, c.i) << c.text;
    }
  }
}

TEST(Registry, DifferenceTests) {
  Store s("[Pellion]\nname=Alice\nnum=12\nempty=\n");
  // No pending set is open, so the scrambled value goes into the file at once and the rows below
  // read it from there.
  ASSERT_EQ(s.reg->setcrypt("pw", "Secret"), 0);
  struct Case {
    const char* key;
    const char* text;
    bool crypt;
    // Expected result of the comparison. For "pw" it depends on crypt: unscrambled, "secret"
    // matches "Secret" because case is ignored; without unscrambling even the exact clear text
    // differs, since the stored text is the "{pse}" form.
    bool differs;
  } cases[] = {
      {"name", "alice", false, false},  {"name", "Bob", false, true},
      {"name", nullptr, false, true},   {"missing", nullptr, false, false},
      {"empty", nullptr, false, false}, {"missing", "x", false, true},
      {"pw", "secret", true, false},    {"pw", "Secret", false, true},
      {"pw", "other", true, true},
  };
  for (const Case& c : cases) EXPECT_EQ(s.reg->differs(c.key, c.text, c.crypt), c.differs) << c.key;
  EXPECT_FALSE(s.reg->differs("name", "ALICE"));
  EXPECT_FALSE(s.reg->differscrypt("pw", "SECRET"));
  EXPECT_FALSE(s.reg->differs("num", 12));
  EXPECT_TRUE(s.reg->differs("num", 13));
  // A missing key differs from every number, 0 included, so absence is not mistaken for a stored
  // zero.
  EXPECT_TRUE(s.reg->differs("missing", 0));
}

TEST(Registry, DeleteActsOnTheFileAtOnce) {
  Store s("[Pellion]\na=1\nb=2\nc=3\n");
  ASSERT_EQ(s.reg->trans_begin(), 0);
  ASSERT_EQ(s.reg->set("a", "pending"), 0);
  EXPECT_EQ(s.reg->del("a"), 0);   // was pending
  EXPECT_EQ(s.reg->del("b"), -1);  // was not pending, but leaves the file all the same
  EXPECT_EQ(slurp(s.path), "[Pellion]\nc=3\n");
  // Once deleted, "a" is in neither the pending set nor the file, hence -6; a blank pending value
  // would have given -1.
  EXPECT_EQ(s.value("a"), "<-6>");
  // Closing the set changes what del reports: with none open, its result tells whether the store
  // deletion worked, so the second del of "c" fails.
  s.reg->trans_rollback();
  EXPECT_EQ(s.reg->del("c"), 0);
  EXPECT_EQ(s.reg->del("c"), -1);
  EXPECT_EQ(slurp(s.path), "[Pellion]\n");
}

TEST(Registry, ChangedNoticesEveryReplacement) {
  Store s("[Pellion]\nk=1\n");
  // The first call only records the file's stamp, so it reports false whatever happened before.
  EXPECT_FALSE(s.reg->changed(0));
  EXPECT_FALSE(s.reg->changed(0));
  ASSERT_EQ(s.reg->set("k", "2"), 0);
  // The store's own rewrite counts as a change too, and it is reported once: the next call
  // compares against the new stamp.
  EXPECT_TRUE(s.reg->changed(0));
  EXPECT_FALSE(s.reg->changed(0));
  // Another writer within the same second: noticed, and read at once.
  registry other(s.path.c_str(), "Pellion");
  ASSERT_EQ(other.set("k", "3"), 0);
  EXPECT_TRUE(s.reg->changed(0));
  EXPECT_EQ(s.value("k"), "3");
  aaContext* table = aa_new(AA_NOCASE);
  {
    // The inner scope ends the store before aa_free, since the store works on the caller's table
    // and does not free it.
    registry mem(table);
    EXPECT_FALSE(mem.changed(0));
  }
  aa_free(table);
}

TEST(Registry, RefusesWhatWouldAddLinesToTheFile) {
  Store s("[Pellion]\nk=1\n");
  const std::string before = slurp(s.path);
  // Written out as it stands, this value would end the line of "k" and start a section "[Other]"
  // with a key of its own.
  EXPECT_EQ(s.reg->set("k", "2\n[Other]\nx=1"), -1);
  EXPECT_STREQ(s.reg->errmsg(),
               "Refused value of 'k': a value may not hold a carriage return or a line feed");
  EXPECT_EQ(s.reg->set("a\nb", "1"), -1);
  EXPECT_STREQ(s.reg->errmsg(),
               "Refused setting name 'a\nb': a name may not be empty, begin with '[', ' [' or ';', "
               "or hold '=', a "
               "carriage return or a line feed");
  // del refuses the same names as set. " [x" shows that a leading blank does not get a bracket
  // past the check.
  for (const char* key : {"", "[Pellion]", " [x", ";k", "a=b"}) {
    EXPECT_EQ(s.reg->set(key, "1"), -1) << key;
    EXPECT_EQ(s.reg->del(key), -1) << key;
  }
  ASSERT_EQ(s.reg->trans_begin(), 0);
  // With a pending set open the refusal comes at set and not at commit, so nothing bad is stored
  // and the commit below finds an empty set.
  EXPECT_EQ(s.reg->set("k", "a\rb"), -1);
  EXPECT_EQ(s.reg->trans_set("k", "a\nb"), -1);
  EXPECT_EQ(s.reg->trans_commit(), 0);
  EXPECT_EQ(slurp(s.path), before);
  // An in-memory store has no lines to protect.
  aaContext* table = aa_new(AA_NOCASE);
  {
    registry mem(table);
    EXPECT_EQ(mem.set("notes", "line one\nline two"), 0);
    EXPECT_STREQ(static_cast<const char*>(aa_get(table, "notes")), "line one\nline two");
  }
  aa_free(table);
}

// A write's commit and the next pending set are one step: a set right after it is pending,
// never written to the file unchecked.
TEST(Registry, CommitReopenLeavesNoMomentWithoutAPendingSet) {
  Store s("[Pellion]\nk=1\n");
  ASSERT_EQ(s.reg->trans_begin(), 0);
  ASSERT_EQ(s.reg->set("k", "2"), 0);
  // The version is taken while only "k" is pending; setting "j" afterwards moves it on and makes
  // the commit of this version stale.
  unsigned long long version = s.reg->trans_version();
  ASSERT_EQ(s.reg->set("j", "1"), 0);
  EXPECT_EQ(s.reg->trans_commit_reopen(version), REG_CHANGED);  // j came after the check
  EXPECT_EQ(s.filevalue("k"), "1");
  // The refused commit kept both keys pending, so asking again with the current version writes
  // them.
  EXPECT_EQ(s.reg->trans_commit_reopen(s.reg->trans_version()), 0);
  EXPECT_EQ(s.filevalue("k"), "2");
  EXPECT_TRUE(s.reg->intrans());
  EXPECT_EQ(s.reg->set("k", "3"), 0);
  EXPECT_EQ(s.filevalue("k"), "2");
  EXPECT_EQ(s.value("k"), "3");
  s.reg->trans_rollback();  // none open: the write opens one
  EXPECT_EQ(s.reg->trans_commit_reopen(s.reg->trans_version()), 0);
  EXPECT_TRUE(s.reg->intrans());
}

// A cleared text area posts a lone line end: blank like any other blank value.
TEST(Registry, BlankValuesWithLineEndsClearTheirKey) {
  Store s("[Pellion]\nk=1\nj=2\n");
  ASSERT_EQ(s.reg->trans_begin(), 0);
  // A value holding CR or LF is normally refused, but one made only of blanks and line ends passes
  // as blank and deletes its key at commit.
  EXPECT_EQ(s.reg->set("k", "\r\n"), 0);
  EXPECT_EQ(s.reg->trans_set("j", "\n"), 0);
  EXPECT_EQ(s.value("k"), "<-1>");
  EXPECT_EQ(s.reg->trans_commit(), 0);
  EXPECT_EQ(slurp(s.path), "[Pellion]\n");
  EXPECT_EQ(s.reg->set("j", " \r\n"), 0);  // written at once, and still one line
  // The line ends are dropped and the space stays, which leaves a value that still reads as blank.
  EXPECT_EQ(slurp(s.path), "[Pellion]\nj= \n");
  EXPECT_EQ(s.value("j"), "<-1>");
}

// A commit lands whole or not at all: the file never holds some keys of it new and others old.
TEST(Registry, FailedCommitLeavesTheFileAndEveryKeyPending) {
  Store s("[Pellion]\nsmall=0\nnothing=x\n");
  const std::string before = slurp(s.path);
  ASSERT_EQ(s.reg->trans_begin(), 0);
  const std::string big(4000, 'b');
  ASSERT_EQ(s.reg->set("small", "1"), 0);
  ASSERT_EQ(s.reg->set("big", big.c_str()), 0);
  ASSERT_EQ(s.reg->set("other", "2"), 0);
  // A pending deletion takes part as well: when the rewrite fails it must stay pending like the
  // keys with values.
  ASSERT_EQ(s.reg->set("nothing", ""), 0);

  struct rlimit saved, lim;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Only the soft limit is lowered, since a process may raise that again up to its unchanged hard
  // limit.
  lim = saved;
  lim.rlim_cur = 1000;  // room for the small keys, not for the big one
  // By default SIGXFSZ ends the process. Ignored, it lets the write that passes 1000 bytes fail
  // with an error the store can report.
  auto oldsig = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  int rc = s.reg->trans_commit();
  // The limit is lifted before anything is checked, so a failed assertion cannot leave the rest of
  // the test program unable to write larger files.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldsig);

  EXPECT_EQ(rc, -1);
  EXPECT_NE(std::strstr(s.reg->errmsg(), "writing"), nullptr) << s.reg->errmsg();
  EXPECT_EQ(slurp(s.path), before);
  EXPECT_TRUE(s.reg->intrans());
  // The keys are compared as a set because the order of the pending set is not what this test
  // pins.
  auto keys = s.reg->trans_keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
            (std::set<std::string>{"small", "big", "other", "nothing"}));
  EXPECT_EQ(s.value("big"), big);
  // A key left over from a failed commit can still be changed; the retry writes the new "3" along
  // with the untouched others.
  s.reg->set("small", "3");
  EXPECT_EQ(s.reg->trans_commit(), 0);
  EXPECT_FALSE(s.reg->intrans());
  EXPECT_EQ(s.filevalue("big"), big);
  EXPECT_EQ(s.filevalue("small"), "3");
  EXPECT_EQ(s.filevalue("other"), "2");
  EXPECT_EQ(s.filevalue("nothing"), "<-6>");
}

// A checked commit goes in only when nothing changed the pending set since its version was
// taken; setting a key to the value it already holds is no change.
TEST(Registry, CommitOfACheckedVersion) {
  Store s("[Pellion]\nk=old\n");
  ASSERT_EQ(s.reg->trans_begin(), 0);
  ASSERT_EQ(s.reg->set("k", "new"), 0);
  unsigned long long v = s.reg->trans_version();
  ASSERT_EQ(s.reg->set("k", "new"), 0);
  EXPECT_EQ(s.reg->trans_version(), v);
  // The lambdas capture nothing, so they convert to plain function pointers; each makes one kind
  // of change to the pending set.
  struct {
    const char* name;
    void (*change)(registry&);
  } changes[] = {
      {"set", [](registry& r) { r.set("k", "newer"); }},
      {"new key", [](registry& r) { r.set("j", "1"); }},
      {"blanked", [](registry& r) { r.set("k", ""); }},
      {"removed", [](registry& r) { r.del("j"); }},
      {"reopened", [](registry& r) { r.trans_begin(); }},
      {"dropped", [](registry& r) { r.trans_rollback(); }},
  };
  // The entries build on each other, because a refused commit leaves the set as it was: "removed"
  // has a pending "j" to remove only because "new key" put it there. Reordering them can turn a
  // change into no change.
  for (const auto& c : changes) {
    if (!s.reg->intrans()) s.reg->trans_begin();
    v = s.reg->trans_version();
    c.change(*s.reg);
    EXPECT_EQ(s.reg->trans_commit(v), REG_CHANGED) << c.name;
    EXPECT_EQ(s.filevalue("k"), "old") << c.name;
  }
  // The last entry dropped the set, so a new one is needed before "k" can be pending again.
  s.reg->trans_begin();
  s.reg->set("k", "final");
  EXPECT_EQ(s.reg->trans_commit(s.reg->trans_version()), REG_OK);
  EXPECT_EQ(s.filevalue("k"), "final");
}

TEST(Registry, FileFailuresReachTheCallerAndTheMessage) {
  testsupport::TempDir dir;
  const std::string sub = dir.file("sub"), path = sub + "/x.ini";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  spit(path, "[Pellion]\nk=1\n");
  registry reg(path.c_str(), "Pellion");
  char* v = nullptr;
  ASSERT_EQ(reg.get("k", v), 0);
  // Removing the file and its directory under a live store makes both reading and rewriting fail,
  // without relying on permissions, which would not stop a root user.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(rmdir(sub.c_str()), 0);
  EXPECT_EQ(reg.set("k", "2"), -1);
  // The message names the temporary file of the rewrite, the ini path followed by "~" and the
  // process id, since creating that file is the step that fails.
  EXPECT_EQ(std::string(reg.errmsg()), "set_profile_string: Error opening file " + path + "~" +
                                           std::to_string(getpid()) +
                                           ": No such file or directory");
  // An unreadable file gives -1, not the -6 of a missing key, and v keeps the "1" from the earlier
  // get.
  EXPECT_EQ(reg.get("k", v), -1);
  EXPECT_STREQ(v, "1");
  registry::free(v);
}

TEST(Registry, ConstructionFailureThrowsItsText) {
  testsupport::TempDir dir;
  // The parent directories do not exist, so the constructor cannot fall back on creating the file.
  const std::string path = dir.file("no/such/dir/x.ini");
  try {
    registry reg(path.c_str(), "Pellion");
    FAIL() << "constructed";
  } catch (const text_exception& e) {
    EXPECT_EQ(e.text(), "Error opening '" + path + "'");
  }
}

TEST(Registry, MemoryStore) {
  aaContext* table = aa_new(AA_NOCASE);
  aa_set(table, "have", "1", AA_COPYKEY | AA_COPYVAL);
  registry* mem = registry::create(table);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->mode(), 3);
  int n = 0;
  EXPECT_EQ(mem->get("have", n), 0);
  EXPECT_EQ(n, 1);
  // A table store answers -1 for a missing key, where an ini store would answer -6.
  EXPECT_EQ(mem->get("missing", n), -1);
  EXPECT_EQ(mem->set("k", "v"), 0);
  // The table was made with AA_NOCASE, so "K" finds the value stored under "k".
  EXPECT_STREQ(static_cast<const char*>(aa_get(table, "K")), "v");
  ASSERT_EQ(mem->trans_begin(), 0);
  ASSERT_EQ(mem->set("k", ""), 0);
  ASSERT_EQ(mem->set("new", "x"), 0);
  // Blanking a key the table never had must not make the commit fail.
  ASSERT_EQ(mem->set("absent", ""), 0);
  EXPECT_EQ(aa_get(table, "new"), nullptr);
  EXPECT_EQ(mem->trans_commit(), 0);
  EXPECT_EQ(aa_get(table, "k"), nullptr);
  EXPECT_STREQ(static_cast<const char*>(aa_get(table, "new")), "x");
  EXPECT_EQ(mem->del("have"), 0);
  EXPECT_EQ(mem->del("have"), -1);
  delete mem;
  aa_free(table);
}

// Opening or dropping a pending set leaves one signal behind that a later wait uses up. That is
// why each wait(0) below returns 0 after such a call and ETIMEDOUT when nothing is left.
TEST(Registry, PendingSetChangesSignalTheEvent) {
  Store s("[Pellion]\n");
  EXPECT_EQ(s.reg->wait(0), ETIMEDOUT);
  s.reg->trans_begin();
  EXPECT_EQ(s.reg->wait(0), 0);
  s.reg->trans_rollback();
  EXPECT_EQ(s.reg->wait(0), 0);
  // A commit wakes only who waits at that moment: nothing is latched.
  s.reg->trans_begin();
  // Uses up the signal of trans_begin; otherwise the final wait would return 0 because of it and
  // say nothing about the commit.
  s.reg->wait(0);
  s.reg->trans_commit();
  EXPECT_EQ(s.reg->wait(0), ETIMEDOUT);
}

TEST(RegistryThreaded, CommitWakesEveryWaiter) {
  Store s("[Pellion]\n");
  std::atomic<int> waiting{0}, woken{0};
  std::atomic<pid_t> tids[3] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      // The id is stored before the counter goes up, so once waiting reaches 3 every id is there
      // to be looked at.
      tids[i] = gettid();
      ++waiting;
      // The long limit only keeps a missed wake-up from hanging the run: such a thread times out
      // and is not counted in woken.
      if (s.reg->wait(60000) == 0) ++woken;
    });
  // The store keeps its change event to itself: asleep after saying so, a thread waits on it.
  EXPECT_TRUE(testsupport::wait_until([&] {
    // The commit reaches only threads already waiting, so all three must be asleep before the
    // first signal. The count comes first because the ids are not valid until then.
    return waiting == 3 && testsupport::thread_sleeps(tids[0]) &&
           testsupport::thread_sleeps(tids[1]) && testsupport::thread_sleeps(tids[2]);
  }));
  s.reg->trans_begin();  // wakes one
  s.reg->set("k", "v");
  s.reg->trans_commit();  // wakes the rest
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 3);
}

// ---------------------------------------------------------------------------------------
// Scrambled values

TEST(RegistryScramble, RoundTripsThroughFileAndPendingSet) {
  // The cases cover empty and one-byte text, bytes above 127 and a control byte, a long value, and
  // characters that mean something in an ini file.
  const std::string cases[] = {"", "x", "p\xC3\xA4ss\xFF\x80\x01w", std::string(300, '\xE9'),
                               "a=b;[c]"};
  Store s("[Pellion]\n");
  for (const std::string& clear : cases) {
    ASSERT_EQ(s.reg->setcrypt("pw", clear.c_str()), 0);
    std::string stored = s.filevalue("pw");
    EXPECT_EQ(stored.compare(0, 5, "{pse}"), 0) << stored;
    // Very short clear text could turn up in the encoded form by chance, and the empty string is
    // found in any text, so only longer cases are checked for leaks.
    if (clear.size() >= 4) {
      EXPECT_EQ(stored.find(clear), std::string::npos);
    }
    char* v = nullptr;
    ASSERT_EQ(s.reg->getcrypt("pw", v), 0);
    EXPECT_EQ(std::string(v), clear);
    registry::free(v);
  }
  ASSERT_EQ(s.reg->trans_begin(), 0);
  ASSERT_EQ(s.reg->setcrypt("pw", "pending secret"), 0);
  // The pending set holds the scrambled form too, so the clear text does not show through a plain
  // get before the commit.
  EXPECT_EQ(s.value("pw").compare(0, 5, "{pse}"), 0);
  char* v = nullptr;
  ASSERT_EQ(s.reg->getcrypt("pw", v), 0);
  EXPECT_STREQ(v, "pending secret");
  registry::free(v);
  // Null is not scrambled, unlike "": that one is stored in the "{pse}" form and reads back as an
  // empty string with REG_OK.
  ASSERT_EQ(s.reg->setcrypt("nul", nullptr), 0);  // stored as the empty string: blank
  EXPECT_EQ(s.value("nul"), "<-1>");
}

TEST(RegistryScramble, ReadsThePinnedFixture) {
  // A round trip would still pass if scrambling and unscrambling changed together; stored text
  // fixed in a file catches a change that makes existing values unreadable.
  registry reg((std::string(SOURCE_DIR) + "/foundation/testdata/registry/scrambled.ini").c_str(),
               "Pellion");
  struct Case {
    const char* key;
    int rc;
    // Text expected in v afterwards. In the -1 rows it is the stored text, which getcrypt leaves
    // with the caller when it is too short to unscramble; null means v is not checked.
    const char* clear;
  } cases[] = {
      {"Secret", 0, "correct horse battery staple"},
      {"High", 0, "p\xC3\xA4ss\xFF\x80w\xE2\x82\xAC"},
      {"One", 0, "x"},
      {"Empty", 0, ""},
      {"Plain", 0, "typed by hand"},
      {"Bare", -1, "{pse}"},
      {"Tiny", -1, "{pse}YWJj"},
      {"Missing", -6, nullptr},
  };
  for (const Case& c : cases) {
    char* v = nullptr;
    EXPECT_EQ(reg.getcrypt(c.key, v), c.rc) << c.key;
    if (c.clear) {
      EXPECT_STREQ(v, c.clear) << c.key;
    }
    registry::free(v);
  }
  char* raw = nullptr;
  ASSERT_EQ(reg.get("One", raw), 0);
  EXPECT_STREQ(raw, "{pse}ZmRlkQA=");
  registry::free(raw);
}

TEST(RegistryScramble, LeavesTheProcessWideGeneratorAlone) {
  srand(4242);
  // Notes the first two numbers of the seed. After reseeding and drawing one, the next rand() can
  // be the second only if the scrambling in between drew none.
  const int first = rand(), second = rand();
  srand(4242);
  ASSERT_EQ(rand(), first);
  Store s("[Pellion]\n");
  ASSERT_EQ(s.reg->setcrypt("pw", "secret"), 0);
  char* v = nullptr;
  ASSERT_EQ(s.reg->getcrypt("pw", v), 0);
  registry::free(v);
  EXPECT_EQ(rand(), second);
}

TEST(RegistryScramble, GeneratorFollowsTheCLibrarySequence) {
  // 0x80000005 and UINT_MAX lie above INT_MAX and so turn negative in a signed 32-bit state word;
  // 0 is a special case, which the C library treats like 1.
  for (unsigned seed : {0u, 1u, 42u, 0x6d7570u, 0x80000005u, UINT_MAX}) {
    pse_random mine(seed);
    srand(seed);
    // 500 draws run through the 31-word state many times over, so a slip in how the two indexes
    // wrap would show.
    for (int i = 0; i < 500; ++i)
      ASSERT_EQ(mine.next(), rand()) << "seed " << seed << " draw " << i;
  }
}

// Lengths 0 to 3 cover no padding, two signs and one sign. The last row holds a zero byte, so
// lengths are passed explicitly and not taken from a terminator.
TEST(RegistryScramble, Base64Pair) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {std::string("\xff\x00\x80", 3), "/wCA"}};
  for (const Case& c : cases) {
    char* t = registry::uuencode(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(std::string(t), c.text);
    registry::free(t);
    char* out = nullptr;
    size_t n = 0;
    // Blanks and tabs in front are skipped and decoding stops at the line end: for "Zg==" the
    // result is "f" alone, without the bytes of the "Zm9v" on the next line.
    ASSERT_NE(registry::uudecode((" \t" + c.text + "\nZm9v").c_str(), out, n, true), nullptr);
    EXPECT_EQ(std::string(out, n), c.bytes);
    registry::free(out);
  }
}

// ---------------------------------------------------------------------------------------
// Threads

TEST(RegistryThreaded, EightThreadsShareOneStore) {
  Store s("[Pellion]\nk0=start\nk1=start\nk2=start\nk3=start\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&s, t] {
      // Each thread has its own generator with a fixed seed, so its sequence of calls is the same
      // on every run and only the interleaving varies.
      unsigned r = 12345u + unsigned(t);
      for (int i = 0; i < 40; ++i) {
        r = r * 1103515245u + 12345u;
        std::string key = "k" + std::to_string((r >> 8) % 4);
        std::string value = "t" + std::to_string(t) + "i" + std::to_string(i);
        switch ((r >> 16) % 8) {
          case 0: s.reg->trans_begin(); break;
          case 1: s.reg->trans_commit(); break;
          case 2: s.reg->trans_rollback(); break;
          case 3: s.reg->set(key.c_str(), value.c_str()); break;
          case 4: s.reg->setcrypt(key.c_str(), value.c_str()); break;
          case 5: s.reg->changed(0); break;
          default: {
            char* v = nullptr;
            // Both readers must cope with either kind of value, since set and setcrypt write to
            // the same four keys.
            int rc = (r >> 20) % 2 ? s.reg->get(key.c_str(), v) : s.reg->getcrypt(key.c_str(), v);
            // Keys are never deleted, so a key is never missing from the file.
            EXPECT_NE(rc, -6);
            registry::free(v);
          }
        }
      }
    });
  for (auto& t : threads) t.join();
  // Whatever set the threads left open is written out, so the checks below run on a store with
  // nothing pending.
  s.reg->trans_commit();
  for (int k = 0; k < 4; ++k) {
    std::string key = "k" + std::to_string(k);
    char* v = nullptr;
    // getcrypt returns plain values unchanged, so it can check a key whichever way it was last
    // written.
    ASSERT_EQ(s.reg->getcrypt(key.c_str(), v), 0) << key;
    EXPECT_TRUE(std::strcmp(v, "start") == 0 || v[0] == 't') << v;
    registry::free(v);
  }
}

TEST(RegistryThreaded, StoresSharingAFileLoseNoRewrite) {
  Store s("[Pellion]\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&s, t] {
      // Each thread has its own store, so the mutexes inside a registry do not protect them from
      // each other; only the lock of the file does. Every set rewrites the whole file, and without
      // that lock a rewrite from an older copy would undo another thread's key.
      registry own(s.path.c_str(), "Pellion");
      std::string key = "key" + std::to_string(t);
      for (int i = 1; i <= 15; ++i) EXPECT_EQ(own.set(key.c_str(), i), 0) << own.errmsg();
    });
  for (auto& t : threads) t.join();
  // Each key has a single writer counting upwards, so anything but 15 means a lost rewrite.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(s.filevalue(("key" + std::to_string(t)).c_str()), "15");
}

}  // namespace
