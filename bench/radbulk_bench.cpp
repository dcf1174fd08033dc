// Accounting requests through the bulk engine at concurrency 255:
//   - against a private FreeRADIUS (generated from tests/e2e/radius/, its accounting receive
//     buffer raised so that a burst of 255 is not dropped), beside FreeRADIUS's own radclient
//     sending the same requests with -p 255 in the same run; the ratio of requests per second
//     is printed at the end. radclient's handling of its request file grows faster than the
//     file, so it gets each round as files of 2,000 requests, one run per file: the ratio
//     then compares exchanges, not radclient's file parser;
//   - against a trivial responder in this process: the engine's ceiling;
//   - the resident set size over 1,000,000 requests, which must stay flat.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench/freeradius_anchor.h"
#include "foundation/md5.h"
#include "radclient/radclient.h"
#include "tests/support/tempdir.h"

namespace {

const char* const secret = "bench-Secret";
constexpr int round_size = 20000;  // requests per round, for each client
// radclient took 0.3 s for a file of 2,000 requests and 24 s for one of 20,000 (-p 32); at
// this size its runs grow with the requests alone.
constexpr int anchor_file_size = 2000;
constexpr int anchor_files = round_size / anchor_file_size;
constexpr int concurrency = 255;

double wall() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

long rss_kib() {
  long pages = 0, resident = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Request n carries Acct-Session-Id "bulk-" and n in ten digits; the node's text is
// rewritten in place, so the caller allocates nothing per request.
struct source {
  radclient* rc = nullptr;
  VALUE_PAIR* list = nullptr;
  VALUE_PAIR* session = nullptr;
  long next = 0, answered = 0, other = 0;
  long rss_first = 0, rss_max = 0;  // sampled every 100,000 answers when watching
  bool watch_rss = false;

  explicit source(radclient& client) : rc(&client) {
    rc->vp_append_num(list, 0, 40, 1);
    rc->vp_append(list, 0, 44, "bulk-0000000000");
    session = radclient::vp_find(list, 0, 44);
  }
  ~source() { vp_free(list); }
  static std::string session_id(long n) {
    char id[32];
    snprintf(id, sizeof id, "bulk-%010ld", n);
    return id;
  }
  static void on_request(radclient* rc, RA_PARMS* slot, void* user) {
    auto* s = static_cast<source*>(user);
    const std::string id = session_id(++s->next);
    memcpy(s->session->data, id.data(), id.size());
    rc->tx_acct(slot, nullptr, s->list, nullptr);
  }
  static void on_response(RA_PARMS*, void* user, void*, RA_RESPONSE* r) {
    auto* s = static_cast<source*>(user);
    if (r->result == RA_RESULT_ACCEPT)
      s->answered++;
    else
      s->other++;
    if (s->watch_rss && (s->answered + s->other) % 100000 == 0) {
      const long rss = rss_kib();
      if (!s->rss_first) s->rss_first = rss;
      if (rss > s->rss_max) s->rss_max = rss;
    }
  }
};

// A trivial accounting server in this process: every request gets a bare signed
// Accounting-Response at once, and nothing is kept.
class trivial_peer {
public:
  trivial_peer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int buffer = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~trivial_peer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

private:
  void run() {
    unsigned char buf[4096];
    const size_t secret_len = strlen(secret);
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 20) continue;
      unsigned char answer[20] = {5, buf[1], 0, 20};
      memcpy(answer + 4, buf + 4, 16);
      md5_context ctx;
      md5_init(&ctx);
      md5_update(&ctx, answer, 20);
      md5_update(&ctx, secret, unsigned(secret_len));
      md5_final(answer + 4, &ctx);
      sendto(fd_, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct measured {
  double wall = 0, requests = 0;
  double per_second() const { return requests / wall; }
};
measured ours, theirs, ceiling;
long rss_first = 0, rss_last = 0, rss_max = 0;

// The same requests for FreeRADIUS's radclient: one per Acct-Session-Id, blank-line separated.
void write_requests(const std::string& path, long first, int count) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return;
  for (long n = first; n < first + count; n++)
    fprintf(f, "Acct-Status-Type = Start\nAcct-Session-Id = \"%s\"\n\n",
            source::session_id(n).c_str());
  fclose(f);
}

bool radclient_run(const std::string& requests, uint16_t port) {
  const std::string target = "127.0.0.1:" + std::to_string(port);
  return anchor::radclient_ok(
      {"-q", "-p", "255", "-r", "1", "-t", "5", "-f", requests, target, "acct", secret});
}

int run(radclient& rc, source& s, int count) {
  std::atomic<bool> stop{false};
  char error[1024];
  return rc.run_async(5, concurrency, count, 0, stop, source::on_request, source::on_response, &s,
                      error, sizeof error);
}

// Each iteration is one round of ours followed by one round of radclient on the same
// requests against the same private FreeRADIUS (normal threaded mode): ours in one run,
// radclient's in runs of anchor_file_size requests, one after the other.
void BM_BulkFreeRadius(benchmark::State& state) {
  testsupport::TempDir dir;
  const auto server = anchor::start_freeradius(state, dir.path(), secret);
  if (!server) return;
  const bool baseline = anchor::radclient_present();
  radclient rc;
  rc.dict_builtin();
  rc.server_add("127.0.0.1", secret, server->auth_port, server->acct_port, 3, 0, 5);
  source s(rc);
  ours = theirs = measured{};
  const std::string requests = dir.file("requests");
  for (auto _ : state) {
    const long first = s.next + 1;
    const long answered = s.answered;
    double w0 = wall();
    if (run(rc, s, round_size) != 0) state.SkipWithError("the run failed");
    if (s.answered - answered != round_size)
      fprintf(stderr, "round: %ld of %d answered\n", s.answered - answered, round_size);
    const double w = wall() - w0;
    ours.wall += w;
    ours.requests += round_size;
    state.SetIterationTime(w);
    if (!baseline) continue;
    for (int k = 0; k < anchor_files; k++)
      write_requests(requests + std::to_string(k), first + long(k) * anchor_file_size,
                     anchor_file_size);
    w0 = wall();
    for (int k = 0; k < anchor_files; k++)
      if (!radclient_run(requests + std::to_string(k), server->acct_port)) {
        state.SkipWithError("radclient failed");
        break;
      }
    theirs.wall += wall() - w0;
    theirs.requests += round_size;
  }
  state.SetItemsProcessed(int64_t(ours.requests));
  if (theirs.requests > 0) state.counters["radclient_req_per_s"] = theirs.per_second();
}
BENCHMARK(BM_BulkFreeRadius)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The engine's ceiling: a responder thread in this process answers at once.
void BM_BulkInProcess(benchmark::State& state) {
  trivial_peer peer;
  radclient rc;
  rc.dict_builtin();
  rc.server_add("127.0.0.1", secret, peer.port(), peer.port(), 3, 0, 5);
  source s(rc);
  ceiling = measured{};
  for (auto _ : state) {
    const double w0 = wall();
    if (run(rc, s, round_size) != 0) state.SkipWithError("the run failed");
    ceiling.wall += wall() - w0;
    ceiling.requests += round_size;
  }
  state.SetItemsProcessed(int64_t(ceiling.requests));
}
BENCHMARK(BM_BulkInProcess)->Iterations(10)->Unit(benchmark::kMillisecond);

// Resident set size over 1,000,000 requests in one run against the in-process responder.
void BM_BulkRss(benchmark::State& state) {
  trivial_peer peer;
  radclient rc;
  rc.dict_builtin();
  rc.server_add("127.0.0.1", secret, peer.port(), peer.port(), 3, 0, 5);
  for (auto _ : state) {
    source s(rc);
    s.watch_rss = true;
    if (run(rc, s, 1000000) != 0) state.SkipWithError("the run failed");
    rss_first = s.rss_first;
    rss_max = s.rss_max;
    rss_last = rss_kib();
    state.counters["answered"] = double(s.answered);
  }
  state.counters["rss_first_kib"] = double(rss_first);
  state.counters["rss_max_kib"] = double(rss_max);
}
BENCHMARK(BM_BulkRss)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (ours.requests > 0 && theirs.requests > 0) {
    printf(
        "\nAccounting at concurrency 255 against FreeRADIUS:  ours %.0f req/s (%d per run);  "
        "radclient -p 255 %.0f req/s (files of %d, one run each)\n",
        ours.per_second(), round_size, theirs.per_second(), anchor_file_size);
    printf("requests per second, ours / radclient: %.2f\n",
           ours.per_second() / theirs.per_second());
  }
  if (ceiling.requests > 0)
    printf("against a trivial responder (ceiling): %.0f req/s\n", ceiling.per_second());
  if (rss_first > 0)
    printf(
        "RSS over 1,000,000 requests: %ld KiB at 100,000, at most %ld KiB, %ld KiB at the end "
        "(growth %ld KiB)\n",
        rss_first, rss_max, rss_last, rss_max - rss_first);
  return 0;
}
