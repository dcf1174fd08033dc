// A scripted RADIUS peer for tests and benchmarks: a UDP socket on 127.0.0.1 and a thread
// that hands every datagram it receives to a script, which answers (or not) as the test
// needs. Helpers build signed answers and take requests apart.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/md5.h"

namespace radtest {

using bytes = std::vector<uint8_t>;

struct attribute {
  uint8_t type;
  bytes value;
};

// Top-level attributes of a packet, in order.
inline std::vector<attribute> attributes(const bytes& packet) {
  std::vector<attribute> out;
  if (packet.size() < 20) return out;
  size_t length = std::min<size_t>(packet.size(), size_t(packet[2] << 8 | packet[3]));
  for (size_t at = 20; at + 2 <= length && packet[at + 1] >= 2 && at + packet[at + 1] <= length;
       at += packet[at + 1])
    out.push_back({packet[at], bytes(packet.begin() + long(at) + 2,
                                     packet.begin() + long(at) + packet[at + 1])});
  return out;
}

inline const attribute* find(const std::vector<attribute>& list, uint8_t type) {
  for (const auto& a : list)
    if (a.type == type) return &a;
  return nullptr;
}

inline bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

inline bytes attr(uint8_t type, const bytes& value) {
  bytes out{type, uint8_t(value.size() + 2)};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

inline bytes attr32(uint8_t type, uint32_t v) {
  return attr(type, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

inline void put_length(bytes& packet) {
  packet[2] = uint8_t(packet.size() >> 8);
  packet[3] = uint8_t(packet.size());
}

inline bytes hmac(const bytes& data, const std::string& secret) {
  bytes out(16);
  hmac_md5(data.data(), int(data.size()), secret.data(), int(secret.size()), out.data());
  return out;
}

// A Message-Authenticator check over a packet whose authenticator field is replaced by
// `vector` (the request's for an answer, zeros for a request other than Access-Request, the
// packet's own for an Access-Request). True when the attribute is there and right.
inline bool message_authenticator_ok(bytes packet, const std::string& secret,
                                     const uint8_t* vector) {
  size_t length = size_t(packet[2] << 8 | packet[3]);
  for (size_t at = 20; at + 2 <= length; at += packet[at + 1]) {
    if (packet[at + 1] < 2) return false;
    if (packet[at] != 80) continue;
    if (packet[at + 1] != 18) return false;
    bytes given(packet.begin() + long(at) + 2, packet.begin() + long(at) + 18);
    std::fill(packet.begin() + long(at) + 2, packet.begin() + long(at) + 18, 0);
    if (vector) std::copy(vector, vector + 16, packet.begin() + 4);
    packet.resize(length);
    return hmac(packet, secret) == given;
  }
  return false;
}

// Signs an answer: the request's authenticator goes in place, a Message-Authenticator at
// offset `ma` (0: none) is computed over it, then the Response Authenticator.
inline void sign(bytes& p, const bytes& request, const std::string& secret, size_t ma = 0) {
  std::copy(request.begin() + 4, request.begin() + 20, p.begin() + 4);
  if (ma) {
    std::fill(p.begin() + long(ma) + 2, p.begin() + long(ma) + 18, 0);
    bytes h = hmac(p, secret);
    std::copy(h.begin(), h.end(), p.begin() + long(ma) + 2);
  }
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, p.data(), unsigned(p.size()));
  md5_update(&ctx, secret.data(), unsigned(secret.size()));
  md5_final(p.data() + 4, &ctx);
}

// An answer to `request`: code, identifier (the request's unless given), the attributes,
// optionally a Message-Authenticator (last), signed with `secret`.
inline bytes answer(const bytes& request, uint8_t code, const std::string& secret,
                    const bytes& attrs = {}, bool with_ma = false, int identifier = -1) {
  bytes p(20, 0);
  p[0] = code;
  p[1] = identifier >= 0 ? uint8_t(identifier) : request[1];
  p.insert(p.end(), attrs.begin(), attrs.end());
  size_t ma = 0;
  if (with_ma) {
    ma = p.size();
    bytes a = attr(80, bytes(16, 0));
    p.insert(p.end(), a.begin(), a.end());
  }
  put_length(p);
  sign(p, request, secret, ma);
  return p;
}

// A UDP peer on 127.0.0.1 (or ::1) with a port of its own. The script runs on the peer's thread for
// every datagram; it answers with reply() (from the peer's port) or reply_elsewhere() (from
// another port of the same address). Without a script nothing is answered.
class responder {
public:
  struct request {
    bytes packet;
    sockaddr_storage from;
    socklen_t from_len;
  };
  using script = std::function<void(responder&, const request&)>;

  explicit responder(script s = nullptr, int family = AF_INET) : script_(std::move(s)) {
    fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    other_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a4;
    }
    const socklen_t size = len;
    if (fd_ < 0 || other_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        bind(other_, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("responder socket");
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~responder() {
    stop_ = true;
    thread_.join();
    close(fd_);
    close(other_);
  }
  responder(const responder&) = delete;
  responder& operator=(const responder&) = delete;

  uint16_t port() const { return port_; }
  int received() const { return received_.load(); }
  std::vector<bytes> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  void reply(const request& to, const bytes& datagram) { send_from(fd_, to, datagram); }
  void reply_elsewhere(const request& to, const bytes& datagram) {
    send_from(other_, to, datagram);
  }

private:
  static void send_from(int fd, const request& to, const bytes& datagram) {
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to.from),
           to.from_len);
  }
  void run() {
    uint8_t buf[8192];
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      request r{};
      r.from_len = sizeof r.from;
      ssize_t n =
          recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&r.from), &r.from_len);
      if (n <= 0) continue;
      r.packet.assign(buf, buf + n);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(r.packet);
      }
      received_++;
      if (script_) script_(*this, r);
    }
  }

  script script_;
  int fd_ = -1;
  int other_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  mutable std::mutex mutex_;
  std::vector<bytes> requests_;
  std::thread thread_;
};

// Answers every Access-Request with Access-Accept, Accounting-Request with
// Accounting-Response, Disconnect and CoA with their ACK, signed with the secret.
inline responder::script accept_all(const std::string& secret) {
  return [secret](responder& r, const responder::request& q) {
    uint8_t code = q.packet[0] == 1 ? 2 : q.packet[0] == 4 ? 5 : uint8_t(q.packet[0] + 1);
    r.reply(q, answer(q.packet, code, secret, {}, q.packet[0] == 1));
  };
}

}  // namespace radtest
