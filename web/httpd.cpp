// Server record, start-up, the listener thread, callback registration and shut-down.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "foundation/contract.h"
#include "foundation/errtext.h"
#include "foundation/numtext.h"
#include "foundation/timeutil.h"
#include "web/httpd_internal.h"
#include "web/httpd_tls.h"

namespace {

constexpr int listen_budget_ms = 10000;
constexpr int worker_budget_ms = 20000;
constexpr int stuck_callback_ms = 19999;

// Milliseconds since `since`, negative when `since` was taken after `now`.
inline int32_t elapsed(uint32_t now, uint32_t since) { return static_cast<int32_t>(now - since); }

// Records whose threads did not stop within the shut-down budgets. They stay reachable from
// here and are freed by a later create or destroy once their last thread has left.
std::mutex abandoned_mutex;
http_server* abandoned_head = nullptr;

void reap_abandoned() {
  std::lock_guard<std::mutex> lock(abandoned_mutex);
  for (http_server** link = &abandoned_head; *link;) {
    http_server* s = *link;
    if (s->threads.load(std::memory_order_acquire) == 0) {
      *link = s->abandoned;
      http_freeserver(s);
    } else {
      link = &s->abandoned;
    }
  }
}

void abandon(http_server* s) {
  std::lock_guard<std::mutex> lock(abandoned_mutex);
  s->abandoned = abandoned_head;
  abandoned_head = s;
}

void free_callbacks(std::atomic<http_callback*>& head) {
  http_callback* n = head.exchange(nullptr);
  while (n) {
    http_callback* next = n->next.load();
    free(n->label);
    delete n;
    n = next;
  }
}

char* copy_or_null(const char* text, bool* failed) {
  if (!text) return nullptr;
  char* c = strdup(text);
  if (!c) *failed = true;
  return c;
}

// Shuts the connection of every busy slot down, so blocked receives and sends return, and
// wakes every worker so that it sees the stop flag.
void force_shutdown(http_server* s) {
  for (int i = 0; i < s->workers; i++) {
    http_slot& slot = s->slots[i];
    {
      std::lock_guard<std::mutex> lock(slot.mutex);
      int fd = slot.socket.load();
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    if (slot.event) event_signal(slot.event);
  }
}

// While every worker is busy: cut connections that stall a worker. While connections also
// wait for a worker, a client gets HTTP_HEADERCUTOFF_MS from its arrival to send its request
// header; otherwise slow clients queued ahead of a normal one would each hold a worker for
// the whole request cut-off in turn.
bool stuck(const http_slot& slot, uint32_t now, bool waiting) {
  if (slot.state.load() != HTTP_SLOT_BUSY) return false;
  uint32_t rs = slot.readsince.load();
  uint32_t qs = slot.requestsince.load();
  uint32_t ss = slot.sendsince.load();
  uint32_t as = slot.arrived.load();
  return (rs && elapsed(now, rs) > HTTP_RECVCUTOFF_MS) ||
         (qs && elapsed(now, qs) > HTTP_REQUESTCUTOFF_MS) ||
         (ss && elapsed(now, ss) > HTTP_SENDCUTOFF_MS) ||
         (waiting && as && !slot.headerwhole.load() && elapsed(now, as) > HTTP_HEADERCUTOFF_MS);
}

void cut_stuck(http_server* s) {
  uint32_t now = mstime();
  bool waiting = s->queued.load() > 0;
  for (int i = 0; i < s->workers; i++) {
    http_slot& slot = s->slots[i];
    if (!stuck(slot, now, waiting)) continue;
    std::lock_guard<std::mutex> lock(slot.mutex);
    // The worker may have finished the stuck connection and taken the next one from the queue
    // since the look above (a handover holds this lock): judge the slot again, or the new
    // connection would be cut for the old one's times.
    if (!stuck(slot, now, waiting)) continue;
    int fd = slot.socket.load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
}

constexpr int cutcheck_ms = 100;

bool any_idle(http_server* s) {
  for (int i = 0; i < s->workers; i++)
    if (s->slots[i].state.load() == HTTP_SLOT_IDLE) return true;
  return false;
}

// Accepts the connections waiting on a listening socket: each goes to an idle worker, or
// into the queue with its arrival time. false when accepting failed for want of resources.
bool accept_waiting(http_server* s, int listenfd, http_transport transport) {
  for (int burst = 0; burst < 64 && s->queued.load() < HTTP_MAXQUEUED; burst++) {
    http_queued c{};
    c.peerlen = sizeof c.peer;
    c.socket = accept4(listenfd, reinterpret_cast<sockaddr*>(&c.peer), &c.peerlen, SOCK_CLOEXEC);
    if (c.socket < 0)
      return !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
    c.transport = transport;
    uint32_t now = mstime();
    c.arrived = now ? now : 1;
    http_slot* given = nullptr;
    {
      std::lock_guard<std::mutex> lock(s->queuemutex);
      for (int i = 0; i < s->workers && !given; i++) {
        http_slot& slot = s->slots[i];
        if (slot.state.load() == HTTP_SLOT_IDLE && http_handover(&slot, c)) given = &slot;
      }
      if (!given) {
        s->queue[(s->queuehead + s->queued.load()) % HTTP_MAXQUEUED] = c;
        s->queued.fetch_add(1);
      }
    }
    if (given) event_signal(given->event);
  }
  return true;
}

void* listen_entry(void* arg) {
  auto* s = static_cast<http_server*>(arg);
  http_listenmain(arg);
#if WITH_TLS
  http_tlsthreadend();
#endif
  // The last touch of the record by this thread.
  s->threads.fetch_sub(1, std::memory_order_acq_rel);
  return nullptr;
}

void* work_entry(void* arg) {
  http_server* s = static_cast<http_slot*>(arg)->server;
  http_workmain(arg);
#if WITH_TLS
  http_tlsthreadend();
#endif
  s->threads.fetch_sub(1, std::memory_order_acq_rel);
  return nullptr;
}

const char* where(const http_server* s) { return s->bindaddr ? s->bindaddr : "all interfaces"; }

// A bound socket, or -1. Counts created sockets; a failed bind leaves its error and port.
int open_listener(http_server* s, int family, int port, const sockaddr_storage& local,
                  bool dualstack, int* created, int* binderr, int* bindport) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    s->log(-3, "listen main - socket failed (%d): %.256s", e, errnotext(e));
    return -1;
  }
  ++*created;
  int one = 1, zero = 0;
  if (family == AF_INET6 && dualstack)
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage a = local;
  socklen_t len;
  if (family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    *binderr = errno;
    *bindport = port;
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int http_normport(int port, int fallback) {
  if (port == -1 || (port >= 1 && port <= 65535)) return port;
  return fallback;
}

int http_normworkers(int count) {
  if (count <= 0) return HTTP_DEFAULTWORKERS;
  return count > HTTP_MAXWORKERS ? HTTP_MAXWORKERS : count;
}

void http_defaultlog(int level, const char* format, ...) {
  char buf[32768];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);  // longer messages are cut
  va_end(ap);
  printf("%s (%d)\n", buf, level);
  fflush(stdout);
}

int http_setblocking(int socket, int blocking) {
  int nonblocking = blocking ? 0 : 1;
  return ioctl(socket, FIONBIO, &nonblocking) == 0 ? 0 : -1;
}

void http_initslots(http_server* s) {
  for (http_slot& slot : s->slots) {
    slot.server = s;
    slot.state = HTTP_SLOT_NOTSTARTED;
    slot.socket = -1;
    slot.clientaddr[0] = '\0';
    slot.readsince = 0;
    slot.lastread = 0;
    slot.sendsince = 0;
    slot.requestsince = 0;
    slot.arrived = 0;
    slot.headerwhole = 0;
    slot.peerlen = 0;
    slot.transport = HTTP_TRANSPORT_NONE;
#if WITH_TLS
    slot.tls = nullptr;
    slot.cipher = nullptr;
    slot.protocol = nullptr;
    slot.certname[0] = '\0';
#endif
  }
  s->listenstate = HTTP_LISTEN_STOPPED;
  s->stop = 0;
}

#if WITH_TLS
namespace {
// Negative: every protocol, no ECDH or DH key exchange. Otherwise a group without any bit
// gets its default: all protocols, no ECDH or DH; then HIGH strength.
int normalise_tlsflags(int flags) {
  if (flags < 0) {
    flags = HTTP_TLS_PROTOCOLS | HTTP_TLS_NOECDH;
  } else {
    if (!(flags & HTTP_TLS_PROTOCOLS)) flags |= HTTP_TLS_PROTOCOLS;
    if (!(flags & HTTP_TLS_KEYEXCHANGE)) flags |= HTTP_TLS_NOECDH;
  }
  if (!(flags & HTTP_TLS_STRENGTH)) flags |= HTTP_TLS_HIGH;
  return flags;
}
}  // namespace
#endif

http_server* http_newserver(http_logfn log, http_errorfn errorpage, int httpport, int httpsport,
                            const char* certfile, const char* keyfile, const char* cafile,
                            const char* clientcafile, int tlsflags, http_srpfn srp,
                            const char* bindaddr, int workers) {
  auto* s = new (std::nothrow) http_server();
  if (!s) return nullptr;
  s->maxrequest = HTTP_MAXREQUEST;
  s->log = log ? log : http_defaultlog;
  s->errorpage = errorpage ? errorpage : http_error;
  s->allbusy = 0;
  s->httpsocket = -1;
  s->ipv6 = 1;
  bool failed = false;
  s->queue = new (std::nothrow) http_queued[HTTP_MAXQUEUED];
  if (!s->queue) failed = true;
#if WITH_TLS
  s->tlsflags = normalise_tlsflags(tlsflags);
  s->srp = (s->tlsflags & HTTP_TLS_ANYSRP) ? srp : nullptr;
  s->httpssocket = -1;
  s->tlsctx = nullptr;
  // One PEM file may hold both the certificate and its key.
  s->certfile = copy_or_null(certfile ? certfile : keyfile, &failed);
  s->keyfile = copy_or_null(keyfile ? keyfile : certfile, &failed);
  s->cafile = copy_or_null(cafile, &failed);
  s->clientcafile = copy_or_null(clientcafile, &failed);
#else
  (void)httpsport, (void)certfile, (void)keyfile, (void)cafile, (void)clientcafile;
  (void)tlsflags, (void)srp;
#endif
  if (!strblank(bindaddr) && strcmp(bindaddr, "0.0.0.0") != 0)
    s->bindaddr = copy_or_null(bindaddr, &failed);
  http_initslots(s);
  s->workers = http_normworkers(workers);
  if (failed || event_init(&s->startup) != 0 || event_init(&s->wakeup) != 0) {
    http_freeserver(s);
    return nullptr;
  }
  s->httpport = http_normport(httpport, 80);
#if WITH_TLS
  s->httpsport = http_normport(httpsport, 443);
  if (!s->certfile) s->httpsport = -1;
  if (s->httpsport != -1) s->tlsctx = http_sslcontext(s);
#endif
  if (pipe2(s->sigpipe, O_CLOEXEC) != 0) {
    s->sigpipe[0] = s->sigpipe[1] = -1;
    s->log(-2, "Could not create signal pipe");
  }
  for (int i = 0; i < s->workers; i++) {
    if (event_init(&s->slots[i].event) != 0) {
      http_freeserver(s);
      return nullptr;
    }
  }
  return s;
}

void http_freeserver(http_server* s) {
  if (!s) return;
  for (http_slot& slot : s->slots) {
    event_noinit(slot.event);
    slot.event = nullptr;
    if (slot.socket >= 0) close(slot.socket);
  }
#if WITH_TLS
  http_tlsfree(s);
  free(s->certfile);
  free(s->keyfile);
  free(s->cafile);
  free(s->clientcafile);
#endif
  if (s->queue) {
    for (int i = 0; i < s->queued.load(); i++)
      close(s->queue[(s->queuehead + i) % HTTP_MAXQUEUED].socket);
    delete[] s->queue;
  }
  free(s->bindaddr);
  free_callbacks(s->security);
  free_callbacks(s->process);
  event_noinit(s->startup);
  event_noinit(s->wakeup);
  if (s->sigpipe[0] >= 0) close(s->sigpipe[0]);
  if (s->sigpipe[1] >= 0) close(s->sigpipe[1]);
  delete s;
}

http_server* http_prepare(http_logfn log, http_errorfn errorpage, int httpport, int httpsport,
                          const char* certfile, const char* keyfile, const char* cafile,
                          const char* clientcafile, int tlsflags, http_srpfn srp,
                          const char* bindaddr, int workers) {
  reap_abandoned();
  return http_newserver(log, errorpage, httpport, httpsport, certfile, keyfile, cafile,
                        clientcafile, tlsflags, srp, bindaddr, workers);
}

int http_start(http_server* s) {
  CONTRACT(s != nullptr);
  s->listenstate = HTTP_LISTEN_STARTING;
  s->threads.fetch_add(1);
  if (thread_start(nullptr, listen_entry, s) != 0) {
    s->threads.fetch_sub(1);
    s->listenstate = HTTP_LISTEN_STOPPED;
    s->log(-2, "Could not start listen thread");
    return -1;
  }
  while (s->listenstate.load() == HTTP_LISTEN_STARTING) event_wait(s->startup, 500);
  if (s->stop.load()) {
    s->log(3, "Listener wants server to shutdown (see previous error)");
    return -1;
  }

  http_listenstate expected = HTTP_LISTEN_LISTENING;
  s->listenstate.compare_exchange_strong(expected, HTTP_LISTEN_WORKERSSTARTING);
  for (int i = 0; i < s->workers; i++) {
    s->threads.fetch_add(1);
    if (thread_start(nullptr, work_entry, &s->slots[i]) != 0) {
      s->threads.fetch_sub(1);
      s->log(-2, "Could not start worker thread, shutting down.");
      return -1;
    }
  }
  for (int i = 0; i < s->workers; i++)
    while (s->slots[i].state.load() == HTTP_SLOT_NOTSTARTED) event_wait(s->startup, 500);
  if (s->stop.load()) {
    s->log(2, "Worker wants server to shutdown (see previous error)");
    return -1;
  }
  expected = HTTP_LISTEN_WORKERSSTARTING;
  s->listenstate.compare_exchange_strong(expected, HTTP_LISTEN_RUNNING);
  return 0;
}

http_server* http_create(http_logfn log, http_errorfn errorpage, int httpport, int httpsport,
                         const char* certfile, const char* keyfile, const char* cafile,
                         const char* clientcafile, int tlsflags, http_srpfn srp,
                         const char* bindaddr, int workers) {
  http_server* s = http_prepare(log, errorpage, httpport, httpsport, certfile, keyfile, cafile,
                                clientcafile, tlsflags, srp, bindaddr, workers);
  if (s != nullptr && http_start(s) != 0) {
    http_destroy(s);
    return nullptr;
  }
  return s;
}

int http_addcallback(http_server* server, http_callbackfn function, void* user, const char* label,
                     int type) {
  CONTRACT(server != nullptr && function != nullptr);
  if (type != HTTP_SECURITY && type != HTTP_PROCESS) return 0;
  auto* node = new (std::nothrow) http_callback;
  if (!node) return -1;
  if (label && !(node->label = strdup(label))) {
    delete node;
    return -1;
  }
  node->function = function;
  node->user = user;
  std::lock_guard<std::mutex> lock(server->callbackmutex);
  std::atomic<http_callback*>* link = type == HTTP_SECURITY ? &server->security : &server->process;
  while (http_callback* n = link->load(std::memory_order_acquire)) link = &n->next;
  // Release: a worker that sees the node sees it whole.
  link->store(node, std::memory_order_release);
  return 0;
}

void http_setmaxrequest(http_server* server, int bytes) {
  CONTRACT(server != nullptr);
  server->maxrequest = bytes;
}

namespace {

// Whether an IPv6 socket here also takes IPv4 connections.
bool probe_dualstack() {
  int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  int zero = 0;
  bool dualstack = setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0;
  close(probe);
  return dualstack;
}

// The address to bind: the numeric bind address, else the wildcard of the family the server
// listens with. Clears s->ipv6 when the sockets are to be IPv4 ones, and `dualstack` when a
// single IPv6 address is bound.
sockaddr_storage local_address(http_server* s, bool* dualstack) {
  sockaddr_storage local{};
  bool resolved = false;
  if (s->bindaddr) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(s->bindaddr, nullptr, &hints, &res) == 0 && res) {
      if (res->ai_family == AF_INET6) {
        memcpy(&local, res->ai_addr, sizeof(sockaddr_in6));
        *dualstack = false;
        resolved = true;
      } else if (res->ai_family == AF_INET) {
        memcpy(&local, res->ai_addr, sizeof(sockaddr_in));
        s->ipv6 = 0;
        resolved = true;
      }
      freeaddrinfo(res);
    }
  }
  if (resolved) return local;
  if (!*dualstack) s->ipv6 = 0;
  local = sockaddr_storage{};
  if (s->ipv6.load()) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&local);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&local);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
  }
  return local;
}

