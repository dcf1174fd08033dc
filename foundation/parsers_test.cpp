/*
 * Runs the parsers over small tables of cases and compares the whole result, so an extra entry
 * fails a case as much as a missing one. Results go through a few helpers first: adopt ties a
 * table to its release, entries and as_map copy it into standard containers, and as_vector does
 * the same for string lists and frees them. A new case is normally one more row in a table.
 * Expected values are what the parsers do today, odd inputs included, so they serve as the
 * reference when a parser is changed.
 */
#include "foundation/parsers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Map = std::map<std::string, std::string>;
using Table = std::unique_ptr<aaContext, decltype(&aa_free)>;

// The table is released when the holder goes out of scope, also when a failing ASSERT leaves the
// test early.
Table adopt(aaContext* aa) { return Table(aa, &aa_free); }

// Copies the table in its own walking order, so only tests of ordered tables compare this result
// directly. A NULL value shows as "<null>", which keeps it apart from an empty string.
Pairs entries(aaContext* aa) {
  Pairs out;
  void* value = nullptr;
  aa_first(aa, nullptr);
  while (const char* key = aa_next(aa, &value))
    out.emplace_back(key, value ? static_cast<const char*>(value) : "<null>");
  aa_done(aa);
  return out;
}

// Sorted by key, for tables whose walking order is not part of the expectation.
Map as_map(aaContext* aa) {
  Pairs p = entries(aa);
  return Map(p.begin(), p.end());
}

// Takes over the list and frees it, so the caller must not touch it afterwards. A NULL list
// becomes nullopt, which differs from a list without items.
std::optional<std::vector<std::string>> as_vector(char** list) {
  if (!list) return std::nullopt;
  std::vector<std::string> out(list, list + strlistcount(list));
  strlistfree(list);
  return out;
}

// "-5" after "-x" starts a new option and is not taken as a negative value. "-A" after "-a" leaves
// one entry with the later spelling and value, and a lone "-" is an option with the empty name
// that takes "w".
TEST(Args2aa, OptionPairsInOrder) {
  struct Case {
    std::vector<const char*> argv;
    Pairs expected;
  } cases[] = {
      {{"prog", "-config", "8012", "-debug"}, {{"config", "8012"}, {"debug", ""}}},
      {{"prog", "word", "-x"}, {{"x", ""}}},
      {{"prog", "-x", "-5"}, {{"x", ""}, {"5", ""}}},
      {{"prog", "-a", "1", "-A", "2"}, {{"A", "2"}}},
      {{"prog", "--x", "v", "stray", "-", "w"}, {{"-x", "v"}, {"", "w"}}},
      {{"prog"}, {}},
  };
  for (const Case& c : cases) {
    Table aa = adopt(args2aa(int(c.argv.size()), c.argv.data()));
    ASSERT_TRUE(aa);
    EXPECT_EQ(entries(aa.get()), c.expected) << c.argv.size() << " args, second " << c.argv.back();
  }
  // The key was stored as "Server"; the lookup in capitals must still find it.
  const char* argv[] = {"prog", "-Server", "s1"};
  Table aa = adopt(args2aa(3, argv));
  EXPECT_STREQ(static_cast<char*>(aa_get(aa.get(), "SERVER")), "s1");
}

