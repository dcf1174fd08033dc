/*
 * Drives radius_encode directly, without a server or socket, and compares the attribute bytes it
 * writes as hex. The fixture owns one attribute list; a test fills it and calls encode(), which
 * leaves the return code in an optional out-parameter and the error text in the shared message
 * buffer. Expected bytes come partly from a table on disk and partly from literals that cover
 * failed groups, size limits and salts. A test that starts a new list midway frees the old one and
 * nulls the pointer, so that TearDown does not free it again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "radclient/radclient_internal.h"
#include "radclient/testdata/encdec/encdec_table.h"

namespace {

class Encoder : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(rc.dict_builtin(), 0);
    ASSERT_TRUE(encdec::load_dictionary(rc, encdec::dir));
  }
  void TearDown() override { vp_free(list); }

  // Encodes `list` after a 20-byte header into a buffer of `room` bytes; returns the bytes.
  std::string encode(int room = 4096, int* result = nullptr) {
    // The 0xEE fill makes bytes the encoder counts but never writes show up as "ee" in the hex.
    // The 64 spare bytes keep a small overrun inside the vector.
    std::vector<unsigned char> packet(static_cast<size_t>(room) + 64, 0xEE);
    // Goes in as the write offset and comes back as the end, so room includes these 20 bytes: room
    // 25 leaves 5 for attributes.
    int pos = 20;
    int r = rc.radius_encode(list, encdec::secret, encdec::vector, packet.data(), room, &pos,
                             message, sizeof message);
    if (result) *result = r;
    return encdec::to_hex(packet.data() + 20, pos - 20);
  }

  radclient rc;
  VALUE_PAIR* list = nullptr;
  char message[512] = "";
};

TEST_F(Encoder, TableIsBitExactAndKeepsTheCallersOrder) {
  auto cases = encdec::load_cases(encdec::dir);
  // An empty or truncated table would otherwise pass without testing anything.
  ASSERT_GE(cases.size(), 10u);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    vp_free(list);
    list = nullptr;
    ASSERT_EQ(encdec::build_list(rc, tc, list), 0);
    std::vector<VALUE_PAIR*> order;
    for (VALUE_PAIR* vp = list; vp; vp = vp->next) order.push_back(vp);
    memcpy(encdec::fixed_salt, tc.salt, 2);
    // Set for each case, so a fixed salt does not carry over into a case that has none.
    radclient_test_access::set_salt_source(rc, tc.has_salt ? encdec::fixed_salt_source : nullptr);
    int result = 0;
    EXPECT_EQ(encode(4096, &result), tc.hex);
    EXPECT_EQ(result, tc.error);
    // The buffer is not cleared between cases, so a success after a failure also requires the
    // encoder to empty it.
    EXPECT_EQ(message[0] != 0, tc.error != 0) << message;
    std::vector<VALUE_PAIR*> after;
    for (VALUE_PAIR* vp = list; vp; vp = vp->next) after.push_back(vp);
    // Compares node pointers, so relinked or replaced nodes fail even when the bytes are right.
    EXPECT_EQ(after, order);
  }
}

TEST_F(Encoder, FailedGroupsAreReportedAndLeaveNoBytes) {
  const std::string long_text(300, 'x');
  const std::string tlv_child(200, 'y');
  struct {
    const char* what;
    // Lambdas without captures convert to this plain function pointer, which is why the long
    // strings arrive as parameters.
    void (*build)(radclient&, VALUE_PAIR*&, const std::string&, const std::string&);
    // The oversized text and TLV group expect -3; the other cases, the 256-byte password included,
    // expect -4.
    int code;
    const char* named;
  } cases[] = {
      {"comboip of odd size",
       [](radclient& rc, VALUE_PAIR*& l, const std::string&, const std::string&) {
         // Five bytes is neither an IPv4 address (4) nor an IPv6 one (16).
         rc.vp_new(l, nullptr, 0, 0, 8, 24, 0, 5, nullptr);
       },
       -4, "Framed-IP-Address"},
      {"empty text",
       [](radclient& rc, VALUE_PAIR*& l, const std::string&, const std::string&) {
         rc.vp_new(l, nullptr, 0, 0, 18, 0, 0, 0, nullptr);
       },
       -4, "Reply-Message"},
      {"tag-only string",
       [](radclient& rc, VALUE_PAIR*& l, const std::string&, const std::string&) {
         rc.vp_new(l, nullptr, 1, 0, 81, 10, 0, 0, nullptr);
       },
       -4, "Tunnel-Private-Group-ID"},
      {"password of 256 bytes",
       [](radclient& rc, VALUE_PAIR*& l, const std::string&, const std::string&) {
         // One more than a single length byte can hold.
         std::string pw(256, 'p');
         rc.vp_new(l, nullptr, 1, 0, 69, 14, 0, 256, pw.data());
       },
       -4, "Tunnel-Password"},
      {"text above 253 bytes",
       [](radclient& rc, VALUE_PAIR*& l, const std::string& t, const std::string&) {
         rc.vp_append(l, 0, 18, t.c_str());
       },
       -3, "Reply-Message"},
      {"TLV children above 255 bytes",
       [](radclient& rc, VALUE_PAIR*& l, const std::string&, const std::string& c) {
         // Each child fits alone; together their values take 200 + 60 = 260 bytes, so only the
         // group as a whole fails.
         rc.vp_new(l, nullptr, 0, 0, radclient::attrid_push(15, 1), 6, 0, 200, c.data());
         rc.vp_new(l, nullptr, 0, 0, radclient::attrid_push(15, 2), 6, 0, 60, c.data());
       },
       -3, "Test-TLV"},
      {"extended attribute without extended type",
       [](radclient& rc, VALUE_PAIR*& l, const std::string&, const std::string&) {
         rc.vp_new(l, nullptr, 0, 0, 241, 6, 0, 2, "ab");
       },
       -4, "Extended-Attribute-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vp_free(list);
    list = nullptr;
    rc.vp_append(list, 0, 1, "u");
    c.build(rc, list, long_text, tlv_child);
    rc.vp_append_num(list, 0, 5, 1);
    int result = 0;
    // The good attributes on both sides of the failed group must survive, which shows that
    // encoding goes on after an error.
    EXPECT_EQ(encode(4096, &result),
              "0103"
              "75"
              "0506"
              "00000001");
    EXPECT_EQ(result, c.code);
    EXPECT_NE(strstr(message, c.named), nullptr) << message;
  }
}

TEST_F(Encoder, PacketsStayWithinTheirLimit) {
  const std::string text(250, 't');
  for (int i = 0; i < 20; ++i) rc.vp_append(list, 0, 18, text.c_str());
  rc.vp_append(list, 0, 1, "late");
  int result = 0;
  // The room offered exceeds 4,096, so the encoder's own packet limit must stop it: 20 + 16 * 252
  // = 4052, and a 17th text would reach 4304.
  std::string bytes = encode(5120, &result);
  // 16 whole Reply-Messages fit under 4,096 bytes; the User-Name after them still does.
  EXPECT_EQ(bytes.size() / 2, 16u * 252 + 6);
  EXPECT_EQ(bytes.substr(bytes.size() - 12), "01066c617465");
  EXPECT_EQ(result, -6);
  EXPECT_NE(strstr(message, "Reply-Message"), nullptr) << message;

  // A buffer with room for part of a group receives none of it.
  vp_free(list);
  list = nullptr;
  rc.vp_append(list, 0, 1, "abcdef");
  rc.vp_append(list, 0, 1, "x");
  // "abcdef" needs 8 bytes and is dropped whole; "x" needs 3 and fits in the 5 available.
  EXPECT_EQ(encode(20 + 5, &result), "010378");
  EXPECT_EQ(result, -6);

  vp_free(list);
  list = nullptr;
  EXPECT_EQ(encode(4096, &result), "");
  EXPECT_EQ(result, 0);
}

TEST_F(Encoder, TunnelPasswordsGetFreshDistinctSalts) {
  // 15 characters fill one 16-byte block with the length byte; 16 need two.
  rc.vp_append(list, 1, 0, 69, "fifteen-chars-x");
  rc.vp_append(list, 2, 0, 69, "sixteen-chars-xy");
  for (int i = 0; i < 40; ++i) rc.vp_append(list, 3, 0, 69, "same");
  std::string bytes = encode();
  auto raw = encdec::from_hex(bytes);
  ASSERT_EQ(raw[1], 2 + 1 + 18);
  // The first attribute takes 21 bytes, so this is the second one's length: header 2, tag 1, salt
  // 2 and two 16-byte blocks, 37 in total.
  ASSERT_EQ(raw[21 + 1], 2 + 1 + 34);
  std::vector<int> salts;
  for (size_t at = 0; at < raw.size(); at += raw[at + 1]) {
    ASSERT_EQ(raw[at], 69);
    // Offset 3 skips type, length and tag; the salt's first byte must have its top bit set.
    EXPECT_TRUE(raw[at + 3] & 0x80);
    salts.push_back(raw[at + 3] << 8 | raw[at + 4]);
  }
  ASSERT_EQ(salts.size(), 42u);
  // std::unique only finds adjacent duplicates, so the salts must be sorted first.
  std::sort(salts.begin(), salts.end());
  EXPECT_EQ(std::unique(salts.begin(), salts.end()), salts.end());
}

}  // namespace
