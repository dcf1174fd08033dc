/*
 * Checks the interface table against what the system itself reports through getifaddrs. Both sides
 * turn addresses into text with sockaddr2str, so they can be compared as plain strings. One test
 * covers a table made by the function, the other a table the caller supplies. The first needs a
 * host with at least one address and capture devices that pcap can list.
 */
#include "web/iflist.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/netaddr.h"

namespace {

std::set<std::string> ifaddresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    char host[129];
    if (i->ifa_addr && sockaddr2str(i->ifa_addr, host, sizeof host) == 0 && host[0])
      out.insert(host);
  }
  freeifaddrs(list);
  return out;
}

TEST(IfList, ListsTheAddressesOfTheHost) {
  std::set<std::string> expected = ifaddresses();
  ASSERT_FALSE(expected.empty());
  aaContext* aa = iflist2aa();
  ASSERT_NE(aa, nullptr);
  std::vector<std::string> keys;
  void* v = nullptr;
  aa_first(aa, nullptr);
  for (char* k; (k = aa_next(aa, &v)) != nullptr;) {
    keys.push_back(k);
    std::string label = static_cast<char*>(v);
    if (k[0] != '\0') {
      EXPECT_EQ(label.substr(label.size() - strlen(k) - 3), std::string(" (") + k + ")");
    }
  }
  aa_done(aa);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys[0], "");
  EXPECT_STREQ(static_cast<char*>(aa_get(aa, "")), "Listen on all interfaces");
  std::set<std::string> listed(keys.begin() + 1, keys.end());
  EXPECT_EQ(listed.size(), keys.size() - 1) << "an address listed twice";
  // iflist2aa adds the loopback address even when no device has it, so it is expected regardless.
  expected.insert("127.0.0.1");
  EXPECT_EQ(listed, expected);
  aa_free(aa);
}

TEST(IfList, FillsTheCallersTable) {
  aaContext* mine = aa_new(AA_ORDERED);
  aa_set(mine, "x", "mine", 0);
  EXPECT_EQ(iflist2aa(mine), mine);
  EXPECT_STREQ(static_cast<char*>(aa_get(mine, "x")), "mine");
  // The "all interfaces" entry belongs to new tables only.
  EXPECT_EQ(aa_get(mine, ""), nullptr);
  EXPECT_NE(aa_get(mine, "127.0.0.1"), nullptr);
  aa_free(mine);
}

}  // namespace
