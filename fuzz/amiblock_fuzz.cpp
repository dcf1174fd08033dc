// Bytes from an Asterisk manager interface into the block splitter and line parser, as the
// listener feeds them: every complete block is parsed into a fresh table.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/aacontext.h"
#include "tarvix/amiblock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  size_t left = size;
  for (long end; (end = ami_block_end(text, left)) >= 0;) {
    if (static_cast<size_t>(end) + 4 > left) __builtin_trap();
    aaContext* aa = aa_new(AA_NOCASE);
    if (!aa) return 0;
    ami_block2aa(aa, text, static_cast<size_t>(end));
    void* value;
    aa_first(aa, nullptr);
    while (const char* key = aa_next(aa, &value)) {
      // Names and values never keep the separators of their line.
      if (!*key || strchr(key, '\n') || strchr(static_cast<const char*>(value), '\n'))
        __builtin_trap();
    }
    aa_done(aa);
    aa_free(aa);
    text += end + 4;
    left -= static_cast<size_t>(end) + 4;
  }
  aaContext* rest = aa_new(AA_NOCASE);
  if (rest) ami_block2aa(rest, text, left);
  aa_free(rest);
  return 0;
}
