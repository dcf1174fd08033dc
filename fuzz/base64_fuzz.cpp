// Base64 text into both decoder forms (allocating and caller's buffer of the documented
// size), which must agree; any bytes must come back from their encoding, with and without
// line breaks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);

  // Decoding: the text is read up to its first NUL.
  char* heap = nullptr;
  size_t heaplen = 0;
  if (uudecode(text.c_str(), heap, heaplen, true) == nullptr) return 0;
  size_t n = strlen(text.c_str());
  std::vector<char> exact((n + 3) / 4 * 3 + 1);
  char* out = exact.data();
  size_t outlen = 0;
  uudecode(text.c_str(), out, outlen, false);
  if (outlen != heaplen || memcmp(out, heap, heaplen) != 0 || out[outlen] != '\0') abort();
  free(heap);
  // The lenient tail fits the same buffer and differs at most by one last byte.
  size_t lenientlen = 0;
  uudecode(text.c_str(), out, lenientlen, false, base64_tail::lenient);
  if (lenientlen < outlen || lenientlen > outlen + 1 || out[lenientlen] != '\0') abort();

  // Encoding the raw bytes and decoding them again.
  std::vector<unsigned char> bytes(data, data + size);
  char* encoded = uuencode(bytes.data(), bytes.size());
  if (encoded == nullptr) return 0;
  char* back = nullptr;
  size_t backlen = 0;
  if (uudecode(encoded, back, backlen, true) != nullptr) {
    if (backlen != size || memcmp(back, data, size) != 0) abort();
    free(back);
  }
  size_t line = size ? data[0] % 80 + 1 : 76;
  char* broken = uuencode(bytes.data(), line, bytes.size());
  if (broken != nullptr) {
    // Without the line breaks it is the same text.
    std::string joined;
    for (const char* p = broken; *p; p++)
      if (*p != '\r' && *p != '\n') joined += *p;
    if (joined != encoded) abort();
    free(broken);
  }
  free(encoded);
  return 0;
}
