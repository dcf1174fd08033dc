// The name cache against the real resolver: names come from a private hosts file in a
// network namespace ("ip netns exec" puts /etc/netns/NAME/hosts in place of /etc/hosts), and
// the file is rewritten between lookups. The outer test (root only) makes the namespace and
// runs this program's DnsCacheInNetns tests inside it; outside a namespace those skip.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "radclient/dnscache.h"

namespace {

// The program runs itself twice: the outer test builds the namespace, then starts the same binary
// inside it with this variable set, which gives the fixture its hosts path and makes the outer
// test skip there. The inner tests share one method: write an address, look it up, write another
// address, look up again. An old address in the answer then proves a cached entry, and a new one
// proves a fresh resolve. Tests of expiry must install the fake clock before they move it, because
// the cache reads its time through the fixture.
const char* const inside_env = "DNSCACHE_NETNS_HOSTS";

// Gives the first IPv4 address in the list. A null list or one without IPv4 gives an empty text,
// so a failed lookup shows up as a mismatch instead of a crash.
std::string address_of(const addrinfo* ai) {
  char text[INET_ADDRSTRLEN] = "";
  for (; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, text,
                sizeof text);
      break;
    }
  }
  return text;
}

class DnsCacheInNetns : public ::testing::Test {
protected:
  void SetUp() override {
    const char* path = std::getenv(inside_env);
    if (!path) GTEST_SKIP() << "runs inside the namespace made by DnsCacheNetns.Resolver";
    hosts_ = path;
  }
  // Rewritten in place: the file is a bind mount, which a rename would not replace.
  void hosts(const std::string& text) {
    std::ofstream out(hosts_, std::ios::trunc);
    out << "127.0.0.1 localhost\n" << text;
    ASSERT_TRUE(out.good());
  }
  // The cache runs on a clock the test moves: a 1 s lifetime passes without waiting for it.
  void fake_clock(dnscache& c) {
    now_ = std::chrono::steady_clock::now();
    // The lambda reads now_ at each call, so moving it later is enough. It holds the fixture's
    // address, and the caches are locals of the test bodies, which end before the fixture does.
    c.clock = [this] { return now_; };
  }
  // Moves by exactly the lifetime given to dnscache c(1), so these tests require an entry aged 1 s
  // to count as expired already.
  void expire() { now_ += std::chrono::seconds(1); }

  std::string hosts_;
  std::chrono::steady_clock::time_point now_;
};

TEST_F(DnsCacheInNetns, AHitDoesNotResolveAgain) {
  hosts("10.1.0.1 radius-a.test\n");
  dnscache c;
  const char* err = nullptr;
  const addrinfo* first = c.lookup_checkout("radius-a.test", 1812, &err);
  ASSERT_NE(first, nullptr) << err;
  EXPECT_EQ(address_of(first), "10.1.0.1");
  c.lookup_checkin("radius-a.test", 1812);

  hosts("10.1.0.2 radius-a.test\n");
  // Another spelling of the name must find the same entry, down to the same pointer.
  const addrinfo* again = c.lookup_checkout("RADIUS-A.test", 1812, &err);
  EXPECT_EQ(again, first);
  EXPECT_EQ(address_of(again), "10.1.0.1");
  c.lookup_checkin("radius-a.test", 1812);
  // Zero shows that the checkout under the upper-case spelling and the check-in under the
  // lower-case one met on one counter.
  EXPECT_EQ(c.references("radius-a.test", "1812"), 0);
}

TEST_F(DnsCacheInNetns, TheLifetimeExpires) {
  hosts("10.2.0.1 radius-b.test\n");
  dnscache c(1);
  fake_clock(c);
  const char* err = nullptr;
  ASSERT_NE(c.lookup_checkout("radius-b.test", 1812, &err), nullptr) << err;
  c.lookup_checkin("radius-b.test", 1812);

  hosts("10.2.0.2 radius-b.test\n");
  expire();
  const addrinfo* renewed = c.lookup_checkout("radius-b.test", 1812, &err);
  ASSERT_NE(renewed, nullptr) << err;
  EXPECT_EQ(address_of(renewed), "10.2.0.2");
  EXPECT_EQ(c.entries(), 1u);
  c.lookup_checkin(renewed);
}

