/*
 * Speaks HTTP/1.0 over a plain TCP socket. A target comes from seturl or settarget and headers
 * gather in env; httpsend then runs one or more attempts, each of which connects, writes the
 * request, reads until the peer closes and judges the status line. Failures travel as return
 * codes, with their text kept for errortext. The descriptor in tcp_sock is shared with a thread
 * that may call stream_shutdown, so it is published, shut down and closed under sock_mutex_, and
 * stopped_ is checked around the blocking calls.
 */
#include "tarvix/httpget.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "foundation/aacontext.h"
#include "foundation/base64.h"
#include "foundation/contract.h"
#include "foundation/errtext.h"
#include "foundation/strutil.h"
#include "foundation/webtext.h"
#include "radclient/dnscache.h"
#include "tarvix/httpget_internal.h"

namespace {

// Doubles as the text for "no text stored": errortext can report exhausted memory without having
// to allocate anything.
const char* const OUT_OF_MEMORY = "Out of memory";
constexpr int DEFAULT_HTTP_PORT = 80;
constexpr size_t RESPONSE_STEP = 1024;
// In "host:port" text, a host part longer than this is not split off; the whole text is then taken
// as the host.
constexpr size_t MAX_HOSTPORT_HOST = 255;

// A null on either side counts as different, so the first address of a list is always tried.
bool sameaddress(const addrinfo* a, const addrinfo* b) {
  return a != nullptr && b != nullptr && a->ai_addrlen == b->ai_addrlen &&
         memcmp(a->ai_addr, b->ai_addr, a->ai_addrlen) == 0;
}

bool isblank_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A response body follows the first empty line.
char* responsebody(char* response) {
  // The result points into response and lives only as long as that buffer. Null means that no
  // empty line was found.
  char* p = strstr(response, "\r\n\r\n");
  if (p != nullptr) return p + 4;
  p = strstr(response, "\n\n");
  return p != nullptr ? p + 2 : nullptr;
}

}  // namespace

httpget::httpget() { init(nullptr); }

httpget::httpget(dnscache* cache) { init(cache); }

void httpget::init(dnscache* cache) {
  // A cache passed in stays the caller's and must outlive this object; one made here is deleted by
  // the destructor. shared_cache_ records which case holds.
  if (cache != nullptr) {
    cache_ = cache;
    shared_cache_ = true;
  } else {
    cache_ = new dnscache();
    shared_cache_ = false;
  }
}

httpget::~httpget() {
  stream_noconnect();
  close_socket();
  free(errorbody_);
  aa_free(env);
  if (!shared_cache_) delete cache_;
}

httpget* httpget::create() { return new (std::nothrow) httpget(); }

httpget* httpget::create(dnscache* cache) { return new (std::nothrow) httpget(cache); }

void httpget::reset() {
  // This must run while transport_ still says TCP, since stream_noconnect does nothing otherwise.
  // The method, the status and the stop flag are not touched by a reset.
  stream_noconnect();
  close_socket();
  transport_ = HG_TRANSPORT_NONE;
  retries_ = 0;
  retry_delay_ = default_retry_delay;
  timeout_ = 0;
  port_ = 0;
  host_.clear();
  path_.clear();
  has_path_ = false;
  error_.clear();
  has_error_ = false;
  free(errorbody_);
  errorbody_ = nullptr;
  if (env != nullptr) aa_clear(env);
}

// The count is of repeats, not attempts: with retries_ at 2, httpsend tries up to three times. A
// delay of 0 means no pause, and a negative one selects the default.
void httpget::setretry(int count, int delay_ms) {
  setretries(count);
  retry_delay_ = delay_ms < 0 ? default_retry_delay : delay_ms;
}

// A name of exactly max_method bytes is accepted. A longer one also discards the method set
// before, so the next request falls back to the GET or POST that send_request picks.
int httpget::setmethod(const char* method) {
  if (method == nullptr) {
    method_.clear();
    return 0;
  }
  if (strlen(method) > static_cast<size_t>(max_method)) {
    method_.clear();
    return -1;
  }
  method_ = method;
  return 0;
}

