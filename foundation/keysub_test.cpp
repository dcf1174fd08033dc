/*
 * Runs the four substitution functions over tables of cases and compares the text they return.
 * Each case gets its own value table from make_table, and run turns the malloc'ed result into a
 * std::string and frees it. Separate tests cover a null table, JSON output for the byte values 1
 * to 255 as read by an external parser, and the death on a null text. The parser test needs
 * python3 and a temporary directory it can write to.
 */
#include "foundation/keysub.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/tempdir.h"

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;
using Table = std::unique_ptr<aaContext, decltype(&aa_free)>;
using SubFn = char* (*)(const char*, aaContext*);

Table make_table(const Vars& vars) {
  Table aa(aa_new(0), &aa_free);
  for (const auto& [k, v] : vars) aa_set(aa.get(), k.c_str(), v.c_str(), AA_COPYKEY | AA_COPYVAL);
  return aa;
}

std::string run(SubFn fn, const std::string& text, aaContext* values) {
  char* out = fn(text.c_str(), values);
  // Building a std::string from a null pointer is undefined, so a null result becomes a marker
  // text that shows up as an ordinary mismatch.
  if (!out) return "<NULL>";
  std::string s(out);
  std::free(out);
  return s;
}

struct Case {
  SubFn fn;
  const char* fname;
  std::string text;
  Vars vars;
  std::string expected;
};

// Fills the two neighbouring fields fn and fname, so these must stay first and in this order in
// Case.
#define FN(f) f, #f

// EXPECT_EQ rather than ASSERT_EQ lets the remaining cases run after a failure.
void check(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    Table aa = make_table(c->vars);
    EXPECT_EQ(run(c->fn, c->text, aa.get()), c->expected) << c->fname << "(\"" << c->text << "\")";
  }
}

// The longest name used for a lookup, and one 7 longer. All 70 letters are consumed from the text
// but only 63 are kept, so a missing name is written back shortened.
const std::string n63(63, 'n');
const std::string n70(70, 'n');

