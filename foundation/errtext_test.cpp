/*
 * Checks the errno texts, the display masks and the CN lookup against tables of inputs and
 * expected results, then the buffer limits and null inputs with separate calls. Each table row
 * streams its input into the failure message, so a failing row can be told from its neighbours.
 * Masks are tested in both directions: what datamask_mask writes for a value, and what
 * datamask_check accepts when text comes back.
 */
#include "foundation/errtext.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <set>
#include <string>

TEST(ErrnoText, FixedTableWithGaps) {
  // 41 and 58 are gaps between numbers that have a text, while 0, 126, -1 and 1 << 30 lie outside
  // 1 to 125, so a lookup without a range check shows up here.
  const struct {
    int err;
    const char* text;
  } cases[] = {
      {1, "Operation not permitted"},
      {11, "Operation would block"},
      {40, "Too many symbolic links encountered"},
      {42, "No message of desired type"},
      {57, "Invalid slot"},
      {59, "Bad font file format"},
      {125, "Operation Canceled"},
      {0, "Unknown error"},
      {41, "Unknown error"},
      {58, "Unknown error"},
      {126, "Unknown error"},
      {-1, "Unknown error"},
      {1 << 30, "Unknown error"},
  };
  for (const auto& c : cases) EXPECT_STREQ(errnotext(c.err), c.text) << c.err;
}

TEST(ErrnoText, LastErrorIsThisThreadsErrno) {
  // The texts are ours, not the C library's, whatever the locale says.
  std::setlocale(LC_ALL, "C");
  errno = ENOENT;
  EXPECT_EQ(lasterror(), ENOENT);
  // Set again because the assertion above may itself have changed errno.
  errno = EWOULDBLOCK;
  EXPECT_STREQ(lasterrortext(), "Operation would block");
}

TEST(DataMask, DisplayForms) {
  // "abcd" under type 2 has just four characters, so keeping the last four would show it whole; it
  // gets the full mask. The 12 digits under type 3 keep six and four, which leaves two to hide.
  const struct {
    const char* value;
    int type;
    const char* shown;
  } cases[] = {
      {"", 1, ""},
      {"   ", 1, "   "},
      {" secret ", 1, "########"},
      {"abcd", 2, "########"},
      {"abcdefgh", 2, "####efgh"},
      {"1234", 3, "########"},
      {"1234567890", 3, "######7890"},
      {"123456789012", 3, "123456##9012"},
      {"4111111111111111", 3, "411111######1111"},
      {"pw", 4, "********"},
      {"  plain\r\n", 9, "plain"},
  };
  for (const auto& c : cases) {
    char buf[64];
    datamask_mask(c.value, c.type, buf, sizeof buf);
    EXPECT_STREQ(buf, c.shown) << c.value << " type " << c.type;
  }
  char buf[8] = "x";
  // The buffer starts as "x", so the empty result proves that a null value is written as empty
  // text.
  datamask_mask(nullptr, 1, buf, sizeof buf);
  EXPECT_STREQ(buf, "");
  std::strcpy(buf, "abcdefg");  // masked in place, and the fixed form is cut to the buffer
  datamask_mask(buf, 2, buf, sizeof buf);
  EXPECT_STREQ(buf, "###defg");
  // Five bytes hold four of the eight "#" and the NUL.
  datamask_mask("value", 1, buf, 5);
  EXPECT_STREQ(buf, "####");
}

TEST(DataMask, RecognisesPostedMasks) {
  // "###defgh" fails because only "efgh" may stay readable, which leaves the "d" among the hidden
  // characters.
  const struct {
    const char* posted;
    int type;
    bool mask;
  } cases[] = {
      {" ######## ", 1, true},
      {"## ##", 1, true},
      {"#a##", 1, false},
      {"", 1, false},
      {"   ", 4, false},
      {"########", 2, true},
      {"####efgh", 2, true},
      {"###defgh", 2, false},
      {"########", 3, true},
      {"######7890", 3, true},
      {"123456##9012", 3, true},
      {"411111######1111", 3, true},
      {"4111111111111111", 3, false},
      {"123456#89012", 3, false},
      {"********", 4, true},
      {"***x", 4, false},
      {"########", 7, false},
  };
  for (const auto& c : cases) {
    // The check trims in place, so it needs a writable copy and not the literal.
    std::string text = c.posted;
    EXPECT_EQ(datamask_check(text.data(), c.type), c.mask) << c.posted << " type " << c.type;
  }
  char posted[] = "  ####1234 \r\n";
  EXPECT_TRUE(datamask_check(posted, 2));
  EXPECT_STREQ(posted, "####1234");
  EXPECT_FALSE(datamask_check(nullptr, 1));
}

TEST(Dn2Cn, FindsTheCommonName) {
  // The CNAME and ACN row shows that a key must match whole, and the quoted row that a comma
  // inside quotes does not end the value.
  const struct {
    const char* dn;
    int found;
    const char* cn;
  } cases[] = {
      {"C=US, O=Test, CN=Test Server", 1, "Test Server"},
      {"/C=US/CN=host-a/O=x", 1, "host-a"},
      {"O=x, CN=\"Smith, John\", C=US", 1, "Smith, John"},
      {"cn = lower ,O=x", 1, "lower"},
      {"C=US, CN=*.example.com", 1, "*.example.com"},
      {"CNAME=x, ACN=y, CN=z", 1, "z"},
      {"O=x", 0, ""},
      {"O=a/CN=b", 0, ""},  // without a leading "/" the slash is part of the value
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    char buf[64] = "";
    EXPECT_EQ(dn2cn(c.dn, buf, sizeof buf), c.found) << c.dn;
    if (c.found) {
      EXPECT_STREQ(buf, c.cn) << c.dn;
    }
  }
  char buf[6] = "keep";
  EXPECT_EQ(dn2cn("CN=abcdef", buf, sizeof buf), 0);  // needs 7 bytes
  // Five characters and the NUL fill the six bytes exactly.
  EXPECT_EQ(dn2cn("CN=abcde", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(dn2cn(nullptr, buf, sizeof buf), 0);
  EXPECT_EQ(dn2cn("CN=a", buf, 0), 0);
}
