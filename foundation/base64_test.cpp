#include "foundation/base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "foundation/owned.h"
#include "tests/support/tempdir.h"

namespace {

// The malloc'ed results of the unit, freed when the test is done with them.
using owned = owned_ptr<char>;

std::string encode(const std::string& data) {
  owned text(
      uuencode(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())), data.size()));
  return text.get() ? std::string(text.get()) : "(null)";
}

std::string encode_lines(const std::string& data, size_t linelength) {
  owned text(uuencode(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())), linelength,
                      data.size()));
  return text.get() ? std::string(text.get()) : "(null)";
}

std::string decode(const char* text) {
  char* out = nullptr;
  size_t length = 12345;
  char* result = uudecode(text, out, length, true);
  owned holder(out);
  EXPECT_EQ(result, out);
  if (!result) return "(null)";
  EXPECT_EQ(out[length], '\0');
  return std::string(out, length);
}

std::string run(const std::string& command, const std::string& input_file) {
  FILE* p = popen((command + " < " + input_file).c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return "command failed: " + command;
  return out;
}

TEST(Base64, TestVectorsBothWays) {
  const struct {
    std::string data, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.data), c.text);
    EXPECT_EQ(decode(c.text.c_str()), c.data) << c.text;
  }
}

TEST(Base64, DecodingStopsAtTheFirstCharacterOutsideTheAlphabet) {
  const struct {
    const char* text;
    std::string data;
  } cases[] = {
      {"Zm8", "fo"},  // padding is optional
      {"Zg", "f"},
      {" \t Zm9v", "foo"},    // leading blanks and tabs are skipped
      {"\nZm9v", ""},         // a leading line feed ends the input at once
      {"Zm9v\nYmFy", "foo"},  // so does any later line break
      {"Zm9v YmFy", "foo"},
      {"Zm9v!YmFy", "foo"},
      {"Zm9v\xc3YmFy", "foo"},  // bytes above 0x7f are outside the alphabet too
      {"Zm8=YmFy", "fo"},       // nothing after the padding is looked at
      {"Zm9vY", "foo"},         // a lone trailing character carries no whole byte
      {"Z", ""},
      {"AAEC/w==", std::string("\x00\x01\x02\xff", 4)},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.data) << '"' << c.text << '"';
}

TEST(Base64, DecodesIntoACallersBufferOfTheDocumentedSize) {
  for (const char* text : {"Zm9vYmFy", "Zm9vYmE=", "Zm9vYg", "Zm9vY", "", "  Zm9v!!!!!!!!"}) {
    const size_t n = strlen(text);
    // Exactly the documented size, on the heap so that the address sanitizer sees any overrun.
    owned buffer(static_cast<char*>(std::malloc((n + 3) / 4 * 3 + 1)));
    char* out = buffer.get();
    size_t length = 0;
    EXPECT_EQ(uudecode(text, out, length, false), buffer.get());
    EXPECT_EQ(out, buffer.get());
    EXPECT_EQ(std::string(out, length), decode(text));
    EXPECT_EQ(out[length], '\0');
  }
  char* out = nullptr;
  owned holder(uudecode("Zm9v", out, true));
  EXPECT_STREQ(holder.get(), "foo");
}

// The lenient tail differs from the strict one only for a lone last character, and still
// fits the documented buffer size.
TEST(Base64, LenientTailReadsALoneCharacterAsOneByte) {
  const struct {
    const char* text;
    std::string lenient;
  } cases[] = {{"Zm9vY", "foo`"}, {"Z", "d"}, {"Zm9vYg", "foob"}, {"Zm9v", "foo"}, {"", ""}};
  for (const auto& c : cases) {
    owned buffer(static_cast<char*>(std::malloc((strlen(c.text) + 3) / 4 * 3 + 1)));
    char* out = buffer.get();
    size_t length = 0;
    ASSERT_EQ(uudecode(c.text, out, length, false, base64_tail::lenient), buffer.get());
    EXPECT_EQ(std::string(out, length), c.lenient) << c.text;
    EXPECT_EQ(out[length], '\0');
    EXPECT_EQ(uudecode(c.text, out, length, false, base64_tail::strict), buffer.get());
    EXPECT_EQ(std::string(out, length), decode(c.text)) << c.text;
  }
}

TEST(Base64, LineBreaksFollowCompleteGroupsOnly) {
  const struct {
    std::string data;
    size_t linelength;
    std::string text;
  } cases[] = {
      {"", 4, ""},
      {"foobar", 4, "Zm9v\r\nYmFy\r\n"},
      {"fooba", 4, "Zm9v\r\nYmE="},  // no break after the padded group
      {"foobarf", 8, "Zm9vYmFy\r\nZg=="},
      {"foobarfoobar", 6, "Zm9vYmFyZm9v\r\nYmFy"},  // breaks only where a group ends
      {"foobar", 76, "Zm9vYmFy"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_lines(c.data, c.linelength), c.text) << c.data;

  const std::string line = encode(std::string(57, 'x'));
  ASSERT_EQ(line.size(), 76u);
  EXPECT_EQ(encode_lines(std::string(57, 'x'), 76), line + "\r\n");
  EXPECT_EQ(encode_lines(std::string(114, 'x'), 76), line + "\r\n" + line + "\r\n");
}

TEST(Base64, AgreesWithCoreutilsOnRandomData) {
  testsupport::TempDir dir;
  const std::string raw = dir.file("raw"), text = dir.file("text");
  std::mt19937 rng(4648);
  for (size_t len = 0; len <= 100; len++) {
    std::string data(len, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(raw, std::ios::binary) << data;
    const std::string expected = run("base64 -w 0", raw);
    const std::string mine = encode(data);
    EXPECT_EQ(mine, expected) << "length " << len;
    EXPECT_EQ(decode(expected.c_str()), data) << "length " << len;

    // The line-broken form carries CR LF, which coreutils only skips with -i.
    std::ofstream(text, std::ios::binary) << encode_lines(data, 76);
    EXPECT_EQ(run("base64 -d -i", text), data) << "length " << len;
  }
}

}  // namespace