// Null stands for "out of memory": it clears has_error_, and errortext then answers with the fixed
// text.
void httpget::set_error(const char* text) {
  has_error_ = text != nullptr;
  error_ = text != nullptr ? text : "";
}

const char* httpget::errortext() const { return has_error_ ? error_.c_str() : OUT_OF_MEMORY; }

void httpget::freetext(char* text) { free(text); }

// The table is made on first use, so code that reads env before any header or target was set has
// to expect null.
bool httpget::ensure_env() {
  if (env == nullptr) env = aa_new(AA_NOCASE | AA_ORDERED);
  return env != nullptr;
}

// A null value removes the header, which is how setauth drops a login. On failure the error is
// left as out of memory.
int httpget::setheader(const char* name, const char* value) {
  CONTRACT(name != nullptr);
  if (!ensure_env()) {
    set_error(nullptr);
    return -1;
  }
  if (value == nullptr) {
    aa_del(env, name);
    return 0;
  }
  if (aa_set(env, name, value, AA_COPYKEY | AA_COPYVAL) < 0) {
    set_error(nullptr);
    return -1;
  }
  return 0;
}

const char* httpget::getheader(const char* name) const {
  CONTRACT(name != nullptr);
  return env != nullptr ? static_cast<const char*>(aa_get(env, name)) : nullptr;
}

char* httpget::uuencode(const char* text) {
  CONTRACT(text != nullptr);
  // The leading :: selects the free function; without it the name would find this member. The
  // result is released with free, as setauth does.
  return ::uuencode(reinterpret_cast<unsigned char*>(const_cast<char*>(text)), strlen(text));
}

// Joins the two as "user:password" for the Basic scheme. If either is null, the Authorization
// header is removed instead.
int httpget::setauth(const char* user, const char* password) {
  if (user == nullptr || password == nullptr) return setheader("Authorization", nullptr);
  std::string pair = std::string(user) + ":" + password;
  char* coded = uuencode(pair.c_str());
  if (coded == nullptr) {
    set_error(nullptr);
    return -1;
  }
  std::string value = std::string("Basic ") + coded;
  free(coded);
  return setheader("Authorization", value.c_str());
}

// ---- stream ----

int httpget::error_errno(const char* fmt, int err) {
  // fmt must take the number first and its text second. The result is always -1, so callers can
  // return it directly.
  set_error(strprintf(fmt, err, errnotext(err)).c_str());
  return -1;
}

