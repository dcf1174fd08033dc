/*
 * Checks that values appended to an attribute list get the type, size and content their dictionary
 * entry calls for, that refused values add no node, and that the finders read back what was
 * stored. Before each test the fixture fills and indexes a dictionary, since appending looks up
 * the attribute's type there. Tests then append to the shared list and inspect its nodes directly,
 * as displayed text, or as encoded packet bytes. Table tests empty the list before each row, so
 * the head is always the row's own node.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "radclient/radclient_internal.h"
#include "radclient/testdata/encdec/encdec_table.h"

namespace {

class AttrList : public ::testing::Test {
protected:
  // The last argument of dict_add is the type code that the tables below expect in a node.
  // Indexing follows once all entries are in.
  void SetUp() override {
    ASSERT_EQ(rc.dict_builtin(), 0);
    ASSERT_TRUE(encdec::load_dictionary(rc, encdec::dir));
    ASSERT_EQ(rc.dict_add("Test-Combo", 200, 0, 24), 0);
    ASSERT_EQ(rc.dict_add("Test-Signed", 201, 0, 29), 0);
    ASSERT_EQ(rc.dict_add("Test-Octets", 202, 0, 6), 0);
    ASSERT_EQ(rc.dict_add("Test-Int64", 203, 0, 8), 0);
    ASSERT_EQ(rc.dict_add("Test-Int16", 204, 0, 25), 0);
    ASSERT_EQ(rc.dict_add("Test-Int8", 205, 0, 26), 0);
    ASSERT_EQ(rc.dict_add("Test-Tag-Date", 206, 0, 13), 0);
    ASSERT_EQ(rc.dict_index(), 0);
  }
  // The list is still null if a setup assertion failed or nothing was appended.
  void TearDown() override { vp_free(list); }
  radclient rc;
  VALUE_PAIR* list = nullptr;
};

// Attribute 200 is declared as type 24, yet its rows expect 2 or 5, because the text picks the
// address family. The "0a0" row shows the characters '0', 'a', '0' as 30 61 30, since an odd digit
// count is not hexadecimal. The "localhost" row relies on the machine's resolver.
TEST_F(AttrList, TextIsStoredByDictionaryType) {
  struct {
    int attr;
    const char* text;
    int type;
    int size;
    const char* shown;
  } cases[] = {
      {5, "12abc", 1, 4, "12"},
      {5, "abc", 1, 4, "0"},
      {201, "-7", 29, 4, "-7"},
      {203, "-1", 8, 8, "18446744073709551615"},
      {204, "70000", 25, 2, "70000"},  // stored as given; the encoder sends the low 16 bits
      {4, "10.1.2.3", 2, 4, "10.1.2.3"},
      {4, "localhost", 2, 4, "127.0.0.1"},
      {98, "::ffff:10.1.2.3", 5, 16, "::ffff:10.1.2.3"},
      {97, "2001:db8::/32", 9, 18, "2001:db8::/32"},
      {200, "10.1.2.3", 2, 4, "10.1.2.3"},
      {200, "::1", 5, 16, "::1"},
      {202, "0x0A0B", 6, 2, "0a0b"},
      {202, "0a:0b", 6, 2, "0a0b"},
      {202, "0a0", 6, 3, "306130"},
      {202, "hello", 6, 5, "68656c6c6f"},
      {69, "2024", 14, 4, "2024"},  // a password of digits is text
      {69, "0a:0b", 14, 5, "0a:0b"},
      {69, "0x41", 14, 1, "A"},  // hexadecimal only when it says so
      {1, "0a0b", 0, 4, "0a0b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    vp_free(list);
    // vp_free leaves the pointer itself unchanged, and the next append would follow it.
    list = nullptr;
    char text[64];
    // Row texts must stay below 64 characters.
    strcpy(text, c.text);
    ASSERT_EQ(rc.vp_append(list, 0, c.attr, text), 0);
    EXPECT_STREQ(text, c.text);  // the caller's text is never decoded in place
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->type, c.type);
    EXPECT_EQ(list->size, c.size);
    EXPECT_EQ(encdec::show_value(list), c.shown);
  }
}

TEST_F(AttrList, RefusalsLeaveTheListAlone) {
  // One node goes in first, so the final checks show that refusals neither add to a filled list
  // nor drop from it.
  ASSERT_EQ(rc.vp_append(list, 0, 1, "kept"), 0);
  EXPECT_EQ(rc.vp_append(list, 0, 250, "unknown attribute"), -1);
  EXPECT_EQ(rc.vp_append(list, 77, 1, "unknown vendor"), -1);
  // The .invalid domain is reserved and never resolves.
  EXPECT_EQ(rc.vp_append(list, 0, 4, "no-such-host.invalid"), -1);
  // A well-formed address, but equal to the resolver helper's failure value.
  EXPECT_EQ(rc.vp_append(list, 0, 4, "0.0.0.0"), -1);
  EXPECT_EQ(rc.vp_append(list, 0, 98, "10.1.2.3"), -1);
  // Raw bytes are refused for an integer attribute, and below a number for an IPv6 one.
  EXPECT_EQ(rc.vp_append(list, 0, 5, "\x01\x02", 2), -1);
  EXPECT_EQ(rc.vp_append_num(list, 0, 98, 1), -1);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->next, nullptr);
}

TEST_F(AttrList, NumbersAndFinders) {
  ASSERT_EQ(rc.vp_append_num(list, 0, 1, 42), 0);                // text attribute: "42"
  // The number has 33 bits set: attribute 5 keeps 0xFFFFFFFF, while 203 keeps them all.
  ASSERT_EQ(rc.vp_append_num(list, 0, 5, 0x1FFFFFFFFull), 0);    // low 32 bits
  ASSERT_EQ(rc.vp_append_num(list, 0, 203, 0x1FFFFFFFFull), 0);  // all 64
  // With five arguments the tag comes first: tag 3, vendor 0, attribute 64, number 13.
  ASSERT_EQ(rc.vp_append_num(list, 3, 0, 64, 13), 0);            // tagged
  ASSERT_EQ(rc.vp_append(list, 0, 201, "-1"), 0);
  ASSERT_EQ(rc.vp_append(list, 0, 27, "4294967295"), 0);
  // The explicit length keeps the leading zero byte, at which a C string would end.
  ASSERT_EQ(rc.vp_append(list, 0, 25, "\x00\x01", 2), 0);

  char* data = nullptr;
  EXPECT_TRUE(radclient::vp_finddata(list, 0, 1, &data));
  EXPECT_STREQ(data, "42");
  uint32_t v32 = 1;
  EXPECT_TRUE(radclient::vp_findint(list, 0, 5, &v32));
  EXPECT_EQ(v32, 0xFFFFFFFFu);
  // The variable still holds 0xFFFFFFFF here, so the zero after it proves that a miss overwrites
  // the output.
  EXPECT_FALSE(radclient::vp_findint(list, 0, 6, &v32));
  EXPECT_EQ(v32, 0u);
  uint64_t v64 = 0;
  EXPECT_TRUE(radclient::vp_findint64(list, 0, 203, &v64));
  EXPECT_EQ(v64, 0x1FFFFFFFFull);
  EXPECT_TRUE(radclient::vp_findint64(list, 0, 201, &v64));
  // Attributes 201 and 27 hold the same 32 bits; only the signed one comes back as -1.
  EXPECT_EQ(static_cast<int64_t>(v64), -1);
  EXPECT_TRUE(radclient::vp_findint64(list, 0, 27, &v64));
  EXPECT_EQ(v64, 4294967295ull);
  VALUE_PAIR* tagged = radclient::vp_find(list, 0, 64);
  ASSERT_NE(tagged, nullptr);
  EXPECT_EQ(tagged->tag, 3);
  VALUE_PAIR* raw = radclient::vp_find(list, 0, 25);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->size, 2);
  EXPECT_EQ(raw->data[1], 1);
  // The terminator lies just past `size`.
  EXPECT_EQ(raw->data[2], 0);
}

// Numbers for the types without a 32-bit slot of their own keep their decimal text beside
// the low 32 bits, and still go out in the type's wire form.
TEST_F(AttrList, NumbersOfOtherTypesKeepTheirTextAndEncodeByType) {
  // The wire bytes follow from the number: 1700000000 is 0x6553F100, sent after its tag 2; 0x12345
  // keeps its low 16 bits, 0x2345; 300 is 0x12C and keeps 0x2C. Type 24 stays 24 here, unlike with
  // text.
  struct {
    int attr;
    int tag;
    uint64_t number;
    int type;
    const char* text;
    std::vector<uint8_t> wire;  // the attribute's value bytes
  } cases[] = {
      {206, 2, 1700000000, 13, "1700000000", {2, 0x65, 0x53, 0xF1, 0x00}},
      {200, 0, 0x0A010203, 24, "167838211", {10, 1, 2, 3}},
      {200, 0, 0x7F000001, 24, "2130706433", {127, 0, 0, 1}},
      {204, 0, 0x12345, 25, "74565", {0x23, 0x45}},
      {205, 0, 300, 26, "300", {0x2C}},
      {201, 0, 0xFFFFFFFF, 29, "4294967295", {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    vp_free(list);
    list = nullptr;
    ASSERT_EQ(rc.vp_append_num(list, c.tag, 0, c.attr, c.number), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->type, c.type);
    ASSERT_NE(list->data, nullptr);
    EXPECT_EQ(std::string(list->data, size_t(list->size)), c.text);
    EXPECT_EQ(list->value.integer, uint32_t(c.number));
    unsigned char packet[64] = {};
    const unsigned char vector[16] = {};
    // Encoding starts behind the 20-byte packet header. The attribute number lands at 20, its
    // length at 21 and the value from 22, so the length counts two bytes more than the value.
    int pos = 20;
    ASSERT_EQ(rc.radius_encode(list, "s", vector, packet, sizeof packet, &pos), 0);
    ASSERT_EQ(pos, 22 + int(c.wire.size()));
    EXPECT_EQ(packet[20], c.attr);
    EXPECT_EQ(packet[21], 2 + c.wire.size());
    EXPECT_EQ(std::vector<uint8_t>(packet + 22, packet + pos), c.wire);
  }
}

}  // namespace
