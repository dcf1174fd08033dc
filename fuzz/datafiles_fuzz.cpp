// The test client's table data files as they may be found on disk: "profile.dat" and
// "monitor.dat" (split at the first NUL of the input) loaded by a new application object and
// written back. Servers and listeners are left out: loading them resolves names and connects.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/aacontext.h"
#include "foundation/registry.h"
#include "foundation/text_exception.h"
#include "tarvix/tarvix.h"

namespace {

char datadir[] = "/tmp/datafiles_fuzz.XXXXXX";
const char* const files[] = {"server",          "profile.dat",     "monitor.dat",   "listen.dat",
                             "profile.dat.bak", "monitor.dat.bak", "listen.dat.bak"};

std::string path(const char* name) { return std::string(datadir) + "/" + name; }

void remove_datadir() {
  for (const char* f : files) remove(path(f).c_str());
  rmdir(datadir);
}

void put(const char* name, const std::string& text) {
  FILE* f = fopen(path(name).c_str(), "wb");
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

struct world {
  aaContext* settings = aa_new(AA_NOCASE);
  registry* reg = nullptr;
  world() {
    if (mkdtemp(datadir)) atexit(remove_datadir);
    aa_set(settings, "tvdir", datadir, AA_COPYVAL);
    reg = new registry(settings);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static world* w = new world;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  for (const char* f : files) remove(path(f).c_str());
  put("profile.dat", input.substr(0, nul));
  put("monitor.dat", nul == std::string::npos ? std::string() : input.substr(nul + 1));
  try {
    tarvix t(true, w->reg);
    t.write_config();
  } catch (const text_exception&) {
  }
  return 0;
}