// Waits until fd is ready for `events`, at most the time-out (none: without limit). False
// on a time-out (errno ETIMEDOUT) or a failed wait (errno set).
bool httpget::wait_for(short events, int fd) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = poll(&p, 1, timeout_ > 0 ? timeout_ : -1);
    // Ready does not mean success: poll also returns here for an error or a hang-up. The caller's
    // next call on the descriptor has to find out which it is.
    if (n > 0) return true;
    if (n == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// Closing and setting -1 happen under one lock, so stream_shutdown cannot act on a number that was
// already closed and perhaps reused by another open. The -1 makes a second call do nothing.
void httpget::close_socket() {
  std::lock_guard<std::mutex> lock(sock_mutex_);
  if (tcp_sock >= 0) {
    close(tcp_sock);
    tcp_sock = -1;
  }
}

int httpget::connect_address(const addrinfo* ai, const char* host, unsigned short port) {
  // Non-blocking, so that connect returns at once and the wait for it is bounded by the time-out
  // in wait_for.
  int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    set_error("socket allocation failure");
    return -1;
  }
  {
    // Published before connecting so that a stop from another thread wakes the wait.
    std::lock_guard<std::mutex> lock(sock_mutex_);
    tcp_sock = fd;
  }
  int err = 0;
  // A stop that came before the descriptor was published found nothing to shut down. Checking the
  // flag after publishing catches that case; a later stop finds the descriptor.
  if (stopped_.load()) {
    err = ECONNABORTED;
  } else if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    err = errno;
    // A connect interrupted by a signal goes on in the background just like one in progress, so
    // both wait for the outcome.
    if (err == EINPROGRESS || err == EINTR) {
      if (!wait_for(POLLOUT, fd)) {
        err = errno;
      } else {
        // A writable socket only says that the connect has finished. SO_ERROR tells how: 0 for
        // connected, otherwise the errno value.
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    // The shutdown done by a stop also wakes the wait and need not leave a socket error, so the
    // flag is looked at again.
    if (err == 0 && stopped_.load()) err = ECONNABORTED;
  }
  if (err != 0) {
    set_error(strprintf("TCP connect failed (%d): %.128s - Can't connect to '%.64s' on port '%d'",
                        err, errnotext(err), host, port)
                  .c_str());
    close_socket();
    return -1;
  }
  // Back to blocking mode: stream_write and stream_read would treat EAGAIN as a failure.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  return 0;
}

int httpget::stream_connect(const char* host, unsigned short port, int transport) {
  CONTRACT(host != nullptr);
  stream_noconnect();
  close_socket();
  CONTRACT(transport == HG_TRANSPORT_TCP);
  CONTRACT(tcp_sock < 0);
  std::string name = host;  // host may point at host_
  const char* resolveerror = nullptr;
  // The list is in use until lookup_checkin below, which must run once whether or not a connection
  // was made.
  const addrinfo* list =
      cache_->lookup_checkout(name.c_str(), static_cast<int>(port), &resolveerror);
  if (list == nullptr) {
    set_error(strprintf("TCP connect failed - Can't resolve name for %.64s on port %d: %.128s",
                        name.c_str(), port,
                        resolveerror != nullptr ? resolveerror : "unknown error")
                  .c_str());
    return -1;
  }
  int rc = -1;
  const addrinfo* previous = nullptr;
  for (const addrinfo* ai = list; ai != nullptr && rc != 0; ai = ai->ai_next) {
    // Skips a repeat only when it directly follows its twin: A, A, B tries A and B, while A, B, A
    // makes three tries. After failures the error text is that of the last address tried.
    if (sameaddress(ai, previous)) continue;
    previous = ai;
    rc = connect_address(ai, name.c_str(), port);
  }
  cache_->lookup_checkin(list);
  if (rc != 0) return -1;
  host_ = name;
  port_ = port;
  transport_ = static_cast<unsigned>(transport);
  return 0;
}

// Splits only at a single colon, so a bare IPv6 address such as "::1" is passed on whole with
// defport. "db:8080" gives host "db" and port 8080; "db:70000" or "db:x" gives "db" with defport.
int httpget::stream_connect(const char* hostport, int defport) {
  CONTRACT(hostport != nullptr);
  const char* colon = strchr(hostport, ':');
  if (colon != nullptr && strchr(colon + 1, ':') == nullptr &&
      static_cast<size_t>(colon - hostport) <= MAX_HOSTPORT_HOST) {
    std::string host(hostport, colon - hostport);
    long port = strtol(colon + 1, nullptr, 10);
    if (port < 1 || port > 65535) port = defport;
    return stream_connect(host.c_str(), static_cast<unsigned short>(port), HG_TRANSPORT_TCP);
  }
  return stream_connect(hostport, static_cast<unsigned short>(defport), HG_TRANSPORT_TCP);
}

int httpget::stream_write(const char* data, int len) {
  // Returning before the contract lets send_request pass a null body with length 0.
  if (len <= 0) return 0;
  CONTRACT(data != nullptr);
  int sent = 0;
  while (sent < len) {
    if (stopped_.load()) return error_errno("TCP write failure (%d): %.128s", ECONNABORTED);
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return instead of a SIGPIPE that could end the process.
    ssize_t n = send(tcp_sock, data + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_errno("TCP write failure (%d): %.128s", errno);
    }
    sent += static_cast<int>(n);
  }
  return 0;
}

int httpget::writestr(const char* text) {
  CONTRACT(text != nullptr);
  return stream_write(text, static_cast<int>(strlen(text)));
}

// Returns the bytes read, 0 when the peer closed, -1 with an error text, or HG_READ_TIMEOUT with
// no text set. Without a time-out, recv itself does the waiting.
int httpget::stream_read(char* buf, int size) {
  CONTRACT(buf != nullptr && size > 0);
  if (stopped_.load()) return error_errno("TCP read failure (%d): %.128s", ECONNABORTED);
  if (timeout_ > 0) {
    if (!wait_for(POLLIN, tcp_sock)) {
      if (errno == ETIMEDOUT) return HG_READ_TIMEOUT;
      return error_errno("TCP read failure (%d): %.128s", errno);
    }
  }
  for (;;) {
    ssize_t n = recv(tcp_sock, buf, static_cast<size_t>(size), 0);
    if (n >= 0) {
      // The shutdown done by a stop makes recv return 0 as well. Unless told apart here, a
      // response cut off by the stop would pass for a complete one.
      if (n == 0 && stopped_.load())
        return error_errno("TCP read failure (%d): %.128s", ECONNABORTED);
      return static_cast<int>(n);
    }
    if (errno != EINTR) return error_errno("TCP read failure (%d): %.128s", errno);
  }
}

// A result of 0 with count 0 means that the peer closed the connection.
int httpget::readonce(char* buf, int size, int& count) {
  count = 0;
  int n = stream_read(buf, size);
  if (n < 0) return n;
  count = n;
  return 0;
}

// Loops because a read may give fewer bytes than asked. On failure count still holds how many
// bytes arrived; a close before len bytes is an error here, unlike in readonce.
int httpget::readexact(char* buf, int len, int& count) {
  count = 0;
  while (count < len) {
    int n = stream_read(buf + count, len - count);
    if (n < 0) return n;
    if (n == 0) {
      set_error("Stream read failure: EOF received while expecting more data");
      return -1;
    }
    count += n;
  }
  return 0;
}

void httpget::stream_noconnect() {
  // Without a TCP transport nothing is closed, which is why callers follow this with close_socket.
  if (transport_ != HG_TRANSPORT_TCP) return;
  std::lock_guard<std::mutex> lock(sock_mutex_);
  if (tcp_sock >= 0) {
    shutdown(tcp_sock, SHUT_RDWR);
    close(tcp_sock);
    tcp_sock = -1;
  }
}

// Meant to be called while another thread is blocked on the socket. It shuts the connection down
// but leaves the descriptor open, so its number cannot be reused under that thread, which closes
// it itself. While the flag stays set, later connects, reads and writes fail with ECONNABORTED.
void httpget::stream_shutdown() {
  std::lock_guard<std::mutex> lock(sock_mutex_);
  stopped_.store(true);
  if (tcp_sock >= 0) shutdown(tcp_sock, SHUT_RDWR);
}

// ---- HTTP client ----

void httpget::set_host_header() {
  // The port is written even when it is 80. Setting a target replaces any earlier Host header, so
  // a caller's own must be set afterwards.
  setheader("Host", strprintf("%.256s:%d", host_.c_str(), port_).c_str());
}

int httpget::seturl(const char* url) {
  if (url == nullptr) {
    set_error("URL required");
    return -1;
  }
  while (isblank_char(*url)) url++;
  std::string text = url;
  while (!text.empty() && isblank_char(text.back())) text.pop_back();
  static const char scheme[] = "http://";
  if (strncasecmp(text.c_str(), scheme, sizeof scheme - 1) != 0) {
    set_error("Unrecognized protocol.  Must be http:// or https://");
    return -1;
  }
  // The first slash divides the rest: "h:81/a?b" gives authority "h:81" and path "/a?b". Without a
  // slash the path is "/".
  std::string rest = text.substr(sizeof scheme - 1);
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);

  std::string host;
  std::string porttext;
  bool hasport = false;
  size_t close = authority.find(']');
  bool open = !authority.empty() && authority[0] == '[';
  // True when just one of the two brackets is there. For "[::1]:8080" the host becomes "::1" and
  // the port text "8080".
  if (open != (close != std::string::npos)) {
    set_error("Unable to parse bracketed address litteral in URL");
    return -1;
  }
  if (open) {
    host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty() && after[0] == ':') {
      hasport = true;
      porttext = after.substr(1);
    }
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      hasport = true;
      porttext = authority.substr(colon + 1);
    }
  }
  unsigned port = DEFAULT_HTTP_PORT;
  if (hasport) {
    size_t start = porttext.find_first_not_of(' ');
    if (start != std::string::npos) {
      // Reading stops at the first character that is not a digit. 65616 comes out as 80, while
      // 65536 or text without leading digits comes out as 0 and is refused.
      unsigned value = 0;  // modulo 65536 as it is read
      for (size_t i = start; i < porttext.size() && porttext[i] >= '0' && porttext[i] <= '9'; i++)
        value = (value * 10 + static_cast<unsigned>(porttext[i] - '0')) % 65536;
      if (value == 0) {
        set_error("Invalid alternate port number in URL");
        return -1;
      }
      port = value;
    }
  }
  // The old connection and target are given up only now, so a URL refused above leaves them as
  // they were.
  stream_noconnect();
  close_socket();
  host_ = host;
  path_ = path;
  has_path_ = true;
  port_ = static_cast<unsigned short>(port);
  transport_ = HG_TRANSPORT_TCP;
  set_host_header();
  return 0;
}

