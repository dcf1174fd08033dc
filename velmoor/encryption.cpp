// The "{pae}" password format (AES blocks in base64) and the check that the configured key
// is the key the database was encrypted with.

#include "velmoor/encryption.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/base64.h"
#include "foundation/contract.h"
#include "foundation/numtext.h"
#include "foundation/strutil.h"
#include "velmoor/encryption_internal.h"

namespace {

const size_t kBlock = AES_BLOCK_BYTES;

// The two extra bytes are the header and the sum, and the total is rounded up to whole blocks: 14
// characters fill exactly 16 bytes, 15 need 32, and an empty plaintext still takes one block.
size_t block_data_length(size_t plainlength) {
  return (plainlength + 2 + kBlock - 1) / kBlock * kBlock;
}

// Does not count the terminating zero, so callers add 1: 16 bytes of block data give 5 + 4 * 6 =
// 29 characters.
size_t value_length(size_t blockdata) { return pae::kPrefixLength + 4 * ((blockdata + 2) / 3); }

// Wipes a buffer that held a key or a plaintext when it goes out of scope.
template <size_t N>
struct Secret {
  unsigned char bytes[N];
  ~Secret() { OPENSSL_cleanse(bytes, N); }
};

}  // namespace

encryption::encryption() { setkey(nullptr, 0); }

encryption::~encryption() {
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(&enckey_, sizeof enckey_);
  OPENSSL_cleanse(&deckey_, sizeof deckey_);
  OPENSSL_cleanse(&keylen_, sizeof keylen_);
}

void encryption::setkey(const char* key, size_t length) {
  if (key == nullptr) length = 0;
  if (length > kMaxKey) length = kMaxKey;
  // The whole buffer is refilled before the copy, so a short key is completed with the filler and
  // nothing of a longer earlier key stays behind.
  std::memset(key_, pae::kKeyFiller, sizeof key_);
  if (length > 0) std::memcpy(key_, key, length);
  keylen_ = static_cast<int>(length);
  // Both schedules are built from key_ and keylen_, so these calls have to follow the lines that
  // set those two.
  aes_init(&enckey_, DIR_ENCRYPT);
  aes_init(&deckey_, DIR_DECRYPT);
}

void encryption::setkey(const char* key) { setkey(key, key == nullptr ? 0 : std::strlen(key)); }

void encryption::aes_init(keyInstance* ki, int direction) {
  CONTRACT(ki != nullptr);
  CONTRACT(direction == DIR_ENCRYPT || direction == DIR_DECRYPT);
  // Lengths up to 16 select 128 bits, 17 to 24 select 192, and 25 or more select 256. AES-256
  // takes 32 bytes, so characters 33 to 64 are stored in key_ but do not change the schedule.
  const int bits = keylen_ <= 16 ? 128 : keylen_ <= 24 ? 192 : 256;
  std::memset(ki, 0, sizeof *ki);  // the key never lives in the instance as hexadecimal text
  ki->direction = static_cast<BYTE>(direction);
  ki->keyLen = bits;
  ki->Nr = direction == DIR_ENCRYPT ? rijndaelKeySetupEnc(ki->rk, key_, bits)
                                    : rijndaelKeySetupDec(ki->rk, key_, bits);
  rijndaelKeySetupEnc(ki->ek, key_, bits);
}

