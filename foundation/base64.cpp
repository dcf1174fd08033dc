// Base64 encoding and decoding with the standard alphabet and "=" padding, under the historic
// names uuencode and uudecode.

#include "foundation/base64.h"

#include <cstdint>
#include <cstdlib>

#include "foundation/contract.h"

namespace {

// A character's position here is its six-bit value, so both directions depend on this order. The
// array also holds a terminating NUL at index 64, which the masks and shifts in encode never
// reach.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet characters, 64 for everything else (the NUL included).
struct decode_table {
  unsigned char value[256];
  constexpr decode_table() : value() {
    // The marker has to go in first: value() zeroes the table, and 0 is the valid value of "A", so
    // an unset entry would decode as "A" instead of ending the input.
    for (int i = 0; i < 256; i++) value[i] = 64;
    for (int i = 0; i < 64; i++)
      value[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  }
};
constexpr decode_table sextet{};

// The pointer is to unsigned char so that bytes above 0x7f index 128 to 255 rather than a negative
// position.
inline unsigned char value_of(const unsigned char* p) { return sextet.value[*p]; }

// The encoders' checks name the public function that was called, not this helper.
#define ENCODER_CONTRACT(condition) \
  ((condition) ? (void)0 : contract_fail(__FILE__, __LINE__, signature, #condition))

// Shared by both encoders: `linelength` 0 means no line breaks.
char* encode(const unsigned char* src, size_t srclength, size_t linelength, size_t targsize,
             const char* signature) {
  char* target = static_cast<char*>(std::malloc(targsize));
  if (target == nullptr) return nullptr;
  size_t datalength = 0;  // bytes written to target, line breaks included
  size_t chars = 0;       // base64 characters written, line breaks not counted

  // Three bytes become four characters of six bits each: "foo" is 66 6f 6f in hex, which splits
  // into 25, 38, 61, 47 and gives "Zm9v".
  while (srclength > 2) {
    ENCODER_CONTRACT(!(datalength + 4 > targsize));
    const unsigned b0 = src[0], b1 = src[1], b2 = src[2];
    target[datalength++] = alphabet[b0 >> 2];
    target[datalength++] = alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    target[datalength++] = alphabet[((b1 & 0x0f) << 2) | (b2 >> 6)];
    target[datalength++] = alphabet[b2 & 0x3f];
    src += 3;
    srclength -= 3;
    chars += 4;
    // The test runs once per group, so a linelength that is no multiple of four breaks at the next
    // common multiple: 6 breaks after 12 characters.
    if (linelength != 0 && chars % linelength == 0) {
      ENCODER_CONTRACT(!(datalength + 2 > targsize));
      target[datalength++] = '\r';
      target[datalength++] = '\n';
    }
  }
  // One or two bytes are left; missing bits are filled with zeros. "f" (66 hex) gives 25 and 32,
  // hence "Zg==".
  if (srclength != 0) {
    ENCODER_CONTRACT(!(datalength + 4 > targsize));
    const unsigned b0 = src[0], b1 = srclength > 1 ? src[1] : 0;
    target[datalength++] = alphabet[b0 >> 2];
    target[datalength++] = alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    target[datalength++] = srclength > 1 ? alphabet[(b1 & 0x0f) << 2] : '=';
    target[datalength++] = '=';
  }
  ENCODER_CONTRACT(!(datalength >= targsize));
  target[datalength] = '\0';
  return target;
}

#undef ENCODER_CONTRACT

}  // namespace

char* uuencode(unsigned char* data, size_t count) {
  CONTRACT(data != nullptr || count == 0);
  // The 5 covers a final padded group and the NUL. Dividing here keeps the size computed below
  // from wrapping.
  if (count / 3 > (SIZE_MAX - 5) / 4) return nullptr;
  return encode(data, count, 0, count / 3 * 4 + 5, __PRETTY_FUNCTION__);
}

char* uuencode(unsigned char* data, size_t linelength, size_t count) {
  CONTRACT(data != nullptr || count == 0);
  CONTRACT(linelength > 0);
  if (count / 3 > (SIZE_MAX - 5) / 4) return nullptr;
  const size_t plain = count / 3 * 4 + 5;
  // An upper bound on the breaks: 12 bytes at linelength 6 reserve 16 / 6 = 2, though encode
  // places only one, after character 12.
  const size_t breaks = count / 3 * 4 / linelength;
  if (breaks > (SIZE_MAX - plain) / 2) return nullptr;
  return encode(data, count, linelength, plain + 2 * breaks, __PRETTY_FUNCTION__);
}

char* uudecode(const char* text, char*& out, size_t& length, bool allocate) {
  return uudecode(text, out, length, allocate, base64_tail::strict);
}

char* uudecode(const char* text, char*& out, size_t& length, bool allocate, base64_tail mode) {
  CONTRACT(text != nullptr);
  CONTRACT(allocate || out != nullptr);
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  while (*in == ' ' || *in == '\t') in++;
  const unsigned char* end = in;
  while (value_of(end) < 64) end++;
  const size_t run = static_cast<size_t>(end - in);

  // A lone character left after the whole groups holds only six bits: no byte, unless the
  // caller reads it leniently.
  const size_t tail = run % 4;
  const bool lone_byte = tail == 1 && mode == base64_tail::lenient;
  // Two leftover characters give one byte and three give two: "Zm9vYg" has a run of 6, so 3 + 1 =
  // 4 bytes.
  const size_t decoded = run / 4 * 3 + (tail > 1 ? tail - 1 : 0) + (lone_byte ? 1 : 0);

  if (allocate) {
    // The extra byte holds the NUL, so an empty result still gets a buffer of its own.
    out = static_cast<char*>(std::malloc(decoded + 1));
    if (out == nullptr) {
      length = 0;
      return nullptr;
    }
  }
  unsigned char* o = reinterpret_cast<unsigned char*>(out);
  for (size_t groups = run / 4; groups > 0; --groups, in += 4) {
    const unsigned v0 = value_of(in), v1 = value_of(in + 1), v2 = value_of(in + 2),
                   v3 = value_of(in + 3);
    *o++ = static_cast<unsigned char>(v0 << 2 | v1 >> 4);
    *o++ = static_cast<unsigned char>(v1 << 4 | v2 >> 2);
    *o++ = static_cast<unsigned char>(v2 << 6 | v3);
  }
  // The loop has moved `in` past the whole groups, so it now points at the leftover characters.
  if (tail > 1) *o++ = static_cast<unsigned char>(value_of(in) << 2 | value_of(in + 1) >> 4);
  if (tail > 2) *o++ = static_cast<unsigned char>(value_of(in + 1) << 4 | value_of(in + 2) >> 2);
  if (lone_byte) *o++ = static_cast<unsigned char>(value_of(in) << 2);
  *o = 0;
  length = decoded;
  return out;
}

char* uudecode(const char* text, char*& out, bool allocate) {
  size_t length;
  return uudecode(text, out, length, allocate);
}
