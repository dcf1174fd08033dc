// aaContext insert and lookup beside std::unordered_map<std::string, ...>; after the runs a
// summary prints aaContext's time per operation as a multiple of the standard map's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/aacontext.h"

namespace {

// Times filling and searching an aaContext and a std::unordered_map with the same strings. Here
// the key list of a size is built once and cached, so the benches of that size share it; the
// stored values point into those strings, which stay put because the cached vectors are not
// changed once filled. The reporter collects the time per iteration under each run's name, and
// main has it print the ratios once the runs are over.
const std::vector<std::string>& keys(size_t n) {
  static std::map<size_t, std::vector<std::string>> cache;
  auto& v = cache[n];
  if (v.empty()) {
    v.reserve(n);
    for (size_t i = 0; i < n; i++) v.push_back("Setting" + std::to_string(i * 7919));
  }
  return v;
}

// The lookup order differs from the insert order so that lookups do not walk memory in step.
std::vector<const std::string*> shuffled(const std::vector<std::string>& k) {
  // These point into k's strings, so k must outlive the result; the cached lists do.
  std::vector<const std::string*> p;
  for (const auto& s : k) p.push_back(&s);
  // The fixed seed gives both lookup benches the same order for a given size.
  std::shuffle(p.begin(), p.end(), std::mt19937(42));
  return p;
}

void BM_aa_insert(benchmark::State& state) {
  const auto& k = keys(state.range(0));
  for (auto _ : state) {
    aaContext* aa = aa_new(0);
    for (const auto& s : k) aa_set(aa, s.c_str(), s.c_str(), AA_COPYKEY);
    benchmark::DoNotOptimize(aa_count(aa));
    // Freeing is kept out of the time, so the figure covers creation and inserts alone.
    state.PauseTiming();
    aa_free(aa);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * k.size());
}

void BM_umap_insert(benchmark::State& state) {
  const auto& k = keys(state.range(0));
  for (auto _ : state) {
    auto* m = new std::unordered_map<std::string, const void*>;
    // Each new key is copied into the map as a std::string, while the value stays a pointer into
    // the cached list.
    for (const auto& s : k) (*m)[s] = s.c_str();
    benchmark::DoNotOptimize(m->size());
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * k.size());
}

void BM_aa_lookup(benchmark::State& state) {
  const auto& k = keys(state.range(0));
  aaContext* aa = aa_new(0);
  // Filled before the timed loop, so only the searches count.
  for (const auto& s : k) aa_set(aa, s.c_str(), s.c_str(), 0);
  auto order = shuffled(k);
  for (auto _ : state)
    for (const auto* s : order) benchmark::DoNotOptimize(aa_get(aa, s->c_str()));
  state.SetItemsProcessed(state.iterations() * k.size());
  aa_free(aa);
}

void BM_umap_lookup(benchmark::State& state) {
  const auto& k = keys(state.range(0));
  std::unordered_map<std::string, const void*> m;
  for (const auto& s : k) m[s] = s.c_str();
  auto order = shuffled(k);
  for (auto _ : state)
    for (const auto* s : order) benchmark::DoNotOptimize(m.find(*s));
  state.SetItemsProcessed(state.iterations() * k.size());
}

// Gives 1000, 10000, 100000 and 1000000 keys. The loop in summary steps through the same sizes and
// must change with them.
#define SIZES RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_aa_insert)->SIZES;
BENCHMARK(BM_umap_insert)->SIZES;
BENCHMARK(BM_aa_lookup)->SIZES;
BENCHMARK(BM_umap_lookup)->SIZES;

// Console output as usual, remembering each run's time per iteration for the summary.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Failed runs and aggregates are left out; a later run of the same name replaces the earlier
    // one.
    for (const auto& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }

  void summary() const {
    std::printf("\naaContext time / unordered_map time (below 1: aaContext faster)\n");
    std::printf("%-8s %10s %10s\n", "keys", "insert", "lookup");
    for (long n = 1000; n <= 1000000; n *= 10) {
      std::printf("%-8ld %10s %10s\n", n, ratio("insert", n).c_str(), ratio("lookup", n).c_str());
    }
  }

private:
  // Finds both runs by name, such as BM_aa_insert/1000 and BM_umap_insert/1000. Both are in
  // microseconds, so the unit cancels: 50 against 100 gives "0.50". A run that is missing, for
  // instance filtered out, gives "-".
  std::string ratio(const char* op, long n) const {
    auto aa = times_.find(std::string("BM_aa_") + op + "/" + std::to_string(n));
    auto um = times_.find(std::string("BM_umap_") + op + "/" + std::to_string(n));
    if (aa == times_.end() || um == times_.end() || um->second <= 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", aa->second / um->second);
    return buf;
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.summary();
  benchmark::Shutdown();
  return 0;
}
