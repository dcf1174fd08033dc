// Network address text and ranges: the shared address type `ipvn`, socket addresses to
// text, IPv4 and IPv6 address text in both directions, address patterns (wildcards,
// prefixes, ranges) with membership tests, host-name and MAC text checks and the
// Internet checksum.
//
// IPv4 addresses travel in two forms and the names say which: "host order" means a
// uint32_t with the first octet in the most significant byte (10.1.2.3 == 0x0A010203);
// "network order" means the bytes as they sit in a sockaddr_in (an in_addr_t).
// Functions that take "16 address bytes" accept ipvn::addr or in6_addr::s6_addr alike.
//
// All functions are thread-safe; none keeps state.
#pragma once

#include <cstddef>
#include <cstdint>

struct sockaddr;

// 16 raw address bytes in network order: an IPv4 address in the first 4 bytes followed by
// 12 zero bytes, or a whole IPv6 address (an IPv4-mapped one included).
struct ipvn {
  unsigned char addr[16];
};

// Fills `out` from an AF_INET or AF_INET6 socket address. Any other family is a
// programming error (contract check).
void sockaddr2ipvn(const sockaddr* sa, ipvn* out);

// Numeric host text of a socket address, passed through stripaddr, so an IPv4 peer of a
// dual-stack socket shows as "127.0.0.1". Returns getnameinfo's result (0 on success);
// on failure (an unknown family, a buffer too small) `host` holds "". `size` is the whole
// buffer size, NUL included, and must be at least 1.
int sockaddr2str(const sockaddr* sa, char* host, size_t size);

// Tidies numeric address text in place: cuts an IPv6 zone ("%eth0") and turns the
// IPv4-mapped text "::ffff:a.b.c.d" (any case) into "a.b.c.d".
void stripaddr(char* text);

// True when an IPv6 TCP socket can be made and accepts IPV6_V6ONLY switched off, i.e. one
// socket can serve both families. False when no IPv6 socket can be made.
bool ipv6dualstack();

// Dotted text of a host-order IPv4 address into `buf` (at least 16 bytes). Returns the
// length written (NUL not counted).
int ip2str(char* buf, uint32_t addr);

// IPv6 text of 16 address bytes into `buf` (at least 40 bytes): upper-case groups without
// leading zeros, the first longest run of two or more zero groups written "::", and an
// IPv4-mapped address written as plain dotted IPv4 ("10.1.2.3"). Returns the length.
int ipv6addr2str(char* buf, const unsigned char* addr);

// ipv6addr2str's text, "/" and the prefix length in decimal, into `buf` (at least 44
// bytes). Returns the length.
int ipv6prefix2str(char* buf, unsigned char prefixlen, const unsigned char* addr);

// Parses IPv6 text (hexadecimal groups, one "::", an optional dotted IPv4 last field) into
// 16 bytes. Text without ":" is refused. Returns 0, or -1 with all 16 bytes zero.
int str2ipv6addr(const char* text, unsigned char* addr);

// Parses "address" or "address/length" (length 0 to 128; 128 without "/"). Returns 0, or
// non-zero with *prefixlen = 128 and all 16 bytes zero.
int str2ipv6prefix(const char* text, unsigned char* prefixlen, unsigned char* addr);

// IPv4-mapped form (::ffff:a.b.c.d) of a network-order IPv4 address.
void ipv4mapped(uint32_t addr, ipvn* out);

// The network-order IPv4 address held in an IPv4-mapped `ipvn`, else 0.
uint32_t mapped2ipv4(const ipvn* ip);

// Parses an IPv4 pattern into host-order bounds, low <= high:
//   "*", "*.*.*.*"            every address
//   "a.b.c.d/n"               a network (host bits must be clear), n from 0 to 32
//   "a.b.c.d-e.f.g.h"         a range (either order)
//   "a.b.c.*", "a.b.*.*", "a.*.*.*"   wildcard octets
//   "a.b.c.d"                 one address
// Blanks and TABs are ignored; addresses are read as inet_addr reads them. NULL counts as
// empty. Returns 0, or -1 with low = high = 0.
int str2ipv4range(const char* pattern, uint32_t* low, uint32_t* high);

// True when the pattern is valid and the host-order address lies in it.
bool ipv4inpattern(const char* pattern, uint32_t addr);

// Parses an IPv6 pattern into 16-byte bounds, low <= high:
//   "::"              every address
//   "addr/n"          a network (bits after the first n must be clear); "::/0" is everything
//   "addr"            one address
//   "addr1-addr2"     a range (either order)
// Blanks and TABs are ignored. NULL counts as empty. Returns 0, or -1 with both zero.
int str2ipv6range(const char* pattern, unsigned char* low, unsigned char* high);

// True when low <= addr <= high as unsigned 128-bit big-endian numbers.
bool ipv6inrange(const unsigned char* low, const unsigned char* high, const unsigned char* addr);

// True when the pattern is valid and the 16-byte address lies in it.
bool ipv6inpattern(const char* pattern, const unsigned char* addr);

// Host-name text check: letters, digits, "-" and "."; not starting with "-" or ".", not
// ending with "-", no "." right after "-". The empty text passes.
bool ishostname(const char* text);

// MAC text check: six pairs separated by ":" or "-" (mixed allowed), three groups of four
// separated by ".", or twelve digits in a row. NULL is false.
bool ismacaddr(const char* text);

// True when both MAC texts name the same 12 hexadecimal digits, whatever their separators
// and case.
bool maccmp(const char* a, const char* b);

// Number of leading bits in which the first `count` bytes of a and b agree (0 when
// count <= 0).
int prefixbits(const void* a, const void* b, int count);

// Internet checksum (RFC 1071) of `len` bytes. The result is in memory order: stored as a
// uint16_t it gives the checksum bytes a packet header carries.
uint16_t ipchecksum(const void* data, size_t len);
