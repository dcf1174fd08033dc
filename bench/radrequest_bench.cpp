// Serial PAP requests, one at a time as a test run sends them, every one with a
// Message-Authenticator:
//   1. against a private FreeRADIUS (generated from tests/e2e/radius/), beside FreeRADIUS's own
//      radclient started once for all its requests (-c N -p 1) in the same run; its start-up,
//      measured apart with one request, is taken off so that only requests are compared;
//   2. against an instant responder in this process, beside the loopback UDP ping-pong of the
//      same datagram sizes (bench/udp_pingpong.h), both on two cores.
// Prints requests per second, client CPU per request, requests per client CPU-second and the
// ratios. The rate alone hides what a client costs: radclient waits for its answer spinning
// (pselect with a zero time-out, a whole CPU), the engine sleeps in poll.
//
// Usage: radrequest_bench [REQUESTS=20000] [loopback]  ("loopback": the round trips of 2. only)
// Needs freeradius and freeradius-utils. Meaningful in a build without sanitizers.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/cputime.h"
#include "bench/instant_accept.h"
#include "bench/udp_pingpong.h"
#include "radclient/radclient.h"
#include "tests/e2e/radius_freeradius.h"
#include "tests/support/tempdir.h"

namespace {

const char* const secret = "bench-Secret";
const char* const radclient_program = "/usr/bin/radclient";

using cputime::measured;

// `count` serial PAP requests on this thread; requests is 0 when one was not accepted.
measured serial_pap(radclient& rc, int count) {
  measured m;
  const double cpu0 = pingpong::thread_cpu(), wall0 = pingpong::now();
  bool ok = true;
  for (int i = 0; i < count; i++) {
    RA_RESPONSE* r = rc.auth("alice", "wonderland", 1, nullptr);
    ok = ok && r && r->result == 1;
    radclient::noresponse(r);
  }
  m.wall = pingpong::now() - wall0;
  m.cpu = pingpong::thread_cpu() - cpu0;
  m.requests = ok ? count : 0;
  return m;
}

// FreeRADIUS's radclient sending the request file `count` times, one request at a time, in
// one process; its whole CPU time counts. requests is 0 when it failed.
measured radclient_run(const std::string& file, uint16_t port, int count) {
  const std::string target = "127.0.0.1:" + std::to_string(port);
  const std::string n = std::to_string(count);
  measured m;
  const double wall0 = pingpong::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl(radclient_program, "radclient", "-q", "-c", n.c_str(), "-p", "1", "-f", file.c_str(),
          target.c_str(), "auth", secret, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  m.wall = pingpong::now() - wall0;
  m.cpu = cputime::seconds(ru);
  m.requests = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? count : 0;
  return m;
}

bool against_freeradius(int count, measured& ours, measured& theirs) {
  testsupport::TempDir dir;
  radtest::freeradius server(SOURCE_DIR "/tests/e2e/radius", dir.path(), secret, false);
  if (!server.ready()) {
    fprintf(stderr, "FreeRADIUS is not available: %s\n", server.error().c_str());
    return false;
  }
  radclient rc;
  rc.dict_builtin();
  rc.server_add("127.0.0.1", secret, server.auth_port, server.acct_port, 3, 2, 5);
  if (serial_pap(rc, 1000).requests == 0) {  // warm-up
    fprintf(stderr, "our requests were not accepted\n");
    return false;
  }
  // Halves of ours before and after radclient, so that both see the same load on average.
  ours.add(serial_pap(rc, count / 2));
  if (access(radclient_program, X_OK) == 0) {
    const std::string file = dir.file("request");
    if (FILE* f = fopen(file.c_str(), "w")) {
      fputs("User-Name = \"alice\", User-Password = \"wonderland\", Message-Authenticator = 0x00\n",
            f);
      fclose(f);
    }
    const measured start = radclient_run(file, server.auth_port, 1);
    const measured run = radclient_run(file, server.auth_port, count);
    if (start.requests == 0 || run.requests == 0) {
      fprintf(stderr, "radclient failed\n");
    } else {
      theirs.wall = run.wall - start.wall;
      theirs.cpu = run.cpu - start.cpu;
      theirs.requests = count - 1;
      printf("radclient start-up taken off: %.1f ms, %.1f ms CPU\n", start.wall * 1e3,
             start.cpu * 1e3);
    }
  } else {
    fprintf(stderr, "%s is not installed: no comparison\n", radclient_program);
  }
  ours.add(serial_pap(rc, count - count / 2));
  return ours.requests > 0;
}

size_t accept_all(const unsigned char* in, size_t n, unsigned char* out) {
  return instant_accept(in, n, out, secret);
}

// The machine is shared: the three kinds of round trips take turns in rounds, so that a
// change of load falls on all of them alike.
struct loopback_figures {
  measured blocking, polling, ours;
};

measured from(const pingpong::result& r, int count) {
  measured m;
  m.requests = count;
  m.wall = count / r.per_second;
  m.cpu = r.cpu_us * count / 1e6;
  return m;
}

loopback_figures loopback_rounds(int count, int rounds) {
  pingpong::two_cores pinned;
  pingpong::peer<size_t (*)(const unsigned char*, size_t, unsigned char*)> peer(accept_all);
  radclient rc;
  rc.dict_builtin();
  rc.server_add("127.0.0.1", secret, peer.port(), peer.port(), 3, 2, 5);
  const int each = count / rounds;
  pingpong::run(each, 63, 20, false);  // warm-up
  serial_pap(rc, each);
  loopback_figures f;
  for (int round = 0; round < rounds; round++) {
    f.blocking.add(from(pingpong::run(each, 63, 20, false), each));
    f.polling.add(from(pingpong::run(each, 63, 20, true), each));
    const measured ours = serial_pap(rc, each);
    if (ours.requests == 0) {
      f.ours = measured{};
      return f;
    }
    f.ours.add(ours);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? atoi(argv[1]) : 20000;
  if (count < 2) return 2;

  const bool loopback_only = argc > 2 && strcmp(argv[2], "loopback") == 0;
  measured ours, theirs;
  const bool freeradius = !loopback_only && against_freeradius(count, ours, theirs);
  if (freeradius) {
    printf("\nSerial PAP against FreeRADIUS, %d requests each, Message-Authenticator on both\n",
           count);
    printf("  ours:      %8.0f req/s  %6.1f us CPU/req  %8.0f req per client CPU-second\n",
           ours.per_second(), ours.cpu_us(), ours.per_cpu_second());
    if (theirs.requests > 0) {
      printf("  radclient: %8.0f req/s  %6.1f us CPU/req  %8.0f req per client CPU-second\n",
             theirs.per_second(), theirs.cpu_us(), theirs.per_cpu_second());
      printf("  requests per second, ours / radclient:   %.2f  (goal >= 1.3)\n",
             ours.per_second() / theirs.per_second());
      printf("  client CPU per request, ours / radclient: %.2f  (goal <= 0.25)\n",
             ours.cpu_us() / theirs.cpu_us());
      printf("  radclient waits for answers spinning (pselect, zero time-out), ours in poll\n");
    }
  }

  // The request and the answer have the sizes of ours: 20 + User-Name 7 + User-Password 18 +
  // Message-Authenticator 18 bytes, and a bare 20-byte Access-Accept.
  const int trips = count * 5;
  const loopback_figures f = loopback_rounds(trips, 10);
  printf("\nSerial round trips on loopback, two cores, %d each in 10 alternating rounds\n", trips);
  printf("  ping-pong, send + recv:        %8.0f /s  %6.2f us CPU each\n", f.blocking.per_second(),
         f.blocking.cpu_us());
  printf("  ping-pong, send + poll + recv: %8.0f /s  %6.2f us CPU each\n", f.polling.per_second(),
         f.polling.cpu_us());
  if (f.ours.requests > 0) {
    printf("  ours, PAP to an instant peer:  %8.0f /s  %6.2f us CPU each\n", f.ours.per_second(),
           f.ours.cpu_us());
    printf("  round trips, ours / ping-pong (send + recv):        %.2f  (goal >= 0.8)\n",
           f.ours.per_second() / f.blocking.per_second());
    printf("  round trips, ours / ping-pong (send + poll + recv): %.2f\n",
           f.ours.per_second() / f.polling.per_second());
  } else {
    printf("  ours: a request was not accepted\n");
  }
  return (freeradius || loopback_only) && f.ours.requests > 0 ? 0 : 1;
}
