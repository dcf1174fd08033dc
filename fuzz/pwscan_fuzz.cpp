// The password-key scanner on any bytes: it ends, and a key line put first is always seen,
// whatever follows it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/pwscan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  pwkey_intext(text, size);
  const std::string led = "WCPassword=x\n" + std::string(text, size);
  if (!pwkey_intext(led.data(), led.size())) abort();
  return 0;
}
