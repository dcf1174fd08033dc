// The one exception type: a message it owns, fixed or formatted at the throw.

#include "foundation/text_exception.h"

#include <cstdarg>

#include "foundation/strutil.h"

text_exception text_exception::format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vstrprintf(fmt, ap);
  va_end(ap);
  return text_exception(std::move(text));
}
