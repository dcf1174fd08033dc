// One RADIUS exchange: resolve the server, build the request, send it with resends, check the
// answer and decode its attributes.
//
// The exchange's own socket comes from a pool of sockets connected to the server, so the
// kernel drops datagrams from any other address or port; a datagram whose identifier is not
// the request's (a late answer to an earlier request on the same socket) is ignored like
// silence. Answers land in a buffer of their own, so the request stays intact.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/contract.h"
#include "foundation/errtext.h"
#include "foundation/md5.h"
#include "foundation/owned.h"
#include "foundation/timeutil.h"
#include "radclient/dnscache.h"
#include "radclient/packet_internal.h"
#include "radclient/radclient.h"
#include "radclient/udp_pool.h"

namespace {

constexpr int packet_buffer = 5120;
using namespace radpacket;

constexpr uint8_t chap_own_identifier = 46;
constexpr int pap_max = 237;  // longer passwords are cut; 237 pads to 240 bytes
constexpr int text_max = 253;
constexpr int ma_attribute_size = 2 + message_authenticator_size;

void message(RA_PARMS* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void message(RA_PARMS* p, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(p->message, sizeof p->message, fmt, ap);
  va_end(ap);
}

// Removes every top-level attribute of the given type from the bytes [from, *end).
// Returns whether one was removed.
bool strip_attribute(unsigned char* packet, int from, int* end, uint8_t type) {
  bool removed = false;
  int at = from;
  while (at + 2 <= *end) {
    const int len = packet[at + 1];
    if (len < 2 || at + len > *end) break;
    if (packet[at] == type) {
      memmove(packet + at, packet + at + len, size_t(*end - at - len));
      *end -= len;
      removed = true;
    } else {
      at += len;
    }
  }
  return removed;
}

// RFC 2865 5.2: the password padded with zeros to a multiple of 16 and XORed with a chain of
// MD5(secret + previous block), the first block keyed with the Request Authenticator.
int pap_hide(unsigned char* out, const char* password, const char* secret,
             const unsigned char* vector) {
  int len = password ? int(strnlen(password, pap_max)) : 0;
  int padded = len == 0 ? hiding_block : (len + hiding_block - 1) / hiding_block * hiding_block;
  memset(out, 0, size_t(padded));
  if (len) memcpy(out, password, size_t(len));
  const unsigned char* chain = vector;
  const unsigned secret_len = unsigned(strlen(secret));
  for (int block = 0; block < padded; block += hiding_block) {
    md5_context ctx;
    unsigned char digest[hiding_block];
    md5_init(&ctx);
    md5_update(&ctx, secret, secret_len);
    md5_update(&ctx, chain, hiding_block);
    md5_final(digest, &ctx);
    for (int i = 0; i < hiding_block; i++) out[block + i] ^= digest[i];
    chain = out + block;
  }
  return padded;
}

// The byte size the caller's attributes may take, leaving room for what the exchange appends.
int list_room(const RA_PARMS* p, int pos) {
  int reserve = ma_attribute_size;
  if (p->role == RA_ROLE_AUTH) {
    int chap = chap_password_size +
               (p->chap_challenge ? 2 + int(strnlen(p->chap_challenge, text_max)) : 0);
    reserve += chap > 2 + 240 ? chap : 2 + 240;
  }
  const int room = radclient::packet_max - reserve;
  return room > pos ? room : pos;
}

// An exchange's own socket: back to the pool after a valid answer, else closed, however the
// exchange ends. A caller's socket (no pool) is neither.
struct pool_lease {
  pool_lease(udp_pool* pool, const addrinfo* address, int fd)
      : pool(pool), address(address), fd(pool ? fd : -1) {}
  ~pool_lease() {
    if (pool && reusable) pool->checkin(address->ai_addr, address->ai_addrlen, fd.release(), true);
  }
  udp_pool* pool;
  const addrinfo* address;
  owned_fd fd;
  bool reusable = false;
};

// Whether an Access-Request's method and credentials can be sent; else the message says why.
bool credentials_usable(RA_PARMS* p) {
  if (p->auth_method != 1 && p->auth_method != 2) {
    message(p, "Unsupported authentication method %d", p->auth_method);
    return false;
  }
  if (p->auth_method == 2 && !p->password && (!p->chap_pw || !p->chap_challenge)) {
    message(p, "CHAP request needs a password, or a challenge and a response");
    return false;
  }
  if (p->auth_method == 2 && !p->password &&
      strnlen(p->chap_challenge, text_max + 1) > size_t(text_max)) {
    message(p, "CHAP challenge longer than %d bytes", text_max);
    return false;
  }
  return true;
}

// Appends User-Password, or CHAP-Password (with a given CHAP-Challenge), at pos; the new end.
// The Request Authenticator is already in the packet.
int append_credentials(const RA_PARMS* p, unsigned char* packet, int pos, const char* secret) {
  if (p->auth_method == 1) {
    packet[pos] = attr_user_password;
    const int len = pap_hide(packet + pos + 2, p->password, secret, packet + authenticator_offset);
    packet[pos + 1] = uint8_t(len + 2);
    pos += len + 2;
  } else if (p->password) {
    // RFC 1994 with the Request Authenticator as the challenge (RFC 2865 2.2).
    md5_context ctx;
    const uint8_t id = chap_own_identifier;
    md5_init(&ctx);
    md5_update(&ctx, &id, 1);
    md5_update(&ctx, p->password, unsigned(strlen(p->password)));
    md5_update(&ctx, packet + authenticator_offset, authenticator_size);
    packet[pos] = attr_chap_password;
    packet[pos + 1] = chap_password_size;
    packet[pos + 2] = id;
    md5_final(packet + pos + 3, &ctx);
    pos += chap_password_size;
  } else {
    const int len = int(strlen(p->chap_challenge));
    packet[pos] = attr_chap_challenge;
    packet[pos + 1] = uint8_t(len + 2);
    memcpy(packet + pos + 2, p->chap_challenge, size_t(len));
    pos += len + 2;
    packet[pos] = attr_chap_password;
    packet[pos + 1] = chap_password_size;
    packet[pos + 2] = p->chap_id;
    memcpy(packet + pos + 3, p->chap_pw, chap_response_size);
    pos += chap_password_size;
  }
  return pos;
}

// Sets the packet's length, its Message-Authenticator (appended when with_ma) and, for every
// request but an Access-Request, its Request Authenticator; the new end.
int sign(unsigned char* packet, int pos, const char* secret, bool access, bool with_ma) {
  int ma = -1;
  if (with_ma) {
    ma = pos;
    packet[pos] = attr_message_authenticator;
    packet[pos + 1] = ma_attribute_size;
    memset(packet + pos + 2, 0, message_authenticator_size);
    pos += ma_attribute_size;
  }
  set_packet_length(packet, pos);
  // Other requests sign with a zero authenticator first (RFC 5176 3.3), then the Request
  // Authenticator covers the signed packet (RFC 2866 3).
  if (ma >= 0) hmac_md5(packet, pos, secret, int(strlen(secret)), packet + ma + 2);
  if (!access) {
    md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, packet, unsigned(pos));
    md5_update(&ctx, secret, unsigned(strlen(secret)));
    md5_final(packet + authenticator_offset, &ctx);
  }
  return pos;
}

enum wait_outcome { wait_resend, wait_answered, wait_done };

// Waits for the answer to one send on the exchange's own socket: a valid answer counts for
// the server and ends the exchange (wait_answered); silence asks for a resend; an invalid answer
// starts one more time-out in which a valid one may still come, and ends the exchange with an error
// when none does.
wait_outcome await_answer(radclient* rc, RA_PARMS* p, int fd, uint8_t identifier,
                          uint32_t send_time, unsigned char* answer, size_t answer_size) {
  RA_SERVER* s = p->server;
  const int64_t timeout_ms = int64_t(s->timeout) * 1000;
  bool invalid_seen = false;
  int64_t deadline = timeout_ms;  // milliseconds after send_time
  for (;;) {
    const int64_t waited = int64_t(uint32_t(mstime() - send_time));
    const int64_t left = deadline > waited ? deadline - waited : 0;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, left > INT32_MAX ? INT32_MAX : int(left));
    const int saved_errno = errno;
    p->elapsed = mstime() - send_time;
    if (ready < 0) {
      if (saved_errno == EINTR) continue;
      message(p, "select failed waiting for radius response: %d", ready);
      p->result = RA_RESULT_ERROR;
      return wait_done;
    }
    if (ready == 0) {
      if (!invalid_seen) {
        p->result = RA_RESULT_NORESPONSE;
        return wait_resend;
      }
      p->result = RA_RESULT_ERROR;  // the invalid answer's message stays
      return wait_done;
    }
    const ssize_t got = recv(fd, answer, answer_size, 0);
    // Errors (a refused port reported by ICMP) and empty or stray datagrams are no answer:
    // the wait goes on to its end.
    if (got <= 0 || (got > identifier_offset && answer[identifier_offset] != identifier)) continue;
    if (rc->result_recv(p, answer, int(got)) < 0) {
      invalid_seen = true;
      if (int64_t(p->elapsed) < timeout_ms) {
        deadline = int64_t(p->elapsed) + timeout_ms;
        continue;
      }
      p->result = RA_RESULT_ERROR;
      return wait_done;
    }
    if (p->result == RA_RESULT_ACCEPT)
      s->accepts++;
    else
      s->rejects++;
    s->failures = 0;
    s->last_response = radclient::server_clock();
    return wait_answered;
  }
}

}  // namespace

