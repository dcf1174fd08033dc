// What the exchange, the bulk engine and the Disconnect/CoA listener all know of a RADIUS
// packet: its header, its codes, the roles they serve, the digest that signs it, and the
// service ports.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/md5.h"
#include "radclient/radclient.h"

namespace radpacket {

// The header: code, identifier, length (two bytes, most significant first) and the
// authenticator. The length counts the header; bytes past it are padding.
constexpr int code_offset = 0;
constexpr int identifier_offset = 1;
constexpr int length_offset = 2;
constexpr int authenticator_offset = 4;
constexpr int authenticator_size = 16;
constexpr int header_size = authenticator_offset + authenticator_size;
// What the attributes of one packet may take.
constexpr int payload_max = radclient::packet_max - header_size;

// The value of a Message-Authenticator: one HMAC-MD5 digest.
constexpr int message_authenticator_size = 16;
// Hidden passwords (User-Password, Tunnel-Password) are XORed block by block with MD5 digests.
constexpr int hiding_block = 16;
// An attribute's length byte counts the whole attribute, type and length included.
constexpr int attr_max = 255;
// The largest type a one-byte type field holds.
constexpr int attr_type_max = 255;
// The largest length a one-byte and a two-byte length field hold.
constexpr int length8_max = 255;
constexpr int length16_max = 65535;
// CHAP-Password: type, length, the CHAP identifier and the MD5 response.
constexpr int chap_response_size = 16;
constexpr int chap_password_size = 3 + chap_response_size;

inline int packet_length(const unsigned char* packet) {
  return packet[length_offset] << 8 | packet[length_offset + 1];
}

inline void set_packet_length(unsigned char* packet, int length) {
  packet[length_offset] = uint8_t(length >> 8);
  packet[length_offset + 1] = uint8_t(length);
}

constexpr uint8_t code_access_request = 1;
constexpr uint8_t code_access_accept = 2;
constexpr uint8_t code_access_reject = 3;
constexpr uint8_t code_accounting_request = 4;
constexpr uint8_t code_accounting_response = 5;
constexpr uint8_t code_disconnect_request = 40;
constexpr uint8_t code_disconnect_ack = 41;
constexpr uint8_t code_disconnect_nak = 42;
constexpr uint8_t code_coa_request = 43;
constexpr uint8_t code_coa_ack = 44;
constexpr uint8_t code_coa_nak = 45;

constexpr uint8_t attr_user_name = 1;
constexpr uint8_t attr_user_password = 2;
constexpr uint8_t attr_chap_password = 3;
constexpr uint8_t attr_vendor_specific = 26;
constexpr uint8_t attr_chap_challenge = 60;
constexpr uint8_t attr_eap_message = 79;
constexpr uint8_t attr_message_authenticator = 80;
constexpr uint8_t attr_error_cause = 101;

// Result codes of radclient::radius_encode: 0, or what kept the first failing group out.
enum encode_result : int {
  encode_ok = 0,
  encode_group_too_large = -1,
  encode_too_deep = -2,
  encode_length_overflow = -3,  // a length that does not fit its field
  encode_bad_value = -4,        // a value that cannot be encoded or is empty
  encode_no_flags_field = -5,   // a fragment flag with no length field before it
  encode_packet_full = -6,
};

// Result codes of radclient::tunnel_pw_decode: 0, or why the password could not be revealed.
enum tunnel_pw_result : int {
  tunnel_pw_ok = 0,
  tunnel_pw_wrong_length =
      -1,                     // the length inside exceeds the attribute: most likely a wrong secret
  tunnel_pw_not_blocks = -2,  // not a whole number of 16-byte blocks
  tunnel_pw_bad_size = -3,    // no room for a salt and one block, or more than an attribute holds
};

// How a vendor lays out the attributes inside its Vendor-Specific attribute. Most use one
// type byte and one length byte; these do not.
constexpr int vendor_usr = 429;       // four-byte type, no length
constexpr int vendor_lucent = 4846;   // two-byte type, one-byte length
constexpr int vendor_starent = 8164;  // two-byte type, two-byte length
constexpr int vendor_wimax = 24757;   // one byte after the length: continuation flag

// Vendors with a two-byte type (Starent's length is two bytes as well).
inline bool two_byte_type_vendor(int vendor) {
  return vendor == 637 || vendor == vendor_lucent || vendor == vendor_starent || vendor == 16445;
}

// RFC 2865 3: MD5(Code + Identifier + Length + `authenticator` + Attributes + secret), over the
// packet's own `length`, which the caller has checked.
inline void packet_digest(const unsigned char* packet, int length,
                          const unsigned char authenticator[authenticator_size], const char* secret,
                          unsigned char digest[authenticator_size]) {
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, packet, authenticator_offset);
  md5_update(&ctx, authenticator, authenticator_size);
  md5_update(&ctx, packet + header_size, unsigned(length - header_size));
  md5_update(&ctx, secret, unsigned(strlen(secret)));
  md5_final(digest, &ctx);
}

