/*
 * Runs the AES core, the key and cipher setup calls and the block and padded calls against the
 * FIPS-197 vectors, the openssl command line and each other. Helpers turn hexadecimal into bytes
 * and back, draw repeatable random data and build ready key and cipher instances. A keyInstance is
 * made for one direction, so a round trip needs two of them. A cipherInstance carries the chaining
 * vector from call to call, so a chained message is decrypted with a fresh instance, not the one
 * that encrypted it. The comparisons need an openssl program that the shell can find.
 */
#include "velmoor/aes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/tempdir.h"

namespace {

typedef std::vector<BYTE> Bytes;

// Takes two digits at a time, so "0a1" gives the single byte 0x0a and the odd last digit is
// dropped. A pair that does not start with a number makes std::stoi throw, which fails the test.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(BYTE(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (BYTE c : b) {
    // The high half goes first, as from_hex reads it: 0xa7 becomes "a7".
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  // Keeps the low eight bits of each 32-bit draw. The generator is passed by reference and moves
  // on, so with a fixed seed the data depends on the order of the calls.
  for (auto& c : b) c = BYTE(rng());
  return b;
}

// The same bytes through the openssl command line (same library, independent code path).
Bytes openssl_enc(const std::string& cipher, const Bytes& key, const Bytes* iv, const Bytes& data,
                  bool decrypt, bool pad) {
  testsupport::TempDir dir;
  testsupport::spit(dir.file("in"), std::string(data.begin(), data.end()));
  // Key and vector go over as hexadecimal with -K and -iv, so openssl derives nothing from a
  // password. With -nopad, ECB and CBC input must be a multiple of 16 bytes.
  std::string cmd = "openssl enc -" + cipher + (decrypt ? " -d" : "") + (pad ? "" : " -nopad") +
                    " -K " + to_hex(key) + (iv ? " -iv " + to_hex(*iv) : "") + " -in " +
                    dir.file("in") + " -out " + dir.file("out") + " 2>/dev/null";
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failed run
  // the comparison in the caller still takes place.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string out = testsupport::slurp(dir.file("out"));
  return Bytes(out.begin(), out.end());
}

keyInstance make(BYTE dir, const Bytes& key) {
  keyInstance k;
  std::memset(&k, 0, sizeof k);
  // makeKey takes the size in bits and the key as text: 16 bytes give 128 and 32 digits. The
  // temporary string lives until the call has returned.
  EXPECT_EQ(makeKey(&k, dir, int(key.size() * 8), to_hex(key).c_str()), AES_OK);
  return k;
}

cipherInstance cipher(BYTE mode, const Bytes* iv = nullptr) {
  cipherInstance c;
  // Without a vector a null pointer is passed on, which ECB accepts.
  EXPECT_EQ(cipherInit(&c, mode, iv ? to_hex(*iv).c_str() : nullptr), AES_OK);
  return c;
}

// One key and the ciphertext expected for kFipsPlain, both in hexadecimal. The tests take the key
// size from the length of the text: 48 digits mean 192 bits.
struct Vector {
  const char* key;
  const char* cipher;
};