// Fills the packet for the record's server and identifier; returns its length, or -1 with
// the message set. Keeps the authenticator and the secret in the record.
int radclient::request_build(RA_PARMS* p, unsigned char* packet, uint8_t identifier) {
  RA_SERVER* s = p->server;
  const char* secret = s->secret;
  const bool access = p->role == RA_ROLE_AUTH;

  if (access && !credentials_usable(p)) return -1;

  memset(packet, 0, header_size);
  packet[code_offset] = rule_of(p->role).request;
  packet[identifier_offset] = identifier;
  if (access && make_vector(packet + authenticator_offset) != 0) {
    message(p, "could not make a request authenticator");
    return -1;
  }
  int pos = header_size;

  if (p->user) {
    const int len = int(strnlen(p->user, text_max));
    packet[pos] = attr_user_name;
    packet[pos + 1] = uint8_t(len + 2);
    memcpy(packet + pos + 2, p->user, size_t(len));
    pos += len + 2;
  }

  const int list_start = pos;
  // A request missing an attribute the caller asked for would test something else than
  // intended: it is not sent, and the encoder's text says which attribute failed.
  char encode_message[256];
  if (radius_encode(p->request, secret, packet + authenticator_offset, packet, list_room(p, pos),
                    &pos, encode_message, sizeof encode_message) != 0) {
    message(p, "%s",
            encode_message[0] ? encode_message : "The request attributes could not be encoded");
    return -1;
  }
  // The exchange signs the packet itself; a caller's Message-Authenticator would be a second,
  // wrong one.
  const bool listed_ma = strip_attribute(packet, list_start, &pos, attr_message_authenticator);

  if (access) pos = append_credentials(p, packet, pos, secret);
  pos = sign(packet, pos, secret, access, access || listed_ma);
  memcpy(p->vector, packet + authenticator_offset, authenticator_size);
  snprintf(p->secret, sizeof p->secret, "%s", secret);
  return pos;
}