// Creates, binds and listens on the server's sockets, logging what failed. False when no
// socket listens.
bool open_listeners(http_server* s, int family, const sockaddr_storage& local, bool dualstack) {
  // Sockets: created (bound or not), then bound; a bind failure leaves its error behind.
  int binderr = 0, bindport = 0, created = 0;
#if WITH_TLS
  if (s->tlsctx && s->httpsport != -1) {
    s->httpssocket =
        open_listener(s, family, s->httpsport, local, dualstack, &created, &binderr, &bindport);
  }
#endif
  if (s->httpport != -1)
    s->httpsocket =
        open_listener(s, family, s->httpport, local, dualstack, &created, &binderr, &bindport);
  if (binderr) {
    if (binderr == EADDRINUSE)
      s->log(
          1,
          "Listen FAILED on %.128s port %d: Something else is already listening on this port (%d)",
          where(s), bindport, binderr);
    else
      s->log(1, "Listen FAILED on %.128s port %d: %.256s (%d)", where(s), bindport,
             errnotext(binderr), binderr);
  }
  bool bound = s->httpsocket >= 0;
#if WITH_TLS
  bound = bound || s->httpssocket >= 0;
#endif

  int listenerr = 0;
  bool listening = false;
  int* sockets[2] = {&s->httpsocket, nullptr};
#if WITH_TLS
  sockets[1] = &s->httpssocket;
#endif
  for (int* fd : sockets) {
    if (!fd || *fd < 0) continue;
    // The kernel's queue holds the connections that arrive between two accepts; 128
    // overflows when a thousand clients connect at once.
    if (listen(*fd, HTTP_LISTENBACKLOG) != 0) {
      listenerr = errno;
      close(*fd);
      *fd = -1;
      continue;
    }
    http_setblocking(*fd, 0);
    listening = true;
  }
  // Nothing created or nothing bound has been reported already.
  if (!listening && created && bound) {
    if (listenerr)
      s->log(-4, "Listen FAILED on %.128s: %.256s (%d)", where(s), errnotext(listenerr), listenerr);
    else
      s->log(-4, "listen main - no valid listeners could be established");
  }
  return listening;
}

