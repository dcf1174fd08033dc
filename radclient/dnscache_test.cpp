/*
 * Checks that cached address lists are shared, refreshed, replaced and freed as references to them
 * are taken and given back. Each test builds its own cache, checks lists out, returns them by list
 * or by name, and reads the result from the reference and entry counts. Expiry comes from a
 * lifetime of 0 or from a hand-moved clock, which must be installed before the first lookup. The
 * last test runs the same balance across threads.
 */
#include "radclient/dnscache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// Numeric hosts resolve without a name server; the resolver against a hosts file is tested
// end to end in a network namespace.
namespace {

// Null and non-IPv4 lists give an empty text, so a comparison with an expected address fails
// instead of crashing.
std::string first_address(const addrinfo* ai) {
  char text[INET6_ADDRSTRLEN] = "";
  if (ai && ai->ai_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, text,
              sizeof text);
  return text;
}

// The cache runs on a clock the test moves: a 1 s lifetime passes without waiting for it.
std::chrono::steady_clock::time_point fake_now;
void fake_clock(dnscache& c) {
  fake_now = std::chrono::steady_clock::now();
  c.clock = [] { return fake_now; };
}
// Moves exactly one second, so with a lifetime of 1 the time equals the expiry, and the tests need
// that to count as expired.
void expire() { fake_now += std::chrono::seconds(1); }

TEST(DnsCache, CheckoutsWithinTheLifetimeShareOneEntry) {
  dnscache c;
  // Starts non-null so that the null check below proves a successful lookup resets it.
  const char* err = "stale";
  const addrinfo* a = c.lookup_checkout("127.0.0.1", 1812, &err);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(first_address(a), "127.0.0.1");
  EXPECT_EQ(c.lookup_checkout("127.0.0.1", static_cast<uint16_t>(1812), &err), a);
  EXPECT_EQ(c.lookup_checkout("127.0.0.1", "1812", &err), a);
  EXPECT_EQ(c.references("127.0.0.1", "1812"), 3);
  EXPECT_EQ(c.entries(), 1u);

  c.lookup_checkin("127.0.0.1", 1812);
  c.lookup_checkin_hp("127.0.0.1#1812");
  c.lookup_checkin(a);
  EXPECT_EQ(c.references("127.0.0.1", "1812"), 0);
  EXPECT_EQ(c.entries(), 1u);  // kept for the next lookup until a purge
  c.purge();
  EXPECT_EQ(c.entries(), 0u);
}

TEST(DnsCache, HostAndServiceFormTheKey) {
  dnscache c;
  const char* err;
  const addrinfo* none = c.lookup_checkout("127.0.0.1", &err);
  const addrinfo* port = c.lookup_checkout("127.0.0.1", 1813, &err);
  ASSERT_NE(none, nullptr);
  ASSERT_NE(port, nullptr);
  EXPECT_NE(none, port);
  EXPECT_EQ(c.references("127.0.0.1", nullptr), 1);
  c.lookup_checkin("127.0.0.1");
  c.lookup_checkin_hp("127.0.0.1#1813");
  EXPECT_EQ(c.references("127.0.0.1", "1813"), 0);
}

TEST(DnsCache, AnExpiredEntryNobodyHoldsIsRefreshed) {
  dnscache c(1);
  fake_clock(c);
  const char* err;
  c.lookup_checkout("127.0.0.1", 1812, &err);
  c.lookup_checkin("127.0.0.1", 1812);
  expire();
  const addrinfo* again = c.lookup_checkout("127.0.0.1", 1812, &err);
  ASSERT_NE(again, nullptr);
  // Only the count is compared: the first list may be gone and its address reused, so the pointers
  // would prove nothing.
  EXPECT_EQ(c.entries(), 1u);
  EXPECT_EQ(c.references("127.0.0.1", "1812"), 1);
  c.lookup_checkin(again);
}

TEST(DnsCache, AHeldEntryPastItsLifetimeIsReplacedForNewLookups) {
  dnscache c(1);
  fake_clock(c);
  const char* err;
  const addrinfo* held = c.lookup_checkout("127.0.0.1", 1812, &err);
  expire();
  const addrinfo* fresh = c.lookup_checkout("127.0.0.1", 1812, &err);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, held);
  EXPECT_EQ(c.lookup_checkout("127.0.0.1", 1812, &err), fresh);
  EXPECT_EQ(c.entries(), 2u);
  EXPECT_EQ(first_address(held), "127.0.0.1");  // still the holder's

