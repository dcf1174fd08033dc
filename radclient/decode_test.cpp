/*
 * Exercises the RADIUS decoder from raw bytes to attribute lists, checking the return code, the
 * list produced and the error text together. Most tests write attributes as hex, wrap them in a
 * packet, decode into the fixture's list and compare the names, values or tags found there. The
 * fixture's record carries the secret, the role and the message buffer into each call, so those
 * are set or cleared before decoding. Signature tests build their own packets, because the HMAC
 * has to cover chosen header bytes. The dump tests go through hex_decode, which takes bare
 * attributes and uses neither the record nor its secret.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/md5.h"
#include "radclient/radclient_internal.h"
#include "radclient/testdata/encdec/encdec_table.h"

namespace {

// GoogleTest builds a new fixture for each test, so a secret, role or dictionary entry changed by
// one test does not reach the next.
class Decoder : public ::testing::Test {
protected:
  void SetUp() override {
    // A failed ASSERT here skips the test body, so no test runs with only part of its dictionary
    // loaded.
    ASSERT_EQ(rc.dict_builtin(), 0);
    ASSERT_TRUE(encdec::load_dictionary(rc, encdec::dir));
    // Clearing comes first because it would wipe the server pointer and the secret set below. It
    // also leaves role at 0, which the tests keep unless they set their own.
    memset(&rec, 0, sizeof rec);
    rec.server = &server;
    strcpy(rec.secret, encdec::secret);
  }
  void TearDown() override { vp_free(list); }

  // Decodes a packet of the given code holding the attribute bytes `hex`.
  int decode(const std::string& hex, int code = 2) {
    auto packet = encdec::request_packet(encdec::from_hex(hex));
    packet[0] = static_cast<unsigned char>(code);
    // A test may decode many times, so the previous result is released here and the last one in
    // TearDown. Pointers taken from list are invalid after the next call.
    vp_free(list);
    list = nullptr;
    // With the buffer emptied, an empty message after the call means this decode reported nothing,
    // not that older text was overlooked.
    rec.message[0] = 0;
    return rc.packet_decode(&rec, encdec::vector, packet.data(), static_cast<int>(packet.size()),
                            list);
  }

  // Joins the names in list order, so a comparison checks order and duplicates as well as
  // presence. An empty list gives an empty string.
  std::string names() const {
    std::string s;
    for (VALUE_PAIR* vp = list; vp; vp = vp->next)
      s += std::string(s.empty() ? "" : ",") + vp->name;
    return s;
  }

  radclient rc;
  RA_PARMS rec;
  RA_SERVER server;
  // Owned by the fixture; null when nothing has been decoded.
  VALUE_PAIR* list = nullptr;
};

TEST_F(Decoder, GivesBackEveryEncodedList) {
  for (const auto& tc : encdec::load_cases(encdec::dir)) {
    SCOPED_TRACE(tc.name);
    VALUE_PAIR* sent = nullptr;
    ASSERT_EQ(encdec::build_list(rc, tc, sent), 0);
    {
      // The list as it went out: comboip values take their address type when encoded.
      std::vector<unsigned char> scratch(radclient::packet_max);
      // Encoding starts after the 20-byte RADIUS header. The bytes written are thrown away, since
      // this call is made for its effect on the sent nodes.
      int pos = 20;
      rc.radius_encode(sent, encdec::secret, encdec::vector, scratch.data(), radclient::packet_max,
                       &pos);
    }
    ASSERT_EQ(decode(tc.hex, 1), 0) << rec.message;
    EXPECT_STREQ(rec.message, "");
    // Packet order is the grouped order, so every sent node is matched by its ids and tag.
    std::vector<VALUE_PAIR*> got;
    // These are borrowed pointers; the nodes still belong to list.
    for (VALUE_PAIR* vp = list; vp; vp = vp->next) got.push_back(vp);
    size_t expected = 0;
    for (VALUE_PAIR* s = sent; s; s = s->next) {
      if (tc.error && s->size == 300) continue;  // the group that failed to encode
      ++expected;
      VALUE_PAIR* match = nullptr;
      // Iterating by reference lets a matched slot be set to null, so each decoded node can
      // satisfy one sent node only. Two equal attributes sent therefore need two decoded.
      for (VALUE_PAIR*& g : got) {
        // A child of a TLV that was sent without a tag comes back with its group number.
        bool tag_ok = g && (g->tag == s->tag || (s->tag == 0 && g->tag >= 10));
        if (g && g->vendor == s->vendor && g->attribute == s->attribute && tag_ok) {
          match = g;
          g = nullptr;
          break;
        }
      }
      ASSERT_NE(match, nullptr) << s->vendor << "/" << s->attribute;
      std::string sent_value = encdec::show_value(s), got_value = encdec::show_value(match);
      EXPECT_EQ(got_value, sent_value) << match->name;
      EXPECT_EQ(match->type, s->type) << match->name;
    }
    // Every sent node has found a partner by now, so a larger count here means the decoder
    // produced extra attributes.
    EXPECT_EQ(got.size(), expected);
    vp_free(sent);
  }
}

TEST_F(Decoder, FramingAndValueErrors) {
  // clang-format off
  struct {
    const char* what;
    // Attribute bytes without the packet header. For example 010375 is type 1, length 3, value
    // "u"; the length counts its own two header bytes, so 0501 leaves a value length of 1 - 2 =
    // -1.
    const char* hex;
    // Broken framing at the top level gives -1 and ends decoding. A fault inside a container or in
    // a single value gives 0: that attribute is dropped and the ones after it are still decoded.
    int result;
    // What must survive in list, including attributes decoded before a -1.
    const char* names;
    // Pairs such as 7/0 are bytes wanted and bytes left: 0109 asks for 9 - 2 = 7 with none
    // remaining. When a case meets several errors, the last one is expected, as in the reassembly
    // case with two mismatches.
    const char* message;
  } cases[] = {
      {"length byte 1 stops the packet", "010375" "0501" "010378", -1, "User-Name",
       "Length of decoded attribute value is less than the minimum required framing length (-1)"},
      {"length past the packet", "010375" "0109", -1, "User-Name",
       "Container for attribute value is smaller than requested (7/0)"},
      {"short vendor-specific is dropped alone", "1a05000000" "010375", 0, "User-Name",
       "Container (AID:26 VID:0) not large enough for vendor id field 4/3"},
      {"vendor sub-attribute runs past its container", "1a0900000009010541" "010375", 0, "User-Name",
       "Container for attribute value is smaller than requested (3/1)"},
      {"integer of three bytes", "0505000001" "010375", 0, "User-Name",
       "Invalid attribute length for NAS-Port.  Actual: 3 bytes, Expected: 4 bytes"},
      {"IPv6 address of four bytes", "62060a000001", 0, "",
       "IPv6 attribute Login-IPv6-Host has an invalid length. Actual: 4 bytes, Expected: 16 bytes"},
      {"8-bit integer of two bytes", "1a0d000060b5010700" "02040001", 0, "",
       "8-bit integer attribute WiMAX-Accounting-Capabilities has an invalid length.  Actual: 2 bytes, "
       "Expected: 1 byte"},
      {"tag_integer without a tag", "4002" "010375", 0, "User-Name",
       "Container (AID:64 VID:0) not large enough for tag field 1/0"},
      {"two Cisco sub-attributes", "1a0e00000009" "18044142" "18044243", 0, "h323-conf-id,h323-conf-id", ""},
      {"long extended pieces are joined", "f5060180" "4142" "f5060100" "4344", 0, "Unknown-Attribute-V0-A62721",
       ""},
      {"a foreign piece breaks the reassembly", "f5060180" "4142" "f5060200" "4344" "010375", 0, "User-Name",
       "Fragment reassembly failed. Expecting AID:62721 VID:0 (frag len:2) received AID:62722 VID:0 (Len:2)"},
      {"the rest of a broken reassembly is not taken for a whole value",
       "f5060180" "4142" "f5060200" "4344" "f5060100" "4546" "010375", 0, "User-Name",
       "Fragment reassembly failed. Expecting AID:62722 VID:0 (frag len:2) received AID:62721 VID:0 (Len:2)"},
      {"a reassembly without its last piece", "f5060180" "4142", 0, "",
       "Fragment reassembly incomplete: AID:62721 VID:0 ended without its last fragment"},
      {"TLV children get their group numbers", "0f05010341" "0f05020342", 0,
       "Unknown-Attribute-V0-A3841,Unknown-Attribute-V0-A3842", ""},
      {"extended vendor-specific without vendor", "f104" "1a00", 0, "",
       "Container (AID:241 VID:0) not large enough for vendor id field 4/1"},
      {"unknown type from the dictionary", "0c0600000001" "010375", 0, "User-Name",
       "Attribute Test-Type-17 has unrecognized attribute type 17"},
  };
  // clang-format on
  ASSERT_EQ(rc.dict_add("Test-Type-17", 12, 0, 17), 0);
  // The entry just added gives attribute 12 a type the decoder has no handling for, which the 0c06
  // case relies on. Indexing follows the addition and comes before the first decode.
  ASSERT_EQ(rc.dict_index(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode(c.hex), c.result);
    EXPECT_EQ(names(), c.names);
    EXPECT_STREQ(rec.message, c.message);
  }
  // Names alone do not show grouping, so the tags are checked here: the first TLV's child gets 10
  // and the second's gets 20.
  decode(
      "0f05010341"
      "0f05020342");
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->next, nullptr);
  EXPECT_EQ(list->tag, 10);
  EXPECT_EQ(list->next->tag, 20);
  // The flag byte 80 marks a piece with more to follow and 00 the last one, so 4142 and 4344 must
  // come back as a single four-byte value.
  decode(
      "f5060180"
      "4142"
      "f5060100"
      "4344");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::string(list->data, static_cast<size_t>(list->size)), "ABCD");
}

TEST_F(Decoder, TunnelPasswordNeedsTheRightSecret) {
  // Type 69, length 21, tag 1, salt 8001, then one 16-byte encrypted block. Decrypted, the block
  // holds a length byte of 9, the password and padding.
  const std::string hex = "45d2bcf569c4eaa4c9720843d5eda47437f9ee00ea";
  EXPECT_EQ(decode(hex), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->data, "secret-pw");
  EXPECT_EQ(list->size, 9);
  EXPECT_EQ(list->tag, 1);

  // The wrong key turns the length byte into 61, more than the 18 bytes of salt and ciphertext,
  // which is how the mismatch shows. The attribute is dropped, yet the User-Name after it still
  // decodes.
  strcpy(rec.secret, "testing124");
  EXPECT_EQ(decode(hex + "010375"), 0);
  EXPECT_EQ(names(), "User-Name");
  EXPECT_STREQ(rec.message,
               "Tunnel password size error. Decoded password length (61) larger than attribute "
               "size (18). Verify "
               "secrets match.");

  // Length 6 less type, length, tag and two salt bytes leaves 1 byte of ciphertext, not a whole
  // block; the next case leaves 0. Both fail on size, so the secret still in force does not
  // matter.
  EXPECT_EQ(decode("4506018001ff"), 0);
  EXPECT_STREQ(rec.message, "Tunnel password size error. (1) Must be a multiple of 16");
  EXPECT_EQ(decode("4505018001"), 0);
  EXPECT_STREQ(rec.message, "Tunnel password size error. (0) Attribute is too small");
}

// Message-Authenticator over a reply: HMAC-MD5 with `auth_in_hmac` in the authenticator
// field; `after` (hex) follows the Message-Authenticator and is signed with it.
std::vector<unsigned char> signed_packet(int code, const unsigned char* auth_in_hmac,
                                         const char* secret, const char* after = "") {
  std::vector<unsigned char> attrs =
      encdec::from_hex(std::string("010375"
                                   "5012"
                                   "00000000000000000000000000000000") +
                       after);
  auto packet = encdec::request_packet(attrs);
  packet[0] = static_cast<unsigned char>(code);
  // Copied once the code and length are final, because the HMAC covers them. The digest field is
  // still zero at this point, as the calculation requires.
  std::vector<unsigned char> copy = packet;
  memcpy(&copy[4], auth_in_hmac, 16);
  unsigned char digest[16];
  hmac_md5(copy.data(), static_cast<int>(copy.size()), secret, static_cast<int>(strlen(secret)),
           digest);
  // Offset 25 is the 20-byte header, the 3-byte User-Name and the 2-byte type and length of the
  // Message-Authenticator.
  memcpy(&packet[25], digest, 16);
  memset(&packet[4], 0x5A, 16);  // the reply's own authenticator differs from the request's
  return packet;
}

TEST_F(Decoder, MessageAuthenticator) {
  static const unsigned char zeros[16] = {0};
  static const unsigned char other[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const char* const wrong = "Incorrect message authenticator (check shared secrets)";
  struct {
    const char* what;
    int role;  // of the record: the request that was answered
    int code;
    // The 16 bytes signed in the authenticator field. An Access-Accept must use the request's
    // authenticator; replies to accounting, CoA and disconnect requests may use that or zeros; the
    // two requests, with role 0, are expected to use zeros.
    const unsigned char* auth;
    const char* secret;
    // Malformed bytes placed here show the order of checks: a bad signature is reported ahead of
    // the framing error, which appears only once the signature matches.
    const char* after;
    int result;
    const char* message;
  } cases[] = {
      {"Access-Accept signed over the request authenticator", RA_ROLE_AUTH, 2, encdec::vector,
       "testing123", "", 0, ""},
      {"Access-Accept with another secret", RA_ROLE_AUTH, 2, encdec::vector, "other", "", -1,
       wrong},
      {"Access-Accept signed over zeros", RA_ROLE_AUTH, 2, zeros, "testing123", "", -1, wrong},
      {"forged Access-Accept with a malformed attribute after it", RA_ROLE_AUTH, 2, encdec::vector,
       "other", "0501", -1, wrong},
      {"forged Access-Accept with an attribute running past the packet", RA_ROLE_AUTH, 2,
       encdec::vector, "other", "0109", -1, wrong},
      {"signed Access-Accept with a malformed attribute after it", RA_ROLE_AUTH, 2, encdec::vector,
       "testing123", "0501", -1,
       "Length of decoded attribute value is less than the minimum required framing length (-1)"},
      {"Accounting-Response signed over zeros", RA_ROLE_ACCT, 5, zeros, "testing123", "", 0, ""},
      {"Accounting-Response signed over the request authenticator", RA_ROLE_ACCT, 5, encdec::vector,
       "testing123", "", 0, ""},
      {"Accounting-Response signed over anything else", RA_ROLE_ACCT, 5, other, "testing123", "",
       -1, wrong},
      {"Accounting-Response with another secret", RA_ROLE_ACCT, 5, zeros, "other", "", -1, wrong},
      {"CoA-ACK signed over zeros", RA_ROLE_COA, 44, zeros, "testing123", "", 0, ""},
      {"CoA-NAK signed over the request authenticator", RA_ROLE_COA, 45, encdec::vector,
       "testing123", "", 0, ""},
      {"CoA-ACK with another secret", RA_ROLE_COA, 44, encdec::vector, "other", "", -1, wrong},
      {"Disconnect-ACK signed over zeros", RA_ROLE_DISCONNECT, 41, zeros, "testing123", "", 0, ""},
      {"Disconnect-NAK signed over the request authenticator", RA_ROLE_DISCONNECT, 42,
       encdec::vector, "testing123", "", 0, ""},
      {"Disconnect-ACK signed over anything else", RA_ROLE_DISCONNECT, 41, other, "testing123", "",
       -1, wrong},
      {"Disconnect-Request signed over zeros", 0, 40, zeros, "testing123", "", 0, ""},
      {"CoA-Request signed over its authenticator", 0, 43, encdec::vector, "testing123", "", -1,
       wrong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto packet = signed_packet(c.code, c.auth, c.secret, c.after);
    vp_free(list);
    list = nullptr;
    rec.message[0] = 0;
    rec.role = c.role;
    EXPECT_EQ(rc.packet_decode(&rec, encdec::vector, packet.data(), static_cast<int>(packet.size()),
                               list),
              c.result);
    EXPECT_STREQ(rec.message, c.message);
    // A failed signature must leave no attributes at all, while a framing error in a correctly
    // signed packet returns -1 but keeps the User-Name decoded before it.
    EXPECT_EQ(list != nullptr, c.result == 0 || strcmp(c.message, wrong) != 0);
  }
  rec.role = 0;
  EXPECT_EQ(decode("010375"
                   "5007"
                   "0102030405"),
            -1);
  EXPECT_STREQ(rec.message, "Message authenticator length is invalid.  Expected:16 Actual:5");
  // The User-Name precedes the bad attribute, yet nothing is handed back, unlike an ordinary
  // framing error.
  EXPECT_EQ(list, nullptr);
}

TEST_F(Decoder, PacketLengthIsChecked) {
  auto packet = encdec::request_packet(encdec::from_hex("010375"));
  // Raises the length in the header from 23 to 24 while the buffer stays at 23 bytes.
  packet[3] = static_cast<unsigned char>(packet[3] + 1);
  EXPECT_EQ(
      rc.packet_decode(&rec, encdec::vector, packet.data(), static_cast<int>(packet.size()), list),
      -1);
  EXPECT_STREQ(
      rec.message,
      "Received RADIUS packet size is smaller than the packet header length. Header:24 Packet:23");
  EXPECT_EQ(list, nullptr);
}

TEST_F(Decoder, HexDump) {
  struct {
    const char* text;
    const char* names;
    const char* first_value;
    const char* message;
    bool whole = true;  // decoded to its end
  } cases[] = {
      {"01 07 61 6c 69 63 65", "User-Name", "alice", ""},
      {"0107616C696365\n0506:00000007", "User-Name,NAS-Port", "alice", ""},
      {"01 03 4 1", "User-Name", "", ""},  // "4 " is one byte, 0; a last lone digit is none
      {"45d2bcf569c4eaa4c9720843d5eda47437f9ee00ea", "Tunnel-Password", "??????????????????", ""},
      // Without the secret the signature is only reported; the attributes are still shown.
      {"010375 5012 00000000000000000000000000000000", "User-Name,Message-Authenticator", "u",
       "Incorrect message authenticator (check shared secrets)"},
      // An attribute longer than the dump: those before it are listed, the dump is not whole.
      {"010375 01ff 61", "User-Name", "u",
       "Container for attribute value is smaller than requested (253/1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    VALUE_PAIR* out = nullptr;
    // Starts as a heap string with old text, so the comparison below proves it was replaced, even
    // when the new message is empty. The caller releases the result with free.
    char* message = strdup("old");
    // Starts as the opposite of the expected value, so the check passes only if hex_decode writes
    // it.
    bool whole = !c.whole;
    // The result is 0 even for a cut-off dump; the trouble shows in message and whole.
    EXPECT_EQ(rc.hex_decode(c.text, out, &message, &whole), 0);
    EXPECT_EQ(whole, c.whole);
    std::string got;
    for (VALUE_PAIR* vp = out; vp; vp = vp->next)
      got += std::string(got.empty() ? "" : ",") + vp->name;
    EXPECT_EQ(got, c.names);
    if (c.first_value) {
      EXPECT_EQ(encdec::show_value(out), c.first_value);
    }
    EXPECT_STREQ(message, c.message);
    vp_free(out);
    free(message);
  }
  // A Message-Authenticator made with an empty secret over the dump's zero header checks out.
  {
    std::vector<unsigned char> packet = encdec::from_hex(
        "0000001b"
        "00000000000000000000000000000000"
        "010375"
        "5012"
        "00000000000000000000000000000000");
    // Sets the length to the real 41 bytes (20 + 3 + 18) before signing, since the digest covers
    // the header too.
    packet[3] = static_cast<unsigned char>(packet.size());
    hmac_md5(packet.data(), static_cast<int>(packet.size()), "", 0, &packet[packet.size() - 16]);
    VALUE_PAIR* out = nullptr;
    char* message = nullptr;
    // Only the attributes are passed, so the signature matches only if hex_decode puts the same
    // header in front of them.
    EXPECT_EQ(rc.hex_decode(
                  encdec::to_hex(packet.data() + 20, static_cast<int>(packet.size()) - 20).c_str(),
                  out, &message),
              0);
    EXPECT_STREQ(message, "");
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out->next, nullptr);
    EXPECT_EQ(out->next->attribute, 80);
    vp_free(out);
    free(message);
  }
  // More than a packet can carry: the first 4,076 bytes are decoded and the size is reported.
  std::string big;
  // Each attribute is type 18 with length 250: two header bytes and 248 value bytes from 496
  // digits. Twenty of them make 5,000 bytes.
  for (int i = 0; i < 20; ++i) big += "12fa" + std::string(496, '7');
  VALUE_PAIR* out = nullptr;
  char* message = nullptr;
  EXPECT_EQ(rc.hex_decode(big.c_str(), out, &message), 0);
  EXPECT_STREQ(message,
               "Packet decoder received more attribute data than maximum allowable RADIUS payload "
               "length of 4076 bytes");
  int count = 0;
  for (VALUE_PAIR* vp = out; vp; vp = vp->next) ++count;
  // 4,076 bytes hold 16 whole attributes (4,000 bytes); the 76 bytes left of the seventeenth do
  // not yield an entry.
  EXPECT_EQ(count, 16);
  vp_free(out);
  free(message);
}

}  // namespace