// Hands accepted connections to workers (or the queue) until a stop.
void accept_loop(http_server* s) {
  pollfd watch[3];
  int nwatch = 0;
  int httpidx = -1, httpsidx = -1;
  if (s->sigpipe[0] >= 0) watch[nwatch++] = pollfd{s->sigpipe[0], POLLIN, 0};
  if (s->httpsocket >= 0) {
    httpidx = nwatch;
    watch[nwatch++] = pollfd{s->httpsocket, POLLIN, 0};
  }
#if WITH_TLS
  if (s->httpssocket >= 0) {
    httpsidx = nwatch;
    watch[nwatch++] = pollfd{s->httpssocket, POLLIN, 0};
  }
#endif
  // Without the pipe a stop is noticed at the next time-out.
  const int forever = s->sigpipe[0] >= 0 ? -1 : 1000;
  while (!s->stop.load()) {
    bool busy = !any_idle(s);
    s->allbusy = busy ? 1 : 0;
    if (busy) cut_stuck(s);
    // A full queue leaves further connections in the kernel's backlog.
    bool full = s->queued.load() >= HTTP_MAXQUEUED;
    for (int i = 0; i < nwatch; i++) {
      watch[i].revents = 0;
      if (i == httpidx || i == httpsidx) watch[i].events = full ? 0 : POLLIN;
    }
    // While every worker is busy the cut-offs are looked at a few times a second.
    int n = poll(watch, static_cast<nfds_t>(nwatch), busy ? cutcheck_ms : forever);
    if (s->stop.load()) break;
    if (n <= 0) continue;
    for (int idx : {httpsidx, httpidx}) {
      if (idx < 0 || !(watch[idx].revents & POLLIN)) continue;
      if (!accept_waiting(s, watch[idx].fd,
                          idx == httpsidx ? HTTP_TRANSPORT_TLS : HTTP_TRANSPORT_TCP)) {
        // Out of descriptors or buffers: the pending connection stays readable, so pause
        // instead of spinning on it.
        event_wait(s->wakeup, 100);
      }
    }
  }
}