  c.lookup_checkin(held);  // by its list: freed at once
  EXPECT_EQ(c.entries(), 1u);
  // Three references were out, one on the old list and two on the new; only the old one's came
  // back.
  EXPECT_EQ(c.references("127.0.0.1", "1812"), 2);
  c.lookup_checkin("127.0.0.1", 1812);
  c.lookup_checkin("127.0.0.1", 1812);
  EXPECT_EQ(c.references("127.0.0.1", "1812"), 0);
}

TEST(DnsCache, CheckinsByNameFreeARetiredEntryOnceAllAreBack) {
  dnscache c(1);
  fake_clock(c);
  const char* err;
  c.lookup_checkout("127.0.0.1", 1812, &err);
  expire();
  c.lookup_checkout("127.0.0.1", 1812, &err);
  ASSERT_EQ(c.entries(), 2u);
  // A name does not tell which of the two lists is returned, so the count drops from 2 to 1 and
  // both stay.
  c.lookup_checkin("127.0.0.1", 1812);
  EXPECT_EQ(c.entries(), 2u);  // either entry may still be in use
  c.lookup_checkin("127.0.0.1", 1812);
  EXPECT_EQ(c.entries(), 1u);
}

TEST(DnsCache, AnUnresolvableNameGivesTheResolverText) {
  // AI_NUMERICHOST rules out any name query, so the failure does not depend on the network.
  dnscache c(1800, AI_NUMERICHOST);
  const char* err = nullptr;
  EXPECT_EQ(c.lookup_checkout("not-an-address", 1812, &err), nullptr);
  EXPECT_STREQ(err, gai_strerror(EAI_NONAME));
  EXPECT_EQ(c.entries(), 0u);
}

TEST(DnsCache, EveryFiveThousandthLookupPurgesExpiredUnheldEntries) {
  dnscache c(0);
  const char* err;
  c.lookup_checkin(c.lookup_checkout("127.0.0.2", &err));
  const addrinfo* held = c.lookup_checkout("127.0.0.3", &err);
  // The two lookups above count as 1 and 2; this loop makes 3 to 4999, one short of the purge.
  for (int i = 3; i < 5000; i++) c.lookup_checkin(c.lookup_checkout("127.0.0.1", &err));
  EXPECT_EQ(c.entries(), 3u);
  const addrinfo* last = c.lookup_checkout("127.0.0.4", &err);
  EXPECT_EQ(c.lookups(), 5000);
  EXPECT_EQ(c.entries(), 2u);
  EXPECT_EQ(c.references("127.0.0.3", nullptr), 1);
  c.lookup_checkin(held);
  c.lookup_checkin(last);
}

// Checkouts and checkins from 8 threads, with entries expiring all the time (lifetime 0) and
// served for long (lifetime 1800), released by list and by name.
TEST(DnsCacheThreaded, CheckoutsAndCheckinsBalance) {
  dnscache c;
  const char* hosts[] = {"127.0.0.1", "127.0.0.2", "::1", "127.0.0.3"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1500; i++) {
        const char* host = hosts[(i + t) % 4];
        const char* err = nullptr;
        uint32_t lifetime = (i % 3 == 0) ? 0 : 1800;
        const addrinfo* a = c.lookup_checkout(host, "1812", lifetime, &err);
        // May return the same list as the lookup above or a newer one, so each result needs its
        // own checkin.
        const addrinfo* b = c.lookup_checkout(host, "1812", 0u, &err);
        ASSERT_NE(a, nullptr) << err;
        ASSERT_NE(b, nullptr) << err;
        EXPECT_GT(a->ai_addrlen, 0u);
        if ((i + t) % 2) {
          c.lookup_checkin(a);
          c.lookup_checkin(host, "1812");
        } else {
          // The checkin by name comes first while b is still out, so b's list must survive it.
          c.lookup_checkin(host, 1812);
          c.lookup_checkin(b);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const char* host : hosts) EXPECT_EQ(c.references(host, "1812"), 0) << host;
  // One current entry per host; the retired ones went when their name's last reference came back.
  EXPECT_EQ(c.entries(), 4u);
  c.purge();
  EXPECT_EQ(c.entries(), 0u);
}

}  // namespace