int httpget::settarget(unsigned transport, unsigned short port, const char* host,
                       const char* path) {
  if (transport != HG_TRANSPORT_TCP) {
    set_error(strprintf("Unknown transport (%d)", static_cast<int>(transport)).c_str());
    return -1;
  }
  if (port == 0) {
    set_error("Port required");
    return -1;
  }
  if (host == nullptr || *host == '\0') {
    set_error("host required");
    return -1;
  }
  stream_noconnect();
  close_socket();
  transport_ = transport;
  port_ = port;
  host_ = host;
  // A null or blank path leaves has_path_ false, and send_request then asks for "/". Any other
  // path is kept as given, blanks included.
  bool blank = true;
  for (const char* p = path; p != nullptr && *p; p++)
    if (!isblank_char(*p)) blank = false;
  has_path_ = !blank;
  path_ = blank ? "" : path;
  set_host_header();
  return 0;
}

namespace {

// "name=value&" for every field with a value, URL-encoded; false when memory ran out.
bool formtext(aaContext* form, std::string& out) {
  if (form == nullptr) return true;
  // After a failed encoding the loop still runs to its end, so that the walk is closed by aa_done
  // and both pieces are freed. An empty value is kept: fields a=1 and b= give "a=1&b=&".
  bool ok = true;
  void* value = nullptr;
  aa_first(form, nullptr);
  for (char* key = aa_next(form, &value); key != nullptr; key = aa_next(form, &value)) {
    if (value == nullptr) continue;
    char* k = urlencode(key);
    char* v = urlencode(static_cast<const char*>(value));
    if (k == nullptr || v == nullptr) ok = false;
    if (ok) out.append(k).append("=").append(v).append("&");
    free(k);
    free(v);
  }
  aa_done(form);
  return ok;
}

}  // namespace

