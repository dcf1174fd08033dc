// Start-up of the test client over data files of 1,000 and 10,000 configured servers, profiles
// (each with two attributes) and monitors: the construction of a load-only application object,
// which reads the four files and builds the engine's server list (its destruction is not
// timed). The 1,000 load is the anchor;
// after the table the time per record and the growth from 1,000 to 10,000 are printed (linear
// growth is 10), each size by its fastest of five repetitions.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "foundation/aacontext.h"
#include "foundation/registry.h"
#include "tarvix/tarvix.h"

namespace {

std::string scratch_dir() {
  static std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dfbench.XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  return dir;
}

void write_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) std::abort();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// A data directory with n servers (numeric addresses: no name service is asked), n profiles
// and n monitors, as the write page leaves them.
const std::string& datadir_for(int n) {
  static std::map<int, std::string> dirs;
  std::string& dir = dirs[n];
  if (!dir.empty()) return dir;
  dir = scratch_dir() + "/n" + std::to_string(n);
  if (mkdir(dir.c_str(), 0700) != 0) std::abort();
  std::string servers, profiles, monitors;
  for (int i = 0; i < n; i++) {
    const std::string address = "10." + std::to_string(i / 65536 % 256) + "." +
                                std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    const std::string p = "profile " + std::to_string(i);
    servers += address + "\tsecret" + std::to_string(i) + "\t1812\t1813\t2\t1\t3799\tkey\n";
    profiles += p + "\tP\t1\t1\t\xB3\t\xB3\t\xB3\t\n";
    profiles += p + "\tA\t1\t1\t0\tuser" + std::to_string(i) + "\t0\t\n";
    profiles += p + "\tA\t2\t32\t0\tSe\xC3\xB1or \xD0\xB1\xD0\xB2\t0\t\n";
    monitors += "monitor " + std::to_string(i) + "\t" + address + "\t" + p +
                "\tuser\tpw\t60\t30\t1\t120\t300\t\xB3\t\n";
  }
  write_file(dir + "/server", servers);
  write_file(dir + "/profile.dat", profiles);
  write_file(dir + "/monitor.dat", monitors);
  write_file(dir + "/listen.dat", "");
  return dir;
}

struct aa_deleter {
  void operator()(aaContext* aa) const { aa_free(aa); }
};

void BM_Load(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::unique_ptr<aaContext, aa_deleter> settings(aa_new(AA_NOCASE));
  aa_set(settings.get(), "tvdir", datadir_for(n).c_str(), AA_COPYVAL);
  registry reg(settings.get());
  for (auto _ : state) {
    auto t = std::make_unique<tarvix>(true, &reg);
    state.PauseTiming();
    if (t->servers.count() != n || t->scoreboards.count() != n)
      state.SkipWithError("not every record loaded");
    // Start-up meets fresh memory: what the load freed goes back to the system, so that a
    // small load does not run on pages an earlier iteration already touched.
    t.reset();
    malloc_trim(0);
    state.ResumeTiming();
  }
  state.counters["records"] = 3.0 * n;
}

BENCHMARK(BM_Load)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);

// The fastest repetition of each size: the one least disturbed by other work on the machine.
class FastestReporter : public RatioReporter {
public:
  std::map<std::string, double> fastest;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations <= 0) continue;
      const double ns = r.real_accumulated_time * 1e9 / double(r.iterations);
      auto it = fastest.find(r.benchmark_name());
      if (it == fastest.end() || ns < it->second) fastest[r.benchmark_name()] = ns;
    }
    RatioReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto at = [&](int n) {
    auto it = reporter.fastest.find("BM_Load/" + std::to_string(n) + "/repeats:5/real_time");
    return it == reporter.fastest.end() ? 0.0 : it->second;
  };
  const double small = at(1000), large = at(10000);
  std::printf("\n%-8s %12s %18s\n", "records", "load (ms)", "per record (us)");
  for (int n : {1000, 10000})
    std::printf("%-8d %12.1f %18.2f\n", 3 * n, at(n) / 1e6, at(n) / 1e3 / (3.0 * n));
  std::printf("growth 1,000 -> 10,000: %.2f (linear: 10; goal: at most 10, under 2 s)\n",
              small > 0 ? large / small : 0.0);
  benchmark::Shutdown();
  return 0;
}
