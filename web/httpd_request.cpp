// The worker thread: reading one request, building the request record with its form values
// and CGI-style environment, the callback chains, error pages and the built-in pages.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/errtext.h"
#include "foundation/numtext.h"
#include "foundation/strutil.h"
#include "foundation/timeutil.h"
#include "foundation/webtext.h"
#include "web/httpd_internal.h"
#include "web/httpd_tls.h"

namespace {

const char* const software = "Vessary Web Server";

// A clock reading for the slot times, where 0 means "unset".
inline uint32_t stamp() {
  uint32_t t = mstime();
  return t ? t : 1;
}

int plain_receive(http_worker* w, char* into, int room) {
  int fd = w->slot->socket.load();
  for (;;) {
    ssize_t n = recv(fd, into, static_cast<size_t>(room), 0);
    if (n >= 0 || errno != EINTR) return static_cast<int>(n);
  }
}

int plain_send(void* connection, const void* data, int length) {
  return http_tcpsend(static_cast<int>(reinterpret_cast<intptr_t>(connection)), data, length);
}

enum { M_UNKNOWN, M_GET, M_POST, M_HEAD, M_OTHER };

// Where reading one request stands.
struct reading {
  size_t len = 0;  // bytes in the buffer
  int method = M_UNKNOWN;
  size_t hdrend = 0;  // offset of the "\r\n\r\n" that ends a POST header (valid if hashdr)
  bool hashdr = false;
  size_t hdrscan = 0;  // the search for the header end resumes here
  long length = -1;    // POST Content-Length once the header is whole; -1 before or
                       // without a length line, -2 above the largest request
};

// Offset of the first "\r\n\r\n" at or after `from`, or npos.
size_t find_blankline(const char* buf, size_t len, size_t from) {
  for (size_t i = from; i + 4 <= len; i++)
    if (buf[i] == '\r' && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n') return i;
  return static_cast<size_t>(-1);
}

// Offset of the first "\r\ncontent-length:" (any case) that starts before `limit`, or npos.
size_t find_lengthline(const char* buf, size_t limit) {
  static const char pat[] = "\r\ncontent-length:";
  const size_t n = sizeof pat - 1;
  for (size_t i = 0; i < limit; i++) {
    size_t k = 0;
    while (k < n && lowerchar(buf[i + k]) == pat[k]) k++;
    if (k == n) return i;
  }
  return static_cast<size_t>(-1);
}

// Decimal value after the colon (blanks first). A sign, no digits or a negative value give
// 0; a value above `max` gives -2 (the request cannot be taken). Never overflows: digits stop
// counting once past `max`.
long parse_length(const char* p, const char* end, long max) {
  while (p < end && (*p == ' ' || *p == '\t')) p++;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  long value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; p++) {
    value = value * 10 + (*p - '0');
    if (value > max) return negative ? 0 : -2;
  }
  return negative ? 0 : value;
}

bool starts_method(const char* buf, const char* word) {
  size_t n = strlen(word);
  return memcmp(buf, word, n) == 0 && (buf[n] == ' ' || buf[n] == '\r');
}

enum verdict { MORE, DONE, TOOLARGE };

// Looks at what has arrived: DONE when the request is whole (or, for HEAD and other methods,
// when reading stops here); TOOLARGE when a POST announces more than the server takes.
verdict assess(http_worker* w, reading& r) {
  const char* buf = w->buf;
  if (r.method == M_UNKNOWN && r.len >= 5) {
    if (starts_method(buf, "GET"))
      r.method = M_GET;
    else if (starts_method(buf, "POST"))
      r.method = M_POST;
    else if (starts_method(buf, "HEAD"))
      r.method = M_HEAD;
    else
      r.method = M_OTHER;
  }
  switch (r.method) {
    case M_HEAD:
    case M_OTHER: return DONE;
    case M_GET:
      // Only the end of what arrived is tested.
      return (r.len >= 4 && memcmp(buf + r.len - 4, "\r\n\r\n", 4) == 0) ||
                     (r.len >= 2 && buf[r.len - 2] == '\n' && buf[r.len - 1] == '\n')
                 ? DONE
                 : MORE;
    case M_POST: {
      if (!r.hashdr) {
        size_t at = find_blankline(buf, r.len, r.hdrscan);
        if (at == static_cast<size_t>(-1)) {
          r.hdrscan = r.len >= 3 ? r.len - 3 : 0;
          return MORE;
        }
        r.hashdr = true;
        r.hdrend = at;
        // The length line counts only inside the header, never in the body.
        size_t line = find_lengthline(buf, at + 2);
        if (line != static_cast<size_t>(-1)) {
          const char* value = buf + line + 17;
          const char* eol = static_cast<const char*>(memchr(value, '\r', buf + at + 2 - value));
          r.length = parse_length(value, eol ? eol : buf + at + 2, w->server->maxrequest.load());
        }
      }
      if (r.length == -2) return TOOLARGE;
      // Without a length line a POST never completes.
      return r.length >= 0 && r.len - (r.hdrend + 4) >= static_cast<size_t>(r.length) ? DONE : MORE;
    }
    default: return MORE;
  }
}

// Grows a full receive buffer. false when memory is short (the old buffer stays).
bool grow(http_worker* w, const reading& r) {
  size_t cap = w->bufsize - 1;
  size_t max =
      static_cast<size_t>(w->server->maxrequest.load() > 0 ? w->server->maxrequest.load() : 0);
  size_t want = 0;
  if (r.hashdr && r.length > 0) want = r.hdrend + static_cast<size_t>(r.length) + 5;
  if (want <= cap) {
    want = cap * 2 < max ? cap * 2 : max;
    if (want <= cap) want = cap + 1;
  }
  char* bigger = static_cast<char*>(realloc(w->buf, want + 1));
  if (!bigger) return false;
  w->buf = bigger;
  w->bufsize = want + 1;
  w->passes = 0;
  return true;
}

enum outcome { COMPLETE, INCOMPLETE, ANSWERED, ABANDONED };

// While connections wait for a worker: the client has had its time to send the request
// header since it arrived, and nothing more has come yet.
bool header_overdue(http_worker* w, const reading& r) {
  http_slot* slot = w->slot;
  uint32_t arrived = slot->arrived.load();
  if (r.hashdr || !arrived || w->server->queued.load() == 0) return false;
  if (static_cast<int32_t>(mstime() - arrived) <= HTTP_HEADERCUTOFF_MS) return false;
  pollfd p{slot->socket.load(), POLLIN, 0};
  return w->receive == plain_receive && poll(&p, 1, 0) == 0;
}

// Receives until the request is whole. ANSWERED when an error page already went out;
// ABANDONED when the server stops.
outcome read_request(http_worker* w, reading& r) {
  http_server* s = w->server;
  http_slot* slot = w->slot;
  slot->requestsince = stamp();
  for (;;) {
    if (header_overdue(w, r)) {
      // The listener would cut it at its next look; no need to wait for that.
      std::lock_guard<std::mutex> lock(slot->mutex);
      if (slot->socket.load() >= 0) shutdown(slot->socket.load(), SHUT_RDWR);
      return INCOMPLETE;
    }
    uint32_t t = stamp();
    slot->readsince = t;
    slot->lastread = t;
    int room = static_cast<int>(w->bufsize - 1 - r.len);
    int n = w->receive(w, w->buf + r.len, room);
    int err = errno;
    slot->readsince = 0;
    if (s->stop.load()) return ABANDONED;
    if (n < 0) {
      if (err != ECONNABORTED && err != ECONNRESET && err != EINTR)
        s->log(-3, "work main - error receiving TCP data (%d): %.256s", err, errnotext(err));
      return INCOMPLETE;
    }
    if (n == 0) return INCOMPLETE;
    r.len += static_cast<size_t>(n);
    w->buf[r.len] = '\0';
    int max = s->maxrequest.load();
    if (r.len >= static_cast<size_t>(max > 0 ? max : 0)) {
      s->errorpage(&w->req, 413, "Requests must not be larger than %d bytes.", max);
      return ANSWERED;
    }
    verdict v = assess(w, r);
    if (v != MORE || r.hashdr) slot->headerwhole = 1;
    if (v == TOOLARGE) {
      // Reading on could only end in the same answer.
      s->errorpage(&w->req, 413, "Requests must not be larger than %d bytes.", max);
      return ANSWERED;
    }
    if (v == DONE) return r.method == M_HEAD || r.method == M_OTHER ? INCOMPLETE : COMPLETE;
    if (r.len == w->bufsize - 1 && !grow(w, r)) {
      s->log(-1, "work main - realloc recv buffer failed.");
      s->errorpage(&w->req, 500, "realloc failed on recv buffer");
      return ANSWERED;
    }
  }
}

// Stores "HTTP_" + the header name (upper case, "-" as "_") with its value. false when
// memory is short.
bool store_header(aaContext* env, const char* name, size_t namelen, char* value) {
  char* key = static_cast<char*>(malloc(namelen + 6));
  if (!key) return false;
  memcpy(key, "HTTP_", 5);
  for (size_t i = 0; i < namelen; i++) {
    char c = upperchar(name[i]);
    key[5 + i] = c == '-' ? '_' : c;
  }
  key[5 + namelen] = '\0';
  if (aa_set(env, key, value, AA_OWNKEY) < 0) {
    free(key);
    return false;
  }
  return true;
}

// "SERVER_NAME": the Host value without a port (a bracketed IPv6 literal keeps its colons).
bool store_servername(aaContext* env, const char* host) {
  const char* scan = host;
  if (*host == '[') {
    const char* close = strchr(host, ']');
    scan = close ? close : host + strlen(host);
  }
  const char* colon = strchr(scan, ':');
  if (!colon) return aa_set(env, "SERVER_NAME", host, 0) >= 0;
  char* copy = strndup(host, static_cast<size_t>(colon - host));
  if (!copy) return false;
  if (aa_set(env, "SERVER_NAME", copy, AA_OWNVAL) < 0) {
    free(copy);
    return false;
  }
  return true;
}

void run_chains(http_worker* w) {
  http_request* req = &w->req;
  http_server* s = w->server;
  http_callback* node = s->security.load(std::memory_order_acquire);
  if (node) {
    bool allowed = false;
    for (; node; node = node->next.load(std::memory_order_acquire)) {
      req->user = node->user;
      int rc = node->function(req);
      if (rc == 0) continue;
      if (rc == 200) {
        allowed = true;
      } else {
        s->errorpage(req, rc, "%s", "");
      }
      break;
    }
    // Refused, or no security callback took a position: no answer at all.
    if (!allowed) return;
  }
  node = s->process.load(std::memory_order_acquire);
  if (!node) {
    s->errorpage(req, 404,
                 "No process callbacks currently registered.. Please wait.. "
                 "<SCRIPT>setTimeout('window.location=location.pathname',1000);</SCRIPT>");
    return;
  }
  for (; node; node = node->next.load(std::memory_order_acquire)) {
    req->user = node->user;
    int rc = node->function(req);
    if (rc == 0) continue;
    if (rc != 200) s->errorpage(req, rc, "%s", "");
    return;
  }
  s->errorpage(req, 404, "Resource not found");
}

// The length of a text once urldecode has worked on it, NUL bytes it makes included.
size_t decoded_length(const char* p) {
  size_t n = 0;
  while (*p) {
    p += *p == '%' && p[1] != '\0' && p[2] != '\0' ? 3 : 1;
    n++;
  }
  return n;
}

// Whether every "%" of a form text starts two hex digits: anything else would decode to a
// character the sender never wrote.
bool wellescaped(const char* p) {
  for (p = strchr(p, '%'); p != nullptr; p = strchr(p + 1, '%'))
    if (!isxdigit(static_cast<unsigned char>(p[1])) || !isxdigit(static_cast<unsigned char>(p[2])))
      return false;
  return true;
}

// Builds the request record from a whole request and answers it.
// Stores the header lines after the request line (`next`, cut at each CR while reading);
// false when storing one failed.
bool store_headers(aaContext* env, char* next) {
  bool stored = true;
  while (next) {
    char* piece = next;
    next = strchr(piece, '\r');
    if (next) *next++ = '\0';
    if (*piece != '\n') continue;
    char* name = piece + 1;
    char* colon = strchr(name, ':');
    if (!colon || colon == name) continue;
    bool token = true;
    for (char* c = name; c < colon && token; c++) token = ishttptoken(*c);
    if (!token) continue;
    char* value = colon + 1;
    while (*value == ' ' || *value == '\t') value++;
    if (char* lf = strchr(value, '\n')) *lf = '\0';
    stored &= store_header(env, name, static_cast<size_t>(colon - name), value);
  }
  return stored;
}

// The variables of the server and the connection's transport; false when storing failed.
bool store_server_vars(http_worker* w) {
  bool stored = true;
  stored &= aa_set(w->env, "SERVER_SOFTWARE", software, 0) >= 0;
#if WITH_TLS
  bool secure = w->slot->transport.load() == HTTP_TRANSPORT_TLS;
  stored &= aa_set(w->env, "CERT_CLIENT_CN", secure ? w->slot->certname : "", 0) >= 0;
  stored &= aa_set(w->env, "SERVER_PORT", secure ? w->httpsport : w->httpport, 0) >= 0;
  stored &= aa_set(w->env, "SERVER_PORT_SECURE", secure ? "1" : "0", 0) >= 0;
#else
  stored &= aa_set(w->env, "CERT_CLIENT_CN", "", 0) >= 0;
  stored &= aa_set(w->env, "SERVER_PORT", w->httpport, 0) >= 0;
  stored &= aa_set(w->env, "SERVER_PORT_SECURE", "0", 0) >= 0;
#endif
  if (const char* host = static_cast<const char*>(aa_get(w->env, "HTTP_HOST")))
    stored &= store_servername(w->env, host);
  return stored;
}

void answer(http_worker* w, reading& r) {
  http_request* req = &w->req;
  http_server* s = w->server;
  char* text = w->buf;
  if (r.method == M_POST) {
    req->postdata = w->buf + r.hdrend + 4;
    req->postdata[r.length] = '\0';
    req->postlength = static_cast<int>(r.length);
    text[r.hdrend + 2] = '\0';
  }

  char* line = text;
  char* next = strchr(line, '\r');
  if (next) *next++ = '\0';
  // The request line also ends at a bare line feed.
  if (char* lf = strchr(line, '\n')) *lf = '\0';
  if (!*line) {
    s->log(-1, "work main - malformed request header");
    s->errorpage(req, 500, "Malformed request header");
    return;
  }
  bool stored = true;
  char* target = strchr(line, ' ');
  if (target) {
    *target++ = '\0';
    if (char* end = strchr(target, ' ')) *end = '\0';
  }
  req->method = line;
  stored &= aa_set(w->env, "REQUEST_METHOD", line, 0) >= 0;

  stored &= store_headers(w->env, next);

  stored &= aa_set(w->env, "REMOTE_ADDR", req->clientaddr, 0) >= 0;
  char* path = target;
  if (path) {
    if (char* q = strchr(path, '?')) {
      *q++ = '\0';
      req->querystring = q;
      stored &= aa_set(w->env, "QUERY_STRING", q, 0) >= 0;
    }
  }
  stored &= store_server_vars(w);

  char* empty = w->empty;
  if (!path) {
    req->page = req->directory = empty;
  } else if (char* slash = strrchr(path, '/')) {
    *slash = '\0';
    req->directory = path;
    req->page = slash + 1;
  } else {
    req->directory = empty;
    req->page = path;
  }
  if (req->page != empty) {
    size_t decoded = decoded_length(req->page);
    // A page name cut at a decoded NUL would name another page than the one asked for.
    if (strlen(urldecode(req->page)) != decoded) {
      s->errorpage(req, 404, "Resource not found");
      return;
    }
  }

  int parsed = req->querystring ? http_parseform(w->form, req->querystring) : 0;
  // A raw NUL would end the body early, as a decoded one would end a value.
  if (req->postdata && strlen(req->postdata) != static_cast<size_t>(req->postlength)) parsed = -2;
  if (parsed != -2 && req->postdata) {
    int body = http_parseform(w->form, req->postdata);
    if (body != 0) parsed = body;
  }
  // A value cut at a decoded NUL would pass a check on its head while the rest was sent.
  if (parsed == -2) {
    s->errorpage(req, 400, "%s", "Form values must not hold a NUL byte or a malformed %-escape.");
    return;
  }
  if (parsed != 0) stored = false;
  if (!stored) {
    s->errorpage(req, 500, "Insufficient resources to process request");
    return;
  }
  run_chains(w);
}

// Resets the request for a new exchange; the connection and its send function stay.
void reset_request(http_worker* w) {
  http_request* req = &w->req;
  req->form = w->form;
  req->env = w->env;
  req->page = req->directory = req->querystring = req->postdata = req->method = nullptr;
  req->postlength = 0;
  req->user = nullptr;
  req->server = w->server;
  req->slot = w->slot;
  req->buffered = 0;
  req->firstbuffered = 0;
  req->headstate = 0;
}

// Serves the connection the listener handed to this worker's slot.
void serve(http_worker* w) {
  http_slot* slot = w->slot;
  http_server* s = w->server;
  http_request* req = &w->req;
  slot->sendsince = 0;
#if WITH_TLS
  {
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->certname[0] = '\0';
  }
  slot->cipher = nullptr;
  slot->protocol = nullptr;
#endif
  aa_clear(w->env);
  aa_clear(w->form);

  int fd = slot->socket.load();
  char host[48] = "";
  // The address accept gave: asking the socket again would cost a system call per request.
  int gai = getnameinfo(reinterpret_cast<const sockaddr*>(&slot->peer), slot->peerlen, host,
                        sizeof host, nullptr, 0, NI_NUMERICHOST);
  if (gai != 0) {
    // getnameinfo reports through its result, not errno: its own code and text say why.
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->clientaddr[0] = '\0';
    s->log(-5, "getnameinfo failed (%d): %.128s", gai, gai_strerror(gai));
    return;
  }
  if (char* zone = strchr(host, '%')) *zone = '\0';
  const char* shown = strncasecmp(host, "::ffff:", 7) == 0 ? host + 7 : host;
  {
    std::lock_guard<std::mutex> lock(slot->mutex);
    strncopy(slot->clientaddr, shown, sizeof slot->clientaddr);
  }
  strncopy(req->clientaddr, shown, sizeof req->clientaddr);

  // An accepted socket is blocking whatever the listening socket is, and takes TCP_NODELAY
  // from it: nothing to set per connection.
  req->buffered = 0;
#if WITH_TLS
  if (slot->transport.load() == HTTP_TRANSPORT_TLS) {
    http_tlsserve(w);
    return;
  }
#endif
  req->connection = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
  req->send = plain_send;
  w->receive = plain_receive;
  http_exchange(w);
}

void escaped(http_request* req, const char* text) {
  char* e = htmlescape(text ? text : "");
  http_sendstr(req, e ? e : "");
  free(e);
}

// test-cgi shows the scheme of an Authorization header but never its credentials.
void masked_authorization(http_request* req, const char* value) {
  const char* blank = strchr(value, ' ');
  if (blank) {
    char* scheme = strndup(value, static_cast<size_t>(blank - value));
    escaped(req, scheme ? scheme : "");
    free(scheme);
    http_sendstr(req, " ");
  }
  http_sendstr(req, "********");
}

void table_rows(http_request* req, aaContext* table, bool environment) {
  if (!table) return;
  aa_first(table, nullptr);
  void* value = nullptr;
  while (char* key = aa_next(table, &value)) {
    http_sendstr(req, "<TR><TD BGCOLOR = cacaff>");
    escaped(req, key);
    http_sendstr(req, "</TD><TD BGCOLOR = ccddaa>");
    if (environment && strcasecmp(key, "HTTP_AUTHORIZATION") == 0)
      masked_authorization(req,
                           static_cast<const char*>(value) ? static_cast<const char*>(value) : "");
    else
      escaped(req, static_cast<const char*>(value));
    http_sendstr(req, "</TD>");
  }
  aa_done(table);
}

void testcgi_page(http_request* req) {
  http_sendstr(req,
               "<BR>Environment:<HR SIZE = 1><TABLE><TR><TD bgcolor = ffff00><B>Variable</B></TD>"
               "<TD bgcolor = ffff00><B>Value</B></TD>");
  table_rows(req, req->env, true);
  http_sendstr(req, "</TABLE>");
  http_sendstr(req,
               "<BR>Form:<HR SIZE = 1><TABLE><TR><TD bgcolor = ffff00><B>Variable</B></TD>"
               "<TD bgcolor = ffff00><B>Value</B></TD>");
  table_rows(req, req->form, false);
  http_sendstr(req, "</TABLE>");
  if (req->postdata) {
    http_sendstr(req, "<P>Post string: ");
    escaped(req, req->postdata);
  }
}

void list_callbacks(http_request* req, const std::atomic<http_callback*>& head) {
  for (http_callback* n = head.load(std::memory_order_acquire); n;
       n = n->next.load(std::memory_order_acquire)) {
    http_sendstr(req, "<LI><I>");
    if (n->label)
      escaped(req, n->label);
    else
      http_sendstr(req, "Unlabeled");
    http_sendstr(req, "</I>");
  }
}

// Everything the status page shows of TLS, and its stand-ins in a build without it.
#if WITH_TLS
void tls_summary(http_request* req, const http_server* s) {
  http_printf(req, "<LI>Server https: %s (port:%d)",
              s->tlsctx            ? "Enabled"
              : s->httpsport == -1 ? "Disabled"
                                   : "SSL intilization failure",
              s->httpsport);
  if (s->tlsctx) {
    http_printf(req, "<LI>SSL public key: %s", s->certfile ? s->certfile : "N/A");
    http_printf(req, "<LI>SSL private key: %s", s->keyfile ? s->keyfile : "N/A");
    http_printf(req, "<LI>SSL CA certificates: %s", s->cafile ? s->cafile : "N/A");
    http_printf(req, "<LI>SSL client root certificates: %s",
                s->clientcafile ? s->clientcafile : "N/A");
  }
}
bool cert_column(const http_server* s) { return s->clientcafile != nullptr; }
// Caller holds the slot mutex.
void copy_certname(char* into, size_t size, const http_slot& slot) {
  strncopy(into, slot.certname, size);
}
void tls_transport_cell(http_request* req, const http_server* s, const http_slot& slot) {
  const char* proto = slot.protocol.load();
  const char* cipher = slot.cipher.load();
  http_printf(req, "<TD>%s:%d %s</TD>", proto ? proto : "TLS", s->httpsport, cipher ? cipher : "");
}
#else
void tls_summary(http_request* req, const http_server*) {
  http_sendstr(req, "<LI>Server https: N/A");
}
bool cert_column(const http_server*) { return false; }
void copy_certname(char* into, size_t, const http_slot&) { into[0] = '\0'; }
void tls_transport_cell(http_request* req, const http_server*, const http_slot&) {
  http_sendstr(req, "<TD>N/A</TD>");
}
#endif

// The server's state, settings and callback chains.
void status_summary(http_request* req, const http_server* s) {
  const char* sw = http_getvar(req->env, "SERVER_SOFTWARE");
  http_printf(req,
              "<TABLE WIDTH = 100%%><TR><TD BGCOLOR = 5555ca><B><FONT COLOR = ffffff>"
              "%s : %s</FONT></B></TD></TABLE>",
              sw ? sw : "N/A",
              s->listenstate.load() == HTTP_LISTEN_RUNNING
                  ? "appears to be operating normally"
                  : "is not operating normally.  (See error log for details)");
  int inuse = 0;
  for (int i = 0; i < s->workers; i++) inuse += s->slots[i].state.load() == HTTP_SLOT_BUSY;
  http_printf(req, "<BR><UL><LI TYPE=SQUARE>Max concurrent connections: %d", s->workers);
  http_printf(req, "<LI>Backlog request mode: %s", s->allbusy.load() ? "Yes" : "No");
  http_printf(req, "<LI>Connections in use: %d", inuse);
  http_printf(req, "<LI>Server http: %s (port:%d)", s->httpport == -1 ? "Disabled" : "Enabled",
              s->httpport);
  http_printf(req, "<LI>Bind address: (%s) %s", s->ipv6.load() ? "IPv6" : "IPv4",
              s->bindaddr ? s->bindaddr : "All");
  tls_summary(req, s);
  http_sendstr(req, "<LI>Registered security callbacks (ordered):<UL>");
  list_callbacks(req, s->security);
  http_sendstr(req, "</UL><LI>Registered process callbacks (ordered):<UL>");
  list_callbacks(req, s->process);
}

// One worker's row of the status table.
void slot_row(http_request* req, http_server* s, int i, uint32_t now, bool certcol) {
  http_slot& slot = s->slots[i];
  char addr[48];
  char cert[69];
  int fd;
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    strncopy(addr, slot.clientaddr, sizeof addr);
    fd = slot.socket.load();
    copy_certname(cert, sizeof cert, slot);
  }
  bool busy = slot.state.load() == HTTP_SLOT_BUSY;
  uint32_t rs = slot.readsince.load(), last = slot.lastread.load(), ss = slot.sendsince.load();
  const char* colour = !busy ? "ffffff" : &slot == req->slot ? "aaaaff" : "cacaff";
  const char* status = !busy ? "Idle" : rs ? "Waiting for client" : "Processing";
  const char* suffix = !busy || rs ? "" : ss ? " (sending)" : " (server)";
  http_printf(req, "<TR BGCOLOR=%s><TD>%d</TD><TD>%s%s</TD><TD>%d</TD><TD>", colour, i, status,
              suffix, fd);
  escaped(req, addr);
  http_sendstr(req, "</TD>");
  http_transport transport = slot.transport.load();
  if (transport == HTTP_TRANSPORT_TCP)
    http_printf(req, "<TD>%s:%d %s</TD>", "TCP", s->httpport, "");
  else if (transport == HTTP_TRANSPORT_TLS)
    tls_transport_cell(req, s, slot);
  else
    http_sendstr(req, "<TD>N/A</TD>");
  if (certcol) {
    http_sendstr(req, "<TD>");
    escaped(req, cert);
    http_sendstr(req, "</TD>");
  }
  uint32_t since = rs ? rs : last;
  if (busy && since && static_cast<int32_t>(now - since) >= 0)
    http_printf(req, "<TD>%u ms</TD>", now - since);
  else
    http_sendstr(req, "<TD>N/A</TD>");
  if (busy && ss && static_cast<int32_t>(now - ss) >= 0)
    http_printf(req, "<TD>%u ms</TD>", now - ss);
  else
    http_sendstr(req, "<TD>N/A</TD>");
}