// Connections still queued are closed unanswered.
void drop_queued(http_server* s) {
  std::lock_guard<std::mutex> lock(s->queuemutex);
  for (; s->queued.load() > 0; s->queued.fetch_sub(1)) {
    close(s->queue[s->queuehead].socket);
    s->queuehead = (s->queuehead + 1) % HTTP_MAXQUEUED;
  }
}

void close_listeners(http_server* s) {
  if (s->httpsocket >= 0) close(s->httpsocket);
  s->httpsocket = -1;
#if WITH_TLS
  if (s->httpssocket >= 0) close(s->httpssocket);
  s->httpssocket = -1;
#endif
}

}  // namespace

void http_listenmain(void* arg) {
  CONTRACT(arg != nullptr);
  auto* s = static_cast<http_server*>(arg);
  signal(SIGPIPE, SIG_IGN);

  bool dualstack = probe_dualstack();
  sockaddr_storage local = local_address(s, &dualstack);
  int family = s->ipv6.load() ? AF_INET6 : AF_INET;
  if (open_listeners(s, family, local, dualstack)) {
    s->listenstate = HTTP_LISTEN_LISTENING;
    event_signal(s->startup);
    accept_loop(s);
    drop_queued(s);
  }

  s->stop = 1;
  close_listeners(s);
  s->listenstate = HTTP_LISTEN_STOPPED;
  event_signal(s->startup);
}

