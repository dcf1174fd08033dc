/*
 * Exercises address parsing, formatting and matching through tables of fixed inputs and expected
 * results, plus a random comparison with libc and a live loopback connection. Small helpers turn
 * address text into bytes through inet_pton, so expected addresses do not come from the routines
 * being tested. Where a refusal must clear its outputs, the outputs start with a marker value,
 * which makes a result left unwritten show up as a failure. The later groups cover host names, MAC
 * texts, shared leading bits and the Internet checksum.
 */
#include "foundation/netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes16 = std::array<unsigned char, 16>;

// libc is the reference for address text in these tests.
Bytes16 pton6(const char* text) {
  // Zeroed so that the return value stays defined when libc refuses the text. EXPECT records that
  // failure and carries on, as a fatal ASSERT cannot be used in a function that returns a value.
  Bytes16 b{};
  EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
  return b;
}

std::string ntop6(const Bytes16& b) {
  // INET6_ADDRSTRLEN counts the terminator, so inet_ntop cannot run out of room and return a null
  // pointer, which std::string must not be built from.
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
}

uint32_t host_v4(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return ntohl(a.s_addr);
}

std::string text6(const Bytes16& b) {
  std::vector<char> buf(40);  // exactly the documented minimum, on the heap for ASan
  int n = ipv6addr2str(buf.data(), b.data());
  // The return value is the text length without the terminator. The longest text is eight groups
  // of four digits and seven colons, 39 characters, which with the NUL fills the buffer exactly.
  EXPECT_EQ(n, int(std::strlen(buf.data())));
  return buf.data();
}

bool is_mapped(const Bytes16& b) {
  // The IPv4-mapped form is ten zero bytes and two 0xFF bytes, with the IPv4 address in the last
  // four.
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(b.data(), prefix, 12) == 0;
}

// inet_ntop's text rewritten to this system's rules: upper case, an IPv4-mapped address as
// bare dotted IPv4, and no dotted tail for the old IPv4-compatible form (::a.b.c.d).
std::string expected_text(const Bytes16& b) {
  std::string s = ntop6(b);
  // Upper-casing comes before the prefix test below, which looks for "::FFFF:" while libc writes
  // it in lower case.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  size_t dot = s.find('.');
  if (dot == std::string::npos) return s;
  if (s.rfind("::FFFF:", 0) == 0) return s.substr(7);
  EXPECT_EQ(s.rfind("::", 0), 0u) << s;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X:%X", b[12] << 8 | b[13], b[14] << 8 | b[15]);
  return std::string("::") + buf;
}

// Owns one descriptor and closes it on leaving scope, so a fatal ASSERT or a GTEST_SKIP, both of
// which return early from the test, leaks no socket. A negative value may be wrapped too: the
// result of socket() goes straight in and is checked afterwards through get().
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  // Copying is ruled out because two owners would close the same number twice, and the second
  // close could hit a descriptor opened in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

}  // namespace

// ---------------------------------------------------------------- IPv6 text

