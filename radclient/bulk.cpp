// The bulk request engine: keeps up to 255 requests in flight over one IPv4 and one IPv6
// socket, slot i sending with identifier i, and reports every answer and every expiry once.
//
// An answer belongs to a slot only when it comes from the address and port the slot's request
// went to and its Response Authenticator verifies against that request: a late answer to an
// expired request, or a stray datagram that reuses the identifier, leaves the slot waiting
// for its own answer.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "foundation/contract.h"
#include "foundation/md5.h"
#include "foundation/timeutil.h"
#include "radclient/dnscache.h"
#include "radclient/packet_internal.h"
#include "radclient/radclient.h"

namespace {

using radpacket::header_size;
using radpacket::role_port;
constexpr int receive_max = 5120;
constexpr int slots_max = 255;
constexpr int error_max = 1023;
constexpr int drain_max = 64;
constexpr int receive_buffer = 1 << 20;  // datagrams taken from one socket per wake-up

// Where a slot's request went, and which server it was, as far as the answer must know.
struct destination {
  bool known = false;
  bool noted = false;  // noted for the request just sent
  sockaddr_storage addr{};
  const RA_SERVER* server = nullptr;
  uint64_t serial = 0;  // the record's, since a rebuilt list can reuse its address
  char name[256] = "";
  uint16_t port = 0;
};

struct slot {
  RA_PARMS parms;
  destination dest;
};

// The run on this thread, so that tx_acct can note where a slot's request went while it
// still holds the server list's lock.
thread_local std::vector<slot>* active_slots = nullptr;

bool same_server(const destination& d, const RA_SERVER* s, uint16_t port) {
  return d.server == s && d.serial == s->serial && d.port == port &&
         strncmp(d.name, s->server, sizeof d.name - 1) == 0;
}

// Notes the destination of the record's request. The caller holds the read lock and the
// record's server is listed. The address is the exchange's: the first the cache gives.
void note(dnscache* cache, const RA_PARMS* p, destination* d) {
  const RA_SERVER* s = p->server;
  const uint16_t port = role_port(s, p->role);
  d->noted = true;
  if (d->known && same_server(*d, s, port)) return;
  d->known = false;
  d->server = s;
  d->serial = s->serial;
  d->port = port;
  snprintf(d->name, sizeof d->name, "%s", s->server);
  const addrinfo* list = cache->lookup_checkout(s->server, int(port), nullptr);
  if (!list) return;
  if (list->ai_addrlen <= sizeof d->addr) {
    memset(&d->addr, 0, sizeof d->addr);
    memcpy(&d->addr, list->ai_addr, list->ai_addrlen);
    d->known = true;
  }
  cache->lookup_checkin(list);
}

bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
  }
  return false;
}

int bound_socket(int family) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    close(fd);
    return -2;
  }
  // Up to 255 answers may arrive in one burst; the default buffer holds fewer small
  // datagrams than that and the kernel would drop the rest. Best effort: the system caps it.
  const int buffer = receive_buffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof *a4;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -3;
  }
  return fd;
}

class fd_guard {
public:
  fd_guard() = default;
  ~fd_guard() {
    if (fd >= 0) close(fd);
  }
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  int fd = -1;
};

// One run; lives on the caller's stack for the call.
class bulk_run {
public:
  bulk_run(radclient& rc, int timeout, int concurrency, radclient::async_response_fn response,
           void* user)
      : rc_(rc),
        timeout_ms_(uint32_t(timeout) * 1000),
        slots_(size_t(concurrency) + 1),
        response_(response),
        user_(user) {}
  ~bulk_run() {
    for (slot& s : slots_) radclient::parms_reset(&s.parms);
    if (active_slots == &slots_) active_slots = nullptr;
  }

  int open(char* error, size_t error_size);
  void prepare();
  // Expires every outstanding slot whose request is at least the time-out old.
  void expire();
  // The next idle slot after the last one taken, or 0.
  int idle_slot();
  int issue(radclient::async_request_fn request, int concurrency, long limit, uint32_t issue_ms,
            uint32_t start, char* text, size_t text_size);
  void receive(int fd);
  void finish(slot& s, int result);

  radclient& rc_;
  const uint32_t timeout_ms_;
  std::vector<slot> slots_;  // [0] unused: slot i sends identifier i
  radclient::async_response_fn response_;
  void* user_;
  fd_guard sock4_, sock6_;
  int cursor_ = 0;
  long issued_ = 0;
  int outstanding_ = 0;
};