// Neighbouring rows differ in one detail: "x=" directly before the line feed stores nothing, while
// a blank or a carriage return in between stores an empty value. A word without separator is filed
// under "keyonly" with the rest of the input, line ends removed: "flag\nx=1" gives "flagx=1", and
// x=1 is still read as its own record.
TEST(Ini2aa, LooseRecords) {
  struct Case {
    const char* text;
    char recsep, kvsep;
    Map expected;
  } cases[] = {
      {"a=1\nb = two words \n", '\n', '=', {{"a", "1"}, {"b", "two words"}}},
      {"Max-Retries=5", '\n', '=', {{"MaxRetries", "5"}}},
      {"x=\n", '\n', '=', {}},
      {"x= \n", '\n', '=', {{"x", ""}}},
      {"x=\r\n", '\n', '=', {{"x", ""}}},
      {"k=\"v w\" tail", '\n', '=', {{"k", "v w"}}},
      {"\"my key\" : = v", '\n', '=', {{"mykey", "v"}}},
      {"a=1<br>b=<i>2</i>", '\n', '=', {{"a", "1"}, {"b", "2"}}},
      {"x=1<P>y=2<TR>z=3", '\n', '=', {{"x", "1"}, {"y", "2"}, {"z", "3"}}},
      {"<tr><td>Name=Joe</td></tr>", '\n', '=', {{"Name", "Joe"}}},
      {"<b>Speed</b>&EQ;<i>fast</i>", '\n', '=', {{"Speed", "fast"}}},
      {"u=<a href=x>link</a> rest", '\n', '=', {{"u", "<a href=x>link"}}},
      {"<td\nclass=c>Name=Joe\n", '\n', '=', {{"Name", "Joe"}}},
      {"x=a<b\ny=2>z\nw=1", '\n', '=', {{"x", "a<b\ny=2>z"}, {"w", "1"}}},
      {"a=1\nb<x\nc=3", '\n', '=', {{"a", "1"}}},
      {"flag\nx=1", '\n', '=', {{"keyonly", "flagx=1"}, {"x", "1"}}},
      {"; a=b\n[s]", '\n', '=', {{"a", "b"}, {"keyonly", "s]"}}},
      {"a=b=c;d=e", ';', '=', {{"a", "b=c"}, {"d", "e"}}},
      {"Event: Cdr\r\nTime: 12:30:00\r\n", '\n', ':', {{"Event", "Cdr"}, {"Time", "12:30:00"}}},
      {"x=y: z", '\n', ':', {{"y", "z"}}},
      {"", '\n', '=', {}},
  };
  for (const Case& c : cases) {
    Table aa = adopt(aa_new(0));
    EXPECT_EQ(ini2aa(aa.get(), c.text, c.recsep, c.kvsep), 0);
    EXPECT_EQ(as_map(aa.get()), c.expected) << c.text;
  }
}

// Only the first colon of a line separates, so the time in StartTime stays whole. The quotes of
// CallerID stay because more text follows them, "AccountCode: " is stored as empty, and the blank
// line that closes the block adds no entry.
TEST(Ini2aa, AsteriskEventBlock) {
  const char* block =
      "Event: Cdr\r\n"
      "Privilege: cdr,all\r\n"
      "AccountCode: \r\n"
      "Source: 1001\r\n"
      "Destination: 2002\r\n"
      "CallerID: \"Ann Lee\" <1001>\r\n"
      "StartTime: 2024-01-02 12:30:00\r\n"
      "Duration: 65\r\n"
      "Disposition: ANSWERED\r\n"
      "UniqueID: 1704198600.12\r\n"
      "\r\n";
  Table aa = adopt(aa_new(AA_NOCASE));
  ASSERT_EQ(ini2aa(aa.get(), block, '\n', ':'), 0);
  EXPECT_EQ(as_map(aa.get()), (Map{{"Event", "Cdr"},
                                   {"Privilege", "cdr,all"},
                                   {"AccountCode", ""},
                                   {"Source", "1001"},
                                   {"Destination", "2002"},
                                   {"CallerID", "\"Ann Lee\" <1001>"},
                                   {"StartTime", "2024-01-02 12:30:00"},
                                   {"Duration", "65"},
                                   {"Disposition", "ANSWERED"},
                                   {"UniqueID", "1704198600.12"}}));
}

