// Call records through the Asterisk listener and the accounting queue:
//   - Cdr blocks per second from a scripted manager interface into a private FreeRADIUS
//     (generated from tests/e2e/radius/), beside FreeRADIUS's radclient sending the same
//     accounting request with -c N -p 1 in the same run; the ratio is printed at the end;
//   - the memory the queue holds per request while the server is silent, against the size
//     of the request's packet.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/freeradius_anchor.h"
#include "foundation/aacontext.h"
#include "tarvix/tarvix.h"
#include "tests/support/ami_peer.h"
#include "tests/support/tarvix_app.h"
#include "tests/support/tempdir.h"

// Measures how fast call records pass through a listener to a RADIUS server, and how much memory
// requests take while they wait. The first bench sends rounds of 500 records from a scripted peer,
// waits until the listener has counted them and has none pending, then times radclient on as many
// requests. The second fills the queue of an application that sends nothing and divides the growth
// of the heap by the number of requests. Both leave their figures in file-level variables, which
// main prints after the runs.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

using tvtest::form;

// Shared by the FreeRADIUS instance, the application's server entry and radclient, which must
// agree on it.
const char* const secret = "bench-Secret";
constexpr int round_size = 500;  // call records per round, for each client

// Totals over the rounds. The rate divides by wall, so callers first check that requests is above
// zero.
struct measured {
  double wall = 0, requests = 0;
  double per_second() const { return requests / wall; }
};
// Reset when the call record bench starts its rounds, so main prints the figures of its last run.
measured ours, theirs;
double queue_bytes_per_request = 0, packet_bytes = 0;

// The monotonic clock is not moved when the system time is set, so differences stay valid.
double wall() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The weak symbol is null unless a sanitizer runtime is linked in. That runtime replaces malloc,
// and glibc's own count would then miss the allocations.
size_t allocated() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  return mallinfo2().uordblks;
}

// Builds one event block, ended by an empty line. Sources repeat after 100 records and
// destinations after 50, but the channel and UniqueID carry n itself: 107 gives source 1007,
// destination 2007 and UniqueID 1765962000.107.
std::string cdr(int n) {
  const std::string src = std::to_string(1000 + n % 100), dst = std::to_string(2000 + n % 50);
  return "Event: Cdr\r\nPrivilege: cdr,all\r\nAccountCode: \r\nSource: " + src +
         "\r\nDestination: " + dst +
         "\r\nDestinationContext: from-internal\r\nCallerID: \"Caller " + src + "\" <" + src +
         ">\r\nChannel: SIP/" + src + "-0000" + std::to_string(n) + "\r\nDestinationChannel: SIP/" +
         dst + "-00000002\r\nLastApplication: Dial\r\nLastData: SIP/" + dst +
         "\r\nStartTime: 2026-12-17 09:00:00\r\nAnswerTime: 2026-12-17 09:00:05\r\nEndTime: "
         "2026-12-17 "
         "09:00:47\r\nDuration: 47\r\nBillableSeconds: 42\r\nDisposition: ANSWERED\r\nAMAFlags: "
         "DOCUMENTATION\r\nUniqueID: 1765962000." +
         std::to_string(n) + "\r\nUserField: \r\n\r\n";
}

// The standard-attribute template of the test client's Asterisk listeners.
void standard_profile(tarvix* app) {
  // Attribute 87 enters the dictionary before the profile below refers to it.
  app->rc->dict_add("NAS-Port-Id", 87, 0, DICT_TYPE_STRING);
  app->rc->dict_index();
  app->set_profile(form({{"name", "ast"}, {"role", "128"}, {"astevent", "Cdr"}}).get());
  // Attribute numbers with their values. A dollar sign marks a variable, and the memory bench
  // passes several of these by the same names without the sign; the rest are constants.
  const std::pair<const char*, const char*> attrs[] = {
      {"1", "$listenusername"},   {"31", "$listencallerid"},
      {"30", "$listendnis"},      {"44", "$sessionid"},
      {"46", "$BillableSeconds"}, {"61", "5"},
      {"87", "$Channel"},         {"40", "2"},
      {"4", "$listenipaddress"}};
  for (const auto& [id, value] : attrs)
    app->set_profile(
        form({{"name", "ast"}, {"attrname", "ident"}, {"attributeid", id}, {"data", value}}).get());
}

// Reads one of the listener's counters under the lock. A missing listener gives -1, which cannot
// be taken for a count.
int listener_count(tarvix* app, bool pending) {
  std::lock_guard<std::mutex> hold(app->listeners_lock);
  const listener* l = app->listeners.find("pbx");
  return l ? (pending ? l->pending : l->total) : -1;
}

bool radclient_run(const std::string& request, uint16_t port, int count) {
  const std::string target = "127.0.0.1:" + std::to_string(port);
  const std::string n = std::to_string(count);
  return anchor::radclient_ok({"-q", "-c", n, "-p", "1", "-f", request, target, "acct", secret});
}

