// odbc.ini text into the reader of the system data sources. Whatever the file holds, every
// source listed has a name of 1 to 64 bytes that is not the list section's, a description of at
// most 512 bytes, and a second read of the same file gives the same list.
#include <strings.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "web/wc_widgets.h"

namespace {

std::string dir() {
  static std::string d = [] {
    std::string tmpl = "/tmp/odbcinifuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    setenv("ODBCSYSINI", tmpl.c_str(), 1);
    setenv("ODBCINI", (tmpl + "/user.ini").c_str(), 1);
    atexit([] {
      const std::string d = getenv("ODBCSYSINI");
      unlink((d + "/odbc.ini").c_str());
      rmdir(d.c_str());
    });
    return tmpl;
  }();
  return d;
}

// Through a new file, so that the list counts as changed.
void put(const uint8_t* data, size_t size) {
  const std::string ini = dir() + "/odbc.ini", tmp = ini + ".new";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();
  if (rename(tmp.c_str(), ini.c_str()) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  put(data, size);
  std::vector<wc_datasource> list, again;
  if (!wc_datasources(list)) abort();
  for (const wc_datasource& d : list) {
    if (d.name.empty() || d.name.size() > 64 || d.description.size() > 512) abort();
    if (strcasecmp(d.name.c_str(), "ODBC Data Sources") == 0) abort();
  }
  put(data, size);
  if (!wc_datasources(again) || again.size() != list.size()) abort();
  for (size_t i = 0; i < list.size(); i++)
    if (again[i].name != list[i].name || again[i].description != list[i].description) abort();
  return 0;
}
