// What the RADIUS benchmarks share: a private FreeRADIUS on loopback to send to, and
// FreeRADIUS's own radclient, the anchor they are compared with.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/radius_freeradius.h"

namespace anchor {

const char* const radclient_program = "/usr/bin/radclient";

// The server, or null with the benchmark marked skipped when FreeRADIUS does not start.
inline std::unique_ptr<radtest::freeradius> start_freeradius(benchmark::State& state,
                                                             const std::string& dir,
                                                             const char* secret) {
  auto server =
      std::make_unique<radtest::freeradius>(SOURCE_DIR "/tests/e2e/radius", dir, secret, false);
  if (server->ready()) return server;
  state.SkipWithError("FreeRADIUS is not available");
  return nullptr;
}

inline bool radclient_present() { return access(radclient_program, X_OK) == 0; }

// Runs radclient with `args` to its end; true when it exited 0.
inline bool radclient_ok(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>("radclient")};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(radclient_program, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace anchor