int encryption::encrypt(const char* plain, char* out, size_t& outlen, size_t outsize) {
  CONTRACT(out != nullptr);
  CONTRACT(outsize > 22);
  outlen = 0;
  if (plain == nullptr) {
    out[0] = '\0';
    return OK;
  }
  const size_t length = strnlen(plain, kMaxPlain + 1);
  if (length > kMaxPlain) return TOO_LONG;
  const size_t blockdata = block_data_length(length);
  // Tested before anything is written to out, so a refused call leaves the buffer as it was; the 1
  // is the terminating zero.
  if (outsize < value_length(blockdata) + 1) return TOO_LONG;

  unsigned sum = 0;
  for (size_t i = 0; i < length; ++i) sum += static_cast<unsigned char>(plain[i]);

  // Every block is built and encrypted before the output is written, so plain and out may
  // be the same buffer.
  Secret<kMaxBlockData> plainblocks;
  unsigned char* p = plainblocks.bytes;
  // 11 characters give 13 % 16 + 60 = 73; 14 characters fill the block and give 60, which decrypt
  // reads as no padding.
  p[0] = static_cast<unsigned char>((length + 2) % kBlock + pae::kHeaderBase);
  p[1] = static_cast<unsigned char>(sum);
  std::memcpy(p + 2, plain, length);
  std::memset(p + 2 + length, pae::kPadByte, blockdata - length - 2);

  unsigned char work[kMaxBlockData];
  for (size_t off = 0; off < blockdata; off += kBlock)
    rijndaelEncrypt(enckey_.rk, enckey_.Nr, p + off, work + off);

  std::memcpy(out, pae::kPrefix, pae::kPrefixLength);
  outlen = pae::kPrefixLength + uuencode(work, blockdata, out + pae::kPrefixLength);
  return OK;
}

char* encryption::encrypt(const char* plain) {
  if (plain == nullptr) return nullptr;
  const size_t length = strnlen(plain, kMaxPlain + 1);
  if (length > kMaxPlain) return nullptr;
  // The buffer is sized exactly for the value and the length is already tested, so the call below
  // has no reason to fail and its result is not read.
  const size_t size = value_length(block_data_length(length)) + 1;
  char* out = static_cast<char*>(std::malloc(size));
  if (out == nullptr) return nullptr;
  size_t outlen;
  encrypt(plain, out, outlen, size);
  return out;
}

int encryption::encrypt(char* text, size_t size) {
  size_t outlen;
  return encrypt(text, text, outlen, size);
}

int encryption::encrypt(const char* plain, char* out, size_t outsize) {
  size_t outlen;
  return encrypt(plain, out, outlen, outsize);
}

int encryption::decrypt(const char* value, size_t length, char* out, size_t& outlen,
                        size_t outsize) {
  outlen = 0;
  if (length > kMaxValue) return TOO_LONG;
  if (value == nullptr) {
    if (out != nullptr && outsize > 0) out[0] = '\0';
    return OK;
  }
  CONTRACT(out != nullptr);

  // A bare "{pae}" with nothing after it counts as plaintext, and so does the prefix in another
  // letter case.
  if (length <= size_t(pae::kPrefixLength) ||
      std::strncmp(value, pae::kPrefix, pae::kPrefixLength) != 0) {
    // Not encrypted: the value is its own plaintext.
    if (out != value) {
      if (length >= outsize) return TOO_LONG;
      std::memcpy(out, value, length);
      out[length] = '\0';
    }
    outlen = length;
    return OK;
  }

  char body[kMaxValue + 1];
  const size_t bodylength = length - pae::kPrefixLength;
  std::memcpy(body, value + pae::kPrefixLength, bodylength);
  body[bodylength] = '\0';
  // A body of 5,504 characters decodes to at most 1,376 * 3 = 4,128 bytes; the extra byte is the
  // one uudecode asks for beyond that.
  Secret<kMaxBlockData + 1> work;
  size_t decoded = 0;
  uudecode(body, work.bytes, decoded);
  if (decoded == 0 || decoded % kBlock != 0) return DAMAGED;

  unsigned char* p = work.bytes;
  for (size_t off = 0; off < decoded; off += kBlock) {
    unsigned char block[kBlock];
    std::memcpy(block, p + off, kBlock);
    rijndaelDecrypt(deckey_.rk, deckey_.Nr, block, p + off);
  }
  const int header = p[0];
  if (header < pae::kHeaderBase || header >= pae::kHeaderBase + int(kBlock)) return DAMAGED;
  // Header 73 gives 60 + 16 - 73 = 3 bytes of padding; 60 would give 16 by the same sum, hence its
  // own case.
  const size_t padding = header == pae::kHeaderBase ? 0 : pae::kHeaderBase + kBlock - header;
  // Keeps the subtraction below from wrapping: in a single block, header 61 claims 15 bytes of
  // padding and leaves no room for both the header and the sum.
  if (decoded < padding + 2) return DAMAGED;
  const size_t plainlength = decoded - padding - 2;
  unsigned sum = 0;
  for (size_t i = 0; i < plainlength; ++i) sum += p[2 + i];
  if (static_cast<unsigned char>(sum) != p[1]) return DAMAGED;

  // A plaintext cut to the buffer would be a wrong password that looks right.
  if (plainlength >= outsize) return TOO_LONG;
  std::memcpy(out, p + 2, plainlength);
  out[plainlength] = '\0';
  outlen = plainlength;
  return OK;
}

