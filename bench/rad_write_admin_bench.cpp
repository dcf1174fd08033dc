// The write action's latency with 1, 15 and 43 pending keys on a 4 KB and a 1 MB
// radiusd.ini, beside its floor: a loop that copies the file to a temporary file (with
// fsync) and renames it over the original, as many times as the write rewrites it (the
// pending keys and "LastSave"). No validation runs: this is the cost of the write itself.
// The ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "foundation/registry.h"
#include "velmoor/radactions.h"
#include "web/wc_testpage.h"

namespace {

std::string scratch_dir() {
  static std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/writebench.XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  return dir;
}

// A settings file of about `size` bytes: other sections first, then the RADIUS server's
// section with the keys the benchmark writes.
std::string make_file(size_t size, const std::string& name) {
  std::string path = scratch_dir() + "/" + name;
  std::string text = "; benchmark settings\n[Other]\n";
  for (int i = 0; text.size() < size - 1200; ++i)
    text += "Setting" + std::to_string(i) + "=SELECT name, value FROM table" + std::to_string(i) +
            " WHERE id=?\n";
  text += "[Pellion]\nMode=0\nUsersFile=/etc/radius/users\n";
  for (int k = 0; k < 43; k++) text += "Key" + std::to_string(k) + "=initial\n";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return path;
}

void BM_Write(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const int keys = int(state.range(1));
  std::string path = make_file(size, "radiusd-write.ini");
  registry reg(path.c_str(), "Pellion");
  testsupport::wc_testpage page("Save changes");
  page.config.reg = &reg;
  long n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reg.trans_begin();
    ++n;
    for (int k = 0; k < keys; k++)
      reg.set(("Key" + std::to_string(k)).c_str(), ("value " + std::to_string(n)).c_str());
    state.ResumeTiming();
    rad_write(&page.config);
    state.PauseTiming();
    if (page.html().find("Changes saved successfully") == std::string::npos)
      state.SkipWithError("write failed");
    state.ResumeTiming();
  }
  unlink(path.c_str());
}

void BM_CopyRenameFloor(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const int copies = int(state.range(1)) + 1;  // the keys and "LastSave"
  std::string path = make_file(size, "radiusd-floor.ini");
  std::string tmp = path + "~floor";
  std::vector<char> buf(size + 65536);
  for (auto _ : state) {
    for (int c = 0; c < copies; c++) {
      int in = open(path.c_str(), O_RDONLY);
      ssize_t got, total = 0;
      while ((got = read(in, buf.data() + total, buf.size() - size_t(total))) > 0) total += got;
      close(in);
      int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (write(out, buf.data(), size_t(total)) != total || fsync(out) != 0)
        state.SkipWithError("write");
      close(out);
      if (rename(tmp.c_str(), path.c_str()) != 0) state.SkipWithError("rename");
    }
  }
  unlink(path.c_str());
}

void args(benchmark::internal::Benchmark* b) {
  for (long size : {4L * 1024, 1024L * 1024})
    for (long keys : {1L, 15L, 43L}) b->Args({size, keys});
}
BENCHMARK(BM_Write)->Apply(args)->UseRealTime();
BENCHMARK(BM_CopyRenameFloor)->Apply(args)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-10s %6s %14s\n", "file", "keys", "write / floor");
  for (long size : {4L * 1024, 1024L * 1024})
    for (long keys : {1L, 15L, 43L}) {
      std::string args = "/" + std::to_string(size) + "/" + std::to_string(keys) + "/real_time";
      double write = reporter.ns["BM_Write" + args],
             floor = reporter.ns["BM_CopyRenameFloor" + args];
      std::printf("%-10ld %6ld %14.2f\n", size, keys, floor > 0 ? write / floor : 0.0);
    }
  benchmark::Shutdown();
  rmdir(scratch_dir().c_str());
  return 0;
}
