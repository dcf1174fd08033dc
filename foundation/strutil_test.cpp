/*
 * Checks the string functions mostly through tables of inputs and expected results, each walked by
 * a loop that names the failing case. Functions bound by a buffer size run on heap blocks of
 * exactly that size, so a write one byte too far is seen by the address sanitizer. Those that edit
 * without a size get a fresh std::string copy, as literals must not be written. The UTF-8 tests
 * pair valid sequences with ill-formed ones and decode what a small encoder in the test produces.
 */
#include "foundation/strutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// A heap buffer of exactly `size` bytes holding `text` (cut to fit), so that the address
// sanitizer reports any write past it.
struct Buffer {
  // Size 0 still allocates one byte, so data is a real pointer, but neither the fill nor the text
  // is written then.
  Buffer(const char* text, size_t size)
      : size(size), data(static_cast<char*>(malloc(size ? size : 1))) {
    // The fill leaves no stray zero bytes behind the text, so a function that forgets its NUL is
    // not helped by fresh zeroed memory.
    memset(data, 'Z', size);
    if (size > 0) {
      size_t n = std::min(strlen(text), size - 1);
      memcpy(data, text, n);
      data[n] = '\0';
    }
  }
  ~Buffer() { free(data); }
  // A copy would free the same block twice.
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  size_t size;
  char* data;
};

}  // namespace

// Sizes around the length of the source show the last byte going to the NUL: "abcdef" in 4 bytes
// keeps 3 characters, "abc" in 4 fits exactly, and a size of 1 holds only the NUL. A null source
// gives an empty text.
TEST(StrUtil, BoundedCopyAlwaysTerminates) {
  struct {
    const char* src;
    size_t size;
    const char* result;
    size_t copied;
  } cases[] = {
      {"abcdef", 4, "abc", 3},                        // one short
      {"ab", 4, "ab", 2},      {"abc", 4, "abc", 3},  // exact fit
      {"abc", 1, "", 0},       {"", 1, "", 0},       {nullptr, 4, "", 0},
  };
  for (const auto& c : cases) {
    Buffer b("", c.size);
    EXPECT_EQ(strncopy(b.data, c.src, c.size), c.copied) << c.src << "/" << c.size;
    EXPECT_STREQ(b.data, c.result);
  }
  // With size 0 there is no room even for the NUL, so the byte must keep its value.
  char untouched = 'Q';
  EXPECT_EQ(strncopy(&untouched, "abc", 0), 0u);
  EXPECT_EQ(untouched, 'Q');
}

// Covers strnappend, which cuts what does not fit, and strappend, which writes all or nothing.
TEST(StrUtil, BoundedAppend) {
  struct {
    const char* start;
    const char* src;
    size_t size;
    const char* result;
    size_t appended;
  } cases[] = {
      {"ab", "cdef", 5, "abcd", 2}, {"ab", "cd", 5, "abcd", 2}, {"abcd", "x", 5, "abcd", 0},
      {"", "xyz", 2, "x", 1},       {"ab", "", 5, "ab", 0},
  };
  for (const auto& c : cases) {
    Buffer b(c.start, c.size);
    EXPECT_EQ(strnappend(b.data, c.src, c.size), c.appended) << c.start << "+" << c.src;
    EXPECT_STREQ(b.data, c.result);
  }
  // A buffer that holds no terminator is cut, not read past.
  Buffer full("", 4);
  // Overwrites the NUL as well, so the four bytes hold no terminator.
  memset(full.data, 'a', 4);
  EXPECT_EQ(strnappend(full.data, "b", 4), 0u);
  EXPECT_STREQ(full.data, "aaa");

  // Three characters go into 10 bytes: from position 6 they end at 9, where the NUL takes the last
  // byte. From 7 the NUL would fall outside, and 10 and 12 start at or past the end.
  struct {
    size_t pos;
    int result;
    size_t pos_after;
  } at[] = {{6, 0, 9}, {7, -1, 7}, {10, -1, 10}, {12, -1, 12}};
  for (const auto& a : at) {
    Buffer b("", 10);
    // Nine dots make a partial write visible: after a refusal the text must still be all dots and
    // the position unchanged.
    memset(b.data, '.', 9);
    b.data[9] = '\0';
    size_t pos = a.pos;
    EXPECT_EQ(strappend(b.data, 10, "xyz", 3, &pos), a.result) << a.pos;
    EXPECT_EQ(pos, a.pos_after);
    EXPECT_STREQ(b.data, a.result == 0 ? "......xyz" : ".........") << a.pos;
  }
  // "key" and "=val" make 7 characters, which with the NUL fill the 8 bytes, so even one more
  // character is refused.
  char line[8] = "";
  size_t pos = 0;
  EXPECT_EQ(strappendstr(line, sizeof line, "key", &pos), 0);
  EXPECT_EQ(strappendstr(line, sizeof line, "=val", &pos), 0);
  EXPECT_EQ(strappendstr(line, sizeof line, "!", &pos), -1);
  EXPECT_STREQ(line, "key=val");
}