TEST(Ipv6Text, FormatsByItsOwnRules) {
  // A lone zero group is written out as 0, as the row 1:0:2:3:4:5:6:7 shows; "::" stands for a run
  // of two or more. In 1:0:2:0:0:3:0:0 the two runs both have length two, so the later one stays
  // spelled out as 0:0.
  const struct {
    const char* addr;
    const char* text;
  } cases[] = {
      {"2001:db8:0:0:0:0:0:1", "2001:DB8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"1:0:2:0:0:3:0:0", "1:0:2::3:0:0"},  // equal runs: the first wins
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},    // the longer run wins
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::ffff:0:0", "0.0.0.0"},
      {"::1.2.3.4", "::102:304"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(text6(pton6(c.addr)), c.text) << c.addr;
}

TEST(Ipv6Text, ParsesAndRefuses) {
  const struct {
    const char* text;
    const char* addr;  // nullptr: refused
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"fe80::1:2", "fe80::1:2"},
      {"FE80::A:b", "fe80::a:b"},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
      {"::ffff:255.255.255.255", "::ffff:255.255.255.255"},
      {"::ffff:010.1.2.3", "::ffff:8.1.2.3"},  // inet_addr reads a leading 0 as octal
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3::5:6:7:8", "1:2:3:0:5:6:7:8"},
      {"1.2.3.4", nullptr},
      {"1:2", nullptr},
      {"1::2::3", nullptr},
      {":1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7:", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"12345::", nullptr},
      {"::ffff:999.1.1.1", nullptr},
      {"", nullptr},
      {":", nullptr},
      {":::", nullptr},
      {"1:::2", nullptr},
      {"::1:2:3:4:5:6:7", nullptr},       // more than seven ":"
      {"1:2:3:4:5:6::1.2.3.4", nullptr},  // "::" must stand for at least one group
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"1.2.3.4::", nullptr},
      {"1:2:3:4:5:6:1.2.3.4:", nullptr},
      {"::1.2", nullptr},
      {"::ffff:1.2.3.4.5", nullptr},
      {"g::", nullptr},
      {"::1 ", nullptr},
      {"::1%eth0", nullptr},
  };
  for (const auto& c : cases) {
    Bytes16 got;
    // The filler lets the refused rows prove that all sixteen bytes are cleared on failure, not
    // just left as they were.
    got.fill(0xAA);
    int rc = str2ipv6addr(c.text, got.data());
    if (c.addr) {
      EXPECT_EQ(rc, 0) << c.text;
      EXPECT_EQ(got, pton6(c.addr)) << c.text;
    } else {
      EXPECT_EQ(rc, -1) << c.text;
      EXPECT_EQ(got, Bytes16{}) << c.text;
    }
  }
}

// Random addresses, biased towards zero groups so that every run shape and the mapped and
// IPv4-compatible forms come up often.
TEST(Ipv6Text, RoundTripsAgainstLibc) {
  // The fixed seed makes the generator repeat the same sequence on every run, so a failing address
  // can be reproduced.
  std::mt19937 rng(20240611);
  const int kCount = 100000;
  for (int n = 0; n < kCount; ++n) {
    Bytes16 b{};
    // Shapes 0 and 1 are each drawn about once in twenty, which gives roughly 5,000 mapped and
    // 5,000 IPv4-compatible addresses out of 100,000. Purely random bytes would practically never
    // hit either form.
    unsigned shape = rng() % 20;
    if (shape == 0 || shape == 1) {  // mapped / IPv4-compatible
      if (shape == 0) b[10] = b[11] = 0xFF;
      // The value is copied in whatever byte order the host uses; since it is random, the order
      // makes no difference.
      uint32_t v4 = rng();
      std::memcpy(b.data() + 12, &v4, 4);
    } else {
      unsigned zero_odds = 1 + rng() % 4;  // 1 in 2 .. 1 in 5 groups stay zero
      for (int g = 0; g < 8; ++g) {
        if (rng() % (zero_odds + 1) == 0) continue;
        // One draw in three stays below 0x100, so groups with dropped leading zeros are common. A
        // draw may itself be 0 and add another zero group.
        unsigned v = (rng() % 3 == 0) ? rng() % 0x100 : rng() % 0x10000;
        b[2 * g] = uint8_t(v >> 8);
        b[2 * g + 1] = uint8_t(v);
      }
    }

    const std::string ours = text6(b);
    // ASSERT ends the test at the first mismatch, so one broken rule does not print a message for
    // thousands of addresses.
    ASSERT_EQ(ours, expected_text(b)) << ntop6(b);

    // Our text parses back both here and in libc. The mapped form prints as bare IPv4,
    // which is not IPv6 text; it parses back once the prefix is restored.
    const std::string back = is_mapped(b) ? "::ffff:" + ours : ours;
    Bytes16 parsed;
    if (is_mapped(b)) {
      // Bare IPv4 has to be refused by the IPv6 parser even though the formatter produces it for
      // mapped addresses. Callers that need the round trip must put the prefix back themselves.
      ASSERT_EQ(str2ipv6addr(ours.c_str(), parsed.data()), -1) << ours;
    }
    ASSERT_EQ(str2ipv6addr(back.c_str(), parsed.data()), 0) << back;
    ASSERT_EQ(parsed, b) << back;
    Bytes16 libc_parsed{};
    ASSERT_EQ(inet_pton(AF_INET6, back.c_str(), libc_parsed.data()), 1) << back;
    ASSERT_EQ(libc_parsed, b) << back;

    // libc's own text (lower case, dotted tails) parses to the same bytes.
    const std::string theirs = ntop6(b);
    ASSERT_EQ(str2ipv6addr(theirs.c_str(), parsed.data()), 0) << theirs;
    ASSERT_EQ(parsed, b) << theirs;
  }
}