// FIPS-197 appendix C: one plaintext under three keys.
const char kFipsPlain[] = "00112233445566778899aabbccddeeff";
const Vector kFips[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(Aes, FipsVectorsThroughTheCore) {
  for (const Vector& v : kFips) {
    const Bytes key = from_hex(v.key), plain = from_hex(kFipsPlain);
    // Room for the longest schedule: a 256-bit key has 14 rounds, and 15 round keys of 4 words
    // make 60.
    uint32_t rk[60];
    Bytes out(16), back(16);
    const int nr = rijndaelKeySetupEnc(rk, key.data(), int(key.size() * 8));
    // The round count follows from the key length: 16, 24 and 32 bytes give 10, 12 and 14.
    EXPECT_EQ(nr, 6 + int(key.size()) / 4);
    rijndaelEncrypt(rk, nr, plain.data(), out.data());
    EXPECT_EQ(to_hex(out), v.cipher);
    // Overwrites the encryption schedule in the same array, so it has to come after
    // rijndaelEncrypt.
    EXPECT_EQ(rijndaelKeySetupDec(rk, key.data(), int(key.size() * 8)), nr);
    rijndaelDecrypt(rk, nr, out.data(), back.data());
    EXPECT_EQ(to_hex(back), kFipsPlain);
  }
  uint32_t rk[60];
  // 160 bits is no AES key size, and the setup reports that as zero rounds.
  EXPECT_EQ(rijndaelKeySetupEnc(rk, from_hex(kFips[0].key).data(), 160), 0);
}

TEST(Aes, FipsVectorsThroughMakeKeyAndBlocks) {
  for (const Vector& v : kFips) {
    std::string upper = v.key;
    for (char& c : upper) c = char(toupper(c));  // either case of hexadecimal digits
    keyInstance enc, dec;
    // Four bits for each hexadecimal digit. ASSERT stops here on failure, since the calls below
    // would run on a key that was not set up.
    ASSERT_EQ(makeKey(&enc, DIR_ENCRYPT, int(strlen(v.key) * 4), v.key), AES_OK);
    ASSERT_EQ(makeKey(&dec, DIR_DECRYPT, int(strlen(v.key) * 4), upper.c_str()), AES_OK);
    cipherInstance c = cipher(MODE_ECB);
    Bytes out(16), back(16);
    EXPECT_EQ(blockEncrypt(&c, &enc, from_hex(kFipsPlain).data(), 128, out.data()), 128);
    EXPECT_EQ(to_hex(out), v.cipher);
    EXPECT_EQ(blockDecrypt(&c, &dec, out.data(), 128, back.data()), 128);
    EXPECT_EQ(to_hex(back), kFipsPlain);
  }
}

// Random keys, vectors and data for every key size and mode, against openssl enc.
TEST(Aes, AgreesWithOpensslCommandLine) {
  std::mt19937 rng(20261217);
  // Runs parallel to the codes below: index m picks both the openssl name and the mode code.
  const char* modes[] = {"ecb", "cbc", "cfb1"};
  const BYTE codes[] = {MODE_ECB, MODE_CBC, MODE_CFB1};
  for (int bits : {128, 192, 256})
    for (int m = 0; m < 3; ++m) {
      const Bytes key = random_bytes(rng, bits / 8), iv = random_bytes(rng, 16);
      // 80 bytes are five whole blocks, so openssl accepts them without padding and a chained mode
      // has to carry its vector over four block borders.
      const Bytes data = random_bytes(rng, 80);
      const std::string name = "aes-" + std::to_string(bits) + "-" + modes[m];
      const Bytes* ivp = codes[m] == MODE_ECB ? nullptr : &iv;
      const Bytes expected = openssl_enc(name, key, ivp, data, false, false);

      keyInstance enc = make(DIR_ENCRYPT, key), dec = make(DIR_DECRYPT, key);
      cipherInstance c = cipher(codes[m], ivp);
      Bytes out(data.size());
      EXPECT_EQ(blockEncrypt(&c, &enc, data.data(), int(data.size() * 8), out.data()),
                int(data.size() * 8));
      EXPECT_EQ(to_hex(out), to_hex(expected)) << name;

      // Encryption has moved the chaining vector on, so decryption starts again from the original
      // one.
      c = cipher(codes[m], ivp);
      Bytes back(data.size());
      EXPECT_EQ(blockDecrypt(&c, &dec, out.data(), int(out.size() * 8), back.data()),
                int(data.size() * 8));
      EXPECT_EQ(back, data) << name;
    }
}

// The padded forms use the same padding as openssl enc without -nopad.
TEST(Aes, PaddedFormsAgreeWithOpensslAndRoundTrip) {
  std::mt19937 rng(7);
  const Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 16);
  keyInstance enc = make(DIR_ENCRYPT, key), dec = make(DIR_DECRYPT, key);
  // Sizes on both sides of the block borders: empty, one byte, one short of a block, exactly one,
  // one over, and two blocks plus one.
  for (size_t n : {0, 1, 15, 16, 17, 33}) {
    const Bytes data = random_bytes(rng, n);
    for (BYTE mode : {BYTE(MODE_ECB), BYTE(MODE_CBC)}) {
      // ECB is given the vector too; its result must still equal that of openssl, which gets none.
      cipherInstance c = cipher(mode, &iv);
      Bytes out(n + 16);
      const int written = padEncrypt(&c, &enc, n ? data.data() : nullptr, int(n), out.data());
      // Padding always adds 1 to 16 bytes: 15 gives 16, 16 gives 32 and 17 gives 32. This is also
      // why n + 16 bytes of room are enough.
      EXPECT_EQ(written, int(n / 16 * 16 + 16)) << n;
      out.resize(written);
      const Bytes expected = openssl_enc(mode == MODE_ECB ? "aes-128-ecb" : "aes-128-cbc", key,
                                         mode == MODE_ECB ? nullptr : &iv, data, false, true);
      EXPECT_EQ(to_hex(out), to_hex(expected)) << n;

      c = cipher(mode, &iv);
      Bytes back(out.size(), 0xee);
      // The return value is the length without padding, and the buffer is cut to it before the
      // comparison.
      EXPECT_EQ(padDecrypt(&c, &dec, out.data(), int(out.size()), back.data()), int(n)) << n;
      back.resize(n);
      EXPECT_EQ(back, data) << n;
    }
  }
}