TEST(StrUtil, AssignOwnedString) {
  char* var = nullptr;
  EXPECT_EQ(strassign("one", &var), 0);
  EXPECT_STREQ(var, "one");
  // Comparing the pointer, not just the text, shows that an equal value causes no new allocation.
  char* before = var;
  EXPECT_EQ(strassign("one", &var), 0);
  EXPECT_EQ(var, before);                  // equal text: left alone
  EXPECT_EQ(strassign(var + 1, &var), 0);  // a value inside the old string survives the swap
  EXPECT_STREQ(var, "ne");
  // Also releases the last copy, so the test leaves nothing allocated.
  EXPECT_EQ(strassign(nullptr, &var), 0);
  EXPECT_EQ(var, nullptr);
}

TEST(StrUtil, TrimAndQuotes) {
  // The first case shows that TAB stops the trimming: the final newline goes, but the tab before
  // it and the blanks inside stay.
  struct {
    const char* text;
    const char* trimmed;
  } trims[] = {{" \r\n a b \t\n", "a b \t"}, {"   ", ""}, {"", ""}, {"\tx", "\tx"}, {"x", "x"}};
  for (const auto& c : trims) {
    std::string s = c.text;
    // The result is compared as a C string because the std::string keeps its old size after the
    // edit.
    EXPECT_STREQ(strtrim(&s[0]), c.trimmed) << c.text;
  }
  EXPECT_EQ(strtrim(nullptr), nullptr);

  // A quote on one side only leaves the text as it is, with the exception of an opening quote
  // followed by nothing but blanks, which gives an empty text.
  struct {
    const char* text;
    const char* unquoted;
  } quotes[] = {
      {"  \"abc\"  ", "abc"}, {"\"abc", "\"abc"},   {"abc", "abc"},
      {"abc\"", "abc\""},     {" \t\r\n", ""},      {"  \"  ", ""},
      {"\"\"", ""},           {"\"a\"b\"", "a\"b"}, {"\"", ""},
  };
  for (const auto& c : quotes) {
    std::string s = c.text;
    EXPECT_STREQ(stripquote(&s[0], '"'), c.unquoted) << c.text;
  }
  std::string untouched = "\"abc";
  // The same pointer must come back, not merely equal text.
  EXPECT_EQ(stripquote(&untouched[0], '"'), &untouched[0]);
  // A NUL as the quote breaks the function's contract. The death test runs the call in a child
  // process and expects the message to name the source file, a line and the full signature.
  EXPECT_DEATH(stripquote(&untouched[0], '\0'),
               "strutil\\.cpp:[0-9]+: char\\* stripquote\\(char\\*, char\\)");
}