bool httpget::send_request(aaContext* form, const char* body, int len, attempt_result& result) {
  // A failure counts as worth another attempt unless a path below sets abandon, which makes
  // httpsend give up at once.
  result = attempt_result::retry;
  std::string fields;
  if (!formtext(form, fields)) {
    set_error(nullptr);
    result = attempt_result::abandon;
    return false;
  }
  const std::string path = has_path_ && !path_.empty() ? path_ : "/";
  bool inbody = true;
  std::string line;
  // With neither form nor body the request is a GET, whatever setmethod was given.
  if (form == nullptr && body == nullptr) {
    line = "GET " + path + " HTTP/1.0";
  } else if (!method_.empty()) {
    line = method_ + " " + path;
    // For GET the form fields go into the query and are left out of the body and its length. With
    // other methods they are sent as the body, ahead of any body text given.
    if (strcasecmp(method_.c_str(), "GET") == 0) {
      line += "?" + fields;
      inbody = false;
    }
    line += " HTTP/1.0";
  } else {
    line = "POST " + path + " HTTP/1.0";
  }
  if (stream_write(line.data(), static_cast<int>(line.size())) != 0) {
    set_error("send failed");
    return false;
  }
  // A header set by the caller wins. The defaults are stored in env, so they stay there for later
  // requests.
  if (getheader("Content-Type") == nullptr &&
      setheader("Content-Type", "application/x-www-form-urlencoded") != 0) {
    result = attempt_result::abandon;
    return false;
  }
  if (getheader("User-Agent") == nullptr && setheader("User-Agent", "Vessary") != 0) {
    result = attempt_result::abandon;
    return false;
  }
  // The length is worked out below for this request; one left in env would be sent beside it.
  aa_del(env, "Content-Length");
  void* value = nullptr;
  bool ok = true;
  aa_first(env, nullptr);
  for (char* key = aa_next(env, &value); key != nullptr && ok; key = aa_next(env, &value)) {
    // Each header begins with the line end of the line before it, the request line included. That
    // is why the tail also starts with one.
    std::string header = std::string("\r\n") + key + ": " + static_cast<const char*>(value);
    ok = stream_write(header.data(), static_cast<int>(header.size())) == 0;
  }
  aa_done(env);
  if (!ok) {
    set_error("httpget error setting environment");
    result = attempt_result::abandon;
    return false;
  }
  // Form fields of 8 bytes and a body of 5 give a Content-Length of 13.
  int bodylen = body != nullptr && len > 0 ? len : 0;
  int total = (inbody ? static_cast<int>(fields.size()) : 0) + bodylen;
  std::string tail = strprintf("\r\nContent-Length: %d\r\n\r\n", total);
  if (inbody) tail += fields;
  if (stream_write(tail.data(), static_cast<int>(tail.size())) != 0 ||
      stream_write(body, bodylen) != 0) {
    set_error("send failed");
    return false;
  }
  return true;
}