TEST(Aes, PadOfAWholeBlockAddsABlockOfSixteens) {
  const Bytes key(16, 0x11);
  keyInstance enc = make(DIR_ENCRYPT, key), dec = make(DIR_DECRYPT, key);
  cipherInstance c = cipher(MODE_ECB);
  const Bytes data(16, 'a');
  Bytes out(32), plain(32);
  ASSERT_EQ(padEncrypt(&c, &enc, data.data(), 16, out.data()), 32);
  // blockDecrypt knows nothing of padding, so the added block stays visible for the check.
  ASSERT_EQ(blockDecrypt(&c, &dec, out.data(), 256, plain.data()), 256);
  EXPECT_EQ(Bytes(plain.begin() + 16, plain.end()), Bytes(16, 16));
}

TEST(Aes, BadPaddingIsRefusedAndLeavesTheOutputAlone) {
  const Bytes key(16, 0x22);
  keyInstance enc = make(DIR_ENCRYPT, key), dec = make(DIR_DECRYPT, key);
  // 0 and 17 lie outside the valid pad lengths of 1 to 16.
  for (int lastbyte : {0, 17, 3}) {
    Bytes plain(32, 5);
    plain[31] = BYTE(lastbyte);  // 3 with fives before it: pad bytes that disagree
    cipherInstance c = cipher(MODE_ECB);
    Bytes sealed(32);
    ASSERT_EQ(blockEncrypt(&c, &enc, plain.data(), 256, sealed.data()), 256);
    // The filler 0xee shows whether a refused call wrote anything.
    Bytes out(32, 0xee);
    EXPECT_EQ(padDecrypt(&c, &dec, sealed.data(), 32, out.data()), BAD_DATA) << lastbyte;
    EXPECT_EQ(out, Bytes(32, 0xee));
  }
  cipherInstance c = cipher(MODE_ECB);
  // Twenty bytes are not a whole number of blocks.
  Bytes twenty(20), out(20);
  EXPECT_EQ(padDecrypt(&c, &dec, twenty.data(), 20, out.data()), BAD_DATA);
}