int bulk_run::open(char* error, size_t error_size) {
  sock4_.fd = bound_socket(AF_INET);
  const char* why = nullptr;
  if (sock4_.fd == -1) why = "could not create socket";
  if (sock4_.fd == -2) why = "setsockopt async SO_REUSEADDR";
  if (sock4_.fd == -3) why = "IPv4 bind for RADIUS async failed";
  if (!why) {
    // A host without IPv6 runs on IPv4 alone.
    sock6_.fd = bound_socket(AF_INET6);
    if (sock6_.fd == -2) why = "setsockopt async SO_REUSEADDR";
    if (sock6_.fd == -3) why = "IPv6 bind for RADIUS async failed";
  }
  if (!why) return 0;
  snprintf(error, error_size, "%s", why);
  return -1;
}

void bulk_run::prepare() {
  for (size_t i = 0; i < slots_.size(); i++) {
    RA_PARMS& p = slots_[i].parms;
    memset(&p, 0, sizeof p);
    p.identifier = int(i);
    p.result = RA_RESULT_IDLE;
    p.sockfd4 = sock4_.fd;
    p.sockfd6 = sock6_.fd < 0 ? -1 : sock6_.fd;
  }
  active_slots = &slots_;
}

void bulk_run::finish(slot& s, int result) {
  RA_PARMS& p = s.parms;
  RA_RESPONSE response{result, p.reply, p.message[0] ? p.message : nullptr, p.elapsed};
  response_(&p, user_, p.user_context, &response);
  p.result = RA_RESULT_IDLE;
  radclient::parms_reset(&p);
  outstanding_--;
}

void bulk_run::expire() {
  const uint32_t now = mstime();
  for (size_t i = 1; i < slots_.size(); i++) {
    RA_PARMS& p = slots_[i].parms;
    if (p.result != RA_RESULT_SENT) continue;
    // Differences stay right across the clock's 32-bit wrap; a send time in the future
    // shows as a huge age and expires too.
    const uint32_t age = now - p.send_time;
    if (age < timeout_ms_) continue;
    vp_free(p.reply);
    p.reply = nullptr;
    p.message[0] = 0;
    p.elapsed = age;
    finish(slots_[i], RA_RESULT_NORESPONSE);
  }
}

int bulk_run::idle_slot() {
  const int n = int(slots_.size()) - 1;
  for (int k = 0; k < n; k++) {
    const int i = cursor_ % n + 1;
    cursor_ = i;
    if (slots_[size_t(i)].parms.result == RA_RESULT_IDLE) return i;
  }
  return 0;
}

void bulk_run::receive(int fd) {
  unsigned char packet[receive_max];
  for (int n = 0; n < drain_max; n++) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t got = recvfrom(fd, packet, sizeof packet, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got < header_size) continue;
    const int id = packet[radpacket::identifier_offset];
    if (id < 1 || size_t(id) >= slots_.size()) continue;
    slot& s = slots_[size_t(id)];
    RA_PARMS& p = s.parms;
    if (p.result != RA_RESULT_SENT || !s.dest.known || !same_address(from, s.dest.addr)) continue;
    const int length = radpacket::packet_length(packet);
    if (length < header_size || length > got ||
        !radpacket::signed_over(packet, length, p.vector, p.secret))
      continue;

    // Under the lock: the record's server pointer stays meaningful while the answer is
    // checked, and a rebuilt list may hold a new record at the old address, so the name and
    // port must still be the ones the request went to.
    std::shared_lock<writer_first_lock> lock(rc_.server_lock);
    const int result = rc_.result_recv(&p, packet, int(got));
    p.elapsed = mstime() - p.send_time;
    if (result == RA_RESULT_ACCEPT || result == RA_RESULT_REJECT) {
      RA_SERVER* server = p.server;
      if (rc_.server_listed(server) && same_server(s.dest, server, role_port(server, p.role))) {
        if (result == RA_RESULT_ACCEPT)
          server->accepts++;
        else
          server->rejects++;
        server->failures = 0;
        server->last_response = radclient::server_clock();
      }
    }
    lock.unlock();
    // An authentic answer that fails the other checks is this request's answer all the same:
    // reported once, as invalid, and the slot is free again.
    finish(s, p.result);
  }
}

