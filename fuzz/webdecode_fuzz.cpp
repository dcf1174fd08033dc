// HTML and hexadecimal text decoders: entity decoding, tag attribute values, hex dumps in
// strict and lenient modes, hex pairs and the NUL-free byte form. Decoders never make a text
// longer, and bytes in the NUL-free form come back unchanged.
// First byte: which decoder (modulo 6); the rest is the text.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/numtext.h"
#include "foundation/webtext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const int which = data[0] % 6;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t len = strlen(text.c_str());

  switch (which) {
    case 0: {
      // What a script string gets of the same text holds nothing that could end it.
      char* script = scriptescape(text.c_str());
      for (const char* c = script; c != nullptr && *c != '\0'; c++)
        if (!isalnum(static_cast<unsigned char>(*c)) && *c != '\\') abort();
      free(script);
      size_t n = htmldecode(text.data());
      if (n > len || n != strlen(text.c_str())) abort();
      break;
    }
    case 1: {
      // Attribute name: up to the first blank of the text.
      size_t blank = text.find(' ');
      std::string name = text.substr(0, blank == std::string::npos ? 0 : blank);
      free(htmltagvalue(text.c_str(), name.c_str(), name.size()));
      char* v = htmlvaluedecode(text.c_str(), len);
      if (v && strlen(v) > len) abort();
      free(v);
      break;
    }
    case 2:
    case 3: {
      int count = -2;
      int checked = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % 8 == 0 ? 0 : int(len);
      int rc = hexdecode(text.data(), checked, which == 3, &count);
      if (count > int(len) || (rc == 0 && count < 0)) abort();
      break;
    }
    case 4: {
      std::vector<unsigned char> bytes(len / 2 + 1);
      int rc = hex2str(text.c_str(), bytes.data());
      if ((len % 2 == 1) != (rc == -1)) abort();
      break;
    }
    default: {
      // Stuffing any bytes and unstuffing them again.
      std::vector<char> stuffed(2 * text.size() + 1);
      int n = bytestuff(text.data(), text.size(), stuffed.data(), stuffed.size());
      if (n < 0 || size_t(n) != strlen(stuffed.data())) abort();
      std::vector<char> back(text.size() + 1);
      int m = byteunstuff(stuffed.data(), back.data(), size_t(n));
      if (m != int(text.size()) || memcmp(back.data(), text.data(), text.size()) != 0) abort();
      std::vector<char> loose(len + 1);
      if (byteunstuff(text.c_str(), loose.data(), len) > int(len)) abort();
      break;
    }
  }
  return 0;
}