void status_page(http_request* req) {
  http_server* s = req->server;
  status_summary(req, s);
  bool certcol = cert_column(s);
  http_sendstr(
      req,
      "</UL></UL><P>Worker status:<TABLE CELLPADDING = 5 CELLSPACING = 2><TR BGCOLOR=ffff00>"
      "<TD><B>Slot</B></TD><TD><B>Status</B></TD><TD><B>Socket</B></TD>"
      "<TD><B>IP Address</B></TD><TD><B>Transport</B></TD>");
  if (certcol) http_sendstr(req, "<TD><B>Cert Ident</B></TD>");
  http_sendstr(req, "<TD><B>Session Time</B></TD><TD><B>Send Time</B></TD>");
  uint32_t now = mstime();
  for (int i = 0; i < s->workers; i++) slot_row(req, s, i, now, certcol);
  http_sendstr(req, "</TABLE>");
}

}  // namespace

int http_workerinit(http_worker* w, http_slot* slot) {
  w->slot = slot;
  w->server = slot->server;
  w->env = aa_new(AA_NOCASE | AA_NOSHRINK | AA_SETZERO);
  w->form = aa_new(AA_NOCASE | AA_NOSHRINK);
  if (w->basesize < 2) w->basesize = 2;
  w->buf = static_cast<char*>(malloc(w->basesize));
  w->bufsize = w->buf ? w->basesize : 0;
  if (!w->env || !w->form || !w->buf) {
    http_workerfree(w);
    return -1;
  }
  w->buf[0] = '\0';
  w->passes = 0;
  int2str(w->httpport, w->server->httpport);
#if WITH_TLS
  int2str(w->httpsport, w->server->httpsport);
#endif
  reset_request(w);
  return 0;
}

