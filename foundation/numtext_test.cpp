/*
 * Runs the text and number helpers against literal expectations, mostly through local case tables
 * that a loop walks, with the failing input streamed into the message. The integer writers go
 * through one template helper that also compares the returned length with the written text, and
 * the two digit alphabets are spelled out here as an independent reference. Output variables and
 * buffers are often preset to marker values, so a result that is not written, or a write past the
 * end, shows up. The tests share only constants, so they can run in any order.
 */
#include "foundation/numtext.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Both parameters take part in deducing T, so the value must have exactly the writer's type. The
// calls for 64-bit writers name T themselves, because LLONG_MIN or a plain int would otherwise
// deduce a second, conflicting type.
template <class T>
std::string text_of(int (*writer)(char*, T), T value) {
  char buf[32];
  // The filler keeps leftover zero bytes from standing in for a terminator the writer forgot.
  memset(buf, 'X', sizeof buf);
  int len = writer(buf, value);
  EXPECT_EQ(len, static_cast<int>(strlen(buf)));
  return std::string(buf);
}

// The position is the digit value: 0 to 9 first, then each letter in lower before upper case ("a"
// is 10, "A" 11, "Z" 61), then "-" for 62 and "_" for 63.
const std::string kRadix64Alphabet =
    "0123456789aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpPqQrRsStTuUvVwWxXyYzZ-_";

// Position is again the digit value, so "!" is 0 and "@" is 1. The decimal digits come late: "0"
// stands for 112. Byte 0xDE is left out between 0xDD and 0xDF.
std::string radix128_alphabet() {
  std::string a = "!@#$%^&*()-_=+<>aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpPqQrRsStTuUvVwWxXyYzZ[{]};'|\\\t";
  a += "\xC0\xC1\xC2\xC3\xC4\xC5\xC6\xC7\xC8\xC9\xCA\xCB\xCC\xCD\xCE\xCF";
  a += "\xD0\xD1\xD2\xD3\xD4\xD5\xD6\xD7\xD8\xD9\xDA\xDB\xDC\xDD";
  a += "\xDF\xE0\xE1\xE2\xE3";
  // Kept apart from the piece above, because a hexadecimal escape takes in every hexadecimal digit
  // that follows it and "\xE3" would swallow the "0123456789".
  a += "0123456789~`?";
  a += "\xE4\xE5\xE6";
  return a;
}

}  // namespace

// The minimum values matter most: their magnitude does not fit the signed type, so a writer that
// simply negated its argument would overflow.
TEST(NumberText, ExtremesInEveryRadix) {
  EXPECT_EQ(text_of(int2str, INT_MIN), "-2147483648");
  EXPECT_EQ(text_of(int2str, INT_MAX), "2147483647");
  EXPECT_EQ(text_of(int2str, 0), "0");
  EXPECT_EQ(text_of<int64_t>(long2str, LLONG_MIN), "-9223372036854775808");
  EXPECT_EQ(text_of<int64_t>(long2str, LLONG_MAX), "9223372036854775807");
  EXPECT_EQ(text_of(uint2str, UINT_MAX), "4294967295");
  EXPECT_EQ(text_of<uint64_t>(ulong2str, ULLONG_MAX), "18446744073709551615");
  EXPECT_EQ(text_of(uint2hex, 0u), "0");
  EXPECT_EQ(text_of(uint2hex, 0xABCDEFu), "ABCDEF");
  EXPECT_EQ(text_of(uint2hex, UINT_MAX), "FFFFFFFF");
  // 2^31 = 2 * 64^5; 2^63 = 8 * 64^10; 2^31 = 8 * 128^4 (digit 8 is "(", digit 0 is "!").
  EXPECT_EQ(text_of(int2radix64, INT_MIN), "-200000");
  // 2^31 - 1 is 1 * 64^5 plus 64^5 - 1, hence a "1" and five digits of 63. In the same way 2^63 -
  // 1 gives "7" and ten of them.
  EXPECT_EQ(text_of(int2radix64, INT_MAX), "1_____");
  EXPECT_EQ(text_of<int64_t>(long2radix64, LLONG_MIN), "-80000000000");
  EXPECT_EQ(text_of<int64_t>(long2radix64, LLONG_MAX), "7__________");
  EXPECT_EQ(text_of(int2radix128, INT_MIN), "-(!!!!");
}

