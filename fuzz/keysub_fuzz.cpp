// "$name" placeholder substitution in its four forms. The input is a template, then NUL-
// separated "name=value" entries for the table. Every form succeeds, and without a table the
// text comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/aacontext.h"
#include "foundation/keysub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nul = in.find('\0');
  std::string text = in.substr(0, nul);
  aaContext* values = aa_new(data[0] & 1 ? AA_NOCASE : 0);
  if (!values) return 0;
  while (nul != std::string::npos) {
    size_t start = nul + 1;
    nul = in.find('\0', start);
    std::string entry =
        in.substr(start, nul == std::string::npos ? std::string::npos : nul - start);
    size_t eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
    char* k = strdup(name.c_str());
    char* v = strdup(value.c_str());
    if (!k || !v || aa_set(values, k, v, AA_OWNKEY | AA_OWNVAL) < 0) {
      free(k);
      free(v);
    }
  }
  char* out[4] = {keysub(text.c_str(), values), htmlkeysub(text.c_str(), values),
                  jsonkeysub(text.c_str(), values), querykeysub(text.c_str(), values)};
  for (char* o : out) {
    if (o == nullptr) abort();
    free(o);
  }
  // Without a table every form is an unchanged copy.
  char* same = keysub(text.c_str(), nullptr);
  if (same == nullptr || strcmp(same, text.c_str()) != 0) abort();
  free(same);
  aa_free(values);
  return 0;
}
