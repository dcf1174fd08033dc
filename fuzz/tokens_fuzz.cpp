// Word and list text: word sets, quoted delimited lists (whose item count must match what
// the counter says), placeholder names, ini sections, HTML tag attributes and named regex
// groups. First byte: the delimiter set (modulo 4); the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/aacontext.h"
#include "foundation/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  static const char* const delims[] = {" ,", ",", ";\t", "|"};
  const char* delim = delims[data[0] % 4];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* t = text.c_str();

  aa_free(tokens2aa(delim, t));

  char** items = strsplit(delim, t);
  int count = strsplitcount(delim, t);
  if ((items == nullptr) != (count == -1)) abort();
  if (items != nullptr && strlistcount(items) != count) abort();
  strlistfree(items);

  if (aaContext* names = aa_new(AA_NOCASE)) {
    keylist(t, names);
    htmlattr2aa(names, t);
    aa_free(names);
  }
  size_t nl = text.find('\n');
  std::string name = text.substr(0, nl == std::string::npos ? 0 : nl);
  free(getsection(t, name.c_str()));
  free(getsection(t, nullptr));
  strlistfree(regexgroups(t));
  return 0;
}
