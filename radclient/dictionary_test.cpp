/*
 * Loads dictionaries into a radclient and checks what the lookups by name, id and number give
 * back, along with return codes and exact error texts. Most tests build dictionary text, hand it
 * to `loaded`, which writes it to a temporary file and parses it on top of the built-in entries,
 * and then query the client inside. The tests that assemble a dictionary call by call run
 * dict_index themselves before they use the indexed lookups. One test compares the built-in
 * dictionary in both directions with a table on disk.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/aacontext.h"
#include "radclient/radclient_internal.h"
#include "tests/support/tempdir.h"

namespace {

// A client with the built-in dictionary and then the given dictionary file text.
struct loaded {
  // Declared before rc, so it is destroyed after it: the directory object outlives the client that
  // read from it.
  testsupport::TempDir dir;
  radclient rc;
  // What dict_add returned: 0 for a clean load, -1 when a line was refused. It is kept, not
  // asserted here, so that tests can examine failed loads too.
  int result;
  explicit loaded(const std::string& text, bool builtin = true) {
    // EXPECT and not ASSERT: the fatal gtest macros return from the enclosing function and cannot
    // be used in a constructor.
    if (builtin) {
      EXPECT_EQ(rc.dict_builtin(), 0);
    }
    // The name matters: the expected errors end in "of dictionary", the file's base name without
    // its directory.
    std::string path = dir.file("dictionary");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // dict_add opens the file.
    std::ofstream(path) << text;
    result = rc.dict_add(path.c_str());
  }
  // Turns a null error into "(none)", so that tests can compare strings without a null check of
  // their own.
  std::string error() const { return rc.get_error() ? rc.get_error() : "(none)"; }
};

// Counts by walking the linked list. A null vendor counts as 0, so the result of a failed vendor
// lookup may be passed straight in.
int count_attrs(const DICT_VENDOR* v) {
  int n = 0;
  for (const DICT_ATTR* a = v ? v->attrs : nullptr; a; a = a->next) n++;
  return n;
}

// Empty fields between tabs are kept, but one after a final tab is lost: "a\t\tb" gives three
// fields, "a\t" only one. Callers index the result unchecked, so a table row needs all its columns
// filled at the end.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream ss(line);
  std::string part;
  while (std::getline(ss, part, '\t')) f.push_back(part);
  return f;
}

// ---- the built-in dictionary against the product's table --------------------------------

TEST(Dictionary, BuiltinMatchesTheProductTable) {
  radclient rc;
  ASSERT_EQ(rc.dict_builtin(), 0);
  std::ifstream in(std::string(SOURCE_DIR) + "/radclient/testdata/builtin_dictionary.tsv");
  ASSERT_TRUE(in.good());
  // Filled by vendor rows and read with at(), which throws for an unknown name: in the table a
  // vendor row has to stand before the attr and value rows that refer to it.
  std::map<std::string, int> vendor_ids;
  std::map<int, int> attrs_per_vendor, values_per_vendor;
  int vendors = 0;
  std::string line;
  while (std::getline(in, line)) {
    // Skipping empty lines here also guarantees that f[0] exists below.
    if (line.empty() || line[0] == '#') continue;
    auto f = split_tabs(line);
    SCOPED_TRACE(line);
    if (f[0] == "vendor") {
      int id = rc.vendor_get(f[1].c_str());
      ASSERT_GE(id, 0);
      // A "*" in the id column leaves the number open; the vendor must still be found by name.
      if (f[2] != "*") {
        EXPECT_EQ(id, std::stoi(f[2]));
      }
      // Fatal, because the next line dereferences the same result.
      ASSERT_NE(rc.dict_vendor(id), nullptr);
      EXPECT_STREQ(rc.dict_vendor(id)->name, f[1].c_str());
      vendor_ids[f[1]] = id;
      vendors++;
    } else if (f[0] == "attr") {
      int vendor = vendor_ids.at(f[1]);
      const DICT_ATTR* a = rc.dict_getbyid(vendor, std::stoi(f[2]));
      ASSERT_NE(a, nullptr);
      EXPECT_STREQ(a->name, f[3].c_str());
      EXPECT_EQ(a->type, static_cast<uint32_t>(std::stoi(f[4])));
      // Compares pointers, not contents: the search by name and the search by id must end at the
      // same node.
      EXPECT_EQ(rc.dict_get(f[3].c_str(), vendor), a);
      attrs_per_vendor[vendor]++;
    } else if (f[0] == "value") {
      int vendor = vendor_ids.at(f[1]);
      int attr = std::stoi(f[2]), number = std::stoi(f[3]);
      // Each value is checked from number to name and back, so the table cannot list two different
      // names for one number of the same attribute.
      EXPECT_STREQ(rc.value_name(vendor, attr, number), f[4].c_str());
      EXPECT_EQ(rc.value_get(vendor, attr, f[4].c_str()), number);
      values_per_vendor[vendor]++;
    } else if (f[0] == "eap") {
      EXPECT_STREQ(radclient::eap_typename(std::stoi(f[1])), f[2].c_str());
    } else {
      ADD_FAILURE() << "unknown line kind";
    }
  }
  // Nothing beyond the table.
  int listed = 0;
  // The rows above prove that everything listed exists; this walk proves the reverse. For a vendor
  // without rows, operator[] yields 0, so an attribute or value missing from the table makes the
  // counts differ.
  for (const DICT_VENDOR* v = rc.vendors(); v; v = v->next, listed++) {
    SCOPED_TRACE(v->name);
    EXPECT_EQ(count_attrs(v), attrs_per_vendor[static_cast<int>(v->id)]);
    int values = 0;
    for (const DICT_ATTR* a = v->attrs; a; a = a->next)
      for (const DICT_VALUE* val = a->values; val; val = val->next) values++;
    EXPECT_EQ(values, values_per_vendor[static_cast<int>(v->id)]);
  }
  EXPECT_EQ(listed, vendors);
}

// ---- dictionary file lines ------------------------------------------------------------------

struct file_case {
  const char* what;
  std::string text;
  // Expected return value of dict_add.
  int result;
  const char* error;  // null: no error text
};

// Each row gets a fresh client, so neither entries nor an error text carry over from one row to
// the next.
TEST(DictionaryFile, LineKindsAndTheirErrors) {
  // Eight characters longer than the 32 that the error message is expected to quote.
  const std::string long_vendor(40, 'v');
  const std::string long_line = "#" + std::string(1100, 'x') + "\n";
  const file_case cases[] = {
      {"vendor with two fields", "VENDOR Foo\n", -1, "Invalid vendor on line 1 of dictionary"},
      {"vendor with four fields", "VENDOR Foo 12 extra\n", -1,
       "Invalid vendor on line 1 of dictionary"},
      {"vendor id not a number", "VENDOR Foo abc\n", -1, "Invalid vendor on line 1 of dictionary"},
      {"vendor line shorter than the one before", "VENDOR Acme 7000\nVENDOR Foo\n", -1,
       "Invalid vendor on line 2 of dictionary"},
      {"attribute with three fields", "# c\n\nATTRIBUTE X 1\n", -1,
       "Invalid attribute on line 3 of dictionary"},
      {"attribute with six fields", "ATTRIBUTE X 1 string 0 0\n", -1,
       "Invalid attribute on line 1 of dictionary"},
      {"attribute id with a dot", "ATTRIBUTE X 241.1 string\n", -1,
       "Invalid attribute on line 1 of dictionary"},
      {"attribute id in hexadecimal", "ATTRIBUTE X 0x1A string\n", -1,
       "Invalid attribute on line 1 of dictionary"},
      {"attribute id above 32 bits", "ATTRIBUTE X 4294967296 string\n", -1,
       "Invalid attribute on line 1 of dictionary"},
      {"attribute of a word that names no vendor", "ATTRIBUTE X 300 string Nobody\n", -1,
       "Vendor Nobody not found on line 1 of dictionary"},
      {"vendor text cut to 32", "ATTRIBUTE X 300 string " + long_vendor + "\n", -1,
       "Vendor vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv not found on line 1 of dictionary"},
      {"unknown type word", "ATTRIBUTE X 300 strung\n", -1,
       "Type strung not recognized on line 1 of dictionary"},
      {"type -1", "ATTRIBUTE X 300 -1\n", -1, "Type -1 not recognized on line 1 of dictionary"},
      {"type -3 is skipped silently", "ATTRIBUTE X 300 -3\n", 0, nullptr},
      {"undefined vendor number", "ATTRIBUTE X 300 string 999\n", -1,
       "No matching vendor definitions found.  First call vendor_add()"},
      {"value with three fields", "VALUE Service-Type Login\n", -1,
       "Invalid value entry on line 1 of dictionary"},
      {"value number in hexadecimal", "VALUE Service-Type Login 0x1A\n", -1,
       "Invalid value entry on line 1 of dictionary"},
      {"value number with a dot", "VALUE Service-Type Login 1.5\n", -1,
       "Invalid value entry on line 1 of dictionary"},
      {"value of an unknown vendor", "VALUE Service-Type Login 1 Nobody\n", -1,
       "Invalid vendor on line 1 of dictionary"},
      {"value of an unknown attribute", "VALUE No-Such-Attribute Login 1\n", -1,
       "Attribute No-Such-Attribute not found on line 1 of dictionary"},
      {"first error text stays", "VENDOR Foo\nATTRIBUTE X 1\nVALUE X y 1\n", -1,
       "Invalid vendor on line 1 of dictionary"},
      {"long line counts as two", long_line + "VENDOR Bad\n", -1,
       "Invalid vendor on line 3 of dictionary"},
      {"other lines are ignored", "BEGIN-VENDOR Foo\nvendor Foo 12\n \tVENDOR Foo\n", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loaded d(c.text);
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(d.error(), c.error ? c.error : "(none)");
    // Holds for the rows that return 0 as well: type -3 drops its attribute without an error, and
    // the ignored lines define none.
    EXPECT_EQ(d.rc.dict_get_noidx("X", 0), nullptr);
  }
}

TEST(DictionaryFile, MissingFile) {
  radclient rc;
  // A file that cannot be opened gives -2, apart from the -1 for bad lines, and the message
  // carries the whole path.
  EXPECT_EQ(rc.dict_add("/nonexistent/dictionary"), -2);
  EXPECT_STREQ(rc.get_error(), "Error opening dictionary file /nonexistent/dictionary for read");
}

// A longer word that starts with the keyword still counts, as "VENDORS" does. A leading blank or
// different case makes the line an ignored one, not an error, so the load still returns 0.
TEST(DictionaryFile, KeywordIsAPrefixAndCaseMatters) {
  loaded d(
      "VENDORS Acme 7000\n VENDOR Blank 7001\nVendor Lower 7002\nATTRIBUTES Acme-Id 1 integer "
      "Acme\n"
      "VALUES Acme-Id One 1 acme\n");
  ASSERT_EQ(d.result, 0) << d.error();
  EXPECT_EQ(d.rc.vendor_get("Acme"), 7000);
  EXPECT_EQ(d.rc.dict_vendor(7001), nullptr);
  EXPECT_EQ(d.rc.dict_vendor(7002), nullptr);
  EXPECT_STREQ(d.rc.value_name(7000, 1, 1), "One");
}

// The keyword table itself is the parser's; these rows hold what lies beyond it: keywords
// match in any case, "abinary" reads as a string, and a field that is no keyword is read
// as a leading decimal number.
TEST(DictionaryFile, TypeField) {
  // The row "012" expects 0, neither decimal 12 nor octal 10; "4xyz" expects 4, the digits before
  // the first letter.
  const struct {
    const char* field;
    uint32_t type;
  } cases[] = {
      {"ABINARY", DICT_TYPE_STRING},
      {"Integer", DICT_TYPE_INTEGER},
      {"17", 17},
      {"30", 30},
      {"012", 0},
      {"0abc", 0},
      {"4xyz", 4},
  };
  std::string text;
  int id = 1000;
  for (const auto& c : cases) {
    // The first row becomes "ATTRIBUTE T1000 1000 ABINARY". With no vendor field the attribute
    // lands under vendor 0, where the second loop looks for it.
    text += "ATTRIBUTE T" + std::to_string(id) + " " + std::to_string(id) + " " + c.field + "\n";
    id++;
  }
  loaded d(text);
  ASSERT_EQ(d.result, 0) << d.error();
  // Restarts the count: the id is the only link between a row and its attribute, so both loops
  // must walk the rows in the same order.
  id = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const DICT_ATTR* a = d.rc.dict_getbyid(0, id++);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, c.type);
  }
}

// Some vendor and attribute pairs carry a fixed password type whatever the file says. The string
// rows are neighbours of those pairs, such as 9/37 beside 9/36, and show that the rule stops
// there.
TEST(DictionaryFile, ForcedTypes) {
  const struct {
    int vendor, attr;
    uint32_t type;
  } cases[] = {
      {0, 69, DICT_TYPE_TAG_TUNNELPW}, {9, 36, DICT_TYPE_TUNNELPW},
      {311, 16, DICT_TYPE_TUNNELPW},   {311, 17, DICT_TYPE_TUNNELPW},
      {5535, 58, DICT_TYPE_TUNNELPW},  {22472, 32, DICT_TYPE_TUNNELPW},
      {0, 70, DICT_TYPE_STRING},       {9, 37, DICT_TYPE_STRING},
      {311, 18, DICT_TYPE_STRING},
  };
  // Vendor 9 is not declared here and has to come from the built-in dictionary; an ATTRIBUTE line
  // with an undefined vendor number fails the load.
  std::string text = "VENDOR Microsoft 311\nVENDOR Vendor5535 5535\nVENDOR Vendor22472 22472\n";
  for (const auto& c : cases)
    text += "ATTRIBUTE A" + std::to_string(c.vendor) + "-" + std::to_string(c.attr) + " " +
            std::to_string(c.attr) + " string " + std::to_string(c.vendor) + "\n";
  loaded d(text);
  ASSERT_EQ(d.result, 0) << d.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.vendor) + "/" + std::to_string(c.attr));
    ASSERT_NE(d.rc.dict_getbyid(c.vendor, c.attr), nullptr);
    EXPECT_EQ(d.rc.dict_getbyid(c.vendor, c.attr)->type, c.type);
    // Adding directly forces the same.
    EXPECT_EQ(d.rc.dict_add("Again", c.attr, c.vendor, DICT_TYPE_INTEGER), 0);
    // The neighbours change from string to integer, which proves that the second add took effect;
    // the forced pairs keep their type in spite of it.
    EXPECT_EQ(d.rc.dict_getbyid(c.vendor, c.attr)->type,
              c.type == DICT_TYPE_STRING ? DICT_TYPE_INTEGER : c.type);
  }
}

TEST(DictionaryFile, UpdateInPlaceKeepsTheCount) {
  radclient base;
  base.dict_builtin();
  // The count of an untouched client, to compare with the one that loads the extra line.
  int before = count_attrs(base.dict_vendor(0));
  // Id 5 already exists as NAS-Port, so this line renames and retypes that attribute instead of
  // adding a second one.
  loaded d("ATTRIBUTE Port-Number 5 string\n");
  ASSERT_EQ(d.result, 0) << d.error();
  EXPECT_EQ(count_attrs(d.rc.dict_vendor(0)), before);
  const DICT_ATTR* a = d.rc.dict_get("Port-Number", 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->id, 5u);
  EXPECT_EQ(a->type, DICT_TYPE_STRING);
  // The old name must leave the index along with the rename, or it would still lead to the
  // attribute.
  EXPECT_EQ(d.rc.dict_get("NAS-Port", 0), nullptr);
  EXPECT_EQ(d.rc.dict_get("5", 0), a);
}

// A value line names the first attribute of that name in list order, renames included.
TEST(DictionaryFile, ValueLinesFollowRenames) {
  const std::string text =
      "ATTRIBUTE X 500 string\nATTRIBUTE Y 501 string\nATTRIBUTE x 501 string\nVALUE X first 1\n"
      "ATTRIBUTE Z 500 string\nVALUE X second 2\n";
  loaded bad(text + "VALUE Y third 3\n");
  EXPECT_EQ(bad.result, -1);
  EXPECT_STREQ(bad.rc.get_error(), "Attribute Y not found on line 7 of dictionary");
  loaded d(text);
  ASSERT_EQ(d.result, 0) << d.error();
  EXPECT_STREQ(d.rc.dict_get_noidx("500", 0)->values->name, "first");
  EXPECT_STREQ(d.rc.dict_get_noidx("501", 0)->values->name, "second");
}

TEST(DictionaryFile, ValuesGoToTheHeadUntilIndexed) {
  radclient rc;
  // Without the built-in dictionary there is no vendor 0 yet, and the attribute needs one to
  // belong to.
  ASSERT_EQ(rc.vendor_add("Standard", 0), 0);
  ASSERT_EQ(rc.dict_add("Service-Type", 6, 0, DICT_TYPE_INTEGER), 0);
  // All three names share the number 1, so the order seen below cannot come from the numbers.
  for (const char* name : {"Login", "Callback", "Framed"})
    ASSERT_EQ(rc.value_add(name, 1, 6, 0), 0);
  const DICT_ATTR* a = rc.dict_get_noidx("Service-Type", 0);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->values->name, "Framed");
  EXPECT_STREQ(a->values->next->next->name, "Login");
  // Indexing sorts the values by name: Framed, Callback, Login becomes Callback, Framed, Login.
  // The pointer taken before stays usable.
  ASSERT_EQ(rc.dict_index(), 0);
  EXPECT_STREQ(a->values->name, "Callback");
  EXPECT_STREQ(a->values->next->name, "Framed");
  EXPECT_EQ(rc.value_add("X", 1, 99, 0), -1);
  EXPECT_STREQ(rc.get_error(), "AttributeID: 99 VendorID: 0 not found adding X=1");
}

// In these rows the flag is set for two or more values that are each a single bit. The 3 in {1, 2,
// 3} overlaps 1 and 2, {4} is a lone value, and 0 has no bit at all.
TEST(DictionaryFile, BitMaskFlag) {
  const struct {
    std::vector<int> values;
    int bitmask;
  } cases[] = {
      {{1, 2, 4}, 1}, {{1, 2, 3}, 0}, {{4}, 0}, {{8, 16}, 1}, {{0, 1}, 0}, {{}, 0},
  };
  std::string text;
  int id = 2000;
  for (const auto& c : cases) {
    text += "ATTRIBUTE M" + std::to_string(id) + " " + std::to_string(id) + " integer\n";
    for (int v : c.values)
      text += "VALUE M" + std::to_string(id) + " V" + std::to_string(v) + " " + std::to_string(v) +
              "\n";
    id++;
  }
  loaded d(text);
  ASSERT_EQ(d.result, 0) << d.error();
  id = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(d.rc.dict_getbyid(0, id++)->bitmask, c.bitmask);
  }
}

// One bad line, wherever it is, and the dictionary stays as it was: no new vendor or
// attribute, no value on a built-in attribute, no rename of one; what callers already hold
// stays valid.
TEST(DictionaryFile, ALoadWithErrorsChangesNothing) {
  // One line for each kind of change: a new vendor, a new attribute, a value on it, a value on a
  // built-in attribute and a rename of a built-in one.
  const std::string good =
      "VENDOR Acme 7000\nATTRIBUTE Acme-Id 1 integer Acme\nVALUE Acme-Id One 1 Acme\n"
      "VALUE Service-Type Extra-Login 99\nATTRIBUTE Port-Renamed 5 integer\n";
  // With the bad line last, every good line has been read before the error turns up; with it
  // first, good lines follow the error. Neither order may leave a trace.
  for (const std::string& text : {"ATTRIBUTE Broken\n" + good, good + "ATTRIBUTE Broken\n"}) {
    SCOPED_TRACE(text);
    radclient rc;
    ASSERT_EQ(rc.dict_builtin(), 0);
    // Held across the failed load and read afterwards, to show that the node was neither replaced
    // nor renamed.
    const DICT_ATTR* port = rc.dict_get("NAS-Port", 0);
    testsupport::TempDir dir;
    std::ofstream(dir.file("dictionary")) << text;
    EXPECT_EQ(rc.dict_add(dir.file("dictionary").c_str()), -1);
    EXPECT_NE(std::string(rc.get_error()).find("Invalid attribute on line "), std::string::npos);
    EXPECT_EQ(rc.dict_get_noidx("acme-id", 7000), nullptr);
    EXPECT_NE(rc.vendor_get("Acme"), 7000);
    EXPECT_EQ(rc.value_get(0, 6, "Extra-Login"), -1);
    EXPECT_EQ(rc.dict_get("NAS-Port", 0), port);
    EXPECT_STREQ(port->name, "NAS-Port");
    EXPECT_EQ(rc.dict_get_noidx("Port-Renamed", 0), nullptr);
    // Rebuilds the index from the lists, so that anything the failed load had left in them would
    // now surface.
    ASSERT_EQ(rc.dict_index(), 0);
    EXPECT_EQ(rc.dict_get("Acme-Id", 7000), nullptr);
    EXPECT_EQ(rc.dict_vendor(7000), nullptr);
    // The same lines without the bad one go in.
    std::ofstream(dir.file("dictionary")) << good;
    ASSERT_EQ(rc.dict_add(dir.file("dictionary").c_str()), 0) << rc.get_error();
    EXPECT_NE(rc.dict_get("Acme-Id", 7000), nullptr);
    EXPECT_EQ(rc.value_get(0, 6, "Extra-Login"), 99);
    EXPECT_STREQ(rc.dict_getbyid(0, 5)->name, "Port-Renamed");
  }
}

TEST(DictionaryFile, NameIndexPrefersStandardThenFirstVendorName) {
  loaded d(
      "VENDOR Zeta 100\nVENDOR alpha 200\n"
      "ATTRIBUTE Shared-Name 300 string Zeta\nATTRIBUTE Shared-Name 300 integer alpha\n"
      "ATTRIBUTE Common-Name 7 string Zeta\nATTRIBUTE Common-Name 301 integer\n");
  ASSERT_EQ(d.result, 0) << d.error();
  // Reads the index itself, which has one entry per key across all vendors; dict_get would narrow
  // the search to one vendor.
  auto byname = [&](const char* key) {
    return static_cast<DICT_ATTR*>(aa_get(d.rc.name_index, key));
  };
  ASSERT_NE(byname("shared-name"), nullptr);
  // alpha wins although Zeta comes first in the file, because vendors are ranked by name without
  // regard to case.
  EXPECT_EQ(byname("shared-name")->vendor, 200u);
  EXPECT_EQ(byname("300")->vendor, 200u);
  // The standard attribute 301 takes the name from Zeta's attribute 7, although it is defined
  // later.
  EXPECT_EQ(byname("Common-Name")->vendor, 0u);
  EXPECT_EQ(byname("7")->vendor, 0u);  // Framed-Protocol
  EXPECT_EQ(d.rc.dict_get_dashless("SharedName")->vendor, 200u);
  EXPECT_EQ(d.rc.dict_get_dashless("UserName")->id, 1u);
  // The vendor list is sorted: standard first, then by name.
  std::vector<std::string> order;
  for (const DICT_VENDOR* v = d.rc.vendors(); v; v = v->next) order.push_back(v->name);
  EXPECT_EQ(order, (std::vector<std::string>{"Standard", "alpha", "Ascend", "Cisco",
                                             "Norvane-Software", "WISPr", "Zeta"}));
}

TEST(Dictionary, TextIsANumberOnlyWhenAllDigits) {
  // Names that begin with a digit: "3GPP" must not be read as the number 3, neither as a vendor
  // nor at the start of an attribute name.
  loaded d(
      "VENDOR 3GPP 10415\nATTRIBUTE 3GPP-IMSI 1 string 3GPP\nATTRIBUTE 3GPP-Charging-Id 2 integer "
      "3GPP\n"
      "VALUE 3GPP-Charging-Id Zero 0 3GPP\n");
  ASSERT_EQ(d.result, 0) << d.error();
  const int v = 10415;
  EXPECT_EQ(d.rc.dict_get("3GPP-IMSI", v)->id, 1u);
  EXPECT_EQ(d.rc.dict_get_noidx("3GPP-IMSI", v)->id, 1u);
  EXPECT_EQ(d.rc.dict_get("2", v)->id, 2u);
  EXPECT_EQ(d.rc.dict_get_noidx("2", v)->id, 2u);
  // Because of the x this is taken as a name, and no attribute has it; it does not reach attribute
  // 2.
  EXPECT_EQ(d.rc.dict_get("0x2", v), nullptr);
  // The number 0 is an ordinary value with a name, not a sign of "not found".
  EXPECT_STREQ(d.rc.value_name(v, 2, 0), "Zero");
  EXPECT_EQ(d.rc.dict_get("83", 0)->type, DICT_TYPE_TAG_INTEGER);  // Tunnel-Preference
  EXPECT_STREQ(d.rc.dict_get("84", 0)->name, "ARAP-Challenge-Response");
}

TEST(Dictionary, VendorGet) {
  loaded d("VENDOR 3GPP 10415\n");
  // Names match in any case and a text of digits gives its number. Digits mixed with letters, a
  // sign, or a number too large for an int give -1.
  const struct {
    const char* text;
    int id;
  } cases[] = {
      {"3gpp", 10415}, {"Standard", 0}, {"wispr", 14122}, {"311", 311},        {"Nobody", -1},
      {"12abc", -1},   {"-5", -1},      {"", -1},         {"99999999999", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(d.rc.vendor_get(c.text), c.id) << c.text;
}

TEST(Dictionary, LongFieldsAreCut) {
  const std::string name(300, 'n');
  // The VALUE line refers to its attribute by number, so it does not depend on how the long name
  // was cut.
  loaded d("ATTRIBUTE " + name + " 400 string\nVALUE 400 " + name + " 1\n");
  ASSERT_EQ(d.result, 0) << d.error();
  const DICT_ATTR* a = d.rc.dict_getbyid(0, 400);
  ASSERT_NE(a, nullptr);
  // An overlong name is shortened to DICT_NAME_MAX characters and the line still loads without an
  // error.
  EXPECT_EQ(std::string(a->name), name.substr(0, DICT_NAME_MAX));
  EXPECT_EQ(std::string(a->values->name), name.substr(0, DICT_NAME_MAX));
}

TEST(Dictionary, AttrTagged) {
  radclient rc;
  ASSERT_EQ(rc.dict_builtin(), 0);
  rc.vendor_add("Four-Byte", 429);
  rc.vendor_add("Two-Byte", 4846);
  rc.vendor_add("Nested", 8000);
  rc.dict_add("FB-Tagged", 0x010203, 429, DICT_TYPE_TAG_STRING);
  rc.dict_add("FB-Plain", 0x010204, 429, DICT_TYPE_STRING);
  rc.dict_add("TB-Tagged", 0x0102, 4846, DICT_TYPE_TAG_INTEGER);
  rc.dict_add("TB-Plain", 0x0103, 4846, DICT_TYPE_INTEGER);
  rc.dict_add("N-Tlv", 0x0F, 8000, DICT_TYPE_TLV);
  rc.dict_add("N-Plain", 0x10, 8000, DICT_TYPE_OCTETS);
  rc.dict_add("N-Tag-Inner", 0x1002, 8000, DICT_TYPE_TAG_STRING);
  ASSERT_EQ(rc.dict_index(), 0);
  // For vendor 8000 the outer attribute is the leading byte. Undefined ids below the TLV 0x0F
  // count as tagged (0x0F01), while 0x0F itself does not. Below the octets attribute 0x10 the
  // answer is false, except at the defined 0x1002 and beneath it (0x100203). Where nothing on the
  // path is defined, as with 0x110203, the answer is false.
  const struct {
    int vendor, attr;
    bool tagged;
  } cases[] = {
      {0, 64, true},          {0, 81, true},           {0, 69, true},
      {0, 1, false},          {0, 999, false},         {429, 0x010203, true},
      {429, 0x010204, false}, {4846, 0x0102, true},    {4846, 0x0103, false},
      {4846, 0x010300, true}, {8000, 0x0F01, true},    {8000, 0x0F0203, true},
      {8000, 0x1001, false},  {8000, 0x1002, true},    {8000, 0x100203, true},
      {8000, 0x0F, false},    {8000, 0x110203, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rc.attr_tagged(c.vendor, c.attr), c.tagged) << c.vendor << "/" << std::hex << c.attr;
}

TEST(Dictionary, EapTypeNameOutsideTheTable) {
  // Numbers without a name, negative ones included, give the text "N/A" and not null, so the
  // result can be printed directly.
  for (int type : {-1, 46, 255, 1000}) EXPECT_STREQ(radclient::eap_typename(type), "N/A") << type;
}

TEST(Dictionary, FreeAndReload) {
  radclient rc;
  ASSERT_EQ(rc.dict_builtin(), 0);
  // Leaves the client empty but usable: lookups answer "not found" instead of reaching freed
  // nodes, and the same object can load again.
  rc.dict_free();
  EXPECT_EQ(rc.vendors(), nullptr);
  EXPECT_EQ(rc.dict_get("User-Name", 0), nullptr);
  EXPECT_EQ(rc.vendor_get("Cisco"), -1);
  ASSERT_EQ(rc.dict_builtin(), 0);
  EXPECT_NE(rc.dict_get("User-Name", 0), nullptr);
}

}  // namespace
