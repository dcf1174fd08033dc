// Pages per second of the HTTP server against nginx serving the same page on loopback in the
// same run: wrk with 64 and with 1,000 connections, each request on its own connection
// ("Connection: close", as the server is HTTP/1.0). Prints both rates, their ratio and the
// socket time-outs wrk counted on each side.
//
// Usage: httpd_bench [SECONDS=10] [WORKERS=64] [BODY-BYTES=1024]
// Needs wrk and nginx (Debian: wrk, nginx-light). Meaningful in a build without sanitizers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "web/httpd.h"

// Builds one page in memory and on disk, serves it from the in-process HTTP server and from a
// spawned nginx, and loads each in turn with wrk. The handler sends a prebuilt response, so the
// figures reflect connection and request handling rather than page generation. The page and
// nginx's files must exist before either server starts, and nginx must answer before the first
// measurement. Each load level yields a pair of results, which are compared only after both
// servers have been shut down.
extern char** environ;

#include "tests/support/net.h"

namespace {

// The whole response, headers and body. main fills it before creating the server and leaves it
// unchanged afterwards, so handlers can read it without a lock.
std::string page;

int trivial(http_request* r) {
  http_send(r, page.data(), static_cast<int>(page.size()));
  return 200;
}

using testsupport::free_port;

// With -f curl exits non-zero on an HTTP error status as well as on a refused connection, so true
// means the page itself was served.
bool answers(int port) {
  std::string cmd =
      "curl -0 -sf -o /dev/null http://127.0.0.1:" + std::to_string(port) + "/index.html";
  return system(cmd.c_str()) == 0;
}

struct run {
  double rate = -1;   // wrk's "Requests/sec", -1 when it gave none
  long timeouts = 0;  // wrk's socket time-outs
};

// Blocks until wrk ends, echoing its report while picking two figures out of it. If wrk cannot be
// started or prints no rate, the rate stays -1.
run measure(int port, int connections, int seconds) {
  std::string cmd = "wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                    "s -H 'Connection: close' http://127.0.0.1:" + std::to_string(port) +
                    "/index.html";
  FILE* p = popen(cmd.c_str(), "r");
  run r;
  if (!p) return r;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    fputs(line, stdout);
    // The label is 13 characters long and atof skips the blanks after it: "Requests/sec:  5120.40"
    // gives 5120.40.
    if (strncmp(line, "Requests/sec:", 13) == 0) r.rate = atof(line + 13);
    // wrk prints its socket error line only when there were errors, so the count otherwise stays
    // 0. From "timeout 12", skipping 8 characters leaves "12".
    if (const char* t = strstr(line, "timeout ")) r.timeouts = atol(t + 8);
  }
  pclose(p);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 10;
  int workers = argc > 2 ? atoi(argv[2]) : 64;
  size_t body = argc > 3 ? static_cast<size_t>(atol(argv[3])) : 1024;
  if (system("command -v wrk >/dev/null && command -v nginx >/dev/null") != 0 &&
      access("/usr/sbin/nginx", X_OK) != 0) {
    fprintf(stderr, "wrk and nginx are needed (Debian: wrk, nginx-light)\n");
    return 2;
  }
  // A client that closes early would otherwise let a socket write kill the whole benchmark.
  signal(SIGPIPE, SIG_IGN);
  // A thousand connections at once, on both sides of the loopback (wrk inherits the limit).
  rlimit files;
  // Raises only the soft limit, and never above the hard one: a hard limit of 4096 gives 4096, a
  // larger one 8192. It must come before the children start, as they inherit it.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 8192) {
    files.rlim_cur = files.rlim_max < 8192 ? files.rlim_max : 8192;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  std::string text(body, 'x');
  // Breaks the text into lines by overwriting bytes 0, 61, 122 and so on, so the length still
  // matches Content-Length.
  for (size_t i = 0; i < body; i += 61) text[i] = '\n';
  page = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body) +
         "\r\n\r\n" + text;

  char tmpl[] = "/tmp/httpd_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  std::string dir = tmpl;
  mkdir((dir + "/www").c_str(), 0755);
  std::ofstream(dir + "/www/index.html") << text;
  int nginx_port = free_port();
  // "daemon off" keeps nginx as the direct child, so the spawned pid is the one to signal and wait
  // for. The temporary paths lie in the scratch directory, so nginx need not write to system ones.
  std::ofstream(dir + "/nginx.conf")
      << "daemon off;\nworker_processes auto;\npid " << dir << "/nginx.pid;\n"
      << "error_log " << dir << "/error.log;\n"
      << "events { worker_connections 4096; }\n"
      << "http {\n  access_log off;\n  client_body_temp_path " << dir << ";\n"
      << "  proxy_temp_path " << dir << ";\n  fastcgi_temp_path " << dir << ";\n"
      << "  uwsgi_temp_path " << dir << ";\n  scgi_temp_path " << dir << ";\n"
      << "  server {\n    listen 127.0.0.1:" << nginx_port << ";\n    root " << dir << "/www;\n"
      << "    default_type text/html;\n  }\n}\n";

  std::string conf = dir + "/nginx.conf", err = dir + "/error.log";
  const char* nginx_bin = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
  char* nargv[] = {const_cast<char*>(nginx_bin),    const_cast<char*>("-p"),
                   const_cast<char*>(dir.c_str()),  const_cast<char*>("-e"),
                   const_cast<char*>(err.c_str()),  const_cast<char*>("-c"),
                   const_cast<char*>(conf.c_str()), nullptr};
  pid_t nginx = 0;
  if (posix_spawnp(&nginx, nginx_bin, nullptr, nullptr, nargv, environ) != 0) {
    fprintf(stderr, "could not start nginx\n");
    return 2;
  }

  int port = free_port();
  http_server* s = http_create(nullptr, nullptr, port, -1, nullptr, nullptr, nullptr, nullptr, 0,
                               nullptr, "127.0.0.1", workers);
  if (!s) {
    kill(nginx, SIGTERM);
    return 2;
  }
  http_addcallback(s, trivial, nullptr, "trivial page", HTTP_PROCESS);
  // Waits for nginx for up to 50 tries, 100 ms apart, and stops at the first page served.
  for (int i = 0; i < 50 && !answers(nginx_port); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const int loads[] = {64, 1000};
  run ours[2], theirs[2];
  // The runs follow one another, so the two servers are not under load at the same time.
  for (int i = 0; i < 2; i++) {
    printf("== this server (%d workers), %zu-byte page, %d connections\n", workers, body, loads[i]);
    ours[i] = measure(port, loads[i], seconds);
    printf("== nginx (worker_processes auto), the same page, %d connections\n", loads[i]);
    theirs[i] = measure(nginx_port, loads[i], seconds);
  }

  http_destroy(s);
  // SIGQUIT asks nginx for a graceful stop. Waiting for it to exit comes before the removal of the
  // directory that holds its log and pid file.
  kill(nginx, SIGQUIT);
  waitpid(nginx, nullptr, 0);
  std::string rm = "rm -rf '" + dir + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());

  int status = 0;
  printf("\n");
  for (int i = 0; i < 2; i++) {
    // Catches both the -1 of a missing figure and a zero that would spoil the division. The other
    // load is still reported, but the exit status becomes 1.
    if (ours[i].rate <= 0 || theirs[i].rate <= 0) {
      fprintf(stderr, "a run with %d connections gave no rate\n", loads[i]);
      status = 1;
      continue;
    }
    printf(
        "-c %4d: pages/s server %.0f, nginx %.0f, ratio server/nginx %.2f; "
        "time-outs server %ld, nginx %ld\n",
        loads[i], ours[i].rate, theirs[i].rate, ours[i].rate / theirs[i].rate, ours[i].timeouts,
        theirs[i].timeouts);
  }
  return status;
}
