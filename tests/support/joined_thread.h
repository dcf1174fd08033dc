// A test's helper thread that is ended (when told how) and joined on every way out of the test,
// a failed ASSERT included: a std::thread left joinable ends the whole test program, so one
// failure would hide every test after it.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace testsupport {

class joined_thread {
public:
  // `end` makes the body return (lets go of what it waits for); join() runs it first.
  explicit joined_thread(std::function<void()> body, std::function<void()> end = {})
      : end_(std::move(end)), thread_(std::move(body)) {}
  ~joined_thread() { join(); }
  joined_thread(const joined_thread&) = delete;
  joined_thread& operator=(const joined_thread&) = delete;
  void join() {
    if (!thread_.joinable()) return;
    if (end_) end_();
    thread_.join();
  }

private:
  std::function<void()> end_;
  std::thread thread_;
};

}  // namespace testsupport
