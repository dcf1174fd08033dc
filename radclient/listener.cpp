// The Disconnect/CoA listener (RFC 5176, NAS side): one thread receives requests on a UDP
// port, accepts them only from listed servers of the matching role with the right secret,
// asks the owner what to do and answers with an ACK or a NAK.
//
// The thread owns its socket: pod_stop only shuts it down, which wakes the wait, and the
// thread closes it on the way out, so no descriptor is closed under a thread that uses it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "foundation/contract.h"
#include "foundation/md5.h"
#include "foundation/netaddr.h"
#include "foundation/threads.h"
#include "radclient/listener_internal.h"

namespace {

using radpacket::header_size;
constexpr int wait_ms = 3000;

struct binary_address {
  int family = 0;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {};
  bool operator==(const binary_address& o) const {
    return family == o.family && memcmp(bytes, o.bytes, family == AF_INET ? 4 : 16) == 0;
  }
};

void from_v6(const in6_addr& a, binary_address* out) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    out->family = AF_INET;
    memcpy(out->bytes, a.s6_addr + 12, 4);
  } else {
    out->family = AF_INET6;
    memcpy(out->bytes, a.s6_addr, 16);
  }
}

bool from_sockaddr(const sockaddr* sa, binary_address* out) {
  if (sa->sa_family == AF_INET) {
    out->family = AF_INET;
    memcpy(out->bytes, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    from_v6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, out);
    return true;
  }
  return false;
}

// Numeric address text only; an empty text or a host name is no address.
bool from_text(const char* text, binary_address* out) {
  char buf[64];
  const size_t len = strcspn(text, "%");
  if (len == 0 || len >= sizeof buf) return false;
  memcpy(buf, text, len);
  buf[len] = 0;
  if (inet_pton(AF_INET, buf, out->bytes) == 1) {
    out->family = AF_INET;
    return true;
  }
  in6_addr a;
  if (inet_pton(AF_INET6, buf, &a) != 1) return false;
  from_v6(a, out);
  return true;
}

void say(radclient& rc, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void say(radclient& rc, const char* fmt, ...) {
  if (!rc.pod_message_cb) return;
  char text[640];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  rc.pod_message_cb(rc.pod_user, text);
}

void* pod_thread(void* arg) {
  static_cast<radclient*>(arg)->pod_listen();
  return nullptr;
}

int open_socket(bool dual_stack, uint16_t port) {
  const int family = dual_stack ? AF_INET6 : AF_INET;
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage addr{};
  socklen_t len;
  if (dual_stack) {
    // IPv4 peers arrive on the same socket as mapped addresses.
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(port);
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(port);
    len = sizeof *a4;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -2;
  }
  return fd;
}

}  // namespace

namespace radpod {

RA_SERVER* sender(radclient& rc, int role, const sockaddr* peer) {
  binary_address from;
  if (!from_sockaddr(peer, &from)) return nullptr;
  for (RA_SERVER* s = rc.server_list; s; s = s->next) {
    if (!(s->roles & uint32_t(role))) continue;
    binary_address listed;
    if (from_text(s->server, &listed) && listed == from) return s;
  }
  return nullptr;
}

void handle(radclient& rc, RA_PARMS& rec, VALUE_PAIR* error_cause, const unsigned char* packet,
            int size, const sockaddr* peer, int fd) {
  char address[64];
  sockaddr2str(peer, address, sizeof address);
  const int code = size > 0 ? packet[radpacket::code_offset] : 0;
  const radpacket::role_rule* rule = radpacket::rule_of_request(code);
  if (size < header_size || !rule || !(rule->role & (RA_ROLE_DISCONNECT | RA_ROLE_COA))) {
    say(rc, "Request from '%s' is too small or contains an invalid POD/CoA request code (%d:%d)",
        address, size, code);
    return;
  }
  // Every check covers the packet's own length; bytes beyond it are padding.
  const int length = radpacket::packet_length(packet);
  if (length < header_size || length > size) {
    say(rc, "Request from '%s' has an invalid length (%d:%d)", address, length, size);
    return;
  }

  std::shared_lock<writer_first_lock> lock(rc.server_lock);
  const int role = rule->role;
  rec.role = role;
  rec.server = sender(rc, role, peer);
  rec.message[0] = 0;
  if (!rec.server) {
    say(rc, "Client IP '%s' not registered as a disconnect server", address);
    return;
  }
  if (!rc.vrfy_acct_auth(&rec, packet, length)) {
    say(rc,
        "Authenticator validation failed for disconnect request from '%s'. (Check shared secrets)",
        address);
    return;
  }
  snprintf(rec.secret, sizeof rec.secret, "%s", rec.server->secret);
  // No vector: the Message-Authenticator of these requests is checked over zeros, and a
  // salted password is not revealed against an authenticator the listener does not have.
  VALUE_PAIR* list = nullptr;
  if (rc.packet_decode(&rec, nullptr, packet, length, list) != 0) {
    vp_free(list);
    say(rc, "%s", rec.message);
    return;
  }
  const int verdict = rc.pod_request_cb(rc.pod_user, role, list);
  vp_free(list);
  if (verdict == answer_none) return;
  const bool ack = verdict == 0 || (verdict >= 200 && verdict <= 299);
  const int answer = ack ? rule->positive : rule->negative;
  VALUE_PAIR* attrs = nullptr;
  if (verdict >= 1) {
    error_cause->value.integer = uint32_t(verdict);
    attrs = error_cause;
  }
  if (rc.send_reply(&rec, answer, packet, attrs, peer, fd) != 0) say(rc, "%s", rec.message);
}

}  // namespace radpod