// Every lone word replaces "keyonly" with the rest of the input; pairs named keyonly take
// their turn in between.
TEST(Ini2aa, LoneWordsReplaceKeyonlyInTurn) {
  // Replacing "keyonly" keeps the place it got at w1, second in the order, while its value ends up
  // as the text from w3 onwards.
  Table ordered = adopt(aa_new(AA_ORDERED));
  ASSERT_EQ(ini2aa(ordered.get(), "x=0\nw1\ny=1\nw2\nw3\r\nz=2"), 0);
  EXPECT_EQ(entries(ordered.get()),
            (Pairs{{"x", "0"}, {"keyonly", "w3z=2"}, {"y", "1"}, {"z", "2"}}));

  // In a case-insensitive table "KeyOnly" and "keyonly" are one entry, and the last writer also
  // sets the spelling. The plain table below keeps them as two.
  Table nocase = adopt(aa_new(AA_NOCASE));
  ASSERT_EQ(ini2aa(nocase.get(), "w1\nkeyonly=5\nw2\nKey-Only=6\nw3=7"), 0);
  EXPECT_EQ(as_map(nocase.get()), (Map{{"KeyOnly", "6"}, {"w3", "7"}}));
  Table plain = adopt(aa_new(0));
  ASSERT_EQ(ini2aa(plain.get(), "w1\nkeyonly=5\nw2\nw3\nKeyOnly=6\n"), 0);
  EXPECT_EQ(as_map(plain.get()), (Map{{"KeyOnly", "6"}, {"keyonly", "w3KeyOnly=6"}}));

  // Copying the rest of the input at each of the 100000 words would move about five billion
  // letters, although only the last word's text survives.
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "w\n";
  many += "last";
  Table big = adopt(aa_new(0));
  ASSERT_EQ(ini2aa(big.get(), many.c_str()), 0);
  EXPECT_EQ(as_map(big.get()), (Map{{"keyonly", "last"}}));
}

// The attribute names match in any letter case. A tag with a name but no value stores the empty
// value, a value without a name stores nothing, and a tag nested inside another does not end the
// outer one's attributes.
TEST(Htmlattr2aa, NameAndValueAttributes) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;
    Map expected;
  } cases[] = {
      {"<input name=\"my-field\" value=\"5\"><input name=x>",
       "NAME",
       "VALUE",
       {{"myfield", "5"}, {"x", ""}}},
      {"<p>no tags here</p><select NAME='a b' Value=c>", "NAME", "VALUE", {{"ab", "c"}}},
      {"<option id=k.1 label=v <br> >", "id", "label", {{"k1", "v"}}},
      {"<input value=5", "NAME", "VALUE", {}},
  };
  for (const Case& c : cases) {
    Table aa = adopt(aa_new(0));
    EXPECT_EQ(htmlattr2aa(aa.get(), c.text, c.name, c.value), 0);
    EXPECT_EQ(as_map(aa.get()), c.expected) << c.text;
  }
}

// "Three,three" leaves one entry in the later spelling. An empty text gives an empty table, not
// NULL.
TEST(Tokens2aa, WordSet) {
  struct Case {
    const char* delims;
    const char* text;
    Map expected;
  } cases[] = {
      {" ,", "a, b  c", {{"a", "a"}, {"b", "b"}, {"c", "c"}}},
      {",", " one two ,\r\nThree,three", {{"one two", "one two"}, {"three", "three"}}},
      {",", "", {}},
  };
  for (const Case& c : cases) {
    Table aa = adopt(tokens2aa(c.delims, c.text));
    ASSERT_TRUE(aa) << c.text;
    EXPECT_EQ(as_map(aa.get()), c.expected) << c.text;
  }
}

