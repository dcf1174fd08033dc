/*
 * Checks the MD5 and HMAC-MD5 functions against fixed digests, against themselves by a second
 * route, and against the openssl command as an independent implementation. The helpers turn binary
 * digests into lower-case hex, so a failed expectation prints both values readably. Random inputs
 * come from generators with constant seeds, and a failure therefore repeats with the same bytes.
 * The openssl comparison needs a shell and that tool on the path.
 */
#include "foundation/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace {

// The high nibble comes first, so byte 0xd4 becomes "d4", the order in which digests are usually
// printed.
std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The length travels with the pointer, so zero bytes inside the data are hashed like others.
std::string md5_hex(const std::string& data) {
  unsigned char d[16];
  md5(d, data.data(), static_cast<int>(data.size()));
  return hex(d, 16);
}

std::string hmac_hex(const std::string& text, const std::string& key) {
  unsigned char d[16];
  hmac_md5(text.data(), static_cast<int>(text.size()), key.data(), static_cast<int>(key.size()), d);
  return hex(d, 16);
}

// Each byte uses up one generator draw and keeps its low 8 bits, so adding or reordering calls
// changes the data that later calls get.
std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Last whitespace-separated word of a command's output: the digest of `openssl dgst`.
std::string run_last_word(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  // Error texts are returned as if they were digests: they can't equal one, so the caller's
  // EXPECT_EQ fails and shows the cause.
  if (!p) return "popen failed";
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return "command failed: " + command;
  while (!out.empty() && isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  // Trailing white space is gone by now, otherwise the last word would be empty. With no separator
  // at all, npos + 1 wraps to 0 and the whole output is returned.
  return out.substr(out.find_last_of(" \t\n") + 1);
}

TEST(Md5, DigestsOfTheReferenceSuite) {
  // The 62-byte text fits one block but its padding doesn't (62 + 1 + 8 = 71), and the 80-byte
  // text itself crosses a block boundary.
  const struct {
    std::string text, digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5_hex(c.text), c.digest) << '"' << c.text << '"';
}

TEST(Md5, HmacTestVectors) {
  // The key stands before the text here, while hmac_hex takes the text first. The 80-byte keys
  // exceed the 64-byte block and so take the path that hashes the key.
  const struct {
    std::string key, text, digest;
  } cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"
       "\x17\x18\x19",
       std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& c : cases) EXPECT_EQ(hmac_hex(c.text, c.key), c.digest) << c.text;
}

TEST(Md5, UpdatesInPiecesMatchOneUpdate) {
  std::mt19937 rng(1321);
  const std::string data = random_bytes(rng, 1000);
  const std::string whole = md5_hex(data);
  // Mixed sizes exercise every fill level of the buffer, not only the multiples of one size.
  const std::vector<std::vector<unsigned>> patterns = {{1},    {63}, {64}, {65}, {1, 63, 64, 65},
                                                       {65, 1}};
  for (const auto& pattern : patterns) {
    md5_context ctx;
    md5_init(&ctx);
    size_t pos = 0;
    for (size_t i = 0; pos < data.size(); i++) {
      // The last piece is cut to what is left: with size 63, fifteen pieces cover 945 bytes and
      // the sixteenth has 55.
      const unsigned n =
          std::min<unsigned>(pattern[i % pattern.size()], unsigned(data.size() - pos));
      md5_update(&ctx, data.data() + pos, n);
      pos += n;
    }
    unsigned char d[16];
    md5_final(d, &ctx);
    EXPECT_EQ(hex(d, 16), whole) << "first piece " << pattern[0];
  }
}

TEST(Md5, FinalWipesTheContext) {
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, "secret", 6);
  unsigned char d[16];
  md5_final(d, &ctx);
  const md5_context zero{};
  // The struct is 16 + 8 + 64 bytes without padding, so memcmp looks at members only.
  EXPECT_EQ(0, memcmp(&ctx, &zero, sizeof ctx));
}

TEST(Md5, TransformAndEncodeBuildTheDigestOfOneBlock) {
  // "abc" padded by hand: 0x80, zeros, then the bit count 24 little-endian at offset 56.
  unsigned char block[64] = {'a', 'b', 'c', 0x80};
  // Three bytes are 24 bits; the other seven length bytes stay zero from the initializer.
  block[56] = 24;
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  md5_transform(state, block);
  unsigned char d[16];
  // Low byte first: a word 0x67452301 would be written as 01 23 45 67.
  md5_encode(d, state, 16);
  EXPECT_EQ(hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, HmacKeysAtTheBlockSize) {
  std::mt19937 rng(2104);
  const std::string text = random_bytes(rng, 100);
  const std::string key65 = random_bytes(rng, 65);
  unsigned char hashed[16];
  md5(hashed, key65.data(), 65);
  EXPECT_EQ(hmac_hex(text, key65),
            hmac_hex(text, std::string(reinterpret_cast<char*>(hashed), 16)));

  const std::string key64 = key65.substr(0, 64);
  md5(hashed, key64.data(), 64);
  // A key of exactly 64 bytes must be used as it stands, so replacing it by its digest has to
  // change the result.
  EXPECT_NE(hmac_hex(text, key64),
            hmac_hex(text, std::string(reinterpret_cast<char*>(hashed), 16)));
}

TEST(Md5, AgreesWithOpensslOnRandomInputs) {
  testsupport::TempDir dir;
  const std::string file = dir.file("data");
  std::mt19937 rng(5);
  // Padding needs 9 bytes, so 55 still fits one block and 56 needs a second; 119 and 120 repeat
  // that edge one block later.
  const size_t lengths[] = {0,   1,   3,   31,  54,  55,  56,  57,  63,   64,   65,    100,
                            119, 120, 127, 128, 129, 191, 200, 511, 1000, 4097, 65536, 100003};
  // Printable keys so that they pass through the shell; lengths around the block size.
  const size_t key_lengths[] = {1, 5, 16, 63, 64, 65, 80, 130};
  const char key_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  size_t k = 0;
  for (size_t len : lengths) {
    const std::string data = random_bytes(rng, len);
    // The temporary stream is closed at the end of this statement, so the data is on file before
    // openssl opens it.
    std::ofstream(file, std::ios::binary) << data;
    EXPECT_EQ(md5_hex(data), run_last_word("openssl dgst -md5 " + file)) << "length " << len;

    std::string key(key_lengths[k++ % std::size(key_lengths)], '\0');
    // The - 1 leaves out the terminating NUL, which would cut the shell command short.
    for (auto& c : key) c = key_chars[rng() % (sizeof key_chars - 1)];
    EXPECT_EQ(hmac_hex(data, key), run_last_word("openssl dgst -md5 -hmac " + key + " " + file))
        << "length " << len << " key length " << key.size();
  }
}

}  // namespace
