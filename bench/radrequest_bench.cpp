// Serial PAP requests, one at a time as a test run sends them:
//   - against a private FreeRADIUS (generated from tests/e2e/radius/), beside FreeRADIUS's own
//     radclient sending the same request with -c N -p 1 in the same run; the ratios of
//     requests per second and of client CPU per request are printed at the end;
//   - against a trivial responder in this process, which shows the client's own cost.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "radclient/radclient.h"
#include "tests/e2e/radius_freeradius.h"
#include "tests/e2e/radius_responder.h"
#include "tests/support/tempdir.h"

namespace {

const char* const secret = "bench-Secret";
constexpr int round_size = 1000;  // requests per round, for each client

struct measured {
  double wall = 0, cpu = 0, requests = 0;
  double per_second() const { return requests / wall; }
  double cpu_us() const { return cpu / requests * 1e6; }
};
measured ours, theirs;

double thread_cpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double wall() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double children_cpu() {
  rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// `count` serial PAP requests; false when one was not accepted.
bool serial_pap(radclient& rc, int count) {
  bool ok = true;
  for (int i = 0; i < count; i++) {
    RA_RESPONSE* r = rc.auth("alice", "wonderland", 1, nullptr);
    ok = ok && r && r->result == 1;
    radclient::noresponse(r);
  }
  return ok;
}

// FreeRADIUS's radclient sending the same request `count` times, one at a time.
bool radclient_run(const std::string& request, uint16_t port, int count) {
  const std::string target = "127.0.0.1:" + std::to_string(port);
  const std::string n = std::to_string(count);
  pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/bin/radclient", "radclient", "-q", "-c", n.c_str(), "-p", "1", "-f", request.c_str(),
          target.c_str(), "auth", secret, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Each iteration is one round of ours followed by one round of radclient against the same
// private FreeRADIUS (normal threaded mode), so both see the same machine load. The time
// reported is ours; radclient's figures are counters and the ratios are printed at the end.
void BM_PapFreeRadius(benchmark::State& state) {
  testsupport::TempDir dir;
  radtest::freeradius server(SOURCE_DIR "/tests/e2e/radius", dir.path(), secret, false);
  if (!server.ready()) {
    state.SkipWithError("FreeRADIUS is not available");
    return;
  }
  const bool baseline = access("/usr/bin/radclient", X_OK) == 0;
  const std::string request = dir.file("request");
  if (FILE* f = fopen(request.c_str(), "w")) {
    fputs("User-Name = \"alice\", User-Password = \"wonderland\"\n", f);
    fclose(f);
  }
  radclient rc;
  rc.dict_builtin();
  rc.server_add("127.0.0.1", secret, server.auth_port, server.acct_port, 3, 2, 5);
  ours = theirs = measured{};
  for (auto _ : state) {
    double cpu0 = thread_cpu(), wall0 = wall();
    if (!serial_pap(rc, round_size)) state.SkipWithError("a request was not accepted");
    const double w = wall() - wall0;
    ours.wall += w;
    ours.cpu += thread_cpu() - cpu0;
    ours.requests += round_size;
    state.SetIterationTime(w);
    if (!baseline) continue;
    cpu0 = children_cpu();
    wall0 = wall();
    if (!radclient_run(request, server.auth_port, round_size)) state.SkipWithError("radclient failed");
    theirs.wall += wall() - wall0;
    theirs.cpu += children_cpu() - cpu0;
    theirs.requests += round_size;
  }
  state.SetItemsProcessed(int64_t(ours.requests));
  state.counters["cpu_us_per_req"] = ours.cpu_us();
  if (theirs.requests > 0) {
    state.counters["radclient_req_per_s"] = theirs.per_second();
    state.counters["radclient_cpu_us_per_req"] = theirs.cpu_us();
  }
}
BENCHMARK(BM_PapFreeRadius)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// The client's own cost: a responder thread in this process answers at once.
void BM_PapInProcess(benchmark::State& state) {
  radtest::responder peer(radtest::accept_all(secret));
  radclient rc;
  rc.dict_builtin();
  rc.server_add("127.0.0.1", secret, peer.port(), peer.port(), 3, 2, 5);
  const double cpu0 = thread_cpu();
  for (auto _ : state)
    if (!serial_pap(rc, 1)) state.SkipWithError("a request was not accepted");
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_us_per_req"] = (thread_cpu() - cpu0) / double(state.iterations()) * 1e6;
}
BENCHMARK(BM_PapInProcess)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (ours.requests > 0 && theirs.requests > 0) {
    printf("\nSerial PAP against FreeRADIUS:  ours %.0f req/s, %.1f us CPU/req;  radclient %.0f req/s, %.1f us CPU/req\n",
           ours.per_second(), ours.cpu_us(), theirs.per_second(), theirs.cpu_us());
    printf("requests per second, ours / radclient: %.2f\n", ours.per_second() / theirs.per_second());
    printf("client CPU per request, ours / radclient: %.2f\n", ours.cpu_us() / theirs.cpu_us());
  }
  return 0;
}