// Text without a slash means the full 128 bits. A length must be plain digits from 0 to 128, so
// "/+1", an empty length and a second slash all fail. Failure is reported with length 128 and a
// zero address, not with length 0, which would describe the whole address space.
TEST(Ipv6Text, Prefixes) {
  const struct {
    const char* text;
    int rc;
    int len;
    const char* addr;
  } cases[] = {
      {"2001:db8::/32", 0, 32, "2001:db8::"},
      {"2001:db8::1", 0, 128, "2001:db8::1"},
      {"::/0", 0, 0, "::"},
      {"fe80::1/128", 0, 128, "fe80::1"},
      {"2001:db8::1/64", 0, 64, "2001:db8::1"},  // host bits are the caller's business
      {"::/129", -1, 128, "::"},
      {"::/", -1, 128, "::"},
      {"::/+1", -1, 128, "::"},
      {"/64", -1, 128, "::"},
      {"1::/64/64", -1, 128, "::"},
      {"1::1.2/8", -1, 128, "::"},
  };
  for (const auto& c : cases) {
    // No row expects 7, so a length that was not written is noticed.
    unsigned char len = 7;
    Bytes16 got;
    got.fill(0xAA);
    int rc = str2ipv6prefix(c.text, &len, got.data());
    // Only zero against nonzero is compared; the exact failure code is not pinned down here.
    EXPECT_EQ(rc != 0, c.rc != 0) << c.text;
    EXPECT_EQ(len, c.len) << c.text;
    EXPECT_EQ(got, pton6(c.addr)) << c.text;
  }

  // 44 bytes hold the longest result: 39 characters of address, "/128" and the terminator. The
  // return value of 43 leaves the terminator out.
  std::vector<char> buf(44);
  Bytes16 all = pton6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(ipv6prefix2str(buf.data(), 128, all.data()), 43);
  EXPECT_STREQ(buf.data(), "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF/128");
  EXPECT_EQ(ipv6prefix2str(buf.data(), 32, pton6("2001:db8::").data()), 13);
  EXPECT_STREQ(buf.data(), "2001:DB8::/32");
}

// ---------------------------------------------------------------- IPv4 text and ranges

TEST(Ipv4Text, Dotted) {
  char buf[16];
  EXPECT_EQ(ip2str(buf, 0x0A010203), 8);
  EXPECT_STREQ(buf, "10.1.2.3");
  EXPECT_EQ(ip2str(buf, 0xFFFFFFFF), 15);
  EXPECT_STREQ(buf, "255.255.255.255");
  EXPECT_EQ(ip2str(buf, 0), 7);
  EXPECT_STREQ(buf, "0.0.0.0");
}