// The response ends where the peer closes the connection; its own Content-Length is not consulted.
// The caller owns the malloc'd buffer.
char* httpget::read_response(int* count) {
  size_t capacity = RESPONSE_STEP;
  size_t used = 0;
  // One byte more than capacity is always allocated, which leaves room for the closing NUL even
  // when the buffer is full.
  char* buf = static_cast<char*>(malloc(capacity + 1));
  if (buf == nullptr) {
    set_error(nullptr);
    return nullptr;
  }
  for (;;) {
    // Growing before the read keeps the size asked for above 0, as stream_read requires.
    if (used == capacity) {
      char* grown = static_cast<char*>(realloc(buf, capacity + RESPONSE_STEP + 1));
      if (grown == nullptr) {
        free(buf);
        set_error(nullptr);
        return nullptr;
      }
      buf = grown;
      capacity += RESPONSE_STEP;
    }
    int n = stream_read(buf + used, static_cast<int>(capacity - used));
    if (n == 0) break;
    if (n < 0) {
      free(buf);
      // Both statuses are set here, not sent by a server. Only the time-out needs a text, since
      // stream_read has stored one for other failures.
      if (n == HG_READ_TIMEOUT) {
        status_ = 408;
        set_error("http timeout receiving response");
      } else {
        status_ = 504;
      }
      return nullptr;
    }
    used += static_cast<size_t>(n);
  }
  buf[used] = '\0';
  if (count != nullptr) *count = static_cast<int>(used);
  return buf;
}

char* httpget::send_once(aaContext* form, const char* body, int len, int* count,
                         attempt_result& result) {
  result = attempt_result::retry;
  // Stays as the status when connecting or sending fails.
  status_ = 500;
  // Setting a target creates the table through the Host header, so a target has to be set before
  // sending.
  CONTRACT(env != nullptr);
  free(errorbody_);
  errorbody_ = nullptr;
  std::string host = host_;
  if (stream_connect(host.c_str(), port_, static_cast<int>(transport_)) != 0) return nullptr;
  if (!send_request(form, body, len, result)) return nullptr;
  char* response = read_response(count);
  if (response == nullptr) return nullptr;

  unsigned status = 0;
  std::string reason;
  // A response without a readable status line is handed over as it is, with status_ still 500.
  if (!httpstatusline(response, status, reason)) {
    result = attempt_result::done;
    return response;
  }
  status_ = status;
  if (status_ >= 200 && status_ <= 299) {
    result = attempt_result::done;
    return response;
  }
  // Any status outside 200 to 299, redirects included, counts as a failure that may be retried.
  // The whole response moves to errorbody_, which this object frees at the next attempt, on reset
  // or on destruction.
  set_error(reason.c_str());
  errorbody_ = response;
  return nullptr;
}

