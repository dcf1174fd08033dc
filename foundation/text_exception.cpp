#include "foundation/text_exception.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

text_exception text_exception::format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    text.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(ap);
  return text_exception(std::move(text));
}
