// A run of repeated requests from the test page, through the test client's own web server and
// curl, against an instant responder on loopback; beside it, in the same run, the client
// engine sending the same requests one at a time without any page. Prints both rates, their
// ratio and the process's peak memory before and after the page run (the page streams its
// output, so a long run should not raise it).
//
// Usage: tvtestpage_bench [REQUESTS=100000]. Meaningful in a build without sanitizers.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/instant_accept.h"
#include "bench/udp_pingpong.h"
#include "tarvix/tarvix.h"
#include "tests/support/tarvix_app.h"
#include "tests/support/tarvix_web.h"

namespace {

const char* const secret = "bench-Secret";

size_t accept_all(const unsigned char* in, size_t n, unsigned char* out) {
  return instant_accept(in, n, out, secret);
}

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::max(2L, atol(argv[1])) : 100000;
  pingpong::peer<size_t (*)(const unsigned char*, size_t, unsigned char*)> peer(accept_all);
  tvtest::web w;
  if (!w.server) {
    fprintf(stderr, "web server did not start\n");
    return 1;
  }
  const std::string port = std::to_string(peer.port());
  w.app->set_server(tvtest::form({{"name", "127.0.0.1"},
                                  {"secret", secret},
                                  {"authport", port.c_str()},
                                  {"timeout", "3"},
                                  {"retries", "1"}})
                        .get());
  w.app->set_profile(tvtest::form({{"name", "pap"}, {"role", "1"}, {"authmethod", "1"}}).get());
  w.app->set_profile(tvtest::form({{"name", "pap"},
                                   {"attrname", "ident"},
                                   {"attributeid", "44"},
                                   {"vendorid", "0"},
                                   {"data", "$sessionid"}})
                         .get());

  // The engine alone: the same list built and sent one request at a time.
  double start = pingpong::now();
  long accepted = 0;
  for (long i = 0; i < count; i++) {
    VALUE_PAIR* list = w.app->profile2vp("pap", nullptr);
    RA_RESPONSE* r = w.app->rc->auth("127.0.0.1", "alice", "pw", PROFILE_AUTH_PAP, list);
    if (r && r->result == RA_RESULT_ACCEPT) accepted++;
    radclient::noresponse(r);
    vp_free(list);
  }
  const double engine = double(count) / (pingpong::now() - start);
  const long before = peak_kib();

  const std::string n = std::to_string(count);
  start = pingpong::now();
  std::string page = w.curl("/tarvix", tvtest::post({{"state", "ok"},
                                                     {"profile", "pap"},
                                                     {"hostname", "127.0.0.1"},
                                                     {"iterations", n.c_str()},
                                                     {"Login", "alice"},
                                                     {"Password", "pw"},
                                                     {"continue", "1"}}));
  const double pagerate = double(count) / (pingpong::now() - start);
  const long after = peak_kib();
  const std::string total = "to " + n + " [%100.00]";
  const bool complete = page.find(total) != std::string::npos &&
                        page.find("[Good:" + n + " Bad:0 Timeout:0 Error:0]") != std::string::npos;

  printf("%ld PAP requests to an instant responder on loopback\n", count);
  printf("  engine alone, serial:       %8.0f req/s (%ld accepted)\n", engine, accepted);
  printf("  test page run through HTTP: %8.0f req/s (%s)\n", pagerate,
         complete ? "all accepted" : "INCOMPLETE");
  printf("requests per second, test page / engine: %.2f\n", pagerate / engine);
  printf(
      "peak memory of the process: %ld KiB before the page run, %ld KiB after (page output %zu "
      "bytes)\n",
      before, after, page.size());
  return complete ? 0 : 1;
}
