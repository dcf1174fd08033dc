// Typed date text from pages, profiles and the command line: string2time under every
// date-format code, and whatever it accepts must format and read back to the same instant's
// text. First byte: the code; with its top bit set, the rest is a time range instead, which
// must either parse or leave a record that never matches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tarvix/dateformat.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "America/New_York", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 0x80) {
    std::string range(reinterpret_cast<const char*>(data + 1), size - 1);
    range = range.c_str();
    timerange tr;
    char error[600];
    int rc = string2timerange(range.c_str(), &tr, error, sizeof error);
    bool hit = ctr(1716200000, &tr, true);
    if (rc != 0 && hit) __builtin_trap();
    return 0;
  }
  const int code = data[0] % 12;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // stop at an embedded NUL, as the callers' C texts do
  time_t t = string2time(text.c_str(), code, '/');
  if (t == -1) return 0;
  char buf[DATETEXT_SIZE];
  if (time2string(t, buf, 7, '-', 1) == nullptr) return 0;
  time_t back = string2time(buf, 7, '-');
  char again[DATETEXT_SIZE];
  if (back == -1 || time2string(back, again, 7, '-', 1) == nullptr || strcmp(buf, again) != 0)
    __builtin_trap();
  return 0;
}
