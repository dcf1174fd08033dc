// Runs a test body under one time zone and puts the old one back.
#pragma once
#include <cstdlib>
#include <ctime>
#include <string>

namespace testsupport {

class Zone {
public:
  explicit Zone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

private:
  bool had_ = false;
  std::string old_;
};

}  // namespace testsupport
