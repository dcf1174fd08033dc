// Arbitrary text into the "{pae}" decryption (database values and key verifiers are outside
// input). First byte: which key (one per AES key size); the rest is the value.
// Properties: only the documented results; a decrypted plaintext fits its buffer and
// encrypts again to a value that decrypts to the same text; the in-place form and the
// verifier check agree with the buffer form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velmoor/encryption.h"

namespace {

const char* const kKeys[] = {"fuzz", "a twenty-char fuzzkey",
                             "a key of more than thirty-two characters for fuzzing"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* key = kKeys[data[0] % 3];
  const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);

  encryption e;
  e.setkey(key);
  std::vector<char> out(value.size() + 1, 'u');
  size_t outlen = 12345;
  const int rc = e.decrypt(value.data(), value.size(), out.data(), outlen, out.size());
  if (rc != 0 && rc != -4 && rc != -5) __builtin_trap();
  if (rc == -4 && value.size() <= encryption::kMaxValue)
    __builtin_trap();  // the buffer always fits
  if (rc != 0) {
    if (outlen != 0) __builtin_trap();
  } else {
    if (outlen >= out.size() || out[outlen] != '\0') __builtin_trap();
    const std::string plain(out.data(), outlen);
    if (plain.find('\0') == std::string::npos && value.compare(0, 5, "{pae}") == 0) {
      char* again = e.encrypt(plain.c_str());
      if (again == nullptr) __builtin_trap();
      std::vector<char> back(plain.size() + 1);
      if (e.decrypt(again, back.data(), back.size()) != 0 || plain != back.data()) __builtin_trap();
      std::free(again);
    }
  }

  // The in-place form on the terminated text.
  const std::string text(value.c_str());
  if (text.size() <= encryption::kMaxValue) {
    std::string copy = text;
    const int inplace = e.decrypt(copy.data());
    std::vector<char> buf(text.size() + 1);
    const int buffered = e.decrypt(text.c_str(), buf.data(), buf.size());
    if (inplace != buffered) __builtin_trap();
    if (inplace == 0 && std::strcmp(copy.c_str(), buf.data()) != 0) __builtin_trap();
  }
  const int check = e.checkkey(text.c_str());
  if (check != 0 && check != -1) __builtin_trap();
  return 0;
}
