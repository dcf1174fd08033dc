/*
 * Tests the "{pae}" format and the key handling of class encryption without a database. Several
 * tests go through two helpers that build a fresh object for each call, so a value passes from one
 * side to the other only as text. Fixed values and values from an openssl-based script hold the
 * byte layout in place, where a round trip alone would accept a change made to both directions.
 * The rest cover limits, damaged input, buffer sizes, key loading, key merging and the wiping of
 * memory.
 */
#include "velmoor/encryption.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/tempdir.h"

namespace {

std::string encrypt_with(const char* key, const std::string& plain) {
  encryption e;
  e.setkey(key);
  char* v = e.encrypt(plain.c_str());
  EXPECT_NE(v, nullptr);
  std::string s = v ? v : "";
  std::free(v);
  return s;
}

int decrypt_with(const char* key, const std::string& value, std::string& plain) {
  encryption e;
  e.setkey(key);
  // One byte more than the value is enough in both cases: an unencrypted value needs its length
  // plus the terminating zero, an encrypted one needs less.
  std::vector<char> out(value.size() + 1);
  size_t len = 0;
  const int rc = e.decrypt(value.data(), value.size(), out.data(), len, out.size());
  plain.assign(out.data(), rc == 0 ? len : 0);
  return rc;
}

// Values made on the day the format was settled. They must decrypt forever: a changed
// filler byte, check word or block layout breaks every password already stored.
const char kPinnedKey[] = "correct horse battery staple";
const char kPinnedValue[] = "{pae}IvtmXM1FEReSd2Q1GKnxvg==";
const char kPinnedPlain[] = "s3cr3t-Pa55";
const char kVerifierKey[] = "Vessary-2026";
const char kPinnedVerifier[] = "{pae}cibuXQj3K5C59bG5S9Ky3w==";

TEST(Encryption, PinnedValuesStillDecrypt) {
  std::string plain;
  EXPECT_EQ(decrypt_with(kPinnedKey, kPinnedValue, plain), 0);
  EXPECT_EQ(plain, kPinnedPlain);
  // The format has no random part, so the same key and plaintext give the same value and it can be
  // compared in full.
  EXPECT_EQ(encrypt_with(kPinnedKey, kPinnedPlain), kPinnedValue);

  encryption e;
  e.setkey(kVerifierKey);
  EXPECT_EQ(e.checkkey(kPinnedVerifier), 0);
  e.setkey(kPinnedKey);
  EXPECT_EQ(e.checkkey(kPinnedVerifier), -1);
}

// Lengths around the block edges and at the limit, under each AES key size; the value's
// length follows from the block data (L + 2 rounded up to 16).
TEST(Encryption, RoundTripsAtBlockEdgesAndTheLimit) {
  // 4, 20 and 40 characters select AES-128, AES-192 and AES-256.
  const char* keys[] = {"k3y!", "twenty-character-key", "a key of more than thirty-two characters"};
  for (const char* key : keys)
    for (size_t n :
         {size_t(0), size_t(1), size_t(14), size_t(15), size_t(16), encryption::kMaxPlain}) {
      std::string plain;
      for (size_t i = 0; i < n; ++i) plain += char('!' + i % 90);
      const std::string value = encrypt_with(key, plain);
      // 14 characters give (14 + 17) / 16 * 16 = 16 bytes and 15 give 32; 16 bytes encode to 24
      // characters, 29 with the prefix.
      const size_t blockdata = (n + 2 + 15) / 16 * 16;
      EXPECT_EQ(value.size(), 5 + 4 * ((blockdata + 2) / 3)) << key << " " << n;
      std::string back;
      EXPECT_EQ(decrypt_with(key, value, back), 0) << key << " " << n;
      EXPECT_EQ(back, plain);
    }
  EXPECT_EQ(encrypt_with("k3y!", "").size(), 29u);
  EXPECT_EQ(encrypt_with("k3y!", std::string(encryption::kMaxPlain, 'x')).size(),
            encryption::kMaxValue);
}

TEST(Encryption, BothDirectionsRefuseJustPastTheLimit) {
  encryption e;
  const std::string toolong(encryption::kMaxPlain + 1, 'x');
  std::vector<char> out(8000, 'u');
  size_t len = 99;
  EXPECT_EQ(e.encrypt(toolong.c_str(), out.data(), len, out.size()), -4);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(out[0], 'u');
  EXPECT_EQ(e.encrypt(toolong.c_str()), nullptr);

  // 5,510 characters, one past kMaxValue, so the length test refuses it before any decoding.
  const std::string value = "{pae}" + std::string(encryption::kMaxValue - 5 + 1, 'A');
  EXPECT_EQ(e.decrypt(value.data(), value.size(), out.data(), len, out.size()), -4);
}

// Same bytes as a value built by a short script with the openssl command line.
TEST(Encryption, AgreesWithAnOpensslBuiltValue) {
  const char* keys[] = {"abcd", "seventeen-chars!!", "a key of forty characters, cut to thirty"};
  for (const char* key : keys) {
    const std::string plain = "p\xc3\xa4ss w0rd/with+more than one block";
    // Key and plaintext are put between single quotes for the shell, so neither may contain one.
    const std::string cmd =
        std::string("python3 " SOURCE_DIR "/velmoor/testdata/pae_openssl.py '") + key + "' '" +
        plain + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512] = "";
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    ASSERT_EQ(pclose(p), 0);
    std::string value = line;
    value.erase(value.find_last_not_of("\n") + 1);
    std::string back;
    EXPECT_EQ(decrypt_with(key, value, back), 0) << key;
    EXPECT_EQ(back, plain);
    EXPECT_EQ(encrypt_with(key, plain), value) << key;
  }
}

