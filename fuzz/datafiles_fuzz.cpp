// The test client's table data files as they may be found on disk: "profile.dat",
// "monitor.dat" and a copy "monitor.dat.bak" beside it (the input split at its first two NUL
// bytes) loaded by a new application object and written back. A refused write must leave every file
// as it was; an accepted one must load and rewrite to the same bytes. Servers and listeners are
// left out: loading them resolves names and connects.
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
const char* const files[] = {"server",          "profile.dat",        "monitor.dat",
                             "listen.dat",      "profile.dat.bak",    "monitor.dat.bak",
                             "listen.dat.bak",  "profile.dat.unread", "monitor.dat.unread",
                             "datafiles.commit"};

std::string path(const char* name) { return std::string(datadir) + "/" + name; }

void remove_datadir() {
  for (const char* f : files) remove(path(f).c_str());
  rmdir(datadir);
}

std::string get(const char* name) {
  std::string text;
  FILE* f = fopen(path(name).c_str(), "rb");
  if (!f) return "(missing)";
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  return text;
}

struct snapshot {
  std::string text[4];
  snapshot() {
    for (int i = 0; i < 4; i++) text[i] = get(files[i]);
  }
  bool operator==(const snapshot& o) const {
    for (int i = 0; i < 4; i++)
      if (text[i] != o.text[i]) return false;
    return true;
  }
};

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
  const size_t nul2 = nul == std::string::npos ? nul : input.find('\0', nul + 1);
  put("profile.dat", input.substr(0, nul));
  if (nul != std::string::npos) put("monitor.dat", input.substr(nul + 1, nul2 - nul - 1));
  if (nul2 != std::string::npos) put("monitor.dat.bak", input.substr(nul2 + 1));
  try {
    tarvix t(true, w->reg);
    const snapshot loaded;
    if (t.write_config() != 0) {
      if (!(snapshot() == loaded)) __builtin_trap();  // a refusal changed a file
      return 0;
    }
  } catch (const text_exception&) {
    return 0;
  }
  const snapshot written;
  tarvix again(true, w->reg);
  if (again.write_config() != 0 || !(snapshot() == written)) __builtin_trap();
  // A copy beside a data file is never changed or removed.
  if (nul2 != std::string::npos && get("monitor.dat.bak") != input.substr(nul2 + 1))
    __builtin_trap();
  return 0;
}
