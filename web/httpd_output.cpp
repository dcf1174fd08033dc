// The output path of a request (buffer, flush rules, sends), closing a connection and the
// static file sender.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/strutil.h"
#include "foundation/timeutil.h"
#include "web/httpd_internal.h"

#if WITH_TLS
#include <openssl/ssl.h>
#endif

namespace {

// Answer bytes pass from http_send, which slips the framing headers in behind the status line, to
// sendraw, which collects them in the request's outbuf or writes large pieces straight through
// req->send. http_flush empties that buffer, and no timer does so: old bytes leave on a later send
// or when the request's worker flushes at the end. The same code closes a slot's socket and gives
// the slot its next connection, taking the queue mutex before the slot mutex. http_sendfile
// answers from the document directory through this same output path.
constexpr int age_flush_ms = 1500;
constexpr int exempt_send = 500000;  // larger direct writes escape the send cut-off

// Slot times use 0 for "not running", so a clock that reads exactly 0 is recorded as 1, one
// millisecond off.
inline uint32_t stamp() {
  uint32_t t = mstime();
  return t ? t : 1;
}

}  // namespace

// Loops until all is sent, since send may take only part. If 600 of 1000 bytes go out and the next
// call fails, the result is 600, and http_flush then keeps the other 400. A negative result means
// that nothing was sent.
int http_tcpsend(int socket, const void* data, int length) {
  const char* p = static_cast<const char*>(data);
  int sent = 0;
  while (sent < length) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would by
    // default end the whole process.
    ssize_t n = send(socket, p + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // What already went out must not be sent again: report it as a short count.
      return sent > 0 ? sent : static_cast<int>(n);
    }
    sent += static_cast<int>(n);
  }
  return sent;
}

#if WITH_TLS
// Passes on the result of SSL_write. A failure may be 0 as well as negative, and the callers treat
// 0 as a short write, so both count as failed.
int http_sslsend(ssl_st* tls, const void* data, int length) { return SSL_write(tls, data, length); }
#endif

// Returns the bytes sent, 0 when nothing was waiting, or a negative value on failure. A partial
// send is also reported as -1, although the unsent rest stays in outbuf for another try. A closed
// slot gives -1 even when the buffer is empty.
int http_flush(http_request* req) {
  http_slot* slot = req->slot;
  if (!slot || slot->socket.load() < 0) return -1;
  if (req->buffered <= 0) return 0;
  // sendsince is non-zero only while the send runs; the status page reads it to show "(sending)"
  // and the send time.
  slot->sendsince = stamp();
  int rc = req->send(req->connection, req->outbuf, req->buffered);
  slot->sendsince = 0;
  if (rc < 0) return rc;  // the bytes stay for the next flush
  if (rc < req->buffered) {
    // Part of it went out: keep only the rest.
    memmove(req->outbuf, req->outbuf + rc, static_cast<size_t>(req->buffered - rc));
    req->buffered -= rc;
    return -1;
  }
  req->buffered = 0;
  return rc;
}

namespace {

// No answer of this server may be shown inside another site's frame, where a click the
// operator makes would act with their credentials. They go in after the status line of every
// answer, whoever writes it.
const char framing[] = "X-Frame-Options:DENY\r\nContent-Security-Policy:frame-ancestors 'none'\r\n";
constexpr char statusprefix[] = "HTTP/";
constexpr size_t statusprefixlength = sizeof statusprefix - 1;

// HEAD_NOTHING has to stay 0, because reset_request stores a plain 0 in headstate for each new
// exchange.
enum headstate { HEAD_NOTHING = 0, HEAD_STATUSLINE, HEAD_DONE };

int sendraw(http_request* req, const void* data, int length);

}  // namespace

