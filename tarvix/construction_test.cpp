#include <gtest/gtest.h>

#include <string>

#include "foundation/aacontext.h"
#include "foundation/registry.h"
#include "tarvix/tarvix.h"
#include "tests/support/ami_peer.h"
#include "tests/support/files.h"
#include "tests/support/tarvix_app.h"
#include "tests/support/tempdir.h"

namespace {

// Whole objects built from a data directory and torn down again while their queue thread
// and two listener threads (logged in at manager-interface peers) run.
TEST(ConstructionThreaded, BuildAndTearDownWithListenersAndTheQueueRunning) {
  testsupport::TempDir dir;
  testsupport::ami_peer first{"s1"}, second{"s2"};
  std::string rows;
  for (auto [name, port, secret] :
       {std::make_tuple("pbx1", first.port(), "s1"), std::make_tuple("pbx2", second.port(), "s2")})
    rows += std::string(name) + "\t1\t\xB3\tAsterisk (RADIUS Standard)\t30\t127.0.0.1\t" +
            std::to_string(port) + "\tadmin\t" + secret + "\t2\t\n";
  testsupport::spit(dir.file("listen.dat"), rows);
  // Not a dictionary: the built-in one stays in use.
  testsupport::spit(dir.file("dictionary"), "ATTRIBUTE\nVENDOR x y z\n");
  tvtest::form_ptr settings = tvtest::form({{"tvdir", dir.path().c_str()}});
  registry reg(settings.get());
  for (int round = 0; round < 100; round++) {
    tarvix t(false, &reg);
    ASSERT_EQ(t.acctq_running.load(), 1) << "round " << round;
    ASSERT_NE(t.rc->dict_get("User-Name", 0), nullptr);
    std::lock_guard<std::mutex> hold(t.listeners_lock);
    ASSERT_EQ(t.listeners.count(), 2) << "round " << round;
  }
  // The listeners got far enough to log in at least once.
  EXPECT_FALSE(first.logins().empty());
  EXPECT_FALSE(second.logins().empty());
}

// An object for a command-line run: the listeners of listen.dat are known but none listens,
// and no queue thread runs, so nothing but the requests asked for leaves the process.
TEST(Construction, WithoutThreadsNothingListensOrQueues) {
  testsupport::TempDir dir;
  testsupport::ami_peer pbx{"s1"};
  testsupport::spit(dir.file("listen.dat"),
                    "pbx1\t1\t\xB3\tAsterisk (RADIUS Standard)\t30\t127.0.0.1\t" +
                        std::to_string(pbx.port()) + "\tadmin\ts1\t2\t\n");
  tvtest::form_ptr settings = tvtest::form({{"tvdir", dir.path().c_str()}});
  registry reg(settings.get());
  {
    tarvix t(false, &reg, false);
    EXPECT_EQ(t.acctq_running.load(), 0);
    std::lock_guard<std::mutex> hold(t.listeners_lock);
    ASSERT_EQ(t.listeners.count(), 1);
    const listener* l = t.listeners.find("pbx1");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->running.load(), 0);
  }
  EXPECT_EQ(pbx.connections(), 0);
}

// A dictionary file with one bad line adds nothing, not even its good lines, and says why
// (with the line) at start-up.
TEST(Construction, ABrokenDictionaryChangesNothingAndIsLogged) {
  testsupport::TempDir dir;
  testsupport::spit(dir.file("dictionary"),
                    "VENDOR Acme 7000\nATTRIBUTE Acme-Id 1 integer Acme\n"
                    "VALUE Service-Type Extra-Login 99\nATTRIBUTE Broken\n");
  tvtest::form_ptr settings = tvtest::form({{"tvdir", dir.path().c_str()}});
  registry reg(settings.get());
  ::testing::internal::CaptureStderr();
  tarvix t(false, &reg, false);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("Error loading dictionary: Invalid attribute on line 4 of dictionary\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(t.rc->dict_get("User-Name", 0), nullptr);
  EXPECT_EQ(t.rc->dict_get("Acme-Id", 7000), nullptr);
  EXPECT_EQ(t.rc->dict_get_noidx("Acme-Id", 7000), nullptr);
  EXPECT_EQ(t.rc->value_get(0, 6, "Extra-Login"), -1);
}

}  // namespace
