// Address text: IPv4 patterns and ranges, IPv6 addresses, prefixes, ranges and patterns,
// host-name and MAC address checks. Ranges come out ordered, and an IPv6 prefix written
// back as text reads as the same prefix (IPv4-mapped ones are written as plain IPv4).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/netaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* t = text.c_str();

  uint32_t low = 1, high = 0;
  if (str2ipv4range(t, &low, &high) == 0) {
    if (low > high) abort();
    if (!ipv4inpattern(t, low) || !ipv4inpattern(t, high)) abort();
  } else if (low != 0 || high != 0) {
    abort();
  }

  unsigned char lo6[16], hi6[16];
  if (str2ipv6range(t, lo6, hi6) == 0) {
    if (memcmp(lo6, hi6, 16) > 0) abort();
    if (!ipv6inrange(lo6, hi6, lo6) || !ipv6inpattern(t, hi6)) abort();
  }

  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  unsigned char addr[16], prefixlen = 0;
  // An IPv4-mapped address is written as plain IPv4 text, which reads back as no IPv6 text.
  if (str2ipv6prefix(t, &prefixlen, addr) == 0 && memcmp(addr, mapped, 12) != 0) {
    if (prefixlen > 128) abort();
    char buf[64];
    ipv6prefix2str(buf, prefixlen, addr);
    unsigned char again[16], againlen = 0;
    if (str2ipv6prefix(buf, &againlen, again) != 0 || againlen != prefixlen ||
        memcmp(again, addr, 16) != 0)
      abort();
  }
  if (str2ipv6addr(t, addr) == 0 && memcmp(addr, mapped, 12) != 0) {
    char buf[64];
    ipv6addr2str(buf, addr);
    unsigned char again[16];
    if (str2ipv6addr(buf, again) != 0 || memcmp(again, addr, 16) != 0) abort();
  }
  ishostname(t);
  ismacaddr(t);
  maccmp(t, t + size / 2);
  std::string stripped = text;
  stripaddr(stripped.data());
  return 0;
}