void BM_CdrIntoFreeRadius(benchmark::State& state) {
  testsupport::TempDir dir;
  const auto server = anchor::start_freeradius(state, dir.path(), secret);
  if (!server) return;
  // Without radclient only our side is timed; theirs.requests then stays 0, which leaves out both
  // the counter and the ratio in main.
  const bool baseline = anchor::radclient_present();
  const std::string request = dir.file("request");
  std::ofstream(request)
      << "User-Name = \"1001\", Calling-Station-Id = \"1001\", Called-Station-Id = \"2001\", "
         "Acct-Session-Id = \"1797499206C1dar\", Acct-Session-Time = 42, NAS-Port-Type = 5, "
         "NAS-Port-Id = \"SIP/1001-00001\", Acct-Status-Type = 2, NAS-IP-Address = 127.0.0.1\n";
  testsupport::ami_peer peer("bench-ami");
  tvtest::app app(true);
  app->rc->server_add("127.0.0.1", secret, server->auth_port, server->acct_port, 0, RA_ROLE_ACCT, 2,
                      5);
  // The profile comes first because the listener set below names it.
  standard_profile(&app.t);
  const std::string port = std::to_string(peer.port());
  app->set_listener(form({{"name", "pbx"},
                          {"type", "1"},
                          {"profile", "ast"},
                          {"ipaddr", "127.0.0.1"},
                          {"port", port.c_str()},
                          {"login", "admin"},
                          {"password", "bench-ami"},
                          {"retries", "3"}})
                        .get());
  // Records are sent only after the login, when there is a session to read them.
  if (!peer.wait([&] { return peer.logins().size() == 1; })) {
    state.SkipWithError("the listener did not log in");
    return;
  }
  // Runs on across rounds because it is compared with the listener's running total: the second
  // round waits for 1000, not 500.
  int sent = 0;
  ours = theirs = measured{};
  for (auto _ : state) {
    // Built before the clock starts, so making the text is not timed.
    std::string records;
    for (int i = 0; i < round_size; i++) records += cdr(sent + i);
    sent += round_size;
    double w0 = wall();
    peer.send({records});
    // Both conditions are needed: the total alone could be reached while requests are still
    // pending. The polling step can add some 200 us to a round.
    while (listener_count(&app.t, false) < sent || listener_count(&app.t, true) > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double w = wall() - w0;
    ours.wall += w;
    ours.requests += round_size;
    // Only the listener's part is reported as the iteration's time; the radclient run that follows
    // stays out of it.
    state.SetIterationTime(w);
    if (!baseline) continue;
    w0 = wall();
    // One process sends the whole round, so its start-up is paid once per 500 requests.
    if (!radclient_run(request, server->acct_port, round_size))
      state.SkipWithError("radclient failed");
    theirs.wall += wall() - w0;
    theirs.requests += round_size;
  }
  state.SetItemsProcessed(int64_t(ours.requests));
  if (theirs.requests > 0) state.counters["radclient_req_per_s"] = theirs.per_second();
  // The listeners are removed under their lock while the peer still exists; it was declared before
  // the app and so is destroyed after it.
  std::lock_guard<std::mutex> hold(app->listeners_lock);
  app->listeners.clear();
}
BENCHMARK(BM_CdrIntoFreeRadius)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

// Requests queued for a server that never answers: what the queue holds per request.
void BM_QueueMemorySilent(benchmark::State& state) {
  const int count = int(state.range(0));
  for (auto _ : state) {
    tvtest::app app;  // no queue thread: nothing is sent, everything stays queued
    standard_profile(&app.t);
    app->set_listener(
        form({{"name", "pbx"}, {"type", "0"}, {"profile", "ast"}, {"retries", "3"}}).get());
    const std::string block = cdr(7);
    // Read after the profile and listener are set up, so their memory is not charged to the
    // requests.
    const size_t before = allocated();
    for (int i = 0; i < count; i++) {
      // Released at the end of each pass, so the second reading does not include these variables.
      auto vars = form({{"Source", "1001"},
                        {"Destination", "2002"},
                        {"DestinationContext", "from-internal"},
                        {"Channel", "SIP/1001-00000001"},
                        {"BillableSeconds", "42"},
                        {"listenipaddress", "127.0.0.1"},
                        {"listenusername", "1001"},
                        {"listencallerid", "1001"},
                        {"listendnis", "2002"}});
      app->acctq_add("pbx", vars.get(), nullptr);
    }
    const size_t after = allocated();
    // Spread over 100000 requests, fixed costs hardly show: growth of 80,000,000 bytes would give
    // 800 each.
    queue_bytes_per_request = double(after - before) / count;
    // The wire size of one such request.
    unsigned char packet[radclient::packet_max];
    // Encoding starts behind the 20-byte RADIUS header, so the final position is the length of the
    // whole packet.
    int pos = 20;
    unsigned char vector[16] = {};
    std::lock_guard<std::mutex> hold(app->acctq_lock);
    // The queued requests are made from the same values, so one entry gives the size for the rest.
    const acctq_entry* e = app->acctq.find("1:pbx");
    if (e) app->rc->radius_encode(e->list, secret, vector, packet, sizeof packet, &pos);
    packet_bytes = pos;
    state.counters["queued"] = app->acctq.count();
  }
  state.counters["bytes_per_request"] = queue_bytes_per_request;
  state.counters["packet_bytes"] = packet_bytes;
}
BENCHMARK(BM_QueueMemorySilent)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both sides must have run, or a rate would divide by zero; a filter or a missing radclient
  // leaves one empty.
  if (ours.requests > 0 && theirs.requests > 0) {
    printf("\nCall records into FreeRADIUS: ours %.0f records/s; radclient %.0f req/s\n",
           ours.per_second(), theirs.per_second());
    printf("requests per second, ours / radclient: %.2f\n",
           ours.per_second() / theirs.per_second());
  }
  // Zero means that the memory bench did not run. As an example, 1200 bytes held for a 150-byte
  // packet print a ratio of 8.0.
  if (packet_bytes > 0)
    printf("queue memory per silent request: %.0f bytes; packet %.0f bytes; ratio %.1f\n",
           queue_bytes_per_request, packet_bytes, queue_bytes_per_request / packet_bytes);
  return 0;
}