int http_destroy(http_server* s) {
  if (!s) return -1;
  s->stop = 1;
  if (s->sigpipe[1] >= 0) {
    ssize_t w = write(s->sigpipe[1], "S", 1);
    (void)w;
  }
  force_shutdown(s);

  bool timedout = false;
  uint32_t start = mstime();
  while (s->listenstate.load() != HTTP_LISTEN_STOPPED &&
         s->listenstate.load() != HTTP_LISTEN_STARTING) {
    int32_t left = listen_budget_ms - elapsed(mstime(), start);
    if (left <= 0) {
      s->log(4, "Listener failed to shutdown within %d seconds", listen_budget_ms / 1000);
      timedout = true;
      break;
    }
    event_wait(s->startup, left < 250 ? left : 250);
  }

  start = mstime();
  for (;;) {
    int running = 0, blocked = 0;
    uint32_t now = mstime();
    for (int i = 0; i < s->workers; i++) {
      http_slot& slot = s->slots[i];
      http_slotstate st = slot.state.load();
      if (st != HTTP_SLOT_IDLE && st != HTTP_SLOT_BUSY) continue;
      running++;
      uint32_t last = slot.lastread.load();
      if (st == HTTP_SLOT_BUSY && slot.readsince.load() == 0 && slot.sendsince.load() == 0 &&
          last && elapsed(now, last) > stuck_callback_ms)
        blocked++;
    }
    if (!running) break;
    int32_t left = worker_budget_ms - elapsed(now, start);
    if (left <= 0) {
      if (blocked)
        s->log(4, "Worker(s) %d/%d (blocked by server) failed to shutdown within %d seconds",
               running, s->workers, worker_budget_ms / 1000);
      else
        s->log(4, "Worker(s) %d/%d failed to shutdown within %d seconds", running, s->workers,
               worker_budget_ms / 1000);
      timedout = true;
      break;
    }
    event_wait(s->wakeup, left < 250 ? left : 250);
    // A connection handed over just as the stop began was not shut down above.
    force_shutdown(s);
  }

  // Threads that have finished their work still have a few instructions to go.
  start = mstime();
  while (s->threads.load(std::memory_order_acquire) > 0 && elapsed(mstime(), start) < 1000)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  if (s->threads.load(std::memory_order_acquire) > 0) {
    // A thread may still reach the record: keep it (a bounded leak) until that thread is gone.
    abandon(s);
  } else {
    http_freeserver(s);
  }
  reap_abandoned();
  return timedout ? 1 : 0;
}
