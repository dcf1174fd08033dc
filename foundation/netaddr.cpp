// Network address text: IPv4 and IPv6 to and from text, socket addresses, address patterns and
// their membership tests, host-name and MAC checks and the Internet checksum.

#include "foundation/netaddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/contract.h"
#include "foundation/owned.h"

namespace {

// Locale-free ASCII classes: address text is ASCII whatever the process locale says.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Valid only for characters that passed is_hex. Setting bit 0x20 folds upper case to lower, so 'F'
// and 'f' both give 15.
unsigned hex_value(char c) {
  if (c <= '9') return unsigned(c - '0');
  return unsigned((c | 0x20) - 'a' + 10);
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c; }

// Dotted IPv4 text read with inet_addr's grammar (short forms, octal and hex parts).
// inet_aton rather than inet_addr: inet_addr cannot tell 255.255.255.255 from a refusal.
bool read_inet(const std::string& text, uint32_t* host_order) {
  in_addr a{};
  if (text.empty() || inet_aton(text.c_str(), &a) == 0) return false;
  *host_order = ntohl(a.s_addr);
  return true;
}

// A decimal number made of digits only, at most `max`.
bool read_decimal(std::string_view s, unsigned max, unsigned* out) {
  if (s.empty()) return false;
  unsigned v = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    v = v * 10 + unsigned(c - '0');
    // Checking after each digit keeps v small, so long input can't overflow: with max 128, v
    // reaches 1289 at most before it is refused. Leading zeros pass, so "064" is 64.
    if (v > max) return false;
  }
  *out = v;
  return true;
}

// Collects the written groups in order, remembers where "::" stood, then spreads them over the 16
// bytes. "2001:db8::1" gives three groups with gap 2: the first two fill slots 0 and 1, the last
// goes to slot 7. `out` is written only once the whole text is accepted.
bool parse_ipv6(std::string_view s, unsigned char out[16]) {
  if (s.empty()) return false;
  int colons = 0;
  for (char c : s) {
    if (c == ':')
      ++colons;
    else if (c != '.' && !is_hex(c))
      return false;
  }
  if (colons == 0 || colons > 7) return false;

  uint16_t groups[8];
  int count = 0;
  int gap = -1;  // index in groups where "::" stands
  size_t i = 0;
  const size_t n = s.size();
  // A leading colon is valid only as part of "::". For "::" alone the loop below doesn't run and
  // all bytes become zero.
  if (s[0] == ':') {
    if (n < 2 || s[1] != ':') return false;
    gap = 0;
    i = 2;
  }
  while (i < n) {
    size_t e = s.find(':', i);
    if (e == std::string_view::npos) e = n;
    std::string_view field = s.substr(i, e - i);
    // Catches a third colon in a row: after "::" the next field would start on a ':' and be empty.
    if (field.empty()) return false;
    if (field.find('.') != std::string_view::npos) {
      // The dotted part must be the last field and takes two groups, so at most six may stand
      // before it; this also keeps the writes inside groups.
      if (e != n || field.size() < 5 || field.size() > 15 || count > 6) return false;
      uint32_t v4;
      if (!read_inet(std::string(field), &v4)) return false;
      groups[count++] = uint16_t(v4 >> 16);
      groups[count++] = uint16_t(v4 & 0xFFFF);
      break;
    }
    // Four hex digits fit 16 bits, so the value needs no range check; the count test protects the
    // array.
    if (field.size() > 4 || count == 8) return false;
    unsigned v = 0;
    for (char c : field) v = v * 16 + hex_value(c);
    groups[count++] = uint16_t(v);
    if (e == n) break;
    if (e + 1 < n && s[e + 1] == ':') {
      // A second "::" would leave the length of each gap undecided.
      if (gap >= 0) return false;
      gap = count;
      i = e + 2;
    } else {
      i = e + 1;
      if (i == n) return false;  // a single ':' at the end
    }
  }
  // "::" stands for at least one zero group; without it all eight must be there.
  if (gap >= 0 ? count > 7 : count != 8) return false;

  // Clearing first supplies the zero groups that "::" stands for.
  std::memset(out, 0, 16);
  int head = gap >= 0 ? gap : count;
  for (int g = 0; g < head; ++g) {
    out[2 * g] = uint8_t(groups[g] >> 8);
    out[2 * g + 1] = uint8_t(groups[g]);
  }
  // Groups after the gap are aligned to the end. Without a gap, head equals count and the second
  // loop has nothing to do.
  int tail_start = 8 - (count - head);
  for (int g = head; g < count; ++g) {
    int slot = tail_start + (g - head);
    out[2 * slot] = uint8_t(groups[g] >> 8);
    out[2 * slot + 1] = uint8_t(groups[g]);
  }
  return true;
}