TEST(NumberText, RadixAlphabets) {
  const std::string a128 = radix128_alphabet();
  // Asserted before the loops, since a wrong size would shift the expected digits or make substr
  // throw.
  ASSERT_EQ(kRadix64Alphabet.size(), 64u);
  ASSERT_EQ(a128.size(), 128u);
  for (int d = 0; d < 64; ++d) {
    EXPECT_EQ(text_of(int2radix64, d), kRadix64Alphabet.substr(d, 1)) << d;
    EXPECT_EQ(text_of<int64_t>(long2radix64, d), kRadix64Alphabet.substr(d, 1)) << d;
  }
  for (int d = 0; d < 128; ++d) EXPECT_EQ(text_of(int2radix128, d), a128.substr(d, 1)) << d;

  struct {
    int value;
    const char* radix64;
  } cases[] = {{64, "10"}, {-1, "-1"}, {100, "1n"}, {63, "_"}, {-64, "-10"}};
  // 100 is 1 * 64 + 36, and digit 36 is "n". Negative values are the sign followed by the digits
  // of the magnitude.
  for (const auto& c : cases) EXPECT_EQ(text_of(int2radix64, c.value), c.radix64) << c.value;
  EXPECT_EQ(text_of(int2radix128, 112), "0");
  EXPECT_EQ(text_of(int2radix128, 128), "@!");
  // 129 is 1 * 128 + 1, so digit 1 ("@") appears twice.
  EXPECT_EQ(text_of(int2radix128, -129), "-@@");
}

