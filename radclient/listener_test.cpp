/*
 * Drives the Disconnect/CoA listener over loopback UDP and checks which datagrams it answers,
 * which it drops with a message, and how its thread starts and stops. pod_packet() builds a signed
 * request, the Listener fixture sends it from its own socket, and owner records what the listener
 * hands to the two callbacks. The listener runs on a thread of its own, so owner's lists are
 * shared state under its mutex. The fixture tests add their servers first and then call start();
 * silence is proved by a probe sent behind the packet, or by a short poll. The test of sender()
 * needs neither thread nor socket, as it puts a server straight into the client's list.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "radclient/listener_internal.h"
#include "radclient/radclient.h"
#include "tests/e2e/radius_responder.h"
#include "tests/support/net.h"
#include "tests/support/wait.h"

namespace {

using radtest::bytes;
const std::string kPodSecret = "pod-Secret";

// A Disconnect or CoA request as a RADIUS server sends it: User-Name, optionally a
// Message-Authenticator (made over a zero authenticator), signed with the secret.
bytes pod_packet(uint8_t code, uint8_t id, const std::string& user,
                 const std::string& key = kPodSecret, bool with_ma = false) {
  bytes p(20, 0);
  p[0] = code;
  p[1] = id;
  bytes a = radtest::attr(1, radtest::text(user));
  p.insert(p.end(), a.begin(), a.end());
  // The offset doubles as a flag: the header comes first, so a real offset is at least 20 and 0
  // means no Message-Authenticator.
  size_t ma = 0;
  if (with_ma) {
    ma = p.size();
    bytes m = radtest::attr(80, bytes(16, 0));
    p.insert(p.end(), m.begin(), m.end());
  }
  // Both digests below cover the Length field, so it has to be final before either is made.
  radtest::put_length(p);
  // The HMAC is taken while the authenticator and the attribute's own value are still zero, then
  // written two bytes in, behind type and length. The MD5 signature covers the finished value, so
  // it must come afterwards; the other order would leave a signature that no longer fits.
  if (ma) {
    bytes h = radtest::hmac(p, key);
    std::copy(h.begin(), h.end(), p.begin() + long(ma) + 2);
  }
  // Bytes 4 to 19 are still zero here, so this equals packet_digest() over a zero authenticator.
  // The digest goes into the packet only after all the input has been read.
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, p.data(), unsigned(p.size()));
  md5_update(&ctx, key.data(), unsigned(key.size()));
  md5_final(p.data() + 4, &ctx);
  return p;
}

using testsupport::free_udp_port;

// The owner's side: the verdict is the User-Name read as a number.
struct owner {
  // Guards both lists: the callbacks fill them on the listener's thread while the test reads them
  // on its own.
  std::mutex mutex;
  std::vector<std::string> messages;
  std::vector<std::pair<int, std::string>> requests;  // role, User-Name

  // "404" returns 404 and "-2" asks for no answer (answer_none). A name that is no number, such as
  // "padded", reads as 0 and is therefore acknowledged. A null name is recorded as an empty string
  // and also gives 0.
  static int on_request(void* user, int role, VALUE_PAIR* list) {
    auto* o = static_cast<owner*>(user);
    char* name = nullptr;
    radclient::vp_finddata(list, 0, 1, &name);
    std::lock_guard<std::mutex> lock(o->mutex);
    o->requests.emplace_back(role, name ? name : "");
    return name ? atoi(name) : 0;
  }
  static void on_message(void* user, const char* text) {
    auto* o = static_cast<owner*>(user);
    std::lock_guard<std::mutex> lock(o->mutex);
    o->messages.emplace_back(text);
  }
};

class Listener : public ::testing::Test {
protected:
  // The listener decodes packets with the dictionary, so it is loaded before a test can start the
  // thread.
  void SetUp() override { rc.dict_builtin(); }
  void TearDown() override {
    // The destructor of rc would stop the listener too, but members are destroyed in reverse order
    // and `who` goes before `rc`. Stopping here keeps the callbacks from using a destroyed owner.
    rc.pod_stop();
    if (fd >= 0) close(fd);
  }

  void start() {
    port = free_udp_port();
    ASSERT_EQ(rc.pod_start(&who, owner::on_request, owner::on_message, port), 0);
    // A 0 from pod_start() does not yet mean a bound socket, because the thread binds it later.
    // The second condition ends the wait early when the thread has given up, and the assertion
    // below then shows its error text.
    testsupport::wait_until([&] { return rc.pod_socket >= 0 || !rc.pod_running; });
    ASSERT_GE(rc.pod_socket.load(), 0) << (rc.get_error() ? rc.get_error() : "");
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one. The fixed source address matters more, since the
    // listener looks the sender up by it.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }

  void send(const bytes& packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // The next answer, or an empty packet after a few seconds.
  bytes answer() {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1) return {};
    bytes buf(4096);
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    // A failed recv() gives an empty packet as well, so callers check the size before they index
    // into it.
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }

  // Sends the packet, then an acknowledged probe: the first answer must be the probe's, so
  // the packet got none, and every message about it has been given by then.
  std::vector<std::string> refused(const bytes& packet) {
    send(packet);
    // User "0" is acknowledged, and the tests that call this use no other request with identifier
    // 222, so the answer cannot be mistaken for one to the packet under test.
    send(pod_packet(40, 222, "0"));
    bytes a = answer();
    EXPECT_EQ(a.size() >= 2 ? a[1] : -1, 222);
    std::lock_guard<std::mutex> lock(who.mutex);
    std::vector<std::string> out = who.messages;
    // Emptied so that the next case sees only its own messages.
    who.messages.clear();
    return out;
  }

  radclient rc;
  owner who;
  uint16_t port = 0;
  int fd = -1;
};

// Puts the request's authenticator in place of the answer's own, digests that with the secret and
// compares the result with the 16 bytes the answer carried. Both packets need a full header of 20
// bytes. The answer is digested over its whole size, while only bytes 4 to 19 of the request
// count, so padding on the request changes nothing.
bool response_authentic(const bytes& answer, const bytes& request) {
  bytes copy = answer;
  std::copy(request.begin() + 4, request.begin() + 20, copy.begin() + 4);
  md5_context ctx;
  unsigned char digest[16];
  md5_init(&ctx);
  md5_update(&ctx, copy.data(), unsigned(copy.size()));
  md5_update(&ctx, kPodSecret.data(), unsigned(kPodSecret.size()));
  md5_final(digest, &ctx);
  return memcmp(digest, answer.data() + 4, 16) == 0;
}

TEST_F(Listener, AnswersByTheCallbacksVerdict) {
  // Roles 12 is 4 + 8, Disconnect and CoA, so both request codes find this server.
  ASSERT_EQ(rc.server_add("127.0.0.1", kPodSecret.c_str(), 0, 0, 0, 12, 0, 1), 0);
  start();
  // Verdicts 0, 201 and 250 are acknowledged, while -1, 199 and 404 are refused. A positive
  // verdict travels back as the Error-Cause on either kind of answer; 0 and -1 add no attribute.
  struct {
    const char* verdict;
    int disconnect_code, coa_code;  // 0: no answer
    int error_cause;                // 0: no attribute
  } cases[] = {
      {"0", 41, 44, 0},  {"250", 41, 44, 250}, {"201", 41, 44, 201}, {"404", 42, 45, 404},
      {"-1", 42, 45, 0}, {"199", 42, 45, 199}, {"-2", 0, 0, 0},
  };
  uint8_t id = 1;
  for (const auto& c : cases) {
    for (int code : {40, 43}) {
      SCOPED_TRACE(std::string(c.verdict) + " code " + std::to_string(code));
      // Only the CoA requests carry a Message-Authenticator, so each verdict is tried with and
      // without one.
      bytes request = pod_packet(uint8_t(code), id, c.verdict, kPodSecret, code == 43);
      send(request);
      send(pod_packet(40, uint8_t(id + 1), "0"));  // probe
      bytes a = answer();
      const int expected = code == 40 ? c.disconnect_code : c.coa_code;
      if (expected == 0) {
        ASSERT_GE(a.size(), 20u);
        EXPECT_EQ(a[1], id + 1) << "answered a request that asked for no answer";
      } else {
        ASSERT_GE(a.size(), 20u);
        EXPECT_EQ(a[0], expected);
        EXPECT_EQ(a[1], id);
        EXPECT_TRUE(response_authentic(a, request));
        auto attrs = radtest::attributes(a);
        if (c.error_cause) {
          ASSERT_EQ(attrs.size(), 1u);
          EXPECT_EQ(attrs[0].type, 101);
          // The value is four bytes, most significant first: 404 is 0, 0, 1, 148.
          EXPECT_EQ(attrs[0].value,
                    (bytes{0, 0, uint8_t(c.error_cause >> 8), uint8_t(c.error_cause)}));
        } else {
          EXPECT_TRUE(attrs.empty());
        }
        // Left unread, this answer would be taken for the one to the next request.
        EXPECT_EQ(answer()[1], id + 1);  // the probe's answer
      }
      // Each round uses two identifiers, the request's and the probe's. Fourteen rounds end at 28,
      // far from wrapping.
      id = uint8_t(id + 2);
    }
  }
  std::lock_guard<std::mutex> lock(who.mutex);
  EXPECT_TRUE(who.messages.empty()) << who.messages[0];
  ASSERT_GE(who.requests.size(), 2u);
  EXPECT_EQ(who.requests[0], std::make_pair(4, std::string("0")));
  // Index 1 holds the probe behind the first Disconnect request, so the first CoA request is at 2.
  EXPECT_EQ(who.requests[2], std::make_pair(8, std::string("0")));
}

TEST_F(Listener, RefusesWithoutAnswer) {
  // 127.0.0.1 may send Disconnect requests only; CoA is a role it does not have.
  ASSERT_EQ(rc.server_add("127.0.0.1", kPodSecret.c_str(), 0, 0, 0, 4, 0, 1), 0);
  start();
  bytes padded = pod_packet(40, 7, "padded");
  padded.insert(padded.end(), {0xde, 0xad});  // bytes past Length are no part of any check
  bytes too_long = pod_packet(40, 8, "x");
  // The packet has 23 bytes and now claims 24, which the message reports as (24:23). The low byte
  // is far below 255, so no carry is needed.
  too_long[3] = uint8_t(too_long[3] + 1);
  bytes too_short = pod_packet(40, 9, "x");
  // 19 is one less than the header alone.
  too_short[2] = 0;
  too_short[3] = 19;
  bytes bad_ma = pod_packet(40, 10, "x", kPodSecret, true);
  // The Message-Authenticator is the last attribute, so this flips one bit of its value.
  bad_ma[bad_ma.size() - 1] ^= 1;
  // Re-sign so that only the Message-Authenticator is wrong.
  std::fill(bad_ma.begin() + 4, bad_ma.begin() + 20, 0);
  {
    md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, bad_ma.data(), unsigned(bad_ma.size()));
    md5_update(&ctx, kPodSecret.data(), unsigned(kPodSecret.size()));
    md5_final(bad_ma.data() + 4, &ctx);
  }
  // Every byte is 40, so the code is a valid Disconnect-Request and the size alone is the ground
  // for refusal.
  bytes nineteen(19, 40);
  bytes access = pod_packet(1, 11, "x");

  struct {
    const char* what;
    bytes packet;
    std::string message;
  } cases[] = {
      {"19 bytes", nineteen,
       "Request from '127.0.0.1' is too small or contains an invalid POD/CoA request code (19:40)"},
      {"Access-Request", access,
       "Request from '127.0.0.1' is too small or contains an invalid POD/CoA request code (" +
           std::to_string(access.size()) + ":1)"},
      {"Length past the datagram", too_long,
       "Request from '127.0.0.1' has an invalid length (" + std::to_string(too_long.size() + 1) +
           ":" + std::to_string(too_long.size()) + ")"},
      {"Length below the header", too_short,
       "Request from '127.0.0.1' has an invalid length (19:" + std::to_string(too_short.size()) +
           ")"},
      {"wrong secret", pod_packet(40, 12, "x", "other"),
       "Authenticator validation failed for disconnect request from '127.0.0.1'. (Check shared "
       "secrets)"},
      {"role not granted", pod_packet(43, 13, "x"),
       "Client IP '127.0.0.1' not registered as a disconnect server"},
      {"wrong Message-Authenticator", bad_ma,
       "Incorrect message authenticator (check shared secrets)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing the whole list also catches a second message about the same packet.
    EXPECT_EQ(refused(c.packet), std::vector<std::string>{c.message});
  }
  // Padding is ignored: answered, and authentic over the packet's own length.
  send(padded);
  bytes a = answer();
  ASSERT_GE(a.size(), 20u);
  EXPECT_EQ(a[0], 41);
  EXPECT_TRUE(response_authentic(a, padded));
  std::lock_guard<std::mutex> lock(who.mutex);
  // The refused requests that name a user all name "x", so none of them may have reached the
  // callback.
  for (const auto& r : who.requests)
    EXPECT_TRUE(r.second == "0" || r.second == "padded") << r.second;
}

TEST_F(Listener, UnlistedSenderIsRefused) {
  // Servers of the role exist, but not at the sender's address; the sender is listed only
  // for authentication and accounting.
  ASSERT_EQ(rc.server_add("127.0.0.2", kPodSecret.c_str(), 0, 0, 0, 12, 0, 1), 0);
  // Roles 3 leaves out 4 and 8, so the address is known but not for this request.
  ASSERT_EQ(rc.server_add("127.0.0.1", kPodSecret.c_str(), 0, 0, 3, 0, 1), 0);
  start();
  send(pod_packet(40, 1, "0"));
  pollfd pfd{fd, POLLIN, 0};
  // A probe cannot prove the silence here, because it would come from the same unlisted address
  // and be refused too.
  EXPECT_EQ(poll(&pfd, 1, 300), 0);
  // Once this returns the thread has ended, so the lists are final. The second stop in TearDown()
  // finds nothing running and returns at once.
  rc.pod_stop();
  std::lock_guard<std::mutex> lock(who.mutex);
  EXPECT_EQ(who.messages, std::vector<std::string>{
                              "Client IP '127.0.0.1' not registered as a disconnect server"});
  EXPECT_TRUE(who.requests.empty());
}

TEST(ListenerSender, MatchesOnlyTheSameNumericAddress) {
  radclient rc;
  const struct {
    const char* listed;
    uint32_t roles;
    const char* peer;
    bool match;
  } cases[] = {
      {"127.0.0.1", 4, "127.0.0.1", true},
      {"127.0.0.1", 4, "::ffff:127.0.0.1", true},  // an IPv4 peer on a dual-stack socket
      {"::FFFF:127.0.0.1", 4, "127.0.0.1", true},
      {"fe80::1%lo", 4, "fe80::1", true},  // zones are ignored on both sides
      {"FE80:0::1", 4, "fe80::1", true},
      {"127.0.0.1", 3, "127.0.0.1", false},
      {"127.0.0.1", 8, "127.0.0.1", false},
      {"", 4, "127.0.0.1", false},  // an empty address is nobody
      {"localhost", 4, "127.0.0.1", false},
      {"127.0.0.2", 4, "127.0.0.1", false},
      {"::1", 4, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listed) + " / " + c.peer);
    RA_SERVER* s = ra_server_new(c.listed, "s");
    s->roles = c.roles;
    // Set directly, so the address stays exactly as written, even when it is empty or a host name.
    // No listener runs on this client, so the read lock is not needed.
    rc.server_list = s;
    sockaddr_storage peer{};
    if (strchr(c.peer, ':')) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&peer);
      a6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, c.peer, &a6->sin6_addr);
      // Every IPv6 peer gets a zone, so "FE80:0::1", listed without one, must match all the same.
      a6->sin6_scope_id = 1;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&peer);
      a4->sin_family = AF_INET;
      inet_pton(AF_INET, c.peer, &a4->sin_addr);
    }
    EXPECT_EQ(radpod::sender(rc, RA_ROLE_DISCONNECT, reinterpret_cast<sockaddr*>(&peer)) != nullptr,
              c.match);
    // Frees the entry and resets the head and tail of the list for the next case.
    rc.server_clear();
  }
}

TEST(ListenerStart, PortInUseEndsTheThreadWithTheText) {
  radclient rc;
  rc.dict_builtin();
  // Both families, whichever the listener uses.
  int v6 = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  socklen_t len = sizeof a6;
  int off = 0;
  // With this off, the socket holds the port for IPv4 as well as IPv6.
  setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  int busy = -1;
  uint16_t port = 0;
  if (v6 >= 0 && bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0) {
    getsockname(v6, reinterpret_cast<sockaddr*>(&a6), &len);
    port = ntohs(a6.sin6_port);
    busy = v6;
  } else {
    busy = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    len = sizeof a4;
    bind(busy, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
    getsockname(busy, reinterpret_cast<sockaddr*>(&a4), &len);
    port = ntohs(a4.sin_port);
  }
  // The start succeeds although the bind will fail: that happens on the thread and shows only in
  // pod_running, pod_stopping and the error text.
  ASSERT_EQ(rc.pod_start(nullptr, owner::on_request, nullptr, port), 0);
  testsupport::wait_until([&] { return !rc.pod_running; });
  EXPECT_EQ(rc.pod_running.load(), 0);
  EXPECT_EQ(rc.pod_stopping.load(), 1);
  ASSERT_NE(rc.get_error(), nullptr);
  EXPECT_EQ(std::string(rc.get_error()),
            "pod listener failed to bind to UDP port:" + std::to_string(port) +
                " error:" + std::to_string(EADDRINUSE));
  close(busy);
  // After the IPv4 fallback the IPv6 socket may still be open, though unbound. When it is the busy
  // one, it has been closed already.
  if (busy != v6 && v6 >= 0) close(v6);
}

// The stop wakes the thread through its socket while requests keep arriving and callbacks
// run; the thread closes the socket itself.
TEST(ListenerThreaded, StopsPromptlyWhileRequestsArrive) {
  double best_ms = 1e9;
  for (int round = 0; round < 5; round++) {
    radclient rc;
    rc.dict_builtin();
    ASSERT_EQ(rc.server_add("127.0.0.1", kPodSecret.c_str(), 0, 0, 0, 12, 0, 1), 0);
    owner who;
    const uint16_t port = free_udp_port();
    ASSERT_EQ(rc.pod_start(&who, owner::on_request, owner::on_message, port), 0);
    testsupport::wait_until([&] { return rc.pod_socket >= 0 || !rc.pod_running; });
    ASSERT_GE(rc.pod_socket.load(), 0);

    std::atomic<bool> done{false};
    std::thread sender([&] {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(port);
      // The identifier wraps from 255 to 0 and keeps alternating: odd ones are Disconnect
      // requests, even ones CoA.
      for (uint8_t id = 0; !done; id++) {
        bytes p = pod_packet(id % 2 ? 40 : 43, id, "0");
        sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // a steady stream
      }
      close(fd);
    });
    testsupport::wait_until([&] {  // requests arrive and callbacks run
      std::lock_guard<std::mutex> lock(who.mutex);
      return !who.requests.empty();
    });
    const auto t0 = std::chrono::steady_clock::now();
    rc.pod_stop();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Set only after the stop has returned, so requests keep coming throughout it.
    done = true;
    sender.join();
    EXPECT_EQ(rc.pod_running.load(), 0);
    EXPECT_EQ(rc.pod_socket.load(), -1);
    EXPECT_LT(ms, 4 * 3000.0 + 30000.0);  // only a hang: the thread's own 3 s look bounds it
    best_ms = std::min(best_ms, ms);
    std::lock_guard<std::mutex> lock(who.mutex);
    EXPECT_FALSE(who.requests.empty());
  }
  // The socket woke the thread: a busy machine may stretch rounds, but the best of five stays
  // well inside the 3 s the thread would take to notice the stop by itself.
  EXPECT_LT(best_ms, 1000.0);
  RecordProperty("best_stop_ms", std::to_string(best_ms));
}

}  // namespace