// On failure neither output is changed. An empty length, as in "::1/", is refused by read_decimal.
bool parse_ipv6_prefix(std::string_view s, unsigned char* prefixlen, unsigned char out[16]) {
  unsigned len = 128;
  size_t slash = s.find('/');
  if (slash != std::string_view::npos) {
    if (!read_decimal(s.substr(slash + 1), 128, &len)) return false;
    s = s.substr(0, slash);
  }
  if (!parse_ipv6(s, out)) return false;
  *prefixlen = static_cast<unsigned char>(len);
  return true;
}

// The first `limit` characters of a pattern with every blank and TAB removed.
std::string compact_pattern(const char* pattern, size_t limit) {
  std::string out;
  if (pattern == nullptr) return out;
  // The limit counts characters read, blanks included, not characters kept.
  for (size_t i = 0; i < limit && pattern[i] != '\0'; ++i)
    if (pattern[i] != ' ' && pattern[i] != '\t') out += pattern[i];
  return out;
}

// The separators decide the form, tested in the order '/', '-', '*'; text with none of them is one
// address. Bounds are written only on success.
bool parse_ipv4_range(const std::string& s, uint32_t* low, uint32_t* high) {
  if (s.empty()) return false;
  if (s == "*" || s == "*.*.*.*") {
    *low = 0;
    *high = 0xFFFFFFFFu;
    return true;
  }
  uint32_t a, b;
  size_t pos;
  if ((pos = s.find('/')) != std::string::npos) {
    unsigned bits;
    if (!read_inet(s.substr(0, pos), &a) ||
        !read_decimal(std::string_view(s).substr(pos + 1), 32, &bits))
      return false;
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /24 the
    // mask is (1 << 8) - 1 = 0xFF.
    uint32_t hostmask = bits == 0 ? 0xFFFFFFFFu : (uint32_t(1) << (32 - bits)) - 1;
    if (a & hostmask) return false;
    *low = a;
    *high = a | hostmask;
    return true;
  }
  if ((pos = s.find('-')) != std::string::npos) {
    // The ends may come in either order; they are sorted at the bottom of the function.
    if (!read_inet(s.substr(0, pos), &a) || !read_inet(s.substr(pos + 1), &b)) return false;
  } else if (s.find('*') != std::string::npos) {
    // The wildcards must complete a four-octet address: "10.*.1.1" or "10.1.*" would
    // otherwise be read as some unrelated 256-address block.
    static const char* const kRuns[] = {".*.*.*", ".*.*", ".*"};
    int free_octets = 0;
    size_t at = std::string::npos;
    // The longest run is tried first, since ".*" would also match inside ".*.*". For "10.1.*.*"
    // the second try matches at index 4 and leaves free_octets at 2.
    for (int k = 0; k < 3 && at == std::string::npos; ++k) {
      at = s.find(kRuns[k]);
      free_octets = 3 - k;
    }
    // Each free octet takes two characters, so this demands that the run ends the text: 4 + 2 * 2
    // = 8, the size of "10.1.*.*".
    if (at == std::string::npos || at + 2 * size_t(free_octets) != s.size()) return false;
    std::string head = s.substr(0, at);
    size_t dots = 0;
    for (char c : head) dots += c == '.';
    // The fixed part must have the remaining octets written out: "10.1" has one dot, and 3 - 2 is
    // 1.
    if (dots != size_t(3 - free_octets)) return false;
    for (int k = 0; k < free_octets; ++k) head += ".0";
    if (!read_inet(head, &a)) return false;
    b = a | ((uint32_t(1) << (8 * free_octets)) - 1);
  } else {
    if (!read_inet(s, &a)) return false;
    b = a;
  }
  *low = a < b ? a : b;
  *high = a < b ? b : a;
  return true;
}

