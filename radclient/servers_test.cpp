#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <shared_mutex>
#include <string>
#include <vector>

#include "radclient/dnscache.h"
#include "radclient/radclient_internal.h"

namespace {

struct record {
  std::string name;
  uint32_t roles;
  bool operator==(const record& o) const { return name == o.name && roles == o.roles; }
};

std::ostream& operator<<(std::ostream& os, const record& r) {
  return os << r.name << "/" << r.roles;
}

std::vector<record> records(const RA_SERVER* s) {
  std::vector<record> out;
  for (; s; s = s->next) out.push_back({s->server, s->roles});
  return out;
}

TEST(ServerList, DisconnectPeersGetARecordPerResolvedAddress) {
  dnscache cache;
  radclient rc(&cache);
  // A name: its numeric address recognises Disconnect/CoA peers only; requests go to the name.
  ASSERT_EQ(rc.server_add("localhost", "s", 0, 0, 0, 15, 3, 5), 0);
  // A numeric address is itself the resolved address: one record with every role.
  ASSERT_EQ(rc.server_add("127.0.0.1", "s", 0, 0, 0, 15, 3, 5), 0);
  const int64_t lookups = cache.lookups();
  // Authentication and accounting roles never resolve.
  ASSERT_EQ(rc.server_add("no-such-host.invalid", "s", 1812, 1813, 3, 3, 5), 0);
  EXPECT_EQ(cache.lookups(), lookups);

  std::vector<record> expected;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", nullptr, &hints, &res), 0);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    if (expected.empty() || expected.back().name != text) expected.push_back({text, 12});
  }
  freeaddrinfo(res);
  expected.push_back({"localhost", 15});
  expected.push_back({"127.0.0.1", 15});
  expected.push_back({"no-such-host.invalid", 3});
  EXPECT_EQ(records(rc.server_list), expected);
  EXPECT_EQ(cache.references("localhost", nullptr), 0);
}

TEST(ServerList, UnresolvableDisconnectPeerIsRefused) {
  radclient rc;
  EXPECT_EQ(rc.server_add("no-such-host.invalid", "s", 0, 0, 0, RA_ROLE_COA, 1, 1), -1);
  EXPECT_EQ(rc.server_list, nullptr);
  ASSERT_NE(rc.get_error(), nullptr);
  EXPECT_EQ(
      std::string(rc.get_error()).rfind("Name lookup for host no-such-host.invalid failed: ", 0),
      0u)
      << rc.get_error();
  // A request for that name says why it has no server, with the resolver's text.
  RA_RESPONSE* r = rc.auth("No-Such-Host.invalid", "u", "p", 1, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->result, RA_RESULT_ERROR);
  const std::string message = r->message ? r->message : "";
  radclient::noresponse(r);
  EXPECT_EQ(message.rfind("Server name No-Such-Host.invalid does not resolve: ", 0), 0u) << message;
  EXPECT_GT(message.size(), strlen("Server name No-Such-Host.invalid does not resolve: "));
  // Another name has no server for the plain reason; emptying the list forgets the lookup.
  r = rc.auth("other.example", "u", "p", 1, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r->message).rfind("No servers with an authentication role", 0), 0u);
  radclient::noresponse(r);
  rc.server_clear();
  std::shared_lock<writer_first_lock> hold(rc.server_lock);
  EXPECT_EQ(rc.server_unresolved("no-such-host.invalid"), nullptr);
}

TEST(ServerList, CallersListIsAppendedWithoutResolution) {
  radclient rc;
  RA_SERVER* head = nullptr;
  ASSERT_EQ(rc.server_add(&head, "no-such-host.invalid", std::string(300, 'x').c_str(), 1, 2, 3, 15,
                          0, 0),
            0);
  ASSERT_EQ(rc.server_add(&head, "b", "s", 1, 2, 4, 0, 0), 0);
  EXPECT_EQ(records(head), (std::vector<record>{{"no-such-host.invalid", 15}, {"b", 4}}));
  EXPECT_EQ(std::string(head->secret).size(), 255u);
  EXPECT_EQ(head->next->pod_port, 0);
  EXPECT_EQ(rc.server_list, nullptr);
  while (head) {
    RA_SERVER* next = head->next;
    ra_server_free(head);
    head = next;
  }
}

