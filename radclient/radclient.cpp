// Construction and destruction of the RADIUS client engine, its error text, request
// authenticators and the response and parameter records every request shares.

#include "radclient/radclient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "foundation/contract.h"
#include "foundation/netaddr.h"
#include "foundation/random.h"
#include "foundation/strutil.h"
#include "foundation/text_exception.h"
#include "foundation/threads.h"
#include "radclient/dnscache.h"
#include "radclient/random_buffer.h"
#include "radclient/udp_pool.h"

// Reads `next` before the node is freed. Name, data and node are released with free(), so they
// must come from malloc() or its kin. A null list is fine.
void vp_free(VALUE_PAIR* list) {
  while (list) {
    VALUE_PAIR* next = list->next;
    free(list->name);
    free(list->data);
    free(list);
    list = next;
  }
}

// Copies both strings, cutting the secret at RA_SECRET_MAX bytes, and returns null when memory
// runs out. The caller owns the result. A port of 0 makes role_port() use the default, and with
// roles 0 the server has no role until one is set.
RA_SERVER* ra_server_new(const char* server, const char* secret) {
  CONTRACT(server != nullptr && secret != nullptr);
  auto* s = new (std::nothrow) RA_SERVER;
  if (!s) return nullptr;
  s->server = strdup(server);
  s->secret = strndup(secret, RA_SECRET_MAX);
  // Both pointers are set by now and free() accepts null, so a half-built server can be released
  // the normal way.
  if (!s->server || !s->secret) {
    ra_server_free(s);
    return nullptr;
  }
  // Serials start at 1 and the counter is atomic, so servers made on different threads get
  // different ones, even if one reuses a freed server's address.
  static std::atomic<uint64_t> serials{0};
  s->serial = ++serials;
  s->auth_port = s->acct_port = s->pod_port = 0;
  s->roles = 0;
  s->retries = 0;
  s->timeout = 0;
  return s;
}

void ra_server_free(RA_SERVER* s) {
  if (!s) return;
  free(s->server);
  free(s->secret);
  delete s;
}

// The destructor does not run when a constructor throws, so each failure below releases by hand
// what was obtained before it.
radclient::radclient(dnscache* given)
    : initialised(1),
      vendor_index(nullptr),
      name_index(nullptr),
      dashless_index(nullptr),
      vendor_list(nullptr),
      server_list(nullptr),
      error(nullptr),
      pod_user(nullptr),
      pod_request_cb(nullptr),
      pod_message_cb(nullptr),
      podport(0),
      pod_running(0),
      pod_stopping(1),
      pod_socket(-1),
      cache(given),
      urandom_fd(-1),
      pod_end(nullptr),
      shared_cache(given ? 1 : 0),
      dual_stack(ipv6dualstack() ? 1 : 0),
      urandom_isopen(0),
      udp_sockets(nullptr),
      loadindex_(nullptr) {
  if (event_init(&pod_end) != 0) throw text_exception("Out of memory");
  udp_sockets = new (std::nothrow) udp_pool();
  if (!udp_sockets) {
    event_noinit(pod_end);
    throw text_exception("Out of memory");
  }
  if (!cache) {
    cache = new (std::nothrow) dnscache();
    if (!cache) {
      delete udp_sockets;
      event_noinit(pod_end);
      throw text_exception("Out of memory");
    }
  }
  // A failure here is only noted, and the flag tells destroy() whether there is a descriptor to
  // close.
  urandom_isopen = urandom_open(&urandom_fd) == 0 ? 1 : 0;
}

radclient* radclient::create(dnscache* cache) {
  try {
    return new radclient(cache);
  } catch (const text_exception&) {
    return nullptr;
  } catch (const std::bad_alloc&) {  // the object's own storage
    return nullptr;
  }
}

radclient::~radclient() { destroy(); }