TEST(Ipv4Range, Patterns) {
  const struct {
    const char* pattern;
    const char* low;  // nullptr: refused
    const char* high;
  } cases[] = {
      {"*", "0.0.0.0", "255.255.255.255"},
      {"*.*.*.*", "0.0.0.0", "255.255.255.255"},
      {"0.0.0.0/0", "0.0.0.0", "255.255.255.255"},
      {"10.1.2.*", "10.1.2.0", "10.1.2.255"},
      {"10.1.*.*", "10.1.0.0", "10.1.255.255"},
      {"10.*.*.*", "10.0.0.0", "10.255.255.255"},
      {"192.168.0.0/16", "192.168.0.0", "192.168.255.255"},
      {"10.0.0.7/32", "10.0.0.7", "10.0.0.7"},
      {"10.0.0.8/31", "10.0.0.8", "10.0.0.9"},
      {"128.0.0.0/1", "128.0.0.0", "255.255.255.255"},
      {"10.0.0.9-10.0.0.2", "10.0.0.2", "10.0.0.9"},
      {"10.0.0.2 - 10.0.0.9", "10.0.0.2", "10.0.0.9"},
      {" 10.0.0.1 ", "10.0.0.1", "10.0.0.1"},
      {"\t255.255.255.255", "255.255.255.255", "255.255.255.255"},
      {"0.0.0.0-255.255.255.255", "0.0.0.0", "255.255.255.255"},
      {"10.0.0.1                                                        x", "10.0.0.1",
       "10.0.0.1"},  // only the first 63 characters count
      {"", nullptr, nullptr},
      {" \t ", nullptr, nullptr},
      {"192.168.1.1/16", nullptr, nullptr},  // host bits set
      {"10.0.0.1/0", nullptr, nullptr},
      {"10.0.0.0/33", nullptr, nullptr},
      {"10.0.0.0/", nullptr, nullptr},
      {"10.0.0.0/-1", nullptr, nullptr},
      {"10.0.0.0/8x", nullptr, nullptr},
      {"10.0.0.1-", nullptr, nullptr},
      {"-10.0.0.1", nullptr, nullptr},
      {"10.0.0.1-10.0.0.2-10.0.0.3", nullptr, nullptr},
      {"256.0.0.1", nullptr, nullptr},
      {"10.0.0.x", nullptr, nullptr},
      {"10.*.1.1", nullptr, nullptr},  // a wildcard must cover the trailing octets
      {"10.1.*", nullptr, nullptr},
      {"10.*.*", nullptr, nullptr},
      {"10.1.2*", nullptr, nullptr},
      {"10.1.2.*5", nullptr, nullptr},
      {"*.1.2.*", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Both bounds start at 1, so a refusal passes only if it writes zero to each of them.
    uint32_t low = 1, high = 1;
    int rc = str2ipv4range(c.pattern, &low, &high);
    if (c.low) {
      EXPECT_EQ(rc, 0) << c.pattern;
      EXPECT_EQ(low, host_v4(c.low)) << c.pattern;
      EXPECT_EQ(high, host_v4(c.high)) << c.pattern;
    } else {
      EXPECT_EQ(rc, -1) << c.pattern;
      EXPECT_EQ(low, 0u) << c.pattern;
      EXPECT_EQ(high, 0u) << c.pattern;
    }
  }
  uint32_t low = 1, high = 1;
  // A null pattern is refused like malformed text, and the bounds are still cleared; the OR below
  // is zero only when both are.
  EXPECT_EQ(str2ipv4range(nullptr, &low, &high), -1);
  EXPECT_EQ(low | high, 0u);
}

TEST(Ipv4Range, Membership) {
  const struct {
    const char* pattern;
    const char* addr;
    bool in;
  } cases[] = {
      {"10.1.2.*", "10.1.2.255", true},        {"10.1.2.*", "10.1.3.0", false},
      {"10.0.0.0/8", "10.9.9.9", true},        {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.9-10.0.0.2", "10.0.0.2", true}, {"10.0.0.9-10.0.0.2", "10.0.0.10", false},
      {"*", "255.255.255.255", true},          {"garbage", "0.0.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ipv4inpattern(c.pattern, host_v4(c.addr)), c.in) << c.pattern << " " << c.addr;
}

// ---------------------------------------------------------------- IPv6 ranges

TEST(Ipv6Range, Patterns) {
  const char* kAll = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  // "::" without a prefix length stands for the whole address space, while other single addresses
  // match just themselves. In 2001:db8::/61 the prefix covers 13 bits of the fourth group and
  // leaves three free, so that group runs from 0 to 7. A /104 on a mapped address is 96 prefix
  // bits plus an IPv4 /8.
  const struct {
    const char* pattern;
    const char* low;  // nullptr: refused
    const char* high;
  } cases[] = {
      {"::", "::", kAll},
      {"::/0", "::", kAll},
      {"2001:db8::/32", "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:db8::/64", "2001:db8::", "2001:db8::ffff:ffff:ffff:ffff"},
      {"2001:db8::/61", "2001:db8::", "2001:db8:0:7:ffff:ffff:ffff:ffff"},
      {"8000::/1", "8000::", kAll},
      {"2001:db8::1/128", "2001:db8::1", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1", "2001:db8::1"},
      {" 2001:db8::1\t", "2001:db8::1", "2001:db8::1"},
      {"ff00::-1::", "1::", "ff00::"},
      {"1:: - ff00::", "1::", "ff00::"},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0", "::ffff:10.255.255.255"},
      {"", nullptr, nullptr},
      {"   ", nullptr, nullptr},
      {"2001:db8::1/64", nullptr, nullptr},  // host bits set
      {"::1/0", nullptr, nullptr},
      {"2001:db8::/129", nullptr, nullptr},
      {"1::-", nullptr, nullptr},
      {"-1::", nullptr, nullptr},
      {"1::-2::/64", nullptr, nullptr},
      {"1::-2::-3::", nullptr, nullptr},
      {"10.0.0.1", nullptr, nullptr},
      {"*", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Bytes16 low, high;
    // As with the parser, the filler shows that a refused pattern clears both bounds completely.
    low.fill(0xAA);
    high.fill(0xAA);
    int rc = str2ipv6range(c.pattern, low.data(), high.data());
    if (c.low) {
      EXPECT_EQ(rc, 0) << c.pattern;
      EXPECT_EQ(low, pton6(c.low)) << c.pattern;
      EXPECT_EQ(high, pton6(c.high)) << c.pattern;
    } else {
      EXPECT_EQ(rc, -1) << c.pattern;
      EXPECT_EQ(low, Bytes16{}) << c.pattern;
      EXPECT_EQ(high, Bytes16{}) << c.pattern;
    }
  }
  Bytes16 low, high;
  EXPECT_EQ(str2ipv6range(nullptr, low.data(), high.data()), -1);
}

// "nonsense" is tested against "::" because refused bounds are all zero, and that address would
// match if the failure code were ignored. The "::" pattern also takes in mapped IPv4 addresses.
TEST(Ipv6Range, Membership) {
  const struct {
    const char* pattern;
    const char* addr;
    bool in;
  } cases[] = {
      {"2001:db8::-2001:db8::ffff:ffff:ffff:ffff", "2001:db8::5", true},
      {"2001:db8::-2001:db8::ffff:ffff:ffff:ffff", "2001:db8:0:1::", false},
      {"8000::/1", "7fff::", false},
      {"8000::/1", "8000::", true},
      {"2001:db8::1", "2001:db8::1", true},
      {"2001:db8::1", "2001:db8::2", false},
      {"::", "::ffff:10.0.0.1", true},
      {"nonsense", "::", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ipv6inpattern(c.pattern, pton6(c.addr).data()), c.in) << c.pattern << " " << c.addr;

  // Bounds compare as 128-bit big-endian numbers: a later byte never outweighs an earlier one.
  Bytes16 lo = pton6("1:ffff::"), hi = pton6("2::");
  // The second group, ffff, is far above the 0 in the upper bound, yet the address is inside
  // because its first group, 1, is already below 2.
  EXPECT_TRUE(ipv6inrange(lo.data(), hi.data(), pton6("1:ffff:ffff::").data()));
  EXPECT_FALSE(ipv6inrange(lo.data(), hi.data(), pton6("2::1").data()));
  // Here fffe is below the lower bound's ffff, and the larger third group cannot make up for that.
  EXPECT_FALSE(ipv6inrange(lo.data(), hi.data(), pton6("1:fffe:ffff::").data()));
}

// ---------------------------------------------------------------- socket addresses

TEST(SocketAddress, MappedForm) {
  ipvn ip;
  // ipv4mapped takes the IPv4 address in network order and mapped2ipv4 gives it back the same way,
  // so neither side of the comparison is converted.
  uint32_t v4 = htonl(0x0A010203);
  ipv4mapped(v4, &ip);
  EXPECT_EQ(0, std::memcmp(ip.addr, pton6("::ffff:10.1.2.3").data(), 16));
  EXPECT_EQ(mapped2ipv4(&ip), v4);
  std::memcpy(ip.addr, pton6("::1.2.3.4").data(), 16);
  EXPECT_EQ(mapped2ipv4(&ip), 0u);

  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = v4;
  // A plain IPv4 socket address is stored as its four bytes first and zeros after them, not in the
  // mapped form. The filler proves that the other twelve bytes are cleared.
  std::memset(ip.addr, 0xAA, 16);
  sockaddr2ipvn(reinterpret_cast<sockaddr*>(&sin), &ip);
  const unsigned char want[16] = {10, 1, 2, 3};
  EXPECT_EQ(0, std::memcmp(ip.addr, want, 16));
}

TEST(SocketAddress, StripsZoneAndMappedPrefix) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"fe80::1%eth0", "fe80::1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::FFFF:10.0.0.1%lo", "10.0.0.1"},
      {"::ffff:0:102:304", "::ffff:0:102:304"},  // not an IPv4 peer
      {"::ffff", "::ffff"},
      {"10.0.0.1", "10.0.0.1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // stripaddr edits its argument in place, so it needs a writable copy of the literal. The
    // string object keeps its old size, which is why the check reads through c_str() up to the new
    // terminator.
    std::string s = c.in;
    stripaddr(s.data());
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
  }
}

TEST(SocketAddress, RefusesWhatIsNotAnInternetAddress) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // The buffer starts non-empty so that the check for "" proves it was written on failure.
  char host[64] = "x";
  EXPECT_NE(sockaddr2str(reinterpret_cast<sockaddr*>(&sun), host, sizeof host), 0);
  EXPECT_STREQ(host, "");

  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  std::memcpy(&sin6.sin6_addr, pton6("2001:db8::1").data(), 16);
  // Four bytes cannot hold "2001:db8::1". The call has to fail with empty text, since a cut-off
  // address could pass for a different one.
  char tiny[4] = "x";
  EXPECT_NE(sockaddr2str(reinterpret_cast<sockaddr*>(&sin6), tiny, sizeof tiny), 0);
  EXPECT_STREQ(tiny, "");

  ipvn ip;
  // sockaddr2ipvn ends the process on an unsupported family. EXPECT_DEATH runs the call in a child
  // process and looks for "netaddr" in what it prints to stderr.
  EXPECT_DEATH(sockaddr2ipvn(reinterpret_cast<sockaddr*>(&sun), &ip), "netaddr");
}

// One IPv6 listener with IPV6_V6ONLY off takes an IPv4 and an IPv6 loopback client; both
// peers show in their own family's text.
TEST(SocketAddress, DualStackLoopbackPeers) {
  if (!ipv6dualstack()) GTEST_SKIP() << "no dual-stack IPv6 sockets here";
  Fd listener(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(listener.get(), 0);
  int off = 0;
  // The option must be cleared before bind, and its default depends on system settings, so it is
  // set explicitly.
  ASSERT_EQ(setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(listener.get(), 4), 0);
  socklen_t len = sizeof any;
  // The bind used port 0, which makes the kernel choose a free one. getsockname reads it back in
  // network order, so it goes into both client addresses unconverted.
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&any), &len), 0);
  const uint16_t port = any.sin6_port;

  sockaddr_in to4{};
  to4.sin_family = AF_INET;
  to4.sin_port = port;
  to4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 to6{};
  to6.sin6_family = AF_INET6;
  to6.sin6_port = port;
  to6.sin6_addr = in6addr_loopback;

  const struct {
    int family;
    const sockaddr* to;
    socklen_t to_len;
    const char* text;
  } clients[] = {
      {AF_INET, reinterpret_cast<sockaddr*>(&to4), sizeof to4, "127.0.0.1"},
      {AF_INET6, reinterpret_cast<sockaddr*>(&to6), sizeof to6, "::1"},
  };
  for (const auto& c : clients) {
    Fd client(socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(client.get(), 0);
    // The connection completes through the listen queue before accept is called, so one thread can
    // play both sides. A missing IPv6 loopback skips the rest, whereas a failed IPv4 connect is an
    // error.
    if (connect(client.get(), c.to, c.to_len) != 0) {
      if (c.family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
      FAIL() << "connect: " << std::strerror(errno);
    }
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    Fd conn(accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len));
    ASSERT_GE(conn.get(), 0);
    ASSERT_EQ(peer.ss_family, AF_INET6);  // the IPv4 peer arrives in the mapped form

    char host[NI_MAXHOST];
    EXPECT_EQ(sockaddr2str(reinterpret_cast<sockaddr*>(&peer), host, sizeof host), 0);
    EXPECT_STREQ(host, c.text);

    ipvn ip;
    sockaddr2ipvn(reinterpret_cast<sockaddr*>(&peer), &ip);
    // The IPv4 peer yields its address in network order from the last four bytes; ::1 has no
    // mapped prefix and yields 0.
    EXPECT_EQ(mapped2ipv4(&ip), c.family == AF_INET ? htonl(INADDR_LOOPBACK) : 0u);
  }
}

// ---------------------------------------------------------------- names, MACs, bits, sums

TEST(HostName, Check) {
  // A hyphen may not open the text, end it or stand before a dot, but one right after a dot
  // passes, as "a.-b" shows. Empty text and a trailing dot are accepted too.
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"radius-1.lan2", true}, {"", true},      {"a.", true},       {"-a", false},
      {".a", false},           {"a-.b", false}, {"a-", false},      {"a_b", false},
      {"a b", false},          {"a.-b", true},  {"xn--p1ai", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ishostname(c.text), c.ok) << c.text;
}

// Three layouts pass: six pairs split by colons or hyphens, which may be mixed, three groups of
// four split by dots, and twelve bare digits. Dots between pairs, or colons between groups of
// four, are refused.
TEST(MacText, Check) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"00:1a:2b:3c:4d:5e", true},   {"00-1A-2B-3C-4D-5E", true},
      {"00:1A-2b:3c:4D:5e", true},   {"001a.2b3c.4d5e", true},
      {"001A2B3C4D5E", true},        {"00:1a:2b:3c:4d", false},
      {"00:1a:2b:3c:4d:5e:", false}, {"00:1a:2b:3c:4d:5g", false},
      {"00.1a.2b.3c.4d.5e", false},  {"001a:2b3c:4d5e", false},
      {"001a.2b3c-4d5e", false},     {"001A2B3C4D5", false},
      {"0:1a:2b:3c:4d:5e0", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ismacaddr(c.text), c.ok) << c.text;
  EXPECT_FALSE(ismacaddr(nullptr));
}

