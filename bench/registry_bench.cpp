// Settings store speed on ini files of 10 KB, 100 KB and 1 MB: a get and a one-key commit,
// each beside its floor: reading the same bytes whole, and writing them with fsync and a
// rename. The ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "foundation/registry.h"

namespace {

// The ini files live in one temporary directory, made on first use and cleared by main at the end.
// Each size is written once, and all benchmarks of that size are given the same path. Their times
// reach main through the reporter, keyed by benchmark name, and main divides each store time by
// that of its floor.
std::string scratch_dir() {
  static std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/regbench.XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  return dir;
}

// A file of about `size` bytes: a long section of other settings, then the store's section
// with the key read and written at its end, the worst place for a reader.
std::string make_file(size_t size) {
  std::string path = scratch_dir() + "/radiusd" + std::to_string(size) + ".ini";
  std::string text = "; benchmark settings\n[Other]\n";
  // Stopping 200 bytes short leaves room for the last line's overshoot and the closing section, so
  // the file ends slightly under size. The subtraction is unsigned, so size must be at least 200.
  for (int i = 0; text.size() < size - 200; ++i)
    text += "Setting" + std::to_string(i) + "=SELECT name, value FROM table" + std::to_string(i) +
            " WHERE id=?\n";
  text += "[Pellion]\nAuthPort=1812\nAcctPort=1813\nTarget=initial value\n";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return path;
}

const std::string& file_for(size_t size) {
  static std::map<size_t, std::string> files;
  auto& p = files[size];
  // An empty path marks a size not yet written. References into a std::map survive later
  // insertions, so callers may keep the result.
  if (p.empty()) p = make_file(size);
  return p;
}

void BM_Get(benchmark::State& state) {
  registry reg(file_for(state.range(0)).c_str(), "Pellion");
  char* v = nullptr;
  for (auto _ : state) {
    if (reg.get("Target", v) != 0) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(v);
  }
  registry::free(v);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_PlainRead(benchmark::State& state) {
  const std::string& path = file_for(state.range(0));
  // The spare 64 KB keeps room in the buffer after the last byte, so that the final read returns 0
  // because the file has ended.
  std::vector<char> buf(size_t(state.range(0)) + 65536);
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t n, total = 0;
    while ((n = read(fd, buf.data() + total, buf.size() - size_t(total))) > 0) total += n;
    close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Commit(benchmark::State& state) {
  registry reg(file_for(state.range(0)).c_str(), "Pellion");
  int n = 0;
  for (auto _ : state) {
    reg.trans_begin();
    // The counter gives each commit of a run a value different from the one before.
    reg.set("Target", ++n);
    if (reg.trans_commit() != 0) state.SkipWithError(reg.errmsg());
  }
}

void BM_WriteFsyncRename(benchmark::State& state) {
  const std::string& path = file_for(state.range(0));
  std::string text(size_t(state.range(0)), 'x');
  // Both names are in the ini file's own directory, so the rename stays within one file system and
  // the ini file itself is left alone.
  std::string tmp = path + ".floor", dest = path + ".floor.dest";
  for (auto _ : state) {
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (write(fd, text.data(), text.size()) != ssize_t(text.size()) || fsync(fd) != 0)
      state.SkipWithError("write");
    close(fd);
    rename(tmp.c_str(), dest.c_str());
  }
  unlink(dest.c_str());
}

#define SIZES Arg(10 * 1024)->Arg(100 * 1024)->Arg(1024 * 1024)
BENCHMARK(BM_Get)->SIZES;
BENCHMARK(BM_PlainRead)->SIZES;
// Waiting for the disk uses little CPU, so these two are timed by the wall clock. This also adds
// "/real_time" to their names, which main needs for its lookup.
BENCHMARK(BM_Commit)->SIZES->UseRealTime();
BENCHMARK(BM_WriteFsyncRename)->SIZES->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-10s %14s %14s\n", "file", "get / read", "commit / floor");
  for (long size : {10L * 1024, 100L * 1024, 1024L * 1024}) {
    // Rebuilds the reported name, such as "BM_Commit/10240/real_time". A benchmark that did not
    // run, for example because of a filter, yields 0, and its ratio is printed as 0.00.
    auto at = [&](const char* name, const char* suffix) {
      auto it = reporter.ns.find(std::string(name) + "/" + std::to_string(size) + suffix);
      return it == reporter.ns.end() ? 0.0 : it->second;
    };
    double get = at("BM_Get", ""), read = at("BM_PlainRead", "");
    double commit = at("BM_Commit", "/real_time"), floor = at("BM_WriteFsyncRename", "/real_time");
    std::printf("%-10ld %14.2f %14.2f\n", size, read > 0 ? get / read : 0.0,
                floor > 0 ? commit / floor : 0.0);
  }
  benchmark::Shutdown();
  std::string dir = scratch_dir();
  // The names must match those built in make_file, since rmdir removes only an empty directory.
  for (long size : {10L * 1024, 100L * 1024, 1024L * 1024})
    unlink((dir + "/radiusd" + std::to_string(size) + ".ini").c_str());
  rmdir(dir.c_str());
  return 0;
}
