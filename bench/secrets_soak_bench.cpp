// Memory over a soak of changing secrets: servers, monitors and listeners whose secrets change
// every round, each round saved with "Write config" (which scrambles every secret it writes),
// against the same soak with secrets that never change. The resident size after the soak
// compared with the size after its first rounds shows whether the worker keeps anything of the
// secrets it no longer uses; the steady soak is the anchor, so allocator noise shows as the
// same on both sides.
//
// Usage: secrets_soak_bench [ROUNDS=300]
// Exit status 1 when the changing soak grew by more than GROWTH_SLACK_KIB beyond the anchor's
// growth: a loose bound that only a cache keeping every secret it ever saw goes past.
// Meaningful in a build without sanitizers (their quarantine holds freed memory for a while).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/aacontext.h"
#include "tarvix/tarvix.h"
#include "tests/support/tarvix_app.h"

namespace {

using tvtest::form;

constexpr int RECORDS = 50;        // of each kind
constexpr int WARMUP_ROUNDS = 20;  // the allocator settles; the first size is taken after it
constexpr long GROWTH_SLACK_KIB = 4096;

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A secret of the given round as long as a server secret may be, so that each kept one weighs.
std::string secret_of(int record, int round) {
  std::string s = "soak-" + std::to_string(record) + "-" + std::to_string(round) + "-";
  s.resize(TV_SECRET_MAX - 1, 'x');
  return s;
}

bool round_of(tvtest::app& app, int round) {
  for (int i = 0; i < RECORDS; i++) {
    const std::string server = "127.0.1." + std::to_string(i + 1);
    const std::string name = "r" + std::to_string(i);
    const std::string secret = secret_of(i, round);
    const std::string password = secret.substr(0, TV_PASSWORD_MAX);
    const std::string key = secret.substr(0, TV_AUTHKEY_MAX);
    if (app->set_server(
            form({{"name", server.c_str()}, {"secret", secret.c_str()}, {"authkey", key.c_str()}})
                .get()) != 0 ||
        app->set_scoreboard(form({{"name", name.c_str()}, {"password", password.c_str()}}).get()) !=
            0 ||
        app->set_listener(form({{"name", name.c_str()},
                                {"type", "1"},
                                {"ipaddr", "127.0.0.1"},
                                {"password", password.c_str()}})
                              .get()) != 0)
      return false;
  }
  return app->write_config() == 0;
}

// The resident sizes after the warm-up and after the soak; false when a round failed.
bool soak(int rounds, bool changing, long& before, long& after) {
  tvtest::app app;
  for (int r = 0; r < rounds; r++) {
    if (!round_of(app, changing ? r : 0)) {
      fprintf(stderr, "round %d failed: %s\n", r, app->get_error().c_str());
      return false;
    }
    if (r + 1 == WARMUP_ROUNDS) before = rss_kib();
  }
  after = rss_kib();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 300;
  if (rounds <= WARMUP_ROUNDS) {
    fprintf(stderr, "usage: secrets_soak_bench [ROUNDS > %d]\n", WARMUP_ROUNDS);
    return 2;
  }
  long steady_before = 0, steady_after = 0, changing_before = 0, changing_after = 0;
  if (!soak(rounds, false, steady_before, steady_after) ||
      !soak(rounds, true, changing_before, changing_after))
    return 1;
  const long steady = steady_after - steady_before, changing = changing_after - changing_before;
  printf("Soak of %d rounds, %d servers, monitors and listeners, one save a round\n", rounds,
         RECORDS);
  printf("  anchor, secrets unchanged:   %7ld KiB -> %7ld KiB (%+ld KiB)\n", steady_before,
         steady_after, steady);
  printf("  secrets changed every round: %7ld KiB -> %7ld KiB (%+ld KiB), %d distinct secrets\n",
         changing_before, changing_after, changing, rounds * RECORDS * 4);
  printf(
      "  end size, changing / anchor: %.2f  (goal about 1; growth beyond the anchor's <= %ld "
      "KiB)\n",
      double(changing_after) / double(steady_after ? steady_after : 1), GROWTH_SLACK_KIB);
  return changing - steady > GROWTH_SLACK_KIB ? 1 : 0;
}
