// The password-key scanner: the rule is that a file holds the key exactly when a person
// reading it sees a password line, in whatever spelling, line end, encoding or section.
#include "web/pwscan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/registry.h"
#include "foundation/text_exception.h"
#include "tests/support/commonfiles.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

namespace {

TEST(PasswordKeyScan, EverySpellingIsSeenAndNothingElse) {
  const auto with = testsupport::commonfiles_with_key();
  ASSERT_GT(with.size(), 10000u);
  for (const auto& row : with)
    ASSERT_TRUE(pwkey_intext(row.bytes.data(), row.bytes.size())) << row.name;
  for (const auto& row : testsupport::commonfiles_without_key())
    ASSERT_FALSE(pwkey_intext(row.bytes.data(), row.bytes.size())) << row.name;
  // Unicode blanks and line breaks, a key alone on its line, a key at the very end.
  const char* more[] = {"\xC2\xA0WCPassword=x",    "A=1\xE2\x80\xA8WCPassword=x",
                        "A=1\xC2\x85WCPassword:x", "WCPassword",
                        "[]\nWCPassword x\n",      "\xE3\x80\x80WCPassword=x"};
  for (const char* text : more) EXPECT_TRUE(pwkey_intext(text, strlen(text))) << text;
}

std::string drawn_utf8(uint32_t c) {
  std::string out;
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  return out + static_cast<char>(0x80 | (c & 0x3F));
}

// A character that is never drawn hides nothing: pasted before the key, inside it or after
// it, the line still reads as the key; it turns no comment or other key into the key.
TEST(PasswordKeyScan, CharactersNeverDrawnHideNothing) {
  const uint32_t invisible[] = {0xAD,   0x34F,  0x61C,  0x180E, 0x200B,  0x200C, 0x200D,
                                0x200E, 0x200F, 0x202A, 0x202E, 0x2060,  0x2066, 0x2069,
                                0xFE0F, 0xFEFF, 0x3164, 0xFFA0, 0xE0020, 0xE0001};
  for (uint32_t c : invisible) {
    const std::string x = drawn_utf8(c);
    const std::string with[] = {x + "WCPassword=pw", "W" + x + "CPassword=pw",
                                "WCPass" + x + x + "word = pw", "WCPassword" + x + "=pw",
                                "A=1\n" + x + "wcpassword" + x + "\n"};
    const std::string without[] = {";" + x + "WCPassword=pw", x + ";WCPassword=pw",
                                   "WCPassword" + x + "X=pw", "X" + x + "WCPassword=pw"};
    for (const std::string& text : with)
      EXPECT_TRUE(pwkey_intext(text.data(), text.size())) << std::hex << c << " in " << text;
    for (const std::string& text : without)
      EXPECT_FALSE(pwkey_intext(text.data(), text.size())) << std::hex << c << " in " << text;
  }
  // The same in an 8-bit code page: a no-break space or a soft hyphen is one byte there.
  const char* latin1[] = {"\xA0WCPassword=pw", "WC\xADPassword=pw", "A=1\n\xA0\xA0wcpassword pw"};
  for (const char* text : latin1) EXPECT_TRUE(pwkey_intext(text, strlen(text))) << text;
  const char* latin1_without[] = {"\xA0;WCPassword=pw", "\xA0WCPassword\xADX=pw"};
  for (const char* text : latin1_without) EXPECT_FALSE(pwkey_intext(text, strlen(text))) << text;
}

// Whatever the ini reader finds, the scanner finds too: it can only ever be the stricter
// judge of "no password yet".
TEST(PasswordKeyScan, SeesEverythingTheReaderSees) {
  testsupport::TempDir dir;
  const std::string path = dir.file("common.ini");
  int readable = 0;
  for (const auto& row : testsupport::commonfiles_with_key(13)) {
    testsupport::spit(path, row.bytes);
    char* value = nullptr;
    try {
      registry store(path.c_str(), nullptr);
      if (store.get_profile("WCPassword", value) == INI_OK) {
        readable++;
        EXPECT_EQ(pwkey_scanfile(path.c_str()).state, pwkey_state::present) << row.name;
      }
    } catch (const text_exception&) {
      // The reader refuses a file it cannot read as text (UTF-16, say): it sees nothing there,
      // and the scanner's own table shows what it sees in such files.
    }
    registry::free(value);
  }
  EXPECT_GT(readable, 0);
}

TEST(PasswordKeyScan, FilesThatCannotBeReadAreNotMissing) {
  testsupport::TempDir dir;
  const std::string path = dir.file("common.ini");
  EXPECT_EQ(pwkey_scanfile(path.c_str()).state, pwkey_state::absent);
  testsupport::spit(path, "[]\n");
  EXPECT_EQ(pwkey_scanfile(path.c_str()).state, pwkey_state::absent);
  testsupport::spit(path, "[]\r\n  wcpassword = x\r\n");
  EXPECT_EQ(pwkey_scanfile(path.c_str()).state, pwkey_state::present);
  // Through a link to a file, the file decides.
  const std::string link = dir.file("link.ini");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(pwkey_scanfile(link.c_str()).state, pwkey_state::present);
  ASSERT_EQ(unlink(path.c_str()), 0);

  struct Row {
    const char* what;
    std::string path;
    const char* why;
  } rows[] = {
      {"a link to nowhere", link, "No such file"},
      {"a folder", dir.file("folder"), "folder"},
      {"a FIFO", dir.file("fifo"), "not a regular file"},
      {"a path through a file", dir.file("plain/common.ini"), "Not a directory"},
  };
  ASSERT_EQ(mkdir(rows[1].path.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(rows[2].path.c_str(), 0600), 0);
  testsupport::spit(dir.file("plain"), "x");
  for (const Row& r : rows) {
    const pwkey_scan scan = pwkey_scanfile(r.path.c_str());
    EXPECT_EQ(scan.state, pwkey_state::unreadable) << r.what;
    EXPECT_NE(scan.why.find(r.why), std::string::npos) << r.what << ": " << scan.why;
  }
  // A user who may not read the file (here: not even look into its folder) is not told that
  // it is missing.
  testsupport::spit(path, "[]\n");
  if (geteuid() == 0) {
    pid_t kid = fork();
    if (kid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      const pwkey_scan scan = pwkey_scanfile(path.c_str());
      _exit(scan.state == pwkey_state::unreadable && scan.why == strerror(EACCES) ? 0 : 1);
    }
    int status = -1;
    waitpid(kid, &status, 0);
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