bool parse_ipv6_range(const std::string& s, unsigned char low[16], unsigned char high[16]) {
  if (s.empty()) return false;
  // Tested before the address parser, which would take "::" as the single all-zero address. That
  // one address can still be written "::/128".
  if (s == "::") {
    std::memset(low, 0, 16);
    std::memset(high, 0xFF, 16);
    return true;
  }
  unsigned char len;
  unsigned char a[16], b[16];
  if (parse_ipv6_prefix(s, &len, a)) {
    for (int j = 0; j < 16; ++j) {
      // Signed, because it drops below zero in bytes past the prefix. For /20, byte 2 keeps 4 bits
      // and has host bits 0x0F, while byte 3 gets -4 and so 0xFF.
      int kept = len - 8 * j;
      unsigned hostbits = kept >= 8 ? 0u : kept <= 0 ? 0xFFu : (0xFFu >> kept);
      // `low` and `high` may already be partly filled here, so callers must ignore them on
      // failure; str2ipv6range passes locals for that reason.
      if (a[j] & hostbits) return false;
      low[j] = a[j];
      high[j] = uint8_t(a[j] | hostbits);
    }
    return true;
  }
  // A '-' is never part of IPv6 text, so a range always fails the prefix parser and arrives here.
  // Its ends must be plain addresses without a "/length".
  size_t dash = s.find('-');
  if (dash == std::string::npos) return false;
  std::string_view v(s);
  if (!parse_ipv6(v.substr(0, dash), a) || !parse_ipv6(v.substr(dash + 1), b)) return false;
  // The bytes are in network order, so memcmp's unsigned byte comparison is also the numeric one.
  bool swap = std::memcmp(b, a, 16) < 0;
  std::memcpy(low, swap ? b : a, 16);
  std::memcpy(high, swap ? a : b, 16);
  return true;
}

}  // namespace

void sockaddr2ipvn(const sockaddr* sa, ipvn* out) {
  CONTRACT(sa != nullptr && out != nullptr);
  CONTRACT(sa->sa_family == AF_INET || sa->sa_family == AF_INET6);
  // Clearing all 16 bytes first gives an IPv4 address its 12 zero bytes, so equal addresses
  // compare equal as whole structs.
  std::memset(out->addr, 0, sizeof out->addr);
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(out->addr, &sin->sin_addr, 4);
  } else {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(out->addr, &sin6->sin6_addr, 16);
  }
}

int sockaddr2str(const sockaddr* sa, char* host, size_t size) {
  CONTRACT(sa != nullptr && host != nullptr && size > 0);
  host[0] = '\0';
  // Only the two internet families: glibc would name an AF_UNIX address "localhost".
  if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) return EAI_FAMILY;
  socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // socklen_t can be narrower than size_t, so a huge size is capped instead of wrapping to a small
  // one.
  socklen_t hostlen = size > INT_MAX ? INT_MAX : socklen_t(size);
  // NI_NUMERICHOST formats the address without a name lookup, so no DNS traffic can delay the
  // call.
  int rc = getnameinfo(sa, len, host, hostlen, nullptr, 0, NI_NUMERICHOST);
  if (rc != 0) {
    host[0] = '\0';
    return rc;
  }
  stripaddr(host);
  return 0;
}

void stripaddr(char* text) {
  CONTRACT(text != nullptr);
  // The zone goes first, since its characters would otherwise make the dotted-tail check below
  // refuse the text.
  if (char* zone = std::strchr(text, '%')) *zone = '\0';
  if (strncasecmp(text, "::ffff:", 7) != 0) return;
  // Only a dotted tail is an IPv4 peer; "::ffff:0:102:304" is a different address.
  const char* rest = text + 7;
  bool dotted = false;
  for (const char* p = rest; *p; ++p) {
    if (*p == '.')
      dotted = true;
    else if (!is_digit(*p))
      return;
  }
  // Source and destination overlap, hence memmove; the + 1 brings the NUL along.
  if (dotted) std::memmove(text, rest, std::strlen(rest) + 1);
}

// Probes the running system with a socket that is neither bound nor connected, so it needs no free
// port.
bool ipv6dualstack() {
  owned_fd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  int off = 0;
  return setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
}

int ip2str(char* buf, uint32_t addr) {
  CONTRACT(buf != nullptr);
  return std::snprintf(buf, 16, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF,
                       addr & 0xFF);
}