// Whether the packet's authenticator is the digest over `request_authenticator`.
inline bool signed_over(const unsigned char* packet, int length,
                        const unsigned char request_authenticator[authenticator_size],
                        const char* secret) {
  unsigned char digest[authenticator_size];
  packet_digest(packet, length, request_authenticator, secret, digest);
  return memcmp(digest, packet + authenticator_offset, authenticator_size) == 0;
}

// The UDP port the system's service list gives `name`, else `fallback`.
inline uint16_t service_port(const char* name, uint16_t fallback) {
  servent entry;
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(name, "udp", &entry, buf, sizeof buf, &found) == 0 && found)
    return ntohs(uint16_t(found->s_port));
  return fallback;
}

// One role of RA_PARMS::role: the request it sends, the answers that count, the names the
// messages give them, and where its requests go.
struct role_rule {
  int role;          // RA_ROLE_*
  uint8_t request;   // code of the request
  uint8_t positive;  // the answer that counts as RA_RESULT_ACCEPT
  uint8_t negative;  // the answer that counts as RA_RESULT_REJECT; 0: the role has none
  const char* request_name;
  const char* positive_name;
  const char* negative_name;  // null when negative is 0
  const char* service;        // the role's name in the system's service list
  uint16_t default_port;      // when the service list has none
  uint16_t RA_SERVER::*port;  // the server's own port for the role; 0 there: the default
  const char* article;        // "a" or "an", before the role's name
  const char* name;           // the role as messages name it
  const char* server_name;    // the server role that takes its requests, as messages name it
};

inline constexpr role_rule role_rules[] = {
    {RA_ROLE_AUTH, code_access_request, code_access_accept, code_access_reject, "Access-Request",
     "Access-Accept", "Access-Reject", "radius", RA_PORT_AUTH, &RA_SERVER::auth_port, "an",
     "authentication", "authentication"},
    {RA_ROLE_ACCT, code_accounting_request, code_accounting_response, 0, "Accounting-Request",
     "Accounting-Response", nullptr, "radacct", RA_PORT_ACCT, &RA_SERVER::acct_port, "an",
     "accounting", "accounting"},
    {RA_ROLE_DISCONNECT, code_disconnect_request, code_disconnect_ack, code_disconnect_nak,
     "Disconnect-Request", "Disconnect-ACK", "Disconnect-NAK", "radpod", RA_PORT_POD,
     &RA_SERVER::pod_port, "a", "Disconnect", "Disconnect/CoA"},
    {RA_ROLE_COA, code_coa_request, code_coa_ack, code_coa_nak, "CoA-Request", "CoA-ACK", "CoA-NAK",
     "radpod", RA_PORT_POD, &RA_SERVER::pod_port, "a", "CoA", "Disconnect/CoA"},
};
constexpr size_t role_count = sizeof role_rules / sizeof role_rules[0];

// The role's rule. A role outside the table is taken for CoA, the last.
inline const role_rule& rule_of(int role) {
  for (const role_rule& rule : role_rules)
    if (rule.role == role) return rule;
  return role_rules[role_count - 1];
}

// The rule of the role whose request has the code, or null.
inline const role_rule* rule_of_request(int code) {
  for (const role_rule& rule : role_rules)
    if (rule.request == code) return &rule;
  return nullptr;
}

// The message of a request that finds no server for its role.
inline void no_server_message(char* buf, size_t size, int role) {
  const role_rule& rule = rule_of(role);
  snprintf(buf, size, "No servers with %s %s role found.  Please use server_add() before auth",
           rule.article, rule.server_name);
}

// The port a request of the role goes to: the server's own, else the service list's, else
// the default. The service list is read once; it does not change while the program runs.
inline uint16_t role_port(const RA_SERVER* s, int role) {
  static const std::array<uint16_t, role_count> listed = [] {
    std::array<uint16_t, role_count> ports{};
    for (size_t i = 0; i < role_count; i++)
      ports[i] = service_port(role_rules[i].service, role_rules[i].default_port);
    return ports;
  }();
  const role_rule& rule = rule_of(role);
  const uint16_t own = s->*rule.port;
  return own ? own : listed[size_t(&rule - role_rules)];
}

}  // namespace radpacket