// A message split over two calls gives the same bytes as one call, in both directions.
TEST(Aes, ChainingVectorAdvancesAlikeInBothDirections) {
  std::mt19937 rng(3);
  const Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 16), data = random_bytes(rng, 64);
  keyInstance enc = make(DIR_ENCRYPT, key), dec = make(DIR_DECRYPT, key);
  for (BYTE mode : {BYTE(MODE_CBC), BYTE(MODE_CFB1)}) {
    cipherInstance whole = cipher(mode, &iv), split = cipher(mode, &iv);
    Bytes a(64), b(64);
    blockEncrypt(&whole, &enc, data.data(), 512, a.data());
    blockEncrypt(&split, &enc, data.data(), 256, b.data());
    // Must continue from the vector that the first half left in `split`; starting over from iv
    // would change the third block onwards.
    blockEncrypt(&split, &enc, data.data() + 32, 256, b.data() + 32);
    EXPECT_EQ(a, b) << int(mode);

    cipherInstance d = cipher(mode, &iv);
    Bytes back(64);
    blockDecrypt(&d, &dec, a.data(), 256, back.data());
    blockDecrypt(&d, &dec, a.data() + 32, 256, back.data() + 32);
    EXPECT_EQ(back, data) << int(mode);
  }
}

TEST(Aes, RefusalsCarryTheirCodes) {
  keyInstance k;
  std::memset(&k, 0, sizeof k);
  const char* hex128 = "000102030405060708090a0b0c0d0e0f";
  EXPECT_EQ(makeKey(nullptr, DIR_ENCRYPT, 128, hex128), BAD_KEY_INSTANCE);
  EXPECT_EQ(makeKey(&k, 2, 128, hex128), BAD_KEY_DIR);
  EXPECT_EQ(makeKey(&k, DIR_ENCRYPT, 160, hex128), BAD_KEY_MAT);
  // The one bad digit stands next to last, so a check of just the first digits would miss it.
  EXPECT_EQ(makeKey(&k, DIR_ENCRYPT, 128, "000102030405060708090a0b0c0d0eXf"), BAD_KEY_MAT);
  EXPECT_EQ(makeKey(&k, DIR_ENCRYPT, 128, "0001"), BAD_KEY_MAT);  // too short

  cipherInstance c;
  EXPECT_EQ(cipherInit(&c, 4, nullptr), BAD_CIPHER_MODE);
  // The text has the full 32 digits, so the refusal comes from the characters and not from the
  // length.
  EXPECT_EQ(cipherInit(&c, MODE_CBC, "zz0102030405060708090a0b0c0d0e0f"), BAD_CIPHER_INSTANCE);

  const Bytes key(16, 1), block(16, 2);
  keyInstance enc = make(DIR_ENCRYPT, key), dec = make(DIR_DECRYPT, key);
  Bytes out(32);
  c = cipher(MODE_ECB);
  EXPECT_EQ(blockEncrypt(&c, &dec, block.data(), 128, out.data()), BAD_CIPHER_STATE);
  EXPECT_EQ(blockDecrypt(&c, &enc, block.data(), 128, out.data()), BAD_CIPHER_STATE);
  EXPECT_EQ(padEncrypt(&c, &dec, block.data(), 16, out.data()), BAD_CIPHER_STATE);
  EXPECT_EQ(padDecrypt(&c, &enc, out.data(), 16, out.data()), BAD_CIPHER_STATE);
  EXPECT_EQ(blockEncrypt(nullptr, &enc, block.data(), 128, out.data()), BAD_CIPHER_STATE);
  // No whole block fits into 100 bits, so the result is a count of zero bits and not an error
  // code.
  EXPECT_EQ(blockEncrypt(&c, &enc, block.data(), 100, out.data()), 0);  // below one block
  c = cipher(MODE_CFB1);
  EXPECT_EQ(blockDecrypt(&c, &enc, block.data(), 128, out.data()),
            128);  // CFB1 runs on the encryption keys
  // The key has the right direction here, so it is the mode that padEncrypt refuses.
  EXPECT_EQ(padEncrypt(&c, &enc, block.data(), 16, out.data()), BAD_CIPHER_STATE);
}

}  // namespace
