#include "foundation/webproc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "foundation/registry.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace {

struct scan_case {
  std::vector<const char*> args;  // after the program name
  bool cmdline_mode;              // test-client build
  wp_runmode mode;
  bool cmdline;
};

std::string show(const scan_case& c) {
  std::string s = c.cmdline_mode ? "client:" : "admin:";
  for (const char* a : c.args) s += std::string(" '") + a + "'";
  return s;
}

}  // namespace

TEST(Webproc, ArgumentScan) {
  const scan_case cases[] = {
      {{}, false, WP_DETACHED, false},
      {{}, true, WP_DETACHED, false},
      // letter case counts only for the short options
      {{"-NoFork"}, true, WP_SINGLE, false},
      {{"-DEBUG"}, true, WP_FOREGROUND, false},
      {{"-Config", "8080"}, true, WP_FOREGROUND, false},
      {{"-config", "8080"}, false, WP_FOREGROUND, false},
      {{"-x"}, true, WP_FOREGROUND, false},
      {{"-xanything"}, true, WP_FOREGROUND, false},
      {{"-X"}, true, WP_SINGLE, true},
      {{"-v"}, true, WP_FOREGROUND, false},
      {{"-f"}, false, WP_FOREGROUND, false},
      {{"-V"}, false, WP_DETACHED, false},
      {{"-F"}, false, WP_DETACHED, false},
      {{"-vv"}, false, WP_DETACHED, false},
      {{"-fx"}, true, WP_SINGLE, true},
      // whole words only
      {{"-nofork2"}, false, WP_DETACHED, false},
      {{"-debugx"}, false, WP_DETACHED, false},
      // single process wins over foreground, wherever it stands
      {{"-debug", "-nofork"}, true, WP_SINGLE, false},
      {{"-NOFORK", "-x"}, false, WP_SINGLE, false},
      // a server option anywhere keeps the server; otherwise a command-line run
      {{"alice", "secret"}, true, WP_SINGLE, true},
      {{"alice", "secret"}, false, WP_DETACHED, false},
      {{""}, true, WP_SINGLE, true},
      {{"-server", "10.0.0.1", "-profile", "p"}, true, WP_SINGLE, true},
      {{"alice", "-debug"}, true, WP_FOREGROUND, false},
      {{"alice", "-nofork"}, true, WP_SINGLE, false},
  };
  for (const scan_case& c : cases) {
    std::vector<char*> argv{const_cast<char*>("prog")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    wp_options o = wp_scanargs(static_cast<int>(argv.size() - 1), argv.data(), c.cmdline_mode);
    EXPECT_EQ(o.mode, c.mode) << show(c);
    EXPECT_EQ(o.cmdline, c.cmdline) << show(c);
  }
}

// The stop state is process-wide and never goes back, so one test walks it from start to end.
TEST(WebprocThreaded, FirstStopRollsBackAndWakesTheLoopLaterStopsChangeNothing) {
  testsupport::TempDir dir;
  std::string path = dir.file("settings.ini");
  std::fclose(std::fopen(path.c_str(), "w"));  // a missing file would be waited for
  registry reg(path.c_str(), "Test");
  ASSERT_FALSE(service_stopflag.load());

  reg.trans_begin();
  reg.set("key", "pending");
  service_registry = &reg;

  // the service mains' loop: wait on the change event until the flag is set
  auto loop = std::async(std::launch::async, [&reg] {
    while (!service_stopflag.load()) reg.wait();
  });
  EXPECT_EQ(service_stop(), 0);
  bool woke = loop.wait_for(testsupport::kWaitDeadline) == std::future_status::ready;
  if (!woke) reg.trans_rollback();  // let the thread end before the store goes
  EXPECT_TRUE(woke);
  EXPECT_TRUE(service_stopflag.load());
  EXPECT_FALSE(reg.intrans());
  char* value = nullptr;
  EXPECT_NE(reg.get("key", value), 0);

  reg.trans_begin();
  EXPECT_EQ(service_stop(), 0);
  EXPECT_TRUE(reg.intrans());

  EXPECT_EQ(service_noregistry(), &reg);
  EXPECT_EQ(service_registry.load(), nullptr);
  EXPECT_EQ(service_stop(), 0);
}
