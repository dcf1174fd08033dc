// Untrusted text into the parsers that face the network: form decoding, loose key/value
// records (HTTP bodies, Asterisk manager events) and argument vectors.
// First byte: 0 urldecode, 1 ini2aa, 2 args2aa (modulo 3); for ini2aa the second byte picks
// the separators.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/parsers.h"
#include "foundation/webtext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int which = data[0] % 3;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  switch (which) {
    case 0: {
      const size_t before = std::strlen(text.c_str());
      urldecode(text.data());
      if (std::strlen(text.c_str()) > before) __builtin_trap();  // decoding never grows
      break;
    }
    case 1: {
      if (text.empty()) return 0;
      static const char recseps[] = {'\n', ';', '&', '\r'};
      static const char kvseps[] = {'=', ':', ' ', '"'};
      const unsigned sel = static_cast<unsigned char>(text[0]);
      aaContext* aa = aa_new(sel & 0x80 ? AA_NOCASE : 0);
      if (!aa) return 0;
      ini2aa(aa, text.c_str() + 1, recseps[sel & 3], kvseps[(sel >> 2) & 3]);
      aa_free(aa);
      break;
    }
    default: {
      // NUL-separated words, the first one standing for the program name.
      std::vector<const char*> argv;
      for (size_t i = 0;;) {
        argv.push_back(text.c_str() + i);
        const size_t nul = text.find('\0', i);
        if (nul == std::string::npos) break;
        i = nul + 1;
      }
      aaContext* aa = args2aa(int(argv.size()), argv.data());
      aa_free(aa);
      break;
    }
  }
  return 0;
}
