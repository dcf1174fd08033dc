// One monitor pass over 100 monitors against a private FreeRADIUS, of which one monitor's
// server is silent (a bound loopback UDP port that never answers) and is checked first:
// how late the other 99 are checked, against the same pass without the silent one.
// Anchor: FreeRADIUS's radclient sending the 99 requests one at a time and then the one to
// the silent port with the same time-out and resends, in the same run.
//
// Usage: monitor_bench [ROUNDS=3]
// Needs freeradius and freeradius-utils. Meaningful in a build without sanitizers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/udp_pingpong.h"
#include "foundation/aacontext.h"
#include "foundation/registry.h"
#include "tarvix/tarvix.h"
#include "tests/e2e/radius_freeradius.h"
#include "tests/support/tarvix_app.h"
#include "tests/support/tempdir.h"

namespace {

using tvtest::form;

const char* const secret = "bench-Secret";
const char* const radclient_program = "/usr/bin/radclient";
const char* const silent_host = "127.0.0.2";
constexpr int monitors = 100;
constexpr int timeout_s = 1, retries = 1;

// A UDP port on 127.0.0.2 that takes datagrams and never answers.
int silent_socket(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, silent_host, &a.sin_addr);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

void add_monitor(tarvix& t, int i, const char* host) {
  char name[16];
  snprintf(name, sizeof name, "m%03d", i);
  t.set_scoreboard(form({{"name", name},
                         {"hostname", host},
                         {"profile", "check"},
                         {"username", "alice"},
                         {"password", "wonderland"},
                         {"chkinterval_normal", "0"},
                         {"chkinterval_down", "0"},
                         {"nakisdown", "1"},
                         {"timeout_down", "3600"},
                         {"timeout_notify", "3600"},
                         {"email", ""}})
                       .get());
}

// Makes every monitor due and runs one pass; seconds of wall time, or -1 when a monitor of
// the answering server is not UP afterwards.
double one_pass(tarvix& t) {
  {
    std::lock_guard<std::mutex> hold(t.monitors_lock);
    aa_first(t.scoreboards.raw(), nullptr);
    void* v;
    while (aa_next(t.scoreboards.raw(), &v)) static_cast<scoreboard*>(v)->lastcheck -= 10;
    t.scoreboards.done();
  }
  std::atomic<bool> stop{false};
  const double start = pingpong::now();
  t.check_monitors(&stop);
  const double took = pingpong::now() - start;
  std::lock_guard<std::mutex> hold(t.monitors_lock);
  for (int i = 1; i < monitors; i++) {
    char name[16];
    snprintf(name, sizeof name, "m%03d", i);
    const scoreboard* m = t.scoreboards.find(name);
    if (!m || m->status != MONITOR_UP) return -1;
  }
  return took;
}

double radclient_run(const std::string& file, const std::string& target, int count, int timeout,
                     int resends) {
  const std::string n = std::to_string(count), t = std::to_string(timeout),
                    r = std::to_string(resends + 1);
  const double start = pingpong::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl(radclient_program, "radclient", "-q", "-c", n.c_str(), "-p", "1", "-t", t.c_str(), "-r",
          r.c_str(), "-f", file.c_str(), target.c_str(), "auth", secret,
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return pingpong::now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 3;
  testsupport::TempDir dir;
  radtest::freeradius server(SOURCE_DIR "/tests/e2e/radius", dir.path(), secret, false);
  if (!server.ready()) {
    fprintf(stderr, "FreeRADIUS is not available: %s\n", server.error().c_str());
    return 1;
  }
  uint16_t silent_port = 0;
  const int silent = silent_socket(silent_port);
  if (silent < 0) {
    fprintf(stderr, "cannot bind %s\n", silent_host);
    return 1;
  }
  tvtest::app app;
  tarvix& t = app.t;
  const std::string auth = std::to_string(server.auth_port),
                    acct = std::to_string(server.acct_port), quiet = std::to_string(silent_port),
                    to = std::to_string(timeout_s), re = std::to_string(retries);
  t.set_server(form({{"name", "127.0.0.1"},
                     {"secret", secret},
                     {"authport", auth.c_str()},
                     {"acctport", acct.c_str()},
                     {"timeout", to.c_str()},
                     {"retries", re.c_str()}})
                   .get());
  t.set_server(form({{"name", silent_host},
                     {"secret", secret},
                     {"authport", quiet.c_str()},
                     {"acctport", quiet.c_str()},
                     {"discport", quiet.c_str()},
                     {"timeout", to.c_str()},
                     {"retries", re.c_str()}})
                   .get());
  t.set_profile(form({{"name", "check"}, {"role", "1"}}).get());
  for (int i = 1; i < monitors; i++) add_monitor(t, i, "127.0.0.1");
  if (one_pass(t) < 0) {  // warm-up
    fprintf(stderr, "the monitors did not come UP\n");
    return 1;
  }
  double without = 0;
  for (int r = 0; r < rounds; r++) without += one_pass(t);
  without /= rounds;
  // The silent monitor is first: every other one waits for it.
  {
    std::lock_guard<std::mutex> hold(t.monitors_lock);
    t.scoreboards.clear();
  }
  for (int i = 0; i < monitors; i++) add_monitor(t, i, i == 0 ? silent_host : "127.0.0.1");
  double with = 0;
  for (int r = 0; r < rounds; r++) with += one_pass(t);
  with /= rounds;

  printf("One pass, %d monitors, one silent server (time-out %d s, %d resend), %d rounds\n",
         monitors, timeout_s, retries, rounds);
  printf("  ours, all answering:        %8.3f s\n", without);
  printf("  ours, with the silent one:  %8.3f s\n", with);
  printf("  ours, how late the others are checked: %.3f s\n", with - without);
  if (access(radclient_program, X_OK) != 0) {
    printf("  %s is not installed: no comparison\n", radclient_program);
    return 0;
  }
  const std::string file = dir.file("request");
  if (FILE* f = fopen(file.c_str(), "w")) {
    fputs("User-Name = \"alice\", User-Password = \"wonderland\", NAS-Identifier = \"monitor\"\n",
          f);
    fclose(f);
  }
  const double answered =
      radclient_run(file, "127.0.0.1:" + auth, monitors - 1, timeout_s, retries);
  const double quiet_run =
      radclient_run(file, std::string(silent_host) + ":" + quiet, 1, timeout_s, retries);
  printf("  radclient, %d answered requests: %8.3f s\n", monitors - 1, answered);
  printf("  radclient, the silent server:     %8.3f s\n", quiet_run);
  printf("  lateness, ours / radclient's silent wait: %.2f  (goal <= 1.1)\n",
         (with - without) / quiet_run);
  printf("  whole pass, ours / radclient:             %.2f\n", with / (answered + quiet_run));
  close(silent);
  return 0;
}
