// What the exchange, the bulk engine and the Disconnect/CoA listener all know of a RADIUS
// packet: its header, its codes, the digest that signs it, and the service ports.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdint>
#include <cstring>

#include "foundation/md5.h"

namespace radpacket {

constexpr int header_size = 20;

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
                          const unsigned char authenticator[16], const char* secret,
                          unsigned char digest[16]) {
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, packet, 4);
  md5_update(&ctx, authenticator, 16);
  md5_update(&ctx, packet + header_size, unsigned(length - header_size));
  md5_update(&ctx, secret, unsigned(strlen(secret)));
  md5_final(digest, &ctx);
}

// Whether the packet's authenticator is the digest over `request_authenticator`.
inline bool signed_over(const unsigned char* packet, int length,
                        const unsigned char request_authenticator[16], const char* secret) {
  unsigned char digest[16];
  packet_digest(packet, length, request_authenticator, secret, digest);
  return memcmp(digest, packet + 4, 16) == 0;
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

}  // namespace radpacket
