// MD5 throughput on 1 MiB buffers, set against the OpenSSL figure measured in the same run
// (`openssl speed -bytes 16384 -seconds 1 md5`). The goal is to stay within 1.5x of it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/md5.h"

namespace {

const size_t kBufferSize = 1 << 20;

void BM_Md5_1MiB(benchmark::State& state) {
  std::vector<unsigned char> data(kBufferSize);
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  unsigned char digest[16];
  for (auto _ : state) {
    md5(digest, data.data(), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferSize);
}
BENCHMARK(BM_Md5_1MiB);

// Keeps the console output and remembers the rate of the MD5 run.
class RateReporter : public benchmark::ConsoleReporter {
public:
  double bytes_per_second = 0;
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& run : reports) {
      auto it = run.counters.find("bytes_per_second");
      if (run.run_type == Run::RT_Iteration && it != run.counters.end())
        bytes_per_second = it->second.value;
    }
    ConsoleReporter::ReportRuns(reports);
  }
};

// Bytes per second of OpenSSL's MD5, or 0 when the tool cannot be run. Its result line reads
// "md5  630063.10k": thousands of bytes per second for the one block size asked for.
double openssl_md5_rate() {
  FILE* p = popen("openssl speed -bytes 16384 -seconds 1 md5 2>/dev/null", "r");
  if (!p) return 0;
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name, figure;
    if (!(words >> name >> figure) || name != "md5") continue;
    char* end = nullptr;
    const double value = std::strtod(figure.c_str(), &end);
    if (end != figure.c_str() && *end == 'k') return value * 1000;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double openssl = openssl_md5_rate();
  if (reporter.bytes_per_second <= 0) return 0;
  std::printf("md5: %.1f MB/s\n", reporter.bytes_per_second / 1e6);
  if (openssl <= 0) {
    std::printf("openssl speed md5: not available\n");
    return 0;
  }
  const double ratio = openssl / reporter.bytes_per_second;
  std::printf("openssl md5 (16384-byte blocks): %.1f MB/s\n", openssl / 1e6);
  std::printf("openssl / md5: %.2fx (%s the 1.5x goal)\n", ratio,
              ratio <= 1.5 ? "within" : "outside");
  return 0;
}
