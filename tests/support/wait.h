// The one way a test waits: for the condition it checks, never for a fixed time. The deadline is
// generous because CI machines are busy; it only stops a test whose condition never comes.
#pragma once
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace testsupport {

constexpr std::chrono::milliseconds kWaitDeadline{60000};

// Calls `cond` until it returns true (then true) or the deadline passes (then false). The pause
// between looks starts at 1 ms and grows to 50 ms, so a quick condition is seen at once and a
// slow one costs little CPU beside the program under test.
template <class Cond>
bool wait_until(Cond&& cond, std::chrono::milliseconds deadline = kWaitDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds{50});
  }
}

// Whether a thread of this process (by its id, gettid()) sleeps in the kernel: the outside
// sign that it waits where the test cannot look, in a blocking read or on a condition.
inline bool thread_sleeps(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S';
}

}  // namespace testsupport