// Sends new requests while the limits allow: 0, or -1 when the request callback failed
// (its text in `text`).
int bulk_run::issue(radclient::async_request_fn request, int concurrency, long limit,
                    uint32_t issue_ms, uint32_t start, char* text, size_t text_size) {
  while ((issue_ms == 0 || mstime() - start < issue_ms) && (limit == 0 || issued_ < limit) &&
         outstanding_ < concurrency) {
    const int i = idle_slot();
    if (i == 0) return 0;
    slot& s = slots_[size_t(i)];
    s.dest.noted = false;
    request(&rc_, &s.parms, user_);
    const int result = s.parms.result;
    if (result == RA_RESULT_SENT) {
      if (!s.dest.noted) {
        // Sent by the caller's own means: where it went is looked up now, and only while
        // the record's server is still listed. Answers to a request whose destination is
        // unknown are never taken; it expires.
        std::shared_lock<writer_first_lock> lock(rc_.server_lock);
        if (s.parms.server && rc_.server_listed(s.parms.server))
          note(rc_.cache, &s.parms, &s.dest);
        else
          s.dest.known = false;
      }
      issued_++;
      outstanding_++;
      continue;
    }
    if (result == RA_RESULT_ERROR) {
      snprintf(text, text_size, "%s", s.parms.message);
      return -1;
    }
    // Nothing sent (or a result the engine does not know): the slot stays idle and issuing
    // pauses until the next pass.
    s.parms.result = RA_RESULT_IDLE;
    radclient::parms_reset(&s.parms);
    return 0;
  }
  return 0;
}

}  // namespace

int radclient::tx_acct(RA_PARMS* p, const char* user, VALUE_PAIR* list, void* context) {
  CONTRACT(p != nullptr && p->sockfd4 != -1);
  std::shared_lock<writer_first_lock> lock(server_lock);
  p->user_context = context;
  p->user = user;
  p->password = nullptr;
  p->request = list;
  p->reply = nullptr;
  p->role = RA_ROLE_ACCT;
  p->result = RA_RESULT_ERROR;
  p->message[0] = 0;
  p->secret[0] = 0;
  p->server = server_pick(RA_ROLE_ACCT, nullptr);
  if (!p->server) {
    radpacket::no_server_message(p->message, sizeof p->message, RA_ROLE_ACCT);
    return -1;
  }
  rad_authenticate(p);
  if (p->result != RA_RESULT_SENT) return -1;
  if (std::vector<slot>* slots = active_slots) {
    const auto* s = reinterpret_cast<slot*>(reinterpret_cast<char*>(p) - offsetof(slot, parms));
    if (s >= slots->data() && s < slots->data() + slots->size())
      note(cache, p, &const_cast<slot*>(s)->dest);
  }
  return 0;
}

int radclient::run_async(int timeout, int concurrency, int limit, int duration,
                         const std::atomic<bool>& stop, async_request_fn request,
                         async_response_fn response, void* user, char* error, int error_size) {
  CONTRACT(request != nullptr && response != nullptr);
  char text[error_max + 1] = "";
  if (timeout < 1) timeout = 2;
  if (concurrency < 1) concurrency = 10;
  if (concurrency > slots_max) concurrency = slots_max;
  if (limit < 0) limit = 0;
  if (duration < 0) duration = 0;
  if (duration > 0 && duration <= timeout) duration = 2 * timeout;

  int rc = 0;
  {
    bulk_run run(*this, timeout, concurrency, response, user);
    rc = run.open(text, sizeof text);
    if (rc == 0) {
      run.prepare();
      const uint32_t start = mstime();
      uint32_t last_second = start / 1000;
      // 0: no duration (a duration always exceeds the time-out by now).
      const uint32_t issue_ms = duration > 0 ? uint32_t(duration - timeout) * 1000 : 0;
      while (!stop.load()) {
        const uint32_t now = mstime();
        if (now / 1000 != last_second) {
          last_second = now / 1000;
          run.expire();
        }
        rc = run.issue(request, concurrency, limit, issue_ms, start, text, sizeof text);
        if (rc != 0 || run.outstanding_ == 0) break;

        pollfd pfd[2] = {{run.sock4_.fd, POLLIN, 0}, {run.sock6_.fd, POLLIN, 0}};
        const int wait = int(1000 - mstime() % 1000) + 1;  // wakes at the next second
        const int ready = poll(pfd, run.sock6_.fd >= 0 ? 2 : 1, wait);
        if (ready < 0) {
          if (errno == EINTR) continue;
          snprintf(text, sizeof text, "select failed waiting for radius response: %d", ready);
          rc = -1;
          break;
        }
        for (const pollfd& f : pfd)
          if (f.fd >= 0 && (f.revents & (POLLIN | POLLERR))) run.receive(f.fd);
      }
    }
  }
  if (error && error_size > 0) snprintf(error, size_t(error_size), "%s", rc == 0 ? "" : text);
  return rc;
}