void http_workerfree(http_worker* w) {
  aa_free(w->env);
  aa_free(w->form);
  free(w->buf);
  w->env = w->form = nullptr;
  w->buf = nullptr;
  w->bufsize = 0;
}

void http_exchange(http_worker* w) {
  http_server* s = w->server;
  http_request* req = &w->req;
  reset_request(w);
  reading r;
  outcome o = read_request(w, r);
  w->slot->requestsince = 0;
  switch (o) {
    case ABANDONED: return;
    case ANSWERED: break;
    case INCOMPLETE:
      if (r.len < 4)
        s->errorpage(req, 406, "request data too short.");
      else if (r.method == M_HEAD)
        http_sendstr(req, "HTTP/1.0 405 Not Allowed\r\nAllow:GET, POST\r\n\r\n");
      else if (r.method == M_OTHER)
        http_sendstr(req, "HTTP/1.0 501 Invalid\r\n\r\n");
      else
        s->errorpage(req, 406, "Protocol error parsing request.");
      break;
    case COMPLETE: answer(w, r); break;
  }
  http_flush(req);
}

void http_workmain(void* arg) {
  auto* slot = static_cast<http_slot*>(arg);
  http_server* s = slot->server;
  auto* w = new (std::nothrow) http_worker;
  if (!w || http_workerinit(w, slot) != 0) {
    delete w;
    s->stop = 1;
    s->log(2, "worker main - could not allocate env/form/buffer");
    event_signal(s->startup);
    slot->state = HTTP_SLOT_ENDED;
    event_signal(s->wakeup);
    return;
  }
  // The listener accepts before the workers run: what it queued meanwhile is taken up here.
  http_takenext(slot);
  event_signal(s->startup);
  while (!s->stop.load()) {
    // One large upload must not keep its memory for ever.
    if (++w->passes % 100 == 0 && w->bufsize > w->basesize) {
      if (char* smaller = static_cast<char*>(realloc(w->buf, w->basesize))) {
        w->buf = smaller;
        w->bufsize = w->basesize;
      }
    }
    if (slot->state.load() == HTTP_SLOT_BUSY) {
      serve(w);
      http_release(slot);
      // Took a queued connection: serve it without waiting for a signal.
      if (slot->state.load() == HTTP_SLOT_BUSY) continue;
    }
    if (s->stop.load()) break;
    if (s->allbusy.load()) event_signal(s->wakeup);
    event_wait(slot->event, -1);
  }
  http_workerfree(w);
  delete w;
  {
    // Under the slot mutex, so the listener either sees the slot ended or has handed its
    // connection over before; that connection is closed just below.
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->state = HTTP_SLOT_ENDED;
  }
  http_disconnect(slot);
  event_signal(s->wakeup);
}

