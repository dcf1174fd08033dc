// Dictionary file loading must grow linearly with the file: the 5k, 20k and 80k-line files
// should each take about four times as long as the one before (the ratios are printed at the
// end). The index rebuild that ends a clean load is also timed on its own: its tables hash
// keys to 16 bits, and the hash spreads names over far fewer values than that, so beyond some
// ten thousand attributes lookups meet more collisions and the rebuild grows faster than the
// file. Also the cost of a name-cache hit (checkout and checkin) at 1 and 8 threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "radclient/dnscache.h"
#include "radclient/radclient.h"

namespace {

// A dictionary file of about `lines` lines: a vendor every 50 lines, attributes named by
// vendor name, values by attribute name, and every tenth attribute redefined under a new name.
std::string make_file(int lines) {
  std::string path =
      "/tmp/dictionary_bench." + std::to_string(getpid()) + "." + std::to_string(lines);
  FILE* f = fopen(path.c_str(), "w");
  int vendor = 0, attr = 0, written = 0;
  while (written < lines) {
    if (written % 50 == 0) {
      vendor++;
      attr = 0;
      fprintf(f, "VENDOR Vendor-%d %d\n", vendor, 10000 + vendor);
      written++;
      continue;
    }
    attr++;
    fprintf(f, "ATTRIBUTE V%d-Attribute-%d %d integer Vendor-%d\n", vendor, attr, attr, vendor);
    fprintf(f, "VALUE V%d-Attribute-%d Value-One 1 Vendor-%d\n", vendor, attr, vendor);
    fprintf(f, "VALUE V%d-Attribute-%d Value-Two 2 Vendor-%d\n", vendor, attr, vendor);
    written += 3;
    if (attr % 10 == 0) {
      fprintf(f, "ATTRIBUTE V%d-Renamed-%d %d integer Vendor-%d\n", vendor, attr, attr, vendor);
      written++;
    }
  }
  fclose(f);
  return path;
}

void BM_DictionaryLoad(benchmark::State& state) {
  std::string path = make_file(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto* rc = new radclient;
    rc->dict_builtin();
    state.ResumeTiming();
    if (rc->dict_add(path.c_str()) != 0) state.SkipWithError(rc->get_error());
    benchmark::DoNotOptimize(rc->vendors());
    state.PauseTiming();
    delete rc;
    state.ResumeTiming();
  }
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DictionaryLoad)->Arg(5000)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);

// The index rebuild alone, which a clean load ends with.
void BM_DictionaryIndex(benchmark::State& state) {
  std::string path = make_file(static_cast<int>(state.range(0)));
  radclient rc;
  rc.dict_builtin();
  if (rc.dict_add(path.c_str()) != 0) state.SkipWithError(rc.get_error());
  unlink(path.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(rc.dict_index());
}
BENCHMARK(BM_DictionaryIndex)->Arg(5000)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);

dnscache hit_cache;

void BM_NameCacheHit(benchmark::State& state) {
  const char* err;
  if (state.thread_index() == 0)
    hit_cache.lookup_checkin(hit_cache.lookup_checkout("127.0.0.1", 1812, &err));
  for (auto _ : state) {
    const addrinfo* ai = hit_cache.lookup_checkout("127.0.0.1", 1812, &err);
    benchmark::DoNotOptimize(ai);
    hit_cache.lookup_checkin(ai);
  }
}
BENCHMARK(BM_NameCacheHit)->Threads(1)->Threads(8)->UseRealTime();

// Prints, after the usual table, how much longer each dictionary load took than the last.
class GrowthReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_name.function_name.rfind("BM_Dictionary", 0) == 0 &&
          r.run_type == Run::RT_Iteration)
        times_[r.run_name.function_name][std::stol(r.run_name.args)] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, sizes] : times_) {
      double last = 0;
      long last_lines = 0;
      for (const auto& [lines, time] : sizes) {
        if (last > 0)
          printf("%s %ld -> %ld lines: %.2fx the time (linear: %.0fx)\n", name.c_str(), last_lines,
                 lines, time / last, static_cast<double>(lines) / static_cast<double>(last_lines));
        last = time;
        last_lines = lines;
      }
    }
  }

private:
  std::map<std::string, std::map<long, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  GrowthReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