// The listener decodes packets with the dictionary, so it ends before the dictionary goes.
void radclient::destroy() {
  // Makes a second call do nothing, so an explicit destroy() followed by the destructor frees
  // everything once.
  if (!initialised) return;
  pod_stop();
  server_clear();
  dict_free();
  event_noinit(pod_end);
  pod_end = nullptr;
  set_error(nullptr);
  // A cache passed to the constructor belongs to the caller and outlives the client.
  if (!shared_cache) delete cache;
  cache = nullptr;
  delete udp_sockets;
  udp_sockets = nullptr;
  if (urandom_isopen) close(urandom_fd);
  urandom_fd = -1;
  urandom_isopen = 0;
  initialised = 0;
}

// The old text is freed before the new one is copied, so `text` must not point into it. If the
// copy fails, the result is -1 and no error text is left.
int radclient::set_error(const char* text) {
  free(error);
  error = nullptr;
  if (!text) return 0;
  error = strdup(text);
  return error ? 0 : -1;
}

int radclient::set_errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Formatted before set_error() frees the old text, so that text may be among the arguments.
  const std::string text = vstrprintf(fmt, ap);
  va_end(ap);
  return set_error(text.c_str());
}

// `vector` must have room for 16 bytes, the size of an authenticator.
int radclient::make_vector(unsigned char* vector) {
  CONTRACT(vector != nullptr);
  return random_buffer_fill(vector, 16);
}

RA_RESPONSE* radclient::parm2response(RA_PARMS* parms) {
  CONTRACT(parms != nullptr);
  auto* r = static_cast<RA_RESPONSE*>(calloc(1, sizeof(RA_RESPONSE)));
  if (!r) return nullptr;
  if (parms->message[0]) {
    r->message = strdup(parms->message);
    if (!r->message) {
      free(r);
      return nullptr;
    }
  }
  r->result = parms->result;
  r->elapsed = parms->elapsed;
  // The reply list moves to the response, and clearing the pointer keeps parms_reset() from
  // freeing it as well. When memory runs out above, the list stays with `parms`.
  r->reply = parms->reply;
  parms->reply = nullptr;
  return r;
}

void radclient::noresponse(RA_RESPONSE* response) {
  if (!response) return;
  free(response->message);
  vp_free(response->reply);
  free(response);
}

// Clears the record for another use but carries the result, the identifier and both sockets over.
// The reply list is freed first, since the memset would lose its pointer.
void radclient::parms_reset(RA_PARMS* parms) {
  CONTRACT(parms != nullptr);
  vp_free(parms->reply);
  int result = parms->result;
  int identifier = parms->identifier;
  int sock4 = parms->sockfd4;
  int sock6 = parms->sockfd6;
  memset(parms, 0, sizeof(*parms));
  parms->result = result;
  parms->identifier = identifier;
  parms->sockfd4 = sock4;
  parms->sockfd6 = sock6;
}

void radclient::server_clear() {
  std::unique_lock<writer_first_lock> lock(server_lock);
  RA_SERVER* s = server_list;
  server_list = nullptr;
  // With the list empty, the tail points at the head again, where the next server is to be linked.
  server_tail_ = &server_list;
  unresolved_.clear();
  while (s) {
    RA_SERVER* next = s->next;
    ra_server_free(s);
    s = next;
  }
}

// The socket is shut down rather than closed: the thread may be waiting on it, and a closed
// descriptor number can be reused by another thread meanwhile. The thread closes it itself.
void radclient::pod_stop() {
  if (!pod_running) return;
  // Set before the shutdown, so that the woken thread finds the stop already asked for. The wait
  // at the end lasts until pod_running is 0, so a call from one of the listener's own callbacks
  // would wait for itself.
  pod_stopping = 1;
  {
    std::lock_guard<std::mutex> hold(pod_socket_mutex);
    // Read and shut down under one hold of the mutex; -1 means there is no socket to wake.
    const int fd = pod_socket;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  while (pod_running) event_wait(pod_end, 100);
}
