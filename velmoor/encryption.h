// The "{pae}" password format of the RADIUS server's database and the check that the key
// this server is configured with is the key the database was encrypted with.
//
// A value is "{pae}" + base64 of AES blocks, each encrypted alone (ECB), of:
//   header ((L + 2) mod 16) + 60, the 8-bit sum of the L plaintext bytes, the plaintext,
//   then bytes 0x60 up to the end of the last 16-byte block.
// The AES key is the key text completed with a filler byte to 16, 24 or 32 bytes; the size
// follows the key length (up to 16 characters AES-128, up to 24 AES-192, else AES-256).
#pragma once

#include <cstddef>

#include "dbpool/dbpool.h"
#include "velmoor/aes.h"

class encryption {
public:
  // Result codes.
  enum { OK = 0, NO_KEY = -1, DB_FAILED = -3, TOO_LONG = -4, DAMAGED = -5 };

  // The longest plaintext; both directions agree on it, so every value that encrypt makes
  // also decrypts: 4,126 bytes give 258 blocks and a value of kMaxValue characters.
  static constexpr size_t kMaxPlain = 4126;
  static constexpr size_t kMaxBlockData = 4128;
  static constexpr size_t kMaxValue = 5 + 4 * ((kMaxBlockData + 2) / 3);  // 5,509
  static constexpr size_t kMaxKey = 64;
  static constexpr size_t kMaxVerifier = 126;

  encryption();
  ~encryption();
  encryption(const encryption&) = delete;
  encryption& operator=(const encryption&) = delete;

  // At most 64 characters count; null is the empty key.
  void setkey(const char* key, size_t length);
  void setkey(const char* key);
  // Key schedule of the current key for direction 0 (encrypt) or 1 (decrypt).
  void aes_init(keyInstance* ki, int direction);

  // 0, or -4 when the plaintext is longer than kMaxPlain or the output does not fit (the
  // output is then untouched). A null plaintext gives the empty text.
  int encrypt(const char* plain, char* out, size_t& outlen, size_t outsize);
  // A new malloc'ed value, or null for a null or too long plaintext or when memory is short.
  char* encrypt(const char* plain);
  int encrypt(char* text, size_t size);  // in place
  int encrypt(const char* plain, char* out, size_t outsize);

  // 0; -4 when the value is longer than kMaxValue or its plaintext does not fit the output
  // (size counts the terminating zero; nothing is cut); -5 when the value is damaged or the
  // key is wrong. A value without the "{pae}" prefix is not encrypted and passes through.
  int decrypt(const char* value, size_t length, char* out, size_t& outlen, size_t outsize);
  int decrypt(char* value);  // in place; a "{pae}" value always shrinks
  int decrypt(const char* value, char* out, size_t outsize);

  // 0 when the verifier decrypts to a text that begins with the check word, else -1.
  int checkkey(const char* verifier);
  // Reads the key verifier (ConfigID 220) and the two in-use marks (221, 222) from the
  // table Configs through the query. 0 when the key decrypts the verifier or encryption is
  // not in use (the flags tell which marks are set); -3 when the table cannot be read; -5 when
  // encryption is in use and the key is wrong. The flags are cleared on -3 and -5.
  int dbcheck(dbpool::query* q, bool& inuse221, bool& inuse222);
  // The key from the first line of the key file when it is readable and longer than 3
  // characters, else from the key setting when that is longer than 3 characters: 0; else -1.
  int loadkey(const char* ekey, const char* ekfile);

  // Two key parts (at least one given) merged into out (65 bytes): the lower-sorting part
  // first, cut to 64 characters in all.
  static void tpi_merge(const char* part1, const char* part2, char* out);

  // Base64 (standard alphabet, "=" padding, no line breaks). out holds 4 * ceil(n / 3) + 1
  // characters; returns the characters written.
  static size_t uuencode(const unsigned char* data, size_t n, char* out);
  // Decodes up to the first character outside the alphabet; out holds
  // (strlen(text) + 3) / 4 * 3 + 1 bytes.
  static void uudecode(const char* text, unsigned char* out, size_t& length);

private:
  unsigned char key_[kMaxKey + 1];
  int keylen_ = 0;
  keyInstance enckey_;
  keyInstance deckey_;
};