TEST(Keysub, PlaceholderForms) {
  // In "$$" each dollar has an empty name, which is missing, so each is written back. In the last
  // UTF-8 case ed a0 80 encodes a surrogate, which is not well-formed, so its three bytes are
  // escaped one by one.
  const Case cases[] = {
      {FN(keysub), "abc$", {}, "abc$"},
      {FN(keysub), "$$", {}, "$$"},
      {FN(keysub), "a $ b", {}, "a $ b"},
      {FN(keysub), "a $ b", {{"", "E"}}, "a E b"},
      {FN(keysub), "$a$b", {{"a", "1"}, {"b", "2"}}, "12"},
      {FN(keysub), "$a-$b", {{"a", "1"}, {"b", "2"}}, "1-2"},
      {FN(keysub), "$a$", {{"a", "1"}}, "1$"},
      {FN(keysub), "x$.y.", {}, "x."},
      {FN(keysub), "x$.y.", {{"y", "v"}}, "xv."},
      {FN(keysub), "x$y.", {}, "x$y."},
      {FN(keysub), "$user_name!", {{"user_name", "U"}, {"user", "u"}}, "U!"},
      {FN(keysub), "\"$v\"", {{"v", "ab\"cd"}}, "\"ab cd\""},
      {FN(keysub), "\"$v\"", {{"v", "a\\b"}}, "\"a b\""},
      {FN(keysub), "$v", {{"v", "ab\"cd"}}, "ab\"cd"},
      {FN(keysub), "$a", {{"a", "$b"}, {"b", "X"}}, "$b"},
      {FN(keysub), "[$" + n70 + "]", {{n63, "V"}}, "[V]"},
      {FN(keysub), "[$" + n70 + "]", {}, "[$" + n63 + "]"},
      {FN(htmlkeysub), "$user_name!", {{"user_name", "U"}, {"user", "u"}}, "u_name!"},
      {FN(htmlkeysub), "<b>$v</b>", {{"v", "a<b"}}, "<b>a&lt;b</b>"},
      {FN(htmlkeysub), "\"$v\"", {{"v", "\"&>x"}}, "\"&quot;&amp;&gt;x\""},
      {FN(htmlkeysub), "$.v $w", {{"v", "1"}}, "$.v $w"},
      {FN(htmlkeysub), "[$" + n70 + "]", {}, "[$" + n63 + "]"},
      {FN(jsonkeysub), "$v", {{"v", "a\n\""}}, "a\\n\\\""},
      {FN(jsonkeysub), "$v", {{"v", "\t\r\\\x01\x1f\x7f"}}, "\\t\\r\\\\\\u0001\\u001f\x7f"},
      {FN(jsonkeysub),
       "$v",
       {{"v", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}},
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {FN(jsonkeysub),
       "$v",
       {{"v", "\xe9t\xc3\xed\xa0\x80"}},
       "\\u00e9t\\u00c3\\u00ed\\u00a0\\u0080"},
      {FN(jsonkeysub), "\"$v\" $w", {{"v", "\""}}, "\"\\\"\" $w"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(Keysub, QueryTemplates) {
  // In "y=$-y, z=$-z" the output already holds "y=1, z=" when z turns out missing; cutting back to
  // the line start removes the inserted 1 as well.
  const Case cases[] = {
      {FN(querykeysub), "id=$id", {{"id", "12"}}, "id=12"},
      {FN(querykeysub), "id=$id", {{"id", "-3.5"}}, "id=-3.5"},
      {FN(querykeysub), "id=$id", {{"id", " 1 - 2\t"}}, "id= 1 - 2\t"},
      {FN(querykeysub), "id=$id", {{"id", "12a"}}, "id=NULL"},
      {FN(querykeysub), "id=$id", {{"id", "1--2"}}, "id=NULL"},
      {FN(querykeysub), "id=$id", {{"id", "5-"}}, "id=NULL"},
      {FN(querykeysub), "id=$id", {{"id", ""}}, "id="},
      {FN(querykeysub), "id=$id", {}, "id=NULL"},
      {FN(querykeysub), "name=$'n", {{"n", "O'Neil"}}, "name='O''Neil'"},
      {FN(querykeysub), "name=$'n", {{"n", "12"}}, "name='12'"},
      {FN(querykeysub), "name=$'n", {}, "name=NULL"},
      {FN(querykeysub), "x $ y", {}, "x NULL y"},
      {FN(querykeysub), "$a$'b", {{"a", "1"}, {"b", "2"}}, "1'2'"},
      {FN(querykeysub), "a\nand x=$-x\nb", {}, "a\n\nb"},
      {FN(querykeysub), "a\nand x=$-x\nb", {{"x", "7"}}, "a\nand x=7\nb"},
      {FN(querykeysub), "a\nand x=$-x\nb", {{"x", "7x"}}, "a\nand x=NULL\nb"},
      {FN(querykeysub), "y=$-y, z=$-z\nb", {{"y", "1"}}, "\nb"},
      {FN(querykeysub), "a\r\nb=$-x", {}, "a\r\n"},
      {FN(querykeysub), "a\r\n$v\nb=$-x c\nd", {{"v", "1"}}, "a\r\n1\n\nd"},
      {FN(querykeysub), "a\rb=$-x\nc", {}, "a\r\nc"},
  };
  check(std::begin(cases), std::end(cases));
}

// The copy is made before any scanning, so even querykeysub neither drops the line nor writes NULL
// here.
TEST(Keysub, NullTableCopiesText) {
  for (SubFn fn : {keysub, htmlkeysub, jsonkeysub, querykeysub})
    EXPECT_EQ(run(fn, "a $x $.y $-z $'w", nullptr), "a $x $.y $-z $'w");
}

// Every byte value, alone and all together, must come out as a JSON string that a strict
// parser accepts.
TEST(Keysub, JsonOutputIsValidForEveryByte) {
  std::string text = "[";
  Vars vars;
  std::string all;
  // Starts at 1 because a zero byte would end the C string.
  for (int b = 1; b <= 255; ++b) {
    const std::string name = "b" + std::to_string(b);
    vars.emplace_back(name, std::string(1, char(b)));
    text += "\"$" + name + "\",";
    all += char(b);
  }
  // In ascending order no lead byte is followed by a continuation byte, so every byte from 0x80 up
  // is escaped here too.
  vars.emplace_back("all", all);
  text += "\"$all\"]";
  Table aa = make_table(vars);
  const std::string json = run(jsonkeysub, text, aa.get());

  testsupport::TempDir dir;
  const std::string path = dir.file("out.json");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the parser opens it.
  std::ofstream(path, std::ios::binary) << json;
  // Sending stderr into the pipe puts the parser's complaint into the failure message below.
  const std::string cmd = "python3 -m json.tool --compact " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << output;
  // Decoded with the standard escapes, each byte comes back as its own code point.
  const std::string head = "[\"\\u0001\",\"\\u0002\",\"\\u0003\",";
  EXPECT_EQ(output.substr(0, head.size()), head);
  EXPECT_NE(output.find("\"\\u00ff\",\"\\u0001\\u0002"), std::string::npos);
}

// The table is null too, which shows that the check on the text comes before the null-table
// shortcut.
TEST(KeysubDeathTest, NullTextIsAContractViolation) {
  EXPECT_DEATH(keysub(nullptr, nullptr), "keysub\\.cpp:[0-9]+: .*keysub");
}

}  // namespace