void radclient::rad_authenticate(RA_PARMS* p) {
  CONTRACT(p != nullptr);
  CONTRACT(p->role == RA_ROLE_AUTH || p->role == RA_ROLE_ACCT || p->role == RA_ROLE_DISCONNECT ||
           p->role == RA_ROLE_COA);
  CONTRACT(p->server != nullptr && p->server->server != nullptr && p->server->secret != nullptr);
  RA_SERVER* s = p->server;
  p->result = RA_RESULT_ERROR;
  p->message[0] = 0;

  const int port = role_port(s, p->role);
  const char* why = nullptr;
  const addrinfo* addresses = cache->lookup_checkout(s->server, port, &why);
  if (!addresses) {
    message(p, "could not resolve host %.64s: %.128s", s->server, why ? why : "");
    return;
  }
  exchange(p, addresses);
  cache->lookup_checkin(s->server, port);
}

void radclient::exchange(RA_PARMS* p, const addrinfo* address) {
  RA_SERVER* s = p->server;
  const int family = address->ai_family;
  const bool own = p->sockfd4 == -1;

  int fd;
  if (own) {
    bool connect_failed = false;
    fd = udp_sockets->checkout(address->ai_addr, address->ai_addrlen, &connect_failed);
    if (fd < 0) {
      if (connect_failed)
        message(p, "could not connect socket to %.64s: %.128s", s->server, errnotext(errno));
      else
        message(p, "could not create socket");
      return;
    }
  } else {
    fd = family == AF_INET ? p->sockfd4 : family == AF_INET6 ? p->sockfd6 : -1;
    if (fd < 0) {
      message(p, "internal error: externally provided socket unavailable");
      return;
    }
  }
  // The pool takes the socket back only after a valid answer.
  pool_lease lease(own ? udp_sockets : nullptr, address, fd);

  unsigned char packet[packet_buffer];
  const uint8_t identifier = own ? uint8_t(s->identifier.fetch_add(1) + 1) : uint8_t(p->identifier);
  const int length = request_build(p, packet, identifier);
  if (length < 0) return;

  if (!own) {
    p->send_time = mstime();
    s->last_request = server_clock();
    s->requests++;
    s->failures++;
    const ssize_t sent =
        sendto(fd, packet, size_t(length), 0, address->ai_addr, address->ai_addrlen);
    if (sent != length) {
      message(p, "sendto failed:%d len:%d", int(sent), length);
      return;
    }
    p->result = RA_RESULT_SENT;
    return;
  }

  unsigned char answer[packet_buffer];
  for (int sends = 0;; sends++) {
    if (sends > 0 && (p->attempts > s->retries || s->failures > s->retries)) return;
    const uint32_t send_time = mstime();
    const ssize_t sent = send(fd, packet, size_t(length), 0);
    if (sent != length) {
      // Not the server's fault: it never saw the request.
      if (sent < 0)
        message(p, "sendto %.64s failed: %.128s", s->server, errnotext(errno));
      else
        message(p, "sendto failed:%d len:%d", int(sent), length);
      p->result = RA_RESULT_ERROR;
      return;
    }
    p->attempts++;
    p->send_time = send_time;
    s->last_request = server_clock();
    s->requests++;
    s->failures++;

    const wait_outcome outcome =
        await_answer(this, p, fd, identifier, send_time, answer, sizeof answer);
    if (outcome == wait_resend) continue;
    lease.reusable = outcome == wait_answered;
    return;
  }
}