TEST(NumberText, DecimalReaders) {
  // Two steps show here. A character outside the alldigits() set makes the whole text 0, as with
  // "12a", "+5" and "0x10"; a permitted one that is no digit only ends the number, so "12.5" gives
  // 12 and "1_000" gives 1.
  struct {
    const char* text;
    int value;
  } cases[] = {
      {"12.5", 12},
      {"1_000", 1},
      {"12a", 0},
      {"", 0},
      {" -42", -42},
      {"-2147483648", INT_MIN},
      {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},
      {"+5", 0},
      {"0x10", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(str2int(c.text), c.value) << c.text;

  EXPECT_EQ(str2uint("4294967295"), 4294967295u);
  EXPECT_EQ(str2uint("99999999999"), UINT_MAX);
  // The minus sign passes the character test, and the result is the upper limit, not 0.
  EXPECT_EQ(str2uint("-1"), UINT_MAX);
  EXPECT_EQ(str2int64("-9223372036854775808"), LLONG_MIN);
  EXPECT_EQ(str2int64("9223372036854775807"), LLONG_MAX);
  EXPECT_EQ(str2int64("1e5"), 0);
}

TEST(NumberText, Ranges) {
  // Blanks and TABs go before parsing, so "\t1\t2-3" becomes "12-3" and is then put in order as 3
  // to 12. A lone "0" is rejected while "0-0" is a valid range.
  struct {
    const char* text;
    int result;
    int64_t low, high;
  } cases[] = {
      {" 5 - 9 ", 0, 5, 9},   {"9-5", 0, 5, 9},
      {"0", -1, 0, 0},        {"7", 0, 7, 7},
      {"\t1\t2-3", 0, 3, 12}, {"5--3", -1, 0, 0},
      {"abc", -1, 0, 0},      {"", -1, 0, 0},
      {"0-0", 0, 0, 0},       {"10000000000-10000000001", 0, 10000000000, 10000000001},
  };
  for (const auto& c : cases) {
    // Neither -7 may survive: both outputs are written on failure too.
    int64_t low = -7, high = -7;
    EXPECT_EQ(str2range64(c.text, &low, &high), c.result) << c.text;
    EXPECT_EQ(low, c.low) << c.text;
    EXPECT_EQ(high, c.high) << c.text;
  }
  // The text is cut to 127 characters before the blanks go: the "-9" lies beyond.
  std::string long_text = std::string(126, ' ') + "5-9";
  // The 126 blanks and the "5" make up exactly the 127 characters that are kept.
  int64_t low, high;
  EXPECT_EQ(str2range64(long_text.c_str(), &low, &high), 0);
  EXPECT_EQ(low, 5);
  EXPECT_EQ(high, 5);
}

TEST(NumberText, DoublesAndRounding) {
  // The character that is not the chosen separator ends the number, so "3.25" read with a comma
  // gives 3.
  struct {
    const char* text;
    char separator;
    double value;
  } reads[] = {
      {"-3,25", ',', -3.25}, {"  +2.5x", '.', 2.5}, {"3.25", ',', 3},      {"1e3", '.', 1},
      {".5", '.', 0.5},      {"", '.', 0},          {"0.125", '.', 0.125},
  };
  for (const auto& c : reads) EXPECT_DOUBLE_EQ(str2double(c.text, c.separator), c.value) << c.text;
  // A fraction longer than a double can hold still reads as its value.
  EXPECT_DOUBLE_EQ(str2double(("-0.25" + std::string(400, '0')).c_str()), -0.25);
  // Doubles of this size lie 2048 apart, so the fraction cannot change the value; the case shows
  // that 400 extra digits do not push the result to infinity or NaN.
  EXPECT_DOUBLE_EQ(str2double(("12345678901234567890.5" + std::string(400, '9')).c_str()),
                   12345678901234567890.5);

  // The two values just under 0.5 bracket the tolerance: 9e-10 short still rounds up, 1.1e-9 short
  // does not. Negative decimals round to the left of the point, so 150 at -2 becomes 200.
  struct {
    int decimals;
    double value, rounded;
  } rounds[] = {
      {2, 1.005, 1.01}, {0, -2.5, -3},        {0, 2.4, 2},          {2, -1.005, -1.01},
      {1, 0.05, 0.1},   {0, 0.4999999991, 1}, {0, 0.4999999989, 0}, {-2, 150, 200},
  };
  for (const auto& c : rounds)
    EXPECT_DOUBLE_EQ(roundto(c.decimals, c.value), c.rounded) << c.decimals << " " << c.value;

  // The amount is divided by count + 1: 100.00 with count 2 gives a first share of 33.33 and 66.67
  // for the other two. With count INT_MAX that sum must not be formed in an int.
  struct {
    double amount;
    int count;
    double first, rest;
  } splits[] = {{100.00, 2, 33.33, 66.67}, {10, 0, 10, 0},   {10, -3, 10, 0},
                {0.05, 2, 0.02, 0.03},     {1, 1, 0.5, 0.5}, {INT_MAX + 1.0, INT_MAX, 1, INT_MAX},
                {10.002, 2, 3.33, 6.68}};  // both shares rounded down: the rest takes a cent
  for (const auto& c : splits) {
    double first = -1, rest = -1;
    splitamount(&first, &rest, c.amount, c.count);
    EXPECT_NEAR(first, c.first, 1e-9) << c.amount << "/" << c.count;
    EXPECT_NEAR(rest, c.rest, 1e-9) << c.amount << "/" << c.count;
  }
}

TEST(NumberText, StripFloat) {
  // Only zeros at the very end are cut, so the blank in "1.50 " protects them. A text that already
  // uses the separator is trimmed as well.
  struct {
    const char* text;
    char separator;
    const char* stripped;
  } cases[] = {
      {"+1.2500", ',', "1,25"}, {"12.500", '.', "12.5"}, {"12.000", '.', "12"},
      {"12", ',', "12"},        {"-0.50", ',', "-0,5"},  {"12,50", ',', "12,5"},
      {"1.5.0", ',', "1,5.0"},  {"1.0.5", ',', "1.0.5"}, {"1-2.5", ',', "1-2.5"},
      {"1.50 ", ',', "1,50 "},  {"1.", ',', "1"},        {"", ',', ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    stripfloat(&text[0], c.separator);
    // The std::string keeps its old size after the in-place edit, so the texts are compared up to
    // the NUL.
    EXPECT_STREQ(text.c_str(), c.stripped) << c.text;
  }
}

TEST(NumberText, Truth) {
  // A number must equal 1, so "2" is false, and a word must match whole, so "ontario" does not
  // count as "on".
  struct {
    const char* text;
    bool truth;
  } cases[] = {{"On", true}, {"1", true},      {"TRUE", true},    {"yes", true},
               {" 1", true}, {"2", false},     {"0", false},      {"off", false},
               {"", false},  {nullptr, false}, {"ontario", false}};
  for (const auto& c : cases) EXPECT_EQ(istrue(c.text), c.truth) << (c.text ? c.text : "NULL");
}

TEST(NumberText, HexDecode) {
  // "abc" fails the check for its odd digit count, and "120x34" because the prefix may stand only
  // at the front. A bare "0x" is valid and yields no bytes.
  struct {
    const char* text;
    bool lenient;
    int result;
    const char* after;  // the decoded bytes, or the text left untouched
    int count;
  } cases[] = {
      {"0x0A:ff", false, 0, "\x0A\xFF", 2},
      {"0X01 02-03\t04\r\n", false, 0, "\x01\x02\x03\x04", 4},
      {"abc", false, -1, "abc", 0},
      {"xyz", true, 0, "xyz", 3},
      {"12zz", false, -1, "12zz", 0},
      {"120x34", false, -1, "120x34", 0},
      {"0x", false, 0, "", 0},
  };
  for (const auto& c : cases) {
    // Decoding overwrites its input, so each literal is copied, NUL included, into writable
    // memory.
    std::vector<char> buf(c.text, c.text + strlen(c.text) + 1);
    int count = -9;
    EXPECT_EQ(hexdecode(buf.data(), static_cast<int>(strlen(c.text)), c.lenient, &count), c.result)
        << c.text;
    EXPECT_EQ(count, c.count) << c.text;
    EXPECT_STREQ(buf.data(), c.after) << c.text;
  }
  // The length bounds only the check: text that passes it is decoded whole.
  char partly_checked[] = "0A:0B zz 0C";
  int decoded = -1;
  EXPECT_EQ(hexdecode(partly_checked, 2, false, &decoded), 0);
  ASSERT_EQ(decoded, 3);
  EXPECT_EQ(std::string(partly_checked, 3), std::string("\x0A\x0B\x0C"));
  EXPECT_EQ(partly_checked[3], '\0');

  // Without a length nothing is checked: other characters are skipped and a lone digit dropped.
  char loose[] = "a1 zz b2 c";
  int count = -1;
  EXPECT_EQ(hexdecode(loose, 0, false, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(std::string(loose, 2), std::string("\xA1\xB2"));
  EXPECT_EQ(loose[2], '\0');
}

TEST(NumberText, HexBytes) {
  unsigned char bytes[4] = {0x55, 0x55, 0x55, 0x55};
  EXPECT_EQ(hex2str("0aFg", bytes), 0);
  EXPECT_EQ(bytes[0], 0x0A);
  EXPECT_EQ(bytes[1], 0xF0);  // "g" counts as 0
  EXPECT_EQ(bytes[2], 0x55);  // nothing written beyond the pairs
  EXPECT_EQ(hex2str("abc", bytes), -1);

  const unsigned char raw[] = {0x00, 0x0F, 0xA5, 0xFF};
  char* hex = bin2hex(raw, sizeof raw);
  ASSERT_NE(hex, nullptr);
  EXPECT_STREQ(hex, "000fa5ff");
  free(hex);
  // Zero bytes still give an allocated empty string, because NULL is kept for running out of
  // memory.
  hex = bin2hex(raw, 0);
  ASSERT_NE(hex, nullptr);
  EXPECT_STREQ(hex, "");
  free(hex);

  // Every byte, in either case, as printf writes it; the buffer form writes no NUL.
  unsigned char all[256];
  std::string lower, upper;
  for (int b = 0; b < 256; b++) {
    all[b] = static_cast<unsigned char>(b);
    char two[3];
    snprintf(two, sizeof two, "%02x", b);
    lower += two;
    snprintf(two, sizeof two, "%02X", b);
    upper += two;
  }
  EXPECT_EQ(hexencode(all, sizeof all), lower);
  EXPECT_EQ(hexencode(all, sizeof all, true), upper);
  EXPECT_EQ(hexencode(all, 0), "");
  char out[8];
  memset(out, '#', sizeof out);
  EXPECT_EQ(hexencode(out, raw, 3, true), out + 6);
  // Compared by size, as there is no NUL to stop at; the two "#" left over prove that nothing was
  // written after the six digits.
  EXPECT_EQ(std::string(out, sizeof out), "000FA5##");

  EXPECT_EQ(hexdigit('f'), 15);
  EXPECT_EQ(hexdigit('F'), 15);
  EXPECT_EQ(hexdigit('9'), 9);
  EXPECT_EQ(hexdigit('g'), 0);
}

TEST(NumberText, SizeTexts) {
  // Units change at 1000, not 1024, and scaled values carry three rounded decimals: 1234567
  // becomes 1.235 MB. For bits an empty suffix differs from NULL, which adds "/s".
  struct {
    bool bits;
    const char* suffix;
    double count;
    const char* text;
  } cases[] = {
      {false, nullptr, 999, "999 bytes"},    {false, "/s", 1000, "1.000 KB/s"},
      {false, nullptr, 1234567, "1.235 MB"}, {true, nullptr, 12, "12 bit/s"},
      {true, "", 999999, "999.999 kbit"},    {true, nullptr, 2500000, "2.500 Mbit/s"},
  };
  for (const auto& c : cases) {
    char buf[64];
    int len = c.bits ? bits2str(buf, c.suffix, c.count) : bytes2str(buf, c.suffix, c.count);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(len, static_cast<int>(strlen(c.text)));
  }
  // An absurd count is cut to the buffer's contract, never written past it.
  char buf[48 + 3];
  // 48 bytes plus the three of the suffix make 51, which leaves 50 characters before the NUL.
  EXPECT_EQ(bytes2str(buf, "abc", 1e300), 50);
}

TEST(NumberText, ByteStuffing) {
  const unsigned char raw[] = {0, 254, 255, 1, 2, 253};
  char stuffed[32];
  int len = bytestuff(raw, sizeof raw, stuffed, sizeof stuffed);
  EXPECT_EQ(std::string(stuffed, static_cast<size_t>(len)),
            std::string("\x02\x01\x01\x01\x02\x03\x04\xFF"));
  EXPECT_EQ(stuffed[len], '\0');

  unsigned char back[32];
  // The limit is the whole buffer, so here the NUL ends the reading; the round trip below stops at
  // the exact length instead.
  ASSERT_EQ(byteunstuff(stuffed, back, sizeof stuffed), static_cast<int>(sizeof raw));
  EXPECT_EQ(memcmp(back, raw, sizeof raw), 0);

  // Every byte round-trips, and the stuffed text holds no NUL.
  unsigned char all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  char big[600];
  len = bytestuff(all, sizeof all, big, sizeof big);
  EXPECT_EQ(strlen(big), static_cast<size_t>(len));
  unsigned char all_back[256];
  ASSERT_EQ(byteunstuff(big, all_back, static_cast<size_t>(len)), 256);
  EXPECT_EQ(memcmp(all, all_back, 256), 0);

  // A bounded buffer stops early so that an escape and the NUL still fit.
  struct {
    // A byte is taken only while three places are free, even if it needs just one. With size 4 the
    // 0 takes one, 254 takes two, and the last holds the NUL: length 3. Size 2 therefore stores
    // nothing.
    size_t size;
    int length;
  } bounds[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 3}, {5, 3}, {6, 5}};
  for (const auto& b : bounds) {
    // The extra byte is a guard that must stay "Z". With size 0 it is the first byte, so not even
    // a NUL may be written.
    std::vector<char> out(b.size + 1, 'Z');
    EXPECT_EQ(bytestuff(raw, sizeof raw, out.data(), b.size), b.length) << b.size;
    if (b.size > 0) {
      EXPECT_EQ(out[static_cast<size_t>(b.length)], '\0') << b.size;
    }
    EXPECT_EQ(out[b.size], 'Z') << b.size;
  }

  // Reading stops at the input limit, never splits an escape and drops a stray one.
  unsigned char out[8];
  // The limit falls between the two bytes of the escape, so only 0x03 is decoded.
  EXPECT_EQ(byteunstuff("\x03\x01\x01", out, 2), 1);
  // 0x05 does not complete an escape: the 0x01 is dropped and 0x05 is then decoded by itself to 3.
  EXPECT_EQ(byteunstuff("\x01\x05\x03", out, 8), 2);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 1);
}

TEST(NumberText, CharacterClasses) {
  struct {
    char c;
    int token;
  } tokens[] = {{'!', 1},    {'~', 1},  {'"', 1},  {'{', 1}, {'}', 1},
                {'a', 1},    {'(', 0},  {'@', 0},  {' ', 0}, {'\x7F', 0},
                {'\x80', 0}, {'\t', 0}, {'\\', 0}, {']', 0}, {'=', 0}};
  for (const auto& t : tokens) EXPECT_EQ(ishttptoken(t.c), t.token) << static_cast<int>(t.c);

  // The counter is an int, since a char could never reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) {
    char ch = static_cast<char>(c);
    bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
    EXPECT_EQ(upperchar(ch), lower ? static_cast<char>(c - 32) : ch) << c;
    EXPECT_EQ(lowerchar(ch), upper ? static_cast<char>(c + 32) : ch) << c;
  }
}

TEST(NumberText, TextTests) {
  // One row feeds all seven tests, so their differences show side by side: "12 -._" passes
  // alldigits but not onlydigits, and the blank alone keeps it from being a user name. Bytes above
  // 127 are neither letters nor printable.
  struct {
    const char* text;
    bool blank, all, only, alnum, printable, username, alpha;
  } cases[] = {
      {"", true, true, true, true, true, true, false},
      {" \t\r\n", true, false, false, false, false, false, false},
      {"12 -._", false, true, false, false, true, false, false},
      {"0123", false, true, true, true, true, true, false},
      {"ab12", false, false, false, true, true, true, true},
      {"joe.doe@x/y+z\\w_-", false, false, false, false, true, true, true},
      {"a b", false, false, false, false, true, false, true},
      {"caf\xE9", false, false, false, false, false, false, true},
      {"\xC9", false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strblank(c.text), c.blank) << c.text;
    EXPECT_EQ(alldigits(c.text), c.all) << c.text;
    EXPECT_EQ(onlydigits(c.text), c.only) << c.text;
    EXPECT_EQ(isalnumstr(c.text), c.alnum) << c.text;
    EXPECT_EQ(isprintable(c.text), c.printable) << c.text;
    EXPECT_EQ(isusername(c.text), c.username) << c.text;
    EXPECT_EQ(hasalpha(c.text), c.alpha) << c.text;
  }
  EXPECT_TRUE(strblank(nullptr));
  // The call dies in a child process, so the test itself goes on. The pattern is matched against
  // its error output and holds the file name and full signature; changing either means changing it
  // here.
  EXPECT_DEATH(alldigits(nullptr), "numtext\\.cpp:[0-9]+: bool alldigits\\(const char\\*\\)");
}

TEST(NumberText, BitsAndRanges) {
  EXPECT_TRUE(ispow2(1));
  // Taken as unsigned, INT_MIN has only its top bit set, while -1 has all of them.
  EXPECT_TRUE(ispow2(INT_MIN));
  EXPECT_FALSE(ispow2(0));
  EXPECT_FALSE(ispow2(6));
  EXPECT_FALSE(ispow2(-1));

  EXPECT_TRUE(bitsany(6u, 3u));
  EXPECT_FALSE(bitsany(4u, 3u));
  EXPECT_TRUE(bitsany(7u, 6u, 2u));
  // One bit must be common to all three: 1 and 3 share a bit, and so do 3 and 2, but not the same
  // one.
  EXPECT_FALSE(bitsany(1u, 3u, 2u));
  unsigned int word = 1;
  bitsadd(&word, 6u);
  EXPECT_EQ(word, 7u);

  EXPECT_EQ(bitlength(0u), 0);
  EXPECT_EQ(bitlength(1u), 1);
  EXPECT_EQ(bitlength(UINT_MAX), 32);
  EXPECT_EQ(bitlength(-1), 32);
  EXPECT_EQ(bitlength(uint64_t{1} << 40), 41);
  EXPECT_EQ(bitlength(UINT64_MAX), 64);

  EXPECT_TRUE(fequal(0.1 + 0.2, 0.3));
  EXPECT_FALSE(fequal(1.0, 1.1, 0.05));

  // A bound of 0 switches that side off, which is why -5 passes with low 0 and 99 passes with high
  // 0.
  struct {
    int64_t value, low, high;
    bool in;
  } ranges[] = {
      {5, 1, 10, true}, {0, 1, 10, false}, {11, 1, 10, false}, {-5, 0, 10, true},
      {99, 1, 0, true}, {99, 0, 0, true},  {1, 1, 1, true},    {int64_t{1} << 40, 1, 65535, false}};
  for (const auto& r : ranges) EXPECT_EQ(inrange(r.value, r.low, r.high), r.in) << r.value;
}
