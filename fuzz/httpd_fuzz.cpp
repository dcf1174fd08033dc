// Arbitrary bytes through the HTTP server's request reader, parser, callback chains and
// built-in pages, exactly as a worker runs them, with the connection replaced by memory.
// Input: byte 0 picks the size of each receive (1 to 64 bytes, or all at once), byte 1 the
// request limit; the rest is what the client sends before it closes.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "web/httpd_internal.h"

namespace {

void quiet(int, const char*, ...) {}

int discard(void*, const void*, int length) { return length; }

struct Source {
  const uint8_t* data;
  size_t size;
  size_t pos;
  size_t chunk;
};

int from_memory(http_worker* w, char* into, int room) {
  auto* src = static_cast<Source*>(w->source);
  size_t n = src->size - src->pos;
  if (n > src->chunk) n = src->chunk;
  if (n > static_cast<size_t>(room)) n = static_cast<size_t>(room);
  memcpy(into, src->data + src->pos, n);
  src->pos += n;
  return static_cast<int>(n);
}

int guard(http_request* r) {
  if (r->page && r->page[0] == 'x') return 403;
  if (r->page && r->page[0] == 'z') return 0;
  return http_localhostonly(r);
}

// A page that shows everything it was given, as the page framework does.
int pages(http_request* r) {
  int rc = http_statuspage(r);
  if (rc) return rc;
  http_printf(r, "HTTP/1.0 200 OK\r\n\r\n%s|%s|%s|%s|%d", r->method ? r->method : "",
              r->directory ? r->directory : "", r->page ? r->page : "",
              r->querystring ? r->querystring : "", r->postlength);
  aa_first(r->form, nullptr);
  void* v;
  while (char* k = aa_next(r->form, &v)) http_printf(r, "%s=%s;", k, static_cast<char*>(v));
  aa_done(r->form);
  const char* host = http_getvar(r->env, "SERVER_NAME");
  if (host) http_sendstr(r, host);
  return r->page && r->page[0] == 'e' ? 500 : 200;
}

struct Fixture {
  http_server* server;
  http_worker* worker;
};

Fixture make() {
  Fixture f;
  f.server = http_newserver(quiet, nullptr, 8080, -1, nullptr, nullptr, nullptr, nullptr, 0,
                            nullptr, nullptr, 1);
  if (!f.server) abort();
  http_addcallback(f.server, guard, nullptr, "guard", HTTP_SECURITY);
  http_addcallback(f.server, pages, nullptr, "pages", HTTP_PROCESS);
  // Looks open to the output path; never used for a call, the sends go to `discard`.
  f.server->slots[0].socket = INT_MAX;
  f.server->slots[0].state = HTTP_SLOT_BUSY;
  f.worker = new http_worker;
  f.worker->basesize = 64;  // small, so that growing and shrinking are exercised
  if (http_workerinit(f.worker, &f.server->slots[0]) != 0) abort();
  f.worker->receive = from_memory;
  f.worker->req.send = discard;
  f.worker->req.connection = nullptr;
  strcpy(f.worker->req.clientaddr, "127.0.0.1");
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f = make();
  if (size < 2) return 0;
  Source src{data + 2, size - 2, 0, data[0] % 65 ? data[0] % 65 : SIZE_MAX};
  http_setmaxrequest(f.server, 16 + (data[1] & 0x7f) * 64);
  f.worker->source = &src;
  aa_clear(f.worker->env);
  aa_clear(f.worker->form);
  http_exchange(f.worker);
  if (f.worker->bufsize > f.worker->basesize) {
    if (char* smaller = static_cast<char*>(realloc(f.worker->buf, f.worker->basesize))) {
      f.worker->buf = smaller;
      f.worker->bufsize = f.worker->basesize;
    }
  }
  return 0;
}