int radclient::pod_start(void* user, pod_request_fn request, pod_message_fn message,
                         uint16_t port) {
  CONTRACT(request != nullptr);
  if (pod_running) return -1;
  pod_user = user;
  pod_request_cb = request;
  pod_message_cb = message;
  podport = port;
  pod_stopping = 0;
  pod_running = 1;
  if (thread_start(nullptr, pod_thread, this) != 0) {
    pod_running = 0;
    pod_stopping = 1;
    return -1;
  }
  return 0;
}

int radclient::pod_listen() {
  CONTRACT(podport > 0);
  int rc = 0;
  VALUE_PAIR* error_cause = nullptr;
  const int fd = open_socket(dual_stack != 0, podport);
  if (fd == -1) {
    set_error("pod socket allocation failed");
    rc = -1;
  } else if (fd == -2) {
    set_errorf("pod listener failed to bind to UDP port:%d error:%d", podport, errno);
    rc = -1;
  } else if (vp_append_num(error_cause, 0, radpod::attr_error_cause, 0) != 0) {
    rc = -1;
  }
  if (rc == 0) {
    // Published before the stop flag is read: either pod_stop sees the socket and shuts it
    // down, or this thread sees the flag before it waits.
    pod_socket = fd;
    RA_PARMS rec;
    memset(&rec, 0, sizeof rec);
    rec.sockfd4 = rec.sockfd6 = -1;
    unsigned char packet[radpod::receive_max];
    while (!pod_stopping) {
      pollfd pfd{fd, POLLIN, 0};
      const int ready = poll(&pfd, 1, wait_ms);
      if (ready < 0 && errno != EINTR) break;
      if (pod_stopping || (pfd.revents & (POLLHUP | POLLNVAL))) break;
      if (ready <= 0) continue;
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      const ssize_t got =
          recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
      if (got <= 0) continue;
      radpod::handle(*this, rec, error_cause, packet, int(got), reinterpret_cast<sockaddr*>(&peer),
                     fd);
    }
  }
  vp_free(error_cause);
  if (fd >= 0) {
    std::lock_guard<std::mutex> hold(pod_socket_mutex);
    pod_socket = -1;
    close(fd);
  }
  pod_stopping = 1;
  event_signal(pod_end);
  pod_running = 0;  // the last touch of the object: pod_stop may return and destroy it now
  return rc;
}

bool radclient::vrfy_acct_auth(const RA_PARMS* p, const unsigned char* packet, int size) {
  CONTRACT(p != nullptr && p->server != nullptr && packet != nullptr && size >= header_size);
  static const unsigned char zeros[radpacket::authenticator_size] = {0};
  return radpacket::signed_over(packet, size, zeros, p->server->secret);
}

int radclient::send_reply(RA_PARMS* p, int code, const unsigned char* request, VALUE_PAIR* list,
                          const sockaddr* peer, int fd) {
  CONTRACT(p != nullptr && p->server != nullptr && request != nullptr && peer != nullptr);
  const char* secret = p->server->secret;
  unsigned char packet[packet_max];
  using namespace radpacket;
  packet[code_offset] = uint8_t(code);
  packet[identifier_offset] = request[identifier_offset];
  memcpy(packet + authenticator_offset, request + authenticator_offset, authenticator_size);
  int pos = header_size;
  if (list)
    radius_encode(list, secret, request + authenticator_offset, packet, sizeof packet, &pos);
  set_packet_length(packet, pos);
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, packet, unsigned(pos));
  md5_update(&ctx, secret, unsigned(strlen(secret)));
  md5_final(packet + authenticator_offset, &ctx);
  const socklen_t len = peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const ssize_t sent = sendto(fd, packet, size_t(pos), 0, peer, len);
  if (sent != pos) {
    snprintf(p->message, sizeof p->message, "sendto failed:%d len:%d", int(sent), pos);
    return -1;
  }
  return 0;
}