TEST(Encryption, OnlyTheFirstThirtyTwoKeyCharactersCount) {
  const char* longkey = "0123456789abcdef0123456789ABCDEF-and-more";
  EXPECT_EQ(encrypt_with(longkey, "secret"),
            encrypt_with(std::string(longkey, 32).c_str(), "secret"));
  EXPECT_NE(encrypt_with("0123456789abcdef", "secret"), encrypt_with("0123456789abcdeg", "secret"));
}

TEST(Encryption, WrongKeyOrDamageGivesMinusFive) {
  const std::string value = encrypt_with("right key", "hunter2 and then some");
  std::string back;
  // "right key!" differs only where the right key has filler, the empty key is all filler, and the
  // last one has 30 characters and so selects AES-256.
  for (const char* key :
       {"wrong key", "right kez", "right key!", "", "right key right key right key!"})
    EXPECT_EQ(decrypt_with(key, value, back), -5) << key;

  std::string damaged = value;
  // Index 8 is the fourth base64 character after the prefix, so the change falls in the first
  // block, which holds the header and the sum.
  damaged[8] = damaged[8] == 'A' ? 'B' : 'A';
  // Cutting 4 characters from the value leaves 30 of its 32 bytes, which is no whole number of
  // blocks.
  const std::string cases[] = {
      "{pae}" + std::string(20, 'Q'),  // 15 bytes: not whole blocks
      value.substr(0, value.size() - 4), damaged,
      "{pae}!!!!",  // nothing decodes
  };
  for (const std::string& v : cases) EXPECT_EQ(decrypt_with("right key", v, back), -5) << v;
}

TEST(Encryption, PlainValuesPassThrough) {
  std::string back;
  for (const char* v : {"plain password", "{pae}", "{PAE}xyz", ""}) {
    EXPECT_EQ(decrypt_with("any key", v, back), 0);
    EXPECT_EQ(back, v);
  }
  encryption e;
  char out[4] = "zzz";
  EXPECT_EQ(e.decrypt(static_cast<const char*>(nullptr), out, sizeof out), 0);
  EXPECT_STREQ(out, "");
}

// A buffer one byte short refuses instead of handing back a cut password.
TEST(Encryption, TooSmallOutputGivesMinusFourAndStaysUntouched) {
  encryption e;
  e.setkey("buffer key");
  const std::string plain = "sixteen byte pwd";
  char* value = e.encrypt(plain.c_str());
  ASSERT_NE(value, nullptr);
  // One encrypted and one unencrypted value, because decrypt tests the output size separately on
  // those two paths. The 16 characters need 17 bytes.
  for (const char* v : {static_cast<const char*>(value), "sixteen byte pwd"}) {
    std::vector<char> out(plain.size(), 'u');
    EXPECT_EQ(e.decrypt(v, out.data(), out.size()), -4) << v;
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string(plain.size(), 'u'));
    out.resize(plain.size() + 1);
    EXPECT_EQ(e.decrypt(v, out.data(), out.size()), 0);
    EXPECT_EQ(std::string(out.data()), plain);
  }
  char small[40];
  EXPECT_EQ(e.encrypt(plain.c_str(), small, sizeof small), -4);  // needs 5 + 32 + 1 + terminator
  // 16 characters plus 2 bytes round up to 32, which encode to 44; with the prefix and the
  // terminating zero that is exactly 50.
  char fits[50];
  EXPECT_EQ(e.encrypt(plain.c_str(), fits, sizeof fits), 0);
  EXPECT_STREQ(fits, value);
  std::free(value);
}