// Returns length on success; the added framing bytes are not counted. The status line may arrive
// in pieces: headstate remembers between calls that its line feed is still awaited. Once that is
// found, or the first bytes are not "HTTP/", later data goes straight to sendraw.
int http_send(http_request* req, const void* data, int length) {
  if (length < 0) return -1;
  if (req->headstate == HEAD_DONE) return sendraw(req, data, length);
  const char* text = static_cast<const char*>(data);
  const size_t n = static_cast<size_t>(length);
  if (req->headstate == HEAD_NOTHING) {
    if (n == 0) return 0;
    // A first piece shorter than the prefix is compared only as far as it goes, so a lone "HT"
    // already counts as the start of a status line.
    const size_t m = n < statusprefixlength ? n : statusprefixlength;
    req->headstate = memcmp(text, statusprefix, m) == 0 ? HEAD_STATUSLINE : HEAD_DONE;
    if (req->headstate == HEAD_DONE) return sendraw(req, data, length);
  }
  const char* eol = static_cast<const char*>(memchr(text, '\n', n));
  if (eol == nullptr) return sendraw(req, data, length);
  // Set before the three writes, so the framing headers go in once and a later line feed, in a
  // header or a body, is not taken for the end of the status line.
  req->headstate = HEAD_DONE;
  const int line = static_cast<int>(eol + 1 - text);
  int rc = sendraw(req, text, line);
  if (rc < 0) return rc;
  rc = sendraw(req, framing, static_cast<int>(sizeof framing - 1));
  if (rc < 0) return rc;
  rc = sendraw(req, eol + 1, length - line);
  return rc < 0 ? rc : length;
}

namespace {

// Returns length when the data was sent or buffered, negative otherwise. Data that exactly fills
// outbuf stays there; only a piece that would overflow it forces a flush first.
int sendraw(http_request* req, const void* data, int length) {
  if (length > HTTP_OUTBUFSIZE) {
    // Also refuses to write on a connection that was closed already.
    int f = http_flush(req);
    // What is buffered must leave before the direct write, or the client would get the bytes out
    // of order.
    if (f < 0) return f;
    // A direct write of up to 500000 bytes is timed like a flush; a larger one leaves sendsince at
    // 0, so a long download does not look like a stuck send.
    req->slot->sendsince = length <= exempt_send ? stamp() : 0;
    int rc = req->send(req->connection, data, length);
    req->slot->sendsince = 0;
    return rc >= 0 && rc < length ? -1 : rc;
  }
  if (req->buffered + length > HTTP_OUTBUFSIZE) {
    int f = http_flush(req);
    if (f < 0) return f;
  }
  uint32_t now = mstime();
  // The age counts from the first byte put into an empty buffer; later additions do not renew it.
  if (req->buffered == 0) req->firstbuffered = now;
  memcpy(req->outbuf + req->buffered, data, static_cast<size_t>(length));
  req->buffered += length;
  // The signed difference survives the wrap of the millisecond clock: from 4294967000 to 1000 it
  // gives 1296, which is not yet over 1500.
  if (static_cast<int32_t>(now - req->firstbuffered) > age_flush_ms) {
    int f = http_flush(req);
    if (f < 0) return f;
  }
  return length;
}

}  // namespace

int http_sendstr(http_request* req, const char* text) {
  return http_send(req, text, static_cast<int>(strlen(text)));
}

// The text goes out by its formatted size, not up to a NUL.
int http_printf(http_request* req, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string text = vstrprintf(format, ap);  // longer output goes out whole
  va_end(ap);
  return http_send(req, text.data(), static_cast<int>(text.size()));
}

// Does nothing when the socket is already closed, so a callback may call http_close and the worker
// still release the slot afterwards. The mutex keeps other threads that lock it from using the
// descriptor after close, when its number may belong to a new connection.
void http_disconnect(http_slot* slot) {
  std::lock_guard<std::mutex> lock(slot->mutex);
  int fd = slot->socket.load();
  if (fd < 0) return;
#if WITH_TLS
  if (slot->tls) {
    // Has to come before the socket is shut down, because it sends the TLS close notice over that
    // socket.
    SSL_shutdown(slot->tls);
    SSL_free(slot->tls);
    slot->tls = nullptr;
  }
#endif
  shutdown(fd, SHUT_RDWR);
  close(fd);
  slot->socket = -1;
}

// Overwrites the slot's socket without closing it, so the previous connection must be disconnected
// first.
bool http_handover(http_slot* slot, const http_queued& c) {
  std::lock_guard<std::mutex> lock(slot->mutex);
  if (slot->state.load() == HTTP_SLOT_ENDED) return false;
  slot->socket = c.socket;
  slot->transport = c.transport;
  slot->peer = c.peer;
  slot->peerlen = c.peerlen;
  slot->headerwhole = 0;
  // A new connection has no receive or send in progress: the cut-offs judge it by its own times.
  slot->readsince = 0;
  slot->requestsince = 0;
  slot->sendsince = 0;
  slot->arrived = c.arrived;
  // Set last: the worker tests state without the mutex and, once it reads busy, uses the socket,
  // peer and transport stored above.
  slot->state = HTTP_SLOT_BUSY;
  return true;
}