TEST_F(DnsCacheInNetns, AHeldEntryIsReplacedForNewLookups) {
  hosts("10.3.0.1 radius-c.test\n");
  dnscache c(1);
  fake_clock(c);
  const char* err = nullptr;
  const addrinfo* held = c.lookup_checkout("radius-c.test", 1813, &err);
  ASSERT_NE(held, nullptr) << err;

  hosts("10.3.0.2 radius-c.test\n");
  expire();
  // The first result is still checked out here, so the cache has to resolve again without freeing
  // or changing what held points to.
  const addrinfo* fresh = c.lookup_checkout("radius-c.test", 1813, &err);
  ASSERT_NE(fresh, nullptr) << err;
  EXPECT_EQ(address_of(fresh), "10.3.0.2");
  EXPECT_EQ(address_of(held), "10.3.0.1");
  EXPECT_EQ(address_of(c.lookup_checkout("radius-c.test", 1813, &err)), "10.3.0.2");
  // The count spans both results for the name: one reference on the old address and two on the
  // new.
  EXPECT_EQ(c.references("radius-c.test", "1813"), 3);

  // Check-in by name does not say which result is meant; three calls must clear the references on
  // both.
  for (int i = 0; i < 3; i++) c.lookup_checkin("radius-c.test", 1813);
  EXPECT_EQ(c.references("radius-c.test", "1813"), 0);
  EXPECT_EQ(c.entries(), 1u);
  c.purge();
  EXPECT_EQ(c.entries(), 0u);
}

TEST_F(DnsCacheInNetns, LongNamesSharingTheirBeginningStayApart) {
  // The names first differ at character 132, after 130 letters and a dot. A key cut shorter than
  // that would hand the second lookup 10.4.0.1.
  std::string stem(130, 'a');
  std::string one = stem + ".one.test", two = stem + ".two.test";
  hosts("10.4.0.1 " + one + "\n10.4.0.2 " + two + "\n");
  dnscache c;
  const char* err = nullptr;
  const addrinfo* a = c.lookup_checkout(one.c_str(), &err);
  const addrinfo* b = c.lookup_checkout(two.c_str(), &err);
  EXPECT_EQ(address_of(a), "10.4.0.1");
  EXPECT_EQ(address_of(b), "10.4.0.2");
  c.lookup_checkin(one.c_str());
  c.lookup_checkin(two.c_str());
}

TEST_F(DnsCacheInNetns, AnUnresolvableNameGivesNullAndTheResolverText) {
  hosts("");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // The resolver is asked directly first, so the expected text follows whatever error code this
  // environment gives.
  int rc = getaddrinfo("missing.test", "1812", &hints, &res);
  ASSERT_NE(rc, 0);
  dnscache c;
  const char* err = nullptr;
  EXPECT_EQ(c.lookup_checkout("missing.test", 1812, &err), nullptr);
  EXPECT_STREQ(err, gai_strerror(rc));
  // A failed lookup leaves nothing behind in the cache.
  EXPECT_EQ(c.entries(), 0u);
}

// ---- the namespace around them -------------------------------------------------------------

int run(const std::string& command) {
  int status = std::system(command.c_str());
  // A shell that was killed or could not be started gives -1, which no exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct netns {
  std::string name = "dnscache" + std::to_string(getpid());
  std::string dir = "/etc/netns/" + name;
  bool made = false;
  ~netns() {
    // Only a namespace that was really added is deleted. The destructor also runs when an
    // assertion leaves the test early.
    if (made) run("ip netns del " + name + " 2>/dev/null");
    std::remove((dir + "/hosts").c_str());
    // rmdir takes only an empty directory, so the hosts file has to go first.
    rmdir(dir.c_str());
  }
};

TEST(DnsCacheNetns, Resolver) {
  if (std::getenv(inside_env)) GTEST_SKIP() << "already inside";
  if (geteuid() != 0) GTEST_SKIP() << "needs root for ip netns";
  if (run("ip netns list >/dev/null 2>&1") != 0) GTEST_SKIP() << "ip netns unavailable";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // readlink writes no terminator; the size passed above keeps one byte free for it.
  self[n] = '\0';

  netns ns;
  ASSERT_EQ(run("ip netns add " + ns.name), 0);
  ns.made = true;
  // The result is ignored because the directory may exist already. The one below carries the
  // process id and must be new.
  mkdir("/etc/netns", 0755);
  ASSERT_EQ(mkdir(ns.dir.c_str(), 0755), 0);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // inner run starts.
  std::ofstream(ns.dir + "/hosts") << "127.0.0.1 localhost\n";
  EXPECT_EQ(run("ip netns exec " + ns.name + " env " + inside_env + "=/etc/hosts '" + self + "'" +
                " --gtest_filter='DnsCacheInNetns.*' --gtest_brief=1"),
            0);
}

}  // namespace
