// Reading one block of the Asterisk manager interface ("Name: value" lines up to an empty
// line) into a table.

#include "tarvix/amiblock.h"

#include <cstring>
#include <string>

#include "foundation/contract.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

void trim(const char*& begin, const char*& end) {
  while (begin < end && blank(*begin)) begin++;
  while (end > begin && blank(end[-1])) end--;
}

}  // namespace

int ami_block2aa(aaContext* aa, const char* block, size_t length) {
  CONTRACT(aa != nullptr && (block != nullptr || length == 0));
  int result = 0;
  const char* const stop = block + length;
  for (const char* line = block; line < stop;) {
    const char* eol = static_cast<const char*>(memchr(line, '\n', size_t(stop - line)));
    if (!eol) eol = stop;
    const char* colon = static_cast<const char*>(memchr(line, ':', size_t(eol - line)));
    if (colon) {
      const char* nb = line;
      const char* ne = colon;
      const char* vb = colon + 1;
      const char* ve = eol;
      trim(nb, ne);
      trim(vb, ve);
      if (nb < ne) {
        // Bytes after a NUL would vanish from the C texts of the table: cut there.
        std::string name(nb, size_t(ne - nb));
        std::string value(vb, size_t(ve - vb));
        name.resize(strlen(name.c_str()));
        value.resize(strlen(value.c_str()));
        if (!name.empty() && aa_set(aa, name.c_str(), value.c_str(), AA_COPYKEY | AA_COPYVAL) < 0)
          result = -1;
      }
    }
    line = eol + 1;
  }
  return result;
}

long ami_block_end(const char* data, size_t length) {
  for (size_t i = 0; i + 4 <= length; i++)
    if (data[i] == '\r' && memcmp(data + i, "\r\n\r\n", 4) == 0) return long(i);
  return -1;
}