// Joins the bytes into eight groups, finds the zero run to shorten, then writes the groups around
// it. The buffer size isn't passed in, so the caller must provide the full space.
int ipv6addr2str(char* buf, const unsigned char* addr) {
  CONTRACT(buf != nullptr && addr != nullptr);
  unsigned g[8];
  for (int i = 0; i < 8; ++i) g[i] = unsigned(addr[2 * i]) << 8 | addr[2 * i + 1];

  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF)
    return std::snprintf(buf, 16, "%u.%u.%u.%u", addr[12], addr[13], addr[14], addr[15]);

  int best = -1, best_len = 1;  // runs shorter than two groups are not compressed
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly greater keeps the first of equal runs: in 1:0:0:2:0:0:3:4 the one at index 1 wins.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }

  static const char kHex[] = "0123456789ABCDEF";
  char* p = buf;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      *p++ = ':';
      *p++ = ':';
      // Together with the loop's own ++i this lands on the first group after the run.
      i += best_len - 1;
      continue;
    }
    // The group right after "::" already has its colon. Without a run, best + best_len is 0, so no
    // separator is lost.
    if (i > 0 && i != best + best_len) *p++ = ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (g[i] >> shift) & 0xF;
      // Leading zeros are skipped, so 0x0DB8 gives "DB8"; the shift == 0 case makes a zero group
      // still print one "0".
      if (d != 0 || started || shift == 0) {
        *p++ = kHex[d];
        started = true;
      }
    }
  }
  *p = '\0';
  return int(p - buf);
}

int ipv6prefix2str(char* buf, unsigned char prefixlen, const unsigned char* addr) {
  int n = ipv6addr2str(buf, addr);
  // The worst case is 39 address characters, "/128" and the NUL: exactly 44 bytes.
  return n + std::snprintf(buf + n, 44 - size_t(n), "/%u", unsigned(prefixlen));
}

int str2ipv6addr(const char* text, unsigned char* addr) {
  CONTRACT(text != nullptr && addr != nullptr);
  unsigned char out[16];
  // A failure leaves the same zero bytes as a valid "::", so callers must tell them apart by the
  // return value.
  if (!parse_ipv6(text, out)) {
    std::memset(addr, 0, 16);
    return -1;
  }
  std::memcpy(addr, out, 16);
  return 0;
}

int str2ipv6prefix(const char* text, unsigned char* prefixlen, unsigned char* addr) {
  CONTRACT(text != nullptr && prefixlen != nullptr && addr != nullptr);
  unsigned char out[16];
  unsigned char len;
  if (!parse_ipv6_prefix(text, &len, out)) {
    *prefixlen = 128;
    std::memset(addr, 0, 16);
    return -1;
  }
  *prefixlen = len;
  std::memcpy(addr, out, 16);
  return 0;
}

// The address is already in network order and is copied as it stands; a host-order value must go
// through htonl first. This layout differs from sockaddr2ipvn's, which puts an IPv4 address in the
// first 4 bytes.
void ipv4mapped(uint32_t addr, ipvn* out) {
  CONTRACT(out != nullptr);
  std::memset(out->addr, 0, 10);
  out->addr[10] = 0xFF;
  out->addr[11] = 0xFF;
  std::memcpy(out->addr + 12, &addr, 4);
}

uint32_t mapped2ipv4(const ipvn* ip) {
  CONTRACT(ip != nullptr);
  static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // The result 0 is ambiguous: it also comes back for the mapped address ::ffff:0.0.0.0.
  if (std::memcmp(ip->addr, kPrefix, 12) != 0) return 0;
  uint32_t v;
  std::memcpy(&v, ip->addr + 12, 4);
  return v;
}

int str2ipv4range(const char* pattern, uint32_t* low, uint32_t* high) {
  CONTRACT(low != nullptr && high != nullptr);
  uint32_t lo, hi;
  // A null pattern becomes an empty string in compact_pattern, which the parser refuses, so it
  // ends here as a failure.
  if (!parse_ipv4_range(compact_pattern(pattern, 63), &lo, &hi)) {
    *low = *high = 0;
    return -1;
  }
  *low = lo;
  *high = hi;
  return 0;
}

bool ipv4inpattern(const char* pattern, uint32_t addr) {
  uint32_t lo, hi;
  // Both bounds are included, and an invalid pattern matches nothing. The address must be in host
  // order, or the comparison would follow the wrong byte.
  return str2ipv4range(pattern, &lo, &hi) == 0 && lo <= addr && addr <= hi;
}