TEST(StrUtil, CharacterEdits) {
  // These three edits share one signature and fit in a table; strremove and strsub take more
  // arguments and are checked below it.
  struct {
    size_t (*edit)(char*);
    const char* text;
    const char* result;
  } cases[] = {
      {stripcrlf, "a\r\nb\n", "ab"},
      {strsafe, "a b+c,d-e.f/g@h_i;j'k\"l<m\tn\xE9", "a b+c,d-e.f/g@h_ijklmn"},
      {str2ident, "my-field.name/x y!", "my_field_name_x_y"},
      {str2ident, "\xC3\xA9t\xC3\xA9", "t"},
  };
  for (const auto& c : cases) {
    std::string s = c.text;
    // The length returned has to agree with the text left behind, here measured by strlen.
    EXPECT_EQ(c.edit(&s[0]), strlen(c.result)) << c.text;
    EXPECT_STREQ(s.c_str(), c.result) << c.text;
  }
  std::string s = "a,b,,c";
  EXPECT_EQ(strremove(&s[0], ','), 3u);
  EXPECT_STREQ(s.c_str(), "abc");
  // strremove has shortened the text in place, so it is set afresh for strsub.
  s = "a,b,,c";
  EXPECT_STREQ(strsub(&s[0], ',', ';'), "a;b;;c");
}

TEST(StrUtil, Search) {
  struct {
    const char* text;
    const char* pattern;
    int at;   // -1: not found
    int end;  // position of stristr_end
  } cases[] = {
      {"xAAAB", "aab", 2, 5},  // overlaps the partial match that starts at 1
      {"abc", "", 0, 0},
      {"", "", 0, 0},
      {"Content-Length: 5", "content-length:", 0, 15},
      {"abc", "abcd", -1, -1},
      {"ab", "b", 1, 2},
      {"a\xE9", "A\xC9", -1, -1},  // no case for bytes above 127
  };
  // Both functions run on each case: the offsets say where the match starts and where it ends, and
  // a miss must give null from both.
  for (const auto& c : cases) {
    const char* hit = stristr(c.text, c.pattern);
    const char* end = stristr_end(c.text, c.pattern);
    if (c.at < 0) {
      EXPECT_EQ(hit, nullptr) << c.text << "/" << c.pattern;
      EXPECT_EQ(end, nullptr) << c.text << "/" << c.pattern;
    } else {
      EXPECT_EQ(hit, c.text + c.at) << c.text << "/" << c.pattern;
      EXPECT_EQ(end, c.text + c.end) << c.text << "/" << c.pattern;
    }
  }

  // The search is case-sensitive here, so "Name=x" holds no "name". In "a name" the match ends the
  // text, and the result is the empty rest, not null.
  struct {
    const char* text;
    const char* pattern;
    const char* after;  // nullptr: not found
  } afters[] = {
      {"name=value", "name", "value"},
      {"a name", "name", ""},
      {"Name=x", "name", nullptr},
      {"k=v;name=w", "name", "w"},
  };
  for (const auto& c : afters) {
    const char* r = strafter(c.text, c.pattern);
    if (c.after == nullptr)
      EXPECT_EQ(r, nullptr) << c.text;
    else
      EXPECT_STREQ(r, c.after) << c.text;
  }
}

// "O'Neil" becomes 7 characters, so 8 bytes hold it and 7 lose the final "l". A pair that does not
// fit is dropped whole: "'" in 2 bytes gives an empty text. A max of 2 counts characters read, not
// written, so "O'" still yields three.
TEST(StrUtil, Escapes) {
  struct {
    const char* src;
    size_t max;
    size_t size;
    const char* result;
  } sql[] = {
      {"O'Neil", SIZE_MAX, 8, "O''Neil"}, {"O'Neil", SIZE_MAX, 7, "O''Nei"},
      {"O'Neil", SIZE_MAX, 3, "O"},       {"'", SIZE_MAX, 2, ""},
      {"O'Neil", 2, 16, "O''"},           {"abc", SIZE_MAX, 1, ""},
  };
  for (const auto& c : sql) {
    Buffer b("", c.size);
    // SIZE_MAX in the table selects sqlescape, so both entry points are exercised.
    size_t n = c.max == SIZE_MAX ? sqlescape(c.src, b.data, c.size)
                                 : sqlescapen(c.src, c.max, b.data, c.size);
    EXPECT_STREQ(b.data, c.result) << c.src << "/" << c.size;
    EXPECT_EQ(n, strlen(c.result));
  }

  // "'''" in 6 bytes has room for two more characters: the first two apostrophes are doubled,
  // filling the 5 usable places, and the third turns into a blank. For strescape, "''" in 4 bytes
  // has room for one backslash only.
  struct {
    char* (*escape)(char*, size_t);
    const char* text;
    size_t size;
    const char* result;
  } in_place[] = {
      {sqlescapebuf, "a'b", 4, "a b"},        {sqlescapebuf, "a'b", 5, "a''b"},
      {sqlescapebuf, "''", 5, "''''"},        {sqlescapebuf, "'''", 6, "'''' "},
      {strescape, "a<b", 8, "a&lt;b"},        {strescape, "a<b", 6, "a b"},
      {strescape, "'\\>", 16, "\\'\\\\&gt;"}, {strescape, "''", 4, "\\' "},
  };
  for (const auto& c : in_place) {
    Buffer b(c.text, c.size);
    EXPECT_EQ(c.escape(b.data, c.size), b.data);
    EXPECT_STREQ(b.data, c.result) << c.text << "/" << c.size;
  }
}

