// RSA private-key generation of the certificate wizard (key made, PEM written to a new 0600
// file) at 2048 and 4096 bits, set against `openssl genpkey` with the same library in the
// same run. The command line pays for starting a process each time, which is small beside
// the prime search at these sizes. The prime search takes very different times from key to
// key (two runs of 12 keys of 4096 bits through the very same calls came out 1.6 s and
// 2.8 s a key), hence the many keys per size; even so the ratio is good to about +-25%.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "velmoor/certwiz.h"

namespace {

std::string scratch_dir() {
  char tmpl[] = "/tmp/certwiz_bench.XXXXXX";
  return mkdtemp(tmpl) ? tmpl : "/tmp";
}

const std::string& dir() {
  static const std::string d = scratch_dir();
  return d;
}

void BM_certwiz_genkey(benchmark::State& state) {
  const std::string file = dir() + "/wizard.key";
  for (auto _ : state) {
    if (certwiz_genkey(file.c_str(), int(state.range(0))) != 0)
      state.SkipWithError("certwiz_genkey failed");
    state.PauseTiming();
    unlink(file.c_str());
    state.ResumeTiming();
  }
}

void BM_openssl_genpkey(benchmark::State& state) {
  const std::string file = dir() + "/openssl.key";
  const std::string cmd =
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(state.range(0)) +
      " -out " + file + " 2>/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("openssl genpkey failed");
    state.PauseTiming();
    unlink(file.c_str());
    state.ResumeTiming();
  }
}

BENCHMARK(BM_certwiz_genkey)
    ->Arg(2048)
    ->Iterations(40)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_openssl_genpkey)
    ->Arg(2048)
    ->Iterations(40)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_certwiz_genkey)
    ->Arg(4096)
    ->Iterations(24)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_openssl_genpkey)
    ->Arg(4096)
    ->Iterations(24)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Keeps the console output and remembers the time per key of every run.
class TimeReporter : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> seconds;  // "BM_name/bits" -> seconds per key
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& run : reports)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        const std::string name = run.benchmark_name();
        seconds[name.substr(0, name.find('/', name.find('/') + 1))] =
            run.real_accumulated_time / double(run.iterations);
      }
    ConsoleReporter::ReportRuns(reports);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  rmdir(dir().c_str());

  for (const char* bits : {"2048", "4096"}) {
    const auto ours = reporter.seconds.find(std::string("BM_certwiz_genkey/") + bits);
    const auto theirs = reporter.seconds.find(std::string("BM_openssl_genpkey/") + bits);
    if (ours == reporter.seconds.end() || theirs == reporter.seconds.end()) {
      std::printf("%s bits: no ratio (a run failed or was filtered out)\n", bits);
      continue;
    }
    std::printf(
        "%s bits: certwiz_genkey %.0f ms, openssl genpkey %.0f ms, certwiz / openssl: %.2fx\n",
        bits, ours->second * 1e3, theirs->second * 1e3, ours->second / theirs->second);
  }
  return 0;
}