char* httpget::httpsend(aaContext* form, const char* body, int len, int* count) {
  if (count != nullptr) *count = 0;
  for (int attempt = 0; attempt <= retries_; attempt++) {
    if (attempt > 0 && retry_delay_ > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(retry_delay_));
    attempt_result result;
    char* response = send_once(form, body, len, count, result);
    // The response is already complete in memory, so the connection can go; every attempt makes a
    // new one.
    stream_noconnect();
    close_socket();
    if (result == attempt_result::done) return response;
    if (result == attempt_result::abandon) return nullptr;
  }
  return nullptr;
}

// A null body sends a GET, while an empty string still counts as a body and goes out as a POST, or
// the method set, with length 0.
char* httpget::httpsend(const char* body) {
  return httpsend(nullptr, body, body != nullptr ? static_cast<int>(strlen(body)) : 0, nullptr);
}

char* httpget::httpsend(const char* body, int len) { return httpsend(nullptr, body, len, nullptr); }

char* httpget::httpsend(int* count) { return httpsend(nullptr, nullptr, 0, count); }

char* httpget::httpsend() { return httpsend(nullptr, nullptr, 0, nullptr); }

int httpget::httpsend(aaContext* form, aaContext* dest) {
  CONTRACT(dest != nullptr);
  char* response = httpsend(form, nullptr, 0, nullptr);
  if (response == nullptr) return -1;
  char* body = responsebody(response);
  // urldecode cuts up the response in place and stores copies in dest, so the buffer can be freed
  // right after.
  int rc = body != nullptr ? urldecode(dest, body) : -1;
  free(response);
  return rc;
}

// "HTTP/1.0 404 Not Found" with its line end gives 404 and "Not Found". On false, status and
// reason are left untouched.
bool httpstatusline(const char* response, unsigned& status, std::string& reason) {
  const char* eol = strchr(response, '\n');
  if (eol == nullptr || strncasecmp(response, "HTTP/", 5) != 0) return false;
  const char* code = strchr(response, ' ');
  if (code == nullptr || code > eol) return false;
  code++;
  // The test fails on a NUL, so a text ending inside the code is not read past its end.
  for (int i = 0; i < 3; i++)
    if (!isalnum(static_cast<unsigned char>(code[i]))) return false;
  if (code[3] != ' ') return false;
  status = static_cast<unsigned>(strtoul(std::string(code, 3).c_str(), nullptr, 10));
  reason.clear();
  for (const char* p = code + 4; p < eol; p++)
    if (*p != '\r') reason += *p;
  return true;
}

// Works in place and destroys text. Empty parts and parts without "=" are skipped, and a failed
// store makes the result -1 while the remaining fields are still read.
int urldecode(aaContext* dest, char* text) {
  CONTRACT(dest != nullptr && text != nullptr);
  int rc = 0;
  char* save = nullptr;
  for (char* part = strtok_r(text, "&", &save); part != nullptr;
       part = strtok_r(nullptr, "&", &save)) {
    char* eq = strchr(part, '=');
    if (eq == nullptr) continue;
    *eq = '\0';
    char* name = part;
    // Only what follows the last ">" counts as the name, and its dots are dropped: "x>a.b=1"
    // stores "ab" with value "1". This comes before decoding, so a dot written as %2E is kept;
    // likewise an encoded "&" or "=" does not split a field.
    char* gt = strrchr(name, '>');
    if (gt != nullptr) name = gt + 1;
    char* w = name;
    for (char* r = name; *r; r++)
      if (*r != '.') *w++ = *r;
    *w = '\0';
    urldecode(name);
    char* value = urldecode(eq + 1);
    if (aa_set(dest, name, value, AA_COPYKEY | AA_COPYVAL) < 0) rc = -1;
  }
  return rc;
}

bool hostmatch(const char* name, const char* pattern) {
  CONTRACT(name != nullptr && pattern != nullptr);
  if (strcasecmp(name, pattern) == 0) return true;
  if (pattern[0] != '*' || pattern[1] != '.') return false;
  const char* dot = strchr(name, '.');
  return dot != nullptr && strcasecmp(dot, pattern + 1) == 0;
}