int str2ipv6range(const char* pattern, unsigned char* low, unsigned char* high) {
  CONTRACT(low != nullptr && high != nullptr);
  unsigned char lo[16], hi[16];
  if (!parse_ipv6_range(compact_pattern(pattern, 127), lo, hi)) {
    std::memset(low, 0, 16);
    std::memset(high, 0, 16);
    return -1;
  }
  std::memcpy(low, lo, 16);
  std::memcpy(high, hi, 16);
  return 0;
}

bool ipv6inrange(const unsigned char* low, const unsigned char* high, const unsigned char* addr) {
  CONTRACT(low != nullptr && high != nullptr && addr != nullptr);
  // Network order makes memcmp a numeric comparison. If low is above high, no address matches.
  return std::memcmp(low, addr, 16) <= 0 && std::memcmp(addr, high, 16) <= 0;
}

bool ipv6inpattern(const char* pattern, const unsigned char* addr) {
  unsigned char lo[16], hi[16];
  return str2ipv6range(pattern, lo, hi) == 0 && ipv6inrange(lo, hi, addr);
}

bool ishostname(const char* text) {
  CONTRACT(text != nullptr);
  if (*text == '\0') return true;
  if (*text == '-' || *text == '.') return false;
  char prev = '\0';
  for (const char* p = text; *p; prev = *p++) {
    char c = *p;
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.') return false;
    if (c == '.' && prev == '-') return false;
  }
  // After the loop prev holds the last character, so this refuses a trailing '-'. A trailing '.'
  // passes.
  return prev != '-';
}

bool ismacaddr(const char* text) {
  if (text == nullptr) return false;
  size_t len = std::strlen(text);
  // The length alone selects the layout: 17 for pairs, 14 for dotted groups of four, 12 for bare
  // digits. The loop then requires separators at exactly those positions.
  if (len != 17 && len != 14 && len != 12) return false;
  for (size_t i = 0; i < len; ++i) {
    char c = text[i];
    if (len == 17 && i % 3 == 2) {
      if (c != ':' && c != '-') return false;
    } else if (len == 14 && (i == 4 || i == 9)) {
      if (c != '.') return false;
    } else if (!is_hex(c)) {
      return false;
    }
  }
  return true;
}

// Walks both texts in step, one digit at a time, so "00:11:22:33:44:aa" equals "0011.2233.44AA".
bool maccmp(const char* a, const char* b) {
  CONTRACT(a != nullptr && b != nullptr);
  auto is_separator = [](char c) { return c == '-' || c == '.' || c == ':'; };
  int digits = 0;
  for (;;) {
    // At most one separator is skipped before a digit, so two in a row fail the hex test below.
    if (is_separator(*a)) ++a;
    if (is_separator(*b)) ++b;
    // Checking *a is enough, as *b must equal it. It also stops on the NUL of an empty text or one
    // that ends in a separator, before the pointers move past it.
    if (!is_hex(*a) || lower(*a) != lower(*b)) return false;
    ++a;
    ++b;
    ++digits;
    // A longer text (a thirteenth digit, a seventh pair) is a different address.
    if (*a == '\0' || *b == '\0') return digits == 12 && *a == '\0' && *b == '\0';
  }
}

int prefixbits(const void* a, const void* b, int count) {
  CONTRACT(count <= 0 || (a != nullptr && b != nullptr));
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (int i = 0; i < count; ++i) {
    unsigned diff = unsigned(x[i] ^ y[i]);
    if (diff == 0) continue;
    int same = 0;
    while (!(diff & 0x80)) {
      diff <<= 1;
      ++same;
    }
    return 8 * i + same;
  }
  return count > 0 ? 8 * count : 0;
}

uint16_t ipchecksum(const void* data, size_t len) {
  CONTRACT(len == 0 || data != nullptr);
  const auto* p = static_cast<const unsigned char*>(data);
  // 64 bits so that no carry is lost however long the buffer.
  uint64_t sum = 0;
  for (; len > 1; p += 2, len -= 2) {
    uint16_t word;
    // memcpy because the data may start at an odd address. Words are added in the machine's own
    // byte order: 00 01 F2 03 on a little-endian machine sums to 0x04F2, and the complement 0xFB0D
    // is stored as 0D FB, the bytes a big-endian sum gives too.
    std::memcpy(&word, p, 2);
    sum += word;
  }
  if (len > 0) sum += *p;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}