// The result is true for equal addresses, unlike strcmp. Digits are compared without regard to
// case or separators, and both texts need exactly twelve, so two identical malformed texts still
// differ.
TEST(MacText, Compare) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"00:1a:2b:3c:4d:5e", "001A.2B3C.4D5E", true},
      {"00-1A-2B-3C-4D-5E", "001a2b3c4d5e", true},
      {"00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5f", false},
      {"00:1a:2b:3c:4d", "00:1a:2b:3c:4d", false},           // ten digits
      {"00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5e:6f", false},  // a longer text differs
      {"001a2b3c4d5e0", "001a2b3c4d5e", false},
      {"00::1a:2b:3c:4d:5e", "001a2b3c4d5e", false},  // one separator at a time
      {"", "", false},
      {"zz", "zz", false},
  };
  for (const auto& c : cases) {
    // Both orders are tried because a check for leftover characters in just one argument would
    // pass one way and fail the other.
    EXPECT_EQ(maccmp(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(maccmp(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

// 0xA0 and 0xB0 are 1010 and 1011 in their high halves and share three bits. 0x0F and 0x0E differ
// in the last bit, which after an equal first byte gives 8 + 7 = 15. A zero or negative count
// gives 0.
TEST(Bits, CommonPrefix) {
  const struct {
    std::vector<unsigned char> a, b;
    int count;
    int bits;
  } cases[] = {
      {{0x00}, {0x80}, 1, 0},
      {{0xA0}, {0xB0}, 1, 3},
      {{0x12}, {0x12}, 1, 8},
      {{0xFF, 0x0F}, {0xFF, 0x0E}, 2, 15},
      {{0xFF, 0x0F, 0x00}, {0xFF, 0x0F, 0x01}, 2, 16},  // bytes past count never looked at
      {{1, 2}, {3, 4}, 0, 0},
      {{1, 2}, {1, 2}, -1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(prefixbits(c.a.data(), c.b.data(), c.count), c.bits);
  Bytes16 x = pton6("2001:db8::"), y = pton6("2001:db8:8000::");
  EXPECT_EQ(prefixbits(x.data(), y.data(), 16), 32);
  EXPECT_EQ(prefixbits(x.data(), x.data(), 16), 128);
}

// The sum adds big-endian 16-bit words, folds the carries back in and inverts the result. For 12
// 34 56 that is 0x1234 + 0x5600 = 0x6834, inverted to 0x97CB. Empty data sums to 0 and inverts to
// 0xFFFF.
TEST(Bits, InternetChecksum) {
  const struct {
    std::vector<unsigned char> data;
    unsigned char sum[2];  // as it sits in a packet
  } cases[] = {
      // An IPv4 header with its checksum field zeroed.
      {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
        0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7},
       {0xb8, 0x61}},
      // The same header carrying its checksum sums to zero.
      {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
        0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7},
       {0x00, 0x00}},
      {{0x12, 0x34, 0x56}, {0x97, 0xcb}},                    // odd byte padded with zero
      {{0xff, 0xff, 0xff, 0xff, 0x00, 0x01}, {0xff, 0xfe}},  // carry folded twice
      {{}, {0xff, 0xff}},
  };
  for (const auto& c : cases) {
    uint16_t sum = ipchecksum(c.data.data(), c.data.size());
    unsigned char bytes[2];
    // Comparing the bytes in memory makes the test independent of host byte order: the returned
    // value is ready to be stored in a packet without htons.
    std::memcpy(bytes, &sum, 2);
    EXPECT_EQ(bytes[0], c.sum[0]);
    EXPECT_EQ(bytes[1], c.sum[1]);
  }
  // Long buffers keep every carry: 1 MiB of 0xFF words sums to 0xFFFF, checksum 0.
  std::vector<unsigned char> big(1 << 20, 0xFF);
  // The 524,288 words add up to about 3.4e10, more than 32 bits hold, so a plain 32-bit total
  // would lose carries.
  EXPECT_EQ(ipchecksum(big.data(), big.size()), 0);
}