TEST(Encryption, InPlaceFormsRoundTrip) {
  encryption e;
  e.setkey("in place");
  char buf[128] = "password in the same buffer";
  ASSERT_EQ(e.encrypt(buf, sizeof buf), 0);
  EXPECT_EQ(std::strncmp(buf, "{pae}", 5), 0);
  ASSERT_EQ(e.decrypt(buf), 0);
  EXPECT_STREQ(buf, "password in the same buffer");
}

TEST(Encryption, CheckKeyWantsTheCheckWord) {
  encryption e;
  e.setkey(kVerifierKey);
  char* good = e.encrypt("Pellion and anything after it");
  char* other = e.encrypt("Pellio");
  EXPECT_EQ(e.checkkey(good), 0);
  EXPECT_EQ(e.checkkey(other), -1);
  EXPECT_EQ(e.checkkey("Pellion"), 0);  // unencrypted verifiers compare as they are
  EXPECT_EQ(e.checkkey(""), -1);
  EXPECT_EQ(e.checkkey(nullptr), -1);
  std::free(good);
  std::free(other);
}

TEST(Encryption, LoadKeyPrefersAUsableKeyFile) {
  testsupport::TempDir dir;
  struct Case {
    const char* file_text;  // null: no file
    const char* ekey;
    int result;
    const char* key_used;
  };
  // Only the first line of the file counts, and its line end and outer spaces are removed. A text
  // of 3 characters is too short, from the file or from the setting.
  const Case cases[] = {
      {"  from-the-file \r\nsecond line\n", "from-the-setting", 0, "from-the-file"},
      {"abc\n", "from-the-setting", 0, "from-the-setting"},
      {"\n", "from-the-setting", 0, "from-the-setting"},
      {nullptr, "from-the-setting", 0, "from-the-setting"},
      {nullptr, "abc", -1, nullptr},
      {"abc", "  ", -1, nullptr},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("ekey");
    // The cases share one path, so a file left by the case before would be read again.
    std::remove(path.c_str());
    if (c.file_text) testsupport::spit(path, c.file_text);
    encryption e;
    EXPECT_EQ(e.loadkey(c.ekey, path.c_str()), c.result) << c.ekey;
    if (c.key_used == nullptr) continue;
    char* v = e.encrypt("x");
    // The stored key cannot be read from outside, so equal encrypted text stands for an equal key.
    EXPECT_EQ(encrypt_with(c.key_used, "x"), v) << c.ekey;
    std::free(v);
  }
  encryption e;
  EXPECT_EQ(e.loadkey(nullptr, nullptr), -1);
  EXPECT_EQ(e.loadkey("from-the-setting", ""), 0);
}

TEST(Encryption, MergedKeyPartsKeepSixtyFourCharacters) {
  const std::string a40(40, 'a'), b30(30, 'b'), b40(40, 'b'), a20(20, 'a'), b50(50, 'b');
  struct Case {
    std::string p1, p2, merged;
  };
  // 30 and 40 characters together exceed 64, so the 40 that sort first are cut to 64 - 30 = 34;
  // two parts of 40 are both cut to 32.
  const Case cases[] = {
      {b30, a40, std::string(34, 'a') + b30},
      {a40, b40, std::string(32, 'a') + std::string(32, 'b')},
      {b50, a20, a20 + std::string(44, 'b')},
      {"xyz", "abc", "abcxyz"},
  };
  for (const Case& c : cases) {
    char out[65];
    encryption::tpi_merge(c.p1.c_str(), c.p2.c_str(), out);
    EXPECT_EQ(std::string(out), c.merged);
  }
  char out[65];
  encryption::tpi_merge(nullptr, b50.c_str(), out);
  EXPECT_EQ(std::string(out), b50);
  encryption::tpi_merge(std::string(70, 'c').c_str(), nullptr, out);
  EXPECT_EQ(std::string(out), std::string(64, 'c'));
}

// The key and both schedules are gone from the object's memory once it is destroyed.
TEST(Encryption, DestructorWipesTheKey) {
  // Placement new keeps the storage alive after the destructor has run, so its bytes can still be
  // read; it starts as zeros so that padding between members does not fail the last check.
  alignas(encryption) unsigned char storage[sizeof(encryption)] = {};
  auto* e = new (storage) encryption;
  e->setkey("a very recognisable secret key!");
  // Without finding the key here first, the final check could pass on an object that had not held
  // it.
  ASSERT_NE(std::search(storage, storage + sizeof storage, "recognisable", "recognisable" + 12),
            storage + sizeof storage);
  e->~encryption();
  for (unsigned char b : storage) ASSERT_EQ(b, 0);
}

}  // namespace