int encryption::decrypt(char* value) {
  if (value == nullptr) return OK;
  const size_t length = std::strlen(value);
  size_t outlen;
  // The old length plus its zero is a large enough output size, since a plaintext is shorter than
  // its encrypted form and an unencrypted value stays where it is.
  return decrypt(value, length, value, outlen, length + 1);
}

int encryption::decrypt(const char* value, char* out, size_t outsize) {
  size_t outlen;
  return decrypt(value, value == nullptr ? 0 : std::strlen(value), out, outlen, outsize);
}

int encryption::checkkey(const char* verifier) {
  Secret<kMaxVerifier + 2> buf;
  char* text = reinterpret_cast<char*>(buf.bytes);
  // The decryption below works in place, so the caller's verifier is copied first; null becomes
  // the empty text, which fails the comparison.
  strncopy(text, verifier == nullptr ? "" : verifier, sizeof buf.bytes);
  if (decrypt(text) != OK) return NO_KEY;
  return std::strncmp(text, pae::kCheckWord, pae::kCheckWordLength) == 0 ? OK : NO_KEY;
}

int encryption::loadkey(const char* ekey, const char* ekfile) {
  if (!strblank(ekfile)) {
    if (FILE* f = std::fopen(ekfile, "re")) {
      Secret<512> line;
      char* text = reinterpret_cast<char*>(line.bytes);
      const bool read = std::fgets(text, sizeof line.bytes, f) != nullptr;
      std::fclose(f);
      if (read) {
        strremove(text, '\n');
        strremove(text, '\r');
        strtrim(text);
        if (!strblank(text) && std::strlen(text) > 3) {
          setkey(text);
          return OK;
        }
      }
    }
  }
  // On NO_KEY setkey is not called, so the object keeps the key it had.
  if (strblank(ekey) || std::strlen(ekey) <= 3) return NO_KEY;
  setkey(ekey);
  return OK;
}

void encryption::tpi_merge(const char* part1, const char* part2, char* out) {
  CONTRACT(part1 != nullptr || part2 != nullptr);
  CONTRACT(out != nullptr);
  if (part1 == nullptr || part2 == nullptr) {
    strncopy(out, part1 != nullptr ? part1 : part2, kMaxKey + 1);
    return;
  }
  // Sorting the parts makes the merged key independent of the order in which they are given.
  const char* first = std::strcmp(part1, part2) <= 0 ? part1 : part2;
  const char* second = first == part1 ? part2 : part1;
  size_t l1 = std::strlen(first), l2 = std::strlen(second);
  // A part of at most 32 characters is kept whole and the other takes the rest: lengths 20 and 50
  // become 20 and 44, 40 and 30 become 34 and 30, and 40 and 40 become 32 each.
  if (l1 + l2 > kMaxKey) {
    const size_t half = kMaxKey / 2;
    if (l1 <= half)
      l2 = kMaxKey - l1;
    else if (l2 > half)
      l1 = l2 = half;
    else
      l1 = kMaxKey - l2;
  }
  std::memcpy(out, first, l1);
  std::memcpy(out + l1, second, l2);
  out[l1 + l2] = '\0';
}

size_t encryption::uuencode(const unsigned char* data, size_t n, char* out) {
  CONTRACT(out != nullptr);
  CONTRACT(n <= size_t(INT32_MAX) / 4 * 3);
  return static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), data, static_cast<int>(n)));
}

void encryption::uudecode(const char* text, unsigned char* out, size_t& length) {
  CONTRACT(text != nullptr && out != nullptr);
  char* target = reinterpret_cast<char*>(out);
  ::uudecode(text, target, length, false);
}