// A delimiter at the end adds no empty item, but one at the start or between two others does. With
// a blank as delimiter, runs of blanks count as one. Text after a closing quote is joined on and
// the quote stays: "ab"cd becomes ab"cd. An empty delim leaves the whole trimmed text as one item.
TEST(Strsplit, QuotedDelimitedLists) {
  using V = std::vector<std::string>;
  struct Case {
    const char* delim;
    const char* text;
    std::optional<V> expected;
  } cases[] = {
      {",", "a,\"b,c\",,\"x\"\"y\"", V{"a", "b,c", "", "x\"y"}},
      {",", "a,b,", V{"a", "b"}},
      {",", ",a", V{"", "a"}},
      {",", " \t\r\n ", std::nullopt},
      {",", "\"ab\"cd ,e", V{"ab\"cd", "e"}},
      {",", "\"ab\" ,\"\",\"a,b", V{"ab", "", "a,b"}},
      {",", " a b \r\n, c ", V{"a b", "c"}},
      {" ", "a  b \"c d\"  ", V{"a", "b", "c d"}},
      {";x", "1;2", V{"1", "2"}},
      {"", " a,b ", V{"a,b"}},
      {"", "\"a\"b", V{"a\"b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(as_vector(strsplit(c.delim, c.text)), c.expected) << c.text;
    EXPECT_EQ(strsplitcount(c.delim, c.text), c.expected ? int(c.expected->size()) : -1) << c.text;
  }
}

// The underscore ends a name, so "$b_c" gives "b". Both signs of "$$" have no name behind them and
// share the empty key; a sign inside a word, as in "x$1y$z", counts too.
TEST(Keylist, PlaceholderNames) {
  Table aa = adopt(aa_new(0));
  keylist("$a and $b_c, $$ x$1y$z", aa.get());
  EXPECT_EQ(as_map(aa.get()), (Map{{"", ""}, {"1y", ""}, {"a", ""}, {"b", ""}, {"z", ""}}));
}

// A header counts only at the very start of a line, so " [s]" leaves a text without headers, which
// comes back whole. Line ends right after the header are dropped, those before the next header are
// kept.
TEST(Getsection, BodyIsByteExact) {
  const char* ini = "x=1\n[one]\na=1\n[two]\nb=2\n";
  struct Case {
    const char* text;
    const char* name;
    std::string expected;
  } cases[] = {
      {ini, "two", "b=2\n"},
      {ini, "one", "a=1\n"},
      {ini, "three", ""},
      {ini, "ONE", ""},
      {"[]\nk=v\n[s]\nz=1\n", "s", "k=v\n"},
      {" [s]\na=1", "s", " [s]\na=1"},
      {"[s]\r\n\r\na=1\r\n\r\n[t]", "s", "a=1\r\n\r\n"},
      {"[s] tail\n[no\n x[t]\n[t]", "s", " tail\n[no\n x[t]\n"},
      {"[s]", "s", ""},
      {"[a]\nx\n[]\ny", nullptr, "y"},
      {"", "s", ""},
  };
  for (const Case& c : cases) {
    char* body = getsection(c.text, c.name);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(body), c.expected) << c.text << " / " << (c.name ? c.name : "NULL");
    std::free(body);
  }
}

// An escaped parenthesis, the lookbehinds "(?<=" and "(?<!", a name with a hyphen and an unclosed
// name are all passed over.
TEST(Regexgroups, NamedGroups) {
  using V = std::vector<std::string>;
  struct Case {
    std::string regex;
    V expected;
  } cases[] = {
      {"(?<year>[0-9]+)-(?<mon>[0-9]+)", {"year", "mon"}},
      {"\\(?<x>)", {}},
      {"(?<=a)(?<!b)(?<n1>x)(?<bad-name>y)(?<open", {"n1"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(as_vector(regexgroups(c.regex.c_str())), c.expected) << c.regex;

  // One group more than the limit: the surplus is dropped from the end, so the last name kept is
  // g399.
  std::string many;
  for (int i = 0; i < 401; ++i) many += "(?<g" + std::to_string(i) + ">.)";
  auto names = as_vector(regexgroups(many.c_str()));
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 400u);
  EXPECT_EQ(names->back(), "g399");
}

// The pattern asks for source file, line number and function name in the message, so the check has
// to sit in the parser itself and not in something it calls.
TEST(ParsersDeathTest, NullArgumentsAreContractViolations) {
  EXPECT_DEATH(getsection(nullptr, "s"), "parsers\\.cpp:[0-9]+: .*getsection");
  EXPECT_DEATH(htmlattr2aa(nullptr, "<a>"), "parsers\\.cpp:[0-9]+: .*htmlattr2aa");
}

}  // namespace