int http_parseform(aaContext* form, char* text) {
  if (!form || !text) return -1;
  int rc = 0;
  char* piece = text;
  while (piece) {
    char* amp = strchr(piece, '&');
    if (amp) *amp = '\0';
    char* eq = strchr(piece, '=');
    if (eq) *eq = '\0';
    if (*piece && *piece != ' ') {
      char* name = strdup(piece);
      char* value = strdup(eq ? eq + 1 : "");
      size_t namelength = name ? decoded_length(name) : 0;
      size_t valuelength = value ? decoded_length(value) : 0;
      if (name && value &&
          (!wellescaped(name) || !wellescaped(value) || strlen(urldecode(name)) != namelength ||
           strlen(urldecode(value)) != valuelength)) {
        free(name);
        free(value);
        rc = -2;
      } else if (name && value) {
        if (aa_set(form, name, value, AA_OWNKEY | AA_OWNVAL) < 0) {
          free(name);
          free(value);
          if (rc == 0) rc = -1;
        }
      } else {
        free(name);
        free(value);
        if (rc == 0) rc = -1;
      }
    }
    if (eq) *eq = '=';
    if (amp) *amp++ = '&';
    piece = amp;
  }
  return rc;
}

namespace {
const char* status_text(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 400: return "Bad Request";
    case 401: return "Authorization Required";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "File Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Time-out";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Large";
    case 415: return "Unsupported Media Type";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Method Not Implemented";
    case 502: return "Bad Gateway";
    case 503:
      return "Service Temporarily Unavailable. </FONT><BR>This message is normal during system "
             "startup.  If it persists see the error log or <A HREF=/settings>configure "
             "Vessary</A>.";
    case 504: return "Gateway Time-out";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Varies";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}
}  // namespace

int http_error(http_request* req, int status, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string message = vstrprintf(format, ap);  // a long message is shown whole
  va_end(ap);
  const char* text = status_text(status);
  http_printf(req, "HTTP/1.0 %d OK\r\nContent-Type:text/html; charset=utf-8\r\n\r\n", status);
  http_printf(req,
              "<TITLE>Error %d %s</TITLE><H2><FONT COLOR=ca5555>%d %s</FONT></H2>"
              "<HR STYLE=\"border:none;border-top:solid;border-color:#ca5555;\">",
              status, text, status, text);
  return http_sendstr(req, message.c_str());
}

int http_statuspage(http_request* req) {
  if (!req || !req->page || !req->directory || *req->directory) return 0;
  bool testcgi = strcasecmp(req->page, "test-cgi") == 0;
  if (!testcgi && strcasecmp(req->page, "status") != 0) return 0;
  http_sendstr(req, "HTTP/1.0 200 OK\r\nContent-type:text/html\r\n\r\n");
  if (testcgi)
    testcgi_page(req);
  else
    status_page(req);
  return 200;
}

int http_localhostonly(http_request* req) {
  return strcmp(req->clientaddr, "127.0.0.1") == 0 || strcmp(req->clientaddr, "::1") == 0 ? 200
                                                                                          : 403;
}

const char* http_getvar(aaContext* table, const char* name) {
  if (!table || !name) return nullptr;
  return static_cast<const char*>(aa_get(table, name));
}