// The back-off: W = retries x time-out; a server is taken at once when its last request was
// answered or is still within W, while its failures are below its retries, or once
// W x (failures + 10) seconds have passed since its last request.
TEST(ServerList, BackOffTable) {
  struct row {
    int retries, timeout, failures;
    int64_t request_ago, response_ago;  // seconds before now; -1: never
    bool usable;
  } rows[] = {
      {3, 5, 0, -1, -1, true},     // new server
      {3, 5, 5, 100, 200, false},  // skipped until 225 s after its last request
      {3, 5, 5, 224, 244, false},
      {3, 5, 5, 226, 246, true},   // back-off run out
      {3, 5, 6, 226, 246, false},  // one more failure: 240 s
      {3, 5, 2, 100, 200, true},   // still below its retries
      {3, 5, 5, 100, 117, false},  // request 17 s after the response: beyond 1 + W
      {3, 5, 5, 100, 116, true},   // within 1 + W of the response
      {3, 5, 5, 1, -1, false},     // never answered
      {0, 5, 1, 1, -1, true},      // W = 0: the back-off is over after a second
      {0, 5, 1, 0, -1, false},
      // 64-bit arithmetic: W = 2 x 10^9, a back-off of W x 60010 seconds does not wrap.
      {50000, 40000, 60000, 1000, 1000 + 2000000002, false},
  };
  const int64_t now = radclient::server_clock();
  for (const row& r : rows) {
    RA_SERVER s;
    s.retries = r.retries;
    s.timeout = r.timeout;
    s.failures = r.failures;
    s.last_request = r.request_ago < 0 ? 0 : now - r.request_ago;
    s.last_response = r.response_ago < 0 ? 0 : now - r.response_ago;
    EXPECT_EQ(ra_server_usable(&s, now), r.usable)
        << r.retries << " " << r.timeout << " " << r.failures << " " << r.request_ago << " "
        << r.response_ago;
  }
}

TEST(ServerList, PickByRoleNameAndFewestFailures) {
  radclient rc;
  for (const char* name : {"a", "B", "c"}) ASSERT_EQ(rc.server_add(name, "s", 0, 0, 3, 3, 5), 0);
  ASSERT_EQ(rc.server_add("127.0.0.2", "s", 0, 0, 0, RA_ROLE_COA, 3, 5), 0);
  RA_SERVER* a = rc.server_list;
  RA_SERVER* b = a->next;
  RA_SERVER* c = b->next;
  EXPECT_EQ(rc.server_pick(RA_ROLE_AUTH), a);
  EXPECT_EQ(rc.server_pick(RA_ROLE_AUTH, ""), a);
  EXPECT_EQ(rc.server_pick(RA_ROLE_ACCT, "b"), b);
  EXPECT_EQ(rc.server_pick(RA_ROLE_AUTH, "x"), nullptr);
  EXPECT_EQ(rc.server_pick(RA_ROLE_DISCONNECT), nullptr);

  // All three failing with their back-off running: the first with the fewest failures.
  const int64_t now = radclient::server_clock();
  int failures[] = {5, 4, 4};
  RA_SERVER* s = a;
  for (int f : failures) {
    s->failures = f;
    s->last_request = now;
    s = s->next;
  }
  EXPECT_EQ(rc.server_pick(RA_ROLE_AUTH), b);
  c->failures = 0;  // below its retries again
  EXPECT_EQ(rc.server_pick(RA_ROLE_AUTH), c);
  EXPECT_TRUE(rc.server_listed(c));
  RA_SERVER other;
  EXPECT_FALSE(rc.server_listed(&other));
}

}  // namespace