// The order matters: taking the next connection first would overwrite the old descriptor, and the
// disconnect would then close the new one.
void http_release(http_slot* slot) {
  http_disconnect(slot);
  http_takenext(slot);
}

void http_takenext(http_slot* slot) {
  http_server* s = slot->server;
  std::lock_guard<std::mutex> lock(s->queuemutex);
  // Once the server stops, queued connections are left in the queue and the slot goes idle.
  if (s->queued.load() > 0 && !s->stop.load()) {
    http_handover(slot, s->queue[s->queuehead]);
    // The queue is a ring: after index HTTP_MAXQUEUED - 1 the head returns to 0.
    s->queuehead = (s->queuehead + 1) % HTTP_MAXQUEUED;
    s->queued.fetch_sub(1);
  } else {
    slot->arrived = 0;
    slot->state = HTTP_SLOT_IDLE;
  }
}

void http_close(http_request* req) {
  if (req && req->slot) http_disconnect(req->slot);
}

namespace {

struct content_type {
  const char* ext;
  const char* type;
};

// Extensions stand without their dot and match in any case. The table also decides what is served:
// http_sendfile passes over a page whose extension has no row here.
const content_type content_types[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"ptl", "text/html"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"txt", "text/plain"},
    {"xml", "text/xml"},
    {"xsl", "text/xsl"},
    {"js", "text/javascript"},
    {"ics", "text/calendar"},
    {"rtf", "text/richtext"},
    {"rtx", "text/richtext"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"png", "image/png"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"eot", "font/eot"},
    {"otf", "font/otf"},
    {"ttf", "font/ttf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"aac", "audio/aac"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mp3", "audio/mpeg"},
    {"mp4a", "audio/mp4"},
    {"oga", "audio/ogg"},
    {"opus", "audio/opus"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"3gp", "video/3gpp"},
    {"3g2", "video/3gpp2"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mpa", "video/mpeg"},
    {"mpe", "video/mpeg"},
    {"mpga", "video/mpeg"},
    {"mp4", "video/mp4"},
    {"mp4v", "video/mp4"},
    {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},
    {"avi", "video/x-msvideo"},
    {"ogv", "video/ogg"},
    {"webm", "video/webm"},
    {"ts", "video/mp2t"},
    {"arj", "application/octet-stream"},
    {"bin", "application/octet-stream"},
    {"class", "application/octet-stream"},
    {"cab", "application/octet-stream"},
    {"exe", "application/octet-stream"},
    {"ico", "application/octet-stream"},
    {"jar", "application/octet-stream"},
    {"rar", "application/octet-stream"},
    {"7z", "application/x-7z-compressed"},
    {"arc", "application/x-freearc"},
    {"abw", "application/x-abiword"},
    {"bz", "application/x-bzip"},
    {"bz2", "application/x-bzip2"},
    {"gz", "application/x-gzip"},
    {"tar", "application/x-tar"},
    {"tgz", "application/x-compressed"},
    {"zip", "application/x-zip-compressed"},
    {"json", "application/json"},
    {"pdf", "application/pdf"},
    {"ps", "application/postscript"},
    {"ogx", "application/ogg"},
    {"xhtml", "application/xhtml+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"vsd", "application/x-visio"},
    {"vst", "application/x-visio"},
    {"vsw", "application/x-visio"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"docm", "application/vnd.ms-word.document.macroEnabled.12"},
    {"dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    {"dotm", "application/vnd.ms-word.template.macroEnabled.12"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"pptm", "application/vnd.ms-powerpoint.presentation.macroEnabled.12"},
    {"ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow"},
    {"ppsm", "application/vnd.ms-powerpoint.slideshow.macroEnabled.12"},
    {"potx", "application/vnd.openxmlformats-officedocument.presentationml.template"},
    {"potm", "application/vnd.ms-powerpoint.template.macroEnabled.12"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
    {"xltx", "application/vnd.openxmlformats-officedocument.spreadsheetml.template"},
    {"xltm", "application/vnd.ms-excel.template.macroEnabled.12"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"one", "application/msonenote"},
};

// Only the text after the last dot counts, so "a.tar.gz" is looked up as "gz". A name without a
// dot gives null.
const char* type_of(const char* page) {
  const char* dot = strrchr(page, '.');
  if (!dot) return nullptr;
  for (const content_type& t : content_types)
    if (strcasecmp(dot + 1, t.ext) == 0) return t.type;
  return nullptr;
}

// A regular file opened for reading, or null. Opened without blocking, so that a named pipe
// or a device in the document directory cannot hold the worker before it is refused.
FILE* open_regular(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st;
  FILE* f = nullptr;
  // The check uses the open descriptor, not the path, so it judges the very file that will be
  // read. After fdopen succeeds the stream owns the descriptor, and fclose closes both.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(f = fdopen(fd, "rb"))) {
    close(fd);
    return nullptr;
  }
  return f;
}

// A missing themed file falls back to the theme's base name ("blue_dark" to "blue"), then to
// the theme "default".
FILE* open_themed(const char* docdir, const char* dir, const char* file) {
  // The directory arrives without a final slash. For "/themes/blue_dark/img", theme is
  // "blue_dark/img", rest is "/img" and base is "blue", which gives "/themes/blue/img/" and then
  // "/themes/default/img/".
  if (strncasecmp(dir, "/themes/", 8) != 0) return nullptr;
  const char* theme = dir + 8;
  const char* slash = strchr(theme, '/');
  const char* underscore = strrchr(theme, '_');
  std::string rest = slash ? slash : "";
  if (underscore && (!slash || slash > underscore)) {
    std::string base(theme, static_cast<size_t>(underscore - theme));
    if (FILE* f = open_regular(std::string(docdir) + "/themes/" + base + rest + "/" + file))
      return f;
  }
  return open_regular(std::string(docdir) + "/themes/default" + rest + "/" + file);
}

}  // namespace

// Results follow the callback convention of run_chains: 0 lets the next callback try, 200 means
// answered, and any other code makes the caller write the error page. Nothing may therefore be
// sent before a 406 or 412 is returned.
int http_sendfile(http_request* req, const char* docdir) {
  const char* dir = req->directory ? req->directory : "";
  const char* page = req->page ? req->page : "";
  const char* file = page;
  const char* type = "text/html";
  if (!*page) {
    file = "index.html";
  } else if (!(type = type_of(page))) {
    return 0;
  }
  // Comes after the type test, so a page of unknown type is passed on with 0 even when no document
  // directory is set.
  if (!docdir) return 412;
  // The page is URL-decoded, so it may hold a slash that the path split never saw.
  if (strstr(dir, "..") || strstr(dir, "\\\\") || strchr(dir, ':') || strchr(file, ':') ||
      strchr(file, '\\') || strchr(file, '/') || strlen(dir) + strlen(file) > 127)
    return 406;

  FILE* f = open_regular(std::string(docdir) + dir + "/" + file);
  if (!f) f = open_themed(docdir, dir, file);
  if (!f) {
    // Reached only when no file was found, so a robots.txt in the document directory takes
    // precedence over this built-in one.
    if (strcasecmp(file, "robots.txt") == 0) {
      http_sendstr(
          req, "HTTP/1.0 200 OK\r\nContent-type:text/plain\r\n\r\nUser-agent: *\nDisallow: /\n");
      return 200;
    }
    return 0;
  }
  struct stat st;
  long long size = fstat(fileno(f), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  time_t now = time(nullptr);
  char date[64];
  // The Content-Type line is left open; each header below starts with the line break that ends the
  // one before, so a date that cannot be formatted is simply left out.
  http_sendstr(req, "HTTP/1.0 200 OK\r\nCache-Control:public\r\nContent-Type:");
  http_sendstr(req, type);
  if (httpdate(now, date, sizeof date) == 0) http_printf(req, "\r\nDate:%s", date);
  // Rounds the present time down to midnight UTC, for example 1000000 to 950400, so the value
  // changes once a day.
  if (httpdate(now - now % 86400, date, sizeof date) == 0)
    http_printf(req, "\r\nLast-Modified:%s", date);
  if (httpdate(now + 86400, date, sizeof date) == 0) http_printf(req, "\r\nExpires:%s", date);
  http_printf(req, "\r\nContent-Length:%lld\r\n\r\n", size);
  char chunk[32768];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
    if (http_send(req, chunk, static_cast<int>(n)) < 0) break;
  fclose(f);
  // Also returned when sending broke off: the header is already out, and another code would make
  // run_chains append an error page to the file's bytes.
  return 200;
}
