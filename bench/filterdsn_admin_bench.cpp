// The ODBC connection groups page against the number of data sources in odbc.ini: one visit
// with 0, 100 and 500 sources, odbc.ini rewritten before every visit so that the list of data
// sources is read afresh each time, as on the first visit after a change. The anchor is the
// same visit with no data sources at all. Printed after the table: the page's cost per 100
// sources at 100 and at 500 sources (equal when the cost grows linearly) and the ratio of the
// 500-source visit to the anchor.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/ratio_reporter.h"
#include "foundation/registry.h"
#include "velmoor/radfilterdsn.h"
#include "web/wc_testpage.h"

namespace {

const int GROUPS = 5;

std::string scratch_dir() {
  static std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/filterdsnbench.XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  return dir;
}

// A system odbc.ini of `count` data sources, written through a new file so that the list
// read by the driver manager counts as changed.
void write_odbcini(long count) {
  std::string text = "[ODBC Data Sources]\n";
  for (long i = 0; i < count; i++) text += "source" + std::to_string(i) + "=PostgreSQL\n";
  for (long i = 0; i < count; i++)
    text += "\n[source" + std::to_string(i) + "]\nDriver=PostgreSQL\nDescription=Data source " +
            std::to_string(i) + "\nServername=db" + std::to_string(i) +
            ".example.net\nPort=5432\nDatabase=radius\nDBType=6\n";
  const std::string dir = scratch_dir();
  {
    std::ofstream out(dir + "/odbc.ini.new");
    out << text;
  }
  if (rename((dir + "/odbc.ini.new").c_str(), (dir + "/odbc.ini").c_str()) != 0) std::abort();
}

void BM_GroupsPage(benchmark::State& state) {
  const long sources = state.range(0);
  testsupport::wc_testpage page("ODBC Connection Groups");
  std::string list;
  for (int g = 0; g < GROUPS; g++) {
    const std::string name = "group" + std::to_string(g);
    list += (g ? "|" : "") + name;
    page.reg->set(("Filter_" + name + "_DataSource").c_str(), "source1 source2");
    page.reg->set(("Filter_" + name + "_Username").c_str(), "rad");
  }
  page.reg->set("FilterDSNs", list.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    write_odbcini(sources);
    state.ResumeTiming();
    if (rad_filterdsn(&page.config) != 0) state.SkipWithError("page failed");
    state.PauseTiming();
    if (page.html().find("Connection Group: group4") == std::string::npos)
      state.SkipWithError("groups not drawn");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GroupsPage)->Arg(0)->Arg(100)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("ODBCSYSINI", scratch_dir().c_str(), 1);
  std::ofstream(scratch_dir() + "/odbcinst.ini") << "[PostgreSQL]\nDriver=/nonexistent.so\n";
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double anchor = reporter.ns["BM_GroupsPage/0/real_time"];
  const double at100 = reporter.ns["BM_GroupsPage/100/real_time"];
  const double at500 = reporter.ns["BM_GroupsPage/500/real_time"];
  std::printf("\ncost per 100 sources at 100: %.3f ms, at 500: %.3f ms (ratio %.2f)\n",
              (at100 - anchor) / 1e6, (at500 - anchor) / 5 / 1e6,
              at100 > anchor ? (at500 - anchor) / 5 / (at100 - anchor) : 0.0);
  std::printf("500 sources / anchor (no sources): %.2f\n", anchor > 0 ? at500 / anchor : 0.0);
  benchmark::Shutdown();
  for (const char* f : {"/odbc.ini", "/odbcinst.ini"}) unlink((scratch_dir() + f).c_str());
  rmdir(scratch_dir().c_str());
  return 0;
}
