// A server for load runs: serves one trivial page on every path until SIGTERM or SIGINT.
// Usage: httpd_loadserver PORT WORKERS [BODY-BYTES]. The exit status is http_destroy's result.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "web/httpd.h"

namespace {

std::string page;

int trivial(http_request* r) {
  http_send(r, page.data(), static_cast<int>(page.size()));
  return 200;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PORT WORKERS [BODY-BYTES]\n", argv[0]);
    return 2;
  }
  int port = atoi(argv[1]);
  int workers = atoi(argv[2]);
  size_t body = argc > 3 ? static_cast<size_t>(atol(argv[3])) : 64;
  std::string text(body, 'x');
  for (size_t i = 0; i < body; i += 61) text[i] = '\n';
  page = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body) +
         "\r\n\r\n" + text;

  // Every server thread inherits the blocked stop signals; only sigwait below takes them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  http_server* s = http_create(nullptr, nullptr, port, -1, nullptr, nullptr, nullptr, nullptr, 0,
                               nullptr, nullptr, workers);
  if (!s) return 1;
  if (http_addcallback(s, trivial, nullptr, "trivial page", HTTP_PROCESS) != 0) return 1;
  printf("listening on %d with %d workers\n", port, workers);
  fflush(stdout);
  int sig = 0;
  sigwait(&stops, &sig);
  return http_destroy(s);
}
