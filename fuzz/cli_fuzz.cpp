// The command line's input files as they may be found on disk: a user list (the input up to
// its first NUL) run with USERLIST, and a packet file (the rest) run with FILE. The
// application object has no servers, so every request fails at once without the network.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/aacontext.h"
#include "foundation/registry.h"
#include "tarvix/cli.h"
#include "tarvix/tarvix.h"

namespace {

char dir[] = "/tmp/cli_fuzz.XXXXXX";

std::string path(const char* name) { return std::string(dir) + "/" + name; }

void remove_dir() {
  for (const char* f :
       {"users.txt", "packet.txt", "server", "profile.dat", "monitor.dat", "listen.dat"})
    remove(path(f).c_str());
  rmdir(dir);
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
  tarvix* app = nullptr;
  world() {
    if (mkdtemp(dir)) atexit(remove_dir);
    aa_set(settings, "tvdir", dir, AA_COPYVAL);
    reg = new registry(settings);
    app = new tarvix(true, reg);
    // The runs print progress and replies: nobody reads them here.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
  }
};

int run(world* w, std::initializer_list<std::string> words) {
  std::vector<std::string> args{"tarvix"};
  args.insert(args.end(), words);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::atomic<bool> stop{false};
  return cli_run(static_cast<int>(args.size()), argv.data(), w->app, w->reg, &stop);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static world* w = new world;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  put("users.txt", input.substr(0, nul));
  put("packet.txt", nul == std::string::npos ? std::string() : input.substr(nul + 1));
  run(w, {"USERLIST", path("users.txt")});
  run(w, {"DELIMITED", "alice", "pw", "FILE", path("packet.txt")});
  return 0;
}