TEST(StrUtil, Utf8SequenceTakesOnlyWellFormedCharacters) {
  // The literals end in a NUL, which is what the cut sequences run into: "\xE2\x82" has a valid
  // second byte and the NUL where the third should be.
  auto at = [](const char* bytes) {
    return utf8_sequence(reinterpret_cast<const unsigned char*>(bytes));
  };
  // two to four bytes, up to U+10FFFF
  for (const char* c : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"})
    EXPECT_EQ(at(c), strlen(c)) << testing::PrintToString(c);
  // ASCII, a stray byte, overlong forms, a surrogate, above U+10FFFF, cut by the end
  for (const char* c : {"a", "\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF", "\xED\xA0\x80",
                        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE2\x82", "\xF0\x9F\x98", ""})
    EXPECT_EQ(at(c), 0u) << testing::PrintToString(c);
}

// Rule: every Unicode scalar value written in UTF-8 reads back as itself and its length; no
// ill-formed sequence reads as a character.
TEST(StrUtil, Utf8CodepointReadsBackEveryScalarValue) {
  // Builds the bytes from the ranges of UTF-8 without using the code under test. U+20AC falls in
  // the three-byte branch and gives E2 82 AC.
  auto encode = [](long cp) {
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | cp >> 6);
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | cp >> 12);
      s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | cp >> 18);
      s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
  };
  // Steps by 1 below 0x1000, which takes in the whole one-byte and two-byte ranges, and by 97 from
  // there on, a sample of the longer forms.
  for (long cp = 0; cp <= 0x10FFFF; cp += cp < 0x1000 ? 1 : 97) {
    // Surrogates are not scalar values, and the decoder refuses their three-byte form.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string s = encode(cp);
    size_t length = 0;
    EXPECT_EQ(utf8_codepoint(reinterpret_cast<const unsigned char*>(s.c_str()), &length), cp);
    EXPECT_EQ(length, std::max<size_t>(s.size(), 1));
  }
  for (const char* c : {"\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                        "\xF5\x80\x80\x80", "\xE2\x82", "\xF0\x9F\x98"}) {
    // No character is 7 bytes long, so finding 7 afterwards shows that a failure left the length
    // alone.
    size_t length = 7;
    EXPECT_EQ(utf8_codepoint(reinterpret_cast<const unsigned char*>(c), &length), -1)
        << testing::PrintToString(c);
    EXPECT_EQ(length, 7u);
  }
}

TEST(StrUtil, StrprintfMakesTheWholeText) {
  EXPECT_EQ(strprintf("%s=%d", "port", 8020), "port=8020");
  // An empty result has length 0, which must not be taken for a failed format or a text that needs
  // the second pass.
  EXPECT_EQ(strprintf("%s", ""), "");
  const std::string longer(10000, 'x');  // beyond the one-pass buffer
  // The brackets on both sides show that neither end is lost when the text is formatted again; a
  // buffer one byte short would drop the ">".
  EXPECT_EQ(strprintf("<%s>", longer.c_str()), "<" + longer + ">");
}