// Just over a screen: the checks run in the order the answer's bytes can be trusted (size,
// length, authenticator, code, attributes), each with the message the user sees.
int radclient::result_recv(RA_PARMS* p, const unsigned char* packet, int size) {
  CONTRACT(p != nullptr && packet != nullptr);
  p->result = RA_RESULT_ERROR;
  p->message[0] = 0;
  vp_free(p->reply);
  p->reply = nullptr;

  if (size < header_size) {
    message(p, "Response packet size must be at least as large as the auth header: %d", size);
    return -1;
  }
  // Bytes past the packet's own length are padding and take no part in any check.
  const int length = packet_length(packet);
  if (length < header_size) {
    message(p, "Response packet size must be at least as large as the auth header: %d", length);
    return -1;
  }
  if (length > size) {
    message(
        p,
        "Received RADIUS packet size is smaller than the packet header length. Header:%d Packet:%d",
        length, size);
    return -1;
  }

  if (!signed_over(packet, length, p->vector, p->secret)) {
    message(p, "Invalid response authenticator (check shared secrets)");
    return -1;
  }

  const role_rule& rule = rule_of(p->role);
  const uint8_t code = packet[code_offset];
  int result = -1;
  if (code == rule.positive) result = RA_RESULT_ACCEPT;
  if (rule.negative && code == rule.negative) result = RA_RESULT_REJECT;
  if (result < 0) {
    if (rule.negative)
      message(p,
              "Invalid command code %d received in response to %s. Only %s (%d) or %s (%d) are "
              "valid",
              code, rule.request_name, rule.positive_name, rule.positive, rule.negative_name,
              rule.negative);
    else
      message(p, "Invalid command code %d received in response to %s. Only %s (%d) is valid", code,
              rule.request_name, rule.positive_name, rule.positive);
    return -1;
  }

  // The decoder also checks a Message-Authenticator. A wrong one, or a top-level attribute
  // whose length is broken, makes the whole answer invalid (RFC 2865 5: such an Accept is no
  // Accept); problems inside an attribute only leave a message.
  p->result = result;
  if (packet_decode(p, p->vector, packet, length, p->reply) != 0) {
    vp_free(p->reply);
    p->reply = nullptr;
    p->result = RA_RESULT_ERROR;
    return -1;
  }
  // RFC 3579 3.2: an EAP answer that is not signed cannot be trusted.
  if (p->role == RA_ROLE_AUTH && vp_find(p->reply, 0, attr_eap_message) &&
      !vp_find(p->reply, 0, attr_message_authenticator)) {
    message(p, "EAP-Message received without a Message-Authenticator");
    vp_free(p->reply);
    p->reply = nullptr;
    p->result = RA_RESULT_ERROR;
    return -1;
  }
  return result;
}
