// What an HTTP peer or a setting hands the client: response status lines, "name=value&"
// response bodies and URLs. First byte: 0 status line, 1 body decoding, 2 URL (modulo 3).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/aacontext.h"
#include "tarvix/httpget.h"
#include "tarvix/httpget_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      unsigned status = 0;
      std::string reason;
      if (httpstatusline(text.c_str(), status, reason) &&
          (status > 999 || reason.size() > text.size()))
        __builtin_trap();
      break;
    }
    case 1: {
      aaContext* t = aa_new(0);
      if (t == nullptr) return 0;
      urldecode(t, text.data());
      aa_free(t);
      break;
    }
    default: {
      static httpget h;  // one stream: its own name cache is made once
      if (h.seturl(text.c_str()) == 0 && (h.getport() == 0 || h.getheader("Host") == nullptr))
        __builtin_trap();
      break;
    }
  }
  return 0;
}
