// The test client's service main: the web interface with the server-monitor loop, or a
// command-line run.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "foundation/aacontext.h"
#include "foundation/parsers.h"
#include "foundation/registry.h"
#include "foundation/text_exception.h"
#include "foundation/webproc.h"
#include "tarvix/cli.h"
#include "tarvix/tarvix.h"
#include "tarvix/tvlists.h"
#include "web/httpd.h"
#include "web/webconfig.h"
#include "web/webpages.h"

namespace {

const char* const SETTINGS_FILE = "/usr/local/radius/radiusd.ini";
const char* const SETTINGS_SECTION = "Pellion";
constexpr int DEFAULT_PORT = 8020;
constexpr int DEFAULT_WORKERS = 10;
constexpr int MAX_REQUEST = 32768;
constexpr int MONITOR_WAIT_MS = 2000;

// "-config PORT": a port from 2 to 65534 replaces the configured one.
void port_option(int argc, char** argv, int& port) {
  aaContext* args = args2aa(argc, argv);
  if (!args) return;
  if (const char* value = static_cast<const char*>(aa_get(args, "config"))) {
    char* end = nullptr;
    const long p = strtol(value, &end, 10);
    if (end != value && p >= 2 && p <= 65534) port = static_cast<int>(p);
  }
  aa_free(args);
}

// The start line stays open until the application object is up; a line the object logs
// meanwhile (a dictionary file that did not load) starts a line of its own.
std::atomic<bool> start_line_open{false};

void service_log(const char* line) {
  if (start_line_open.exchange(false)) {
    fputs("\n", stdout);
    fflush(stdout);
  }
  fprintf(stderr, "%s\n", line);
}

// Every wait of the service main goes through here. The stop path sets the flag before it
// signals the change event, and a stop that came before the store was published signals
// nothing, so a wait that does not look at the flag first can sleep through the only wake-up
// the stop gives. True when a stop was requested.
bool stop_or_wait(registry* reg, int ms) {
  if (service_stopflag.load()) return true;
  if (ms < 0)
    reg->wait();
  else
    reg->wait(ms);
  return service_stopflag.load();
}

// The application object, retried after every settings change until it is built or a stop
// is requested (then null).
tarvix* construct_app(registry* reg) {
  // The page framework's start opened a pending set, which signals the change event: only a
  // change made from here on is a reason to try again.
  if (stop_or_wait(reg, 0)) return nullptr;
  for (;;) {
    try {
      return new tarvix(false, reg, true, service_log);
    } catch (const text_exception& e) {
      start_line_open = false;
      printf("\nError starting tarvix server: %s\n", e.what());
      fflush(stdout);
    }
    if (stop_or_wait(reg, -1)) return nullptr;
  }
}

int web_mode(registry* reg, int port, const char* bindaddr, int workers) {
  printf("Starting web server on TCP port %d.", port);
  fflush(stdout);
  start_line_open = true;
  http_server* server = nullptr;
  std::unique_ptr<webconfigs> wc;
  tarvix* app = nullptr;
  int result = 0;
  try {
    // Every page exists before the first client is served: a server listening without them
    // would answer with a page that waits and reloads.
    server = http_prepare(http_defaultlog, nullptr, port, -1, nullptr, nullptr, nullptr, nullptr, 0,
                          nullptr, bindaddr, workers);
    if (!server) throw text_exception("Error initializing web server (See above for details)");
    http_setmaxrequest(server, MAX_REQUEST);
    wc.reset(new webconfigs(reg, server, nullptr));
    tarvix_register(wc.get());
    if (http_start(server) != 0)
      throw text_exception("Error initializing web server (See above for details)");
    wp_status(0);
    app = construct_app(reg);
    if (app) {
      wc->setdata(app);
      start_line_open = false;
      printf("..\n");
      fflush(stdout);
      do {
        app->check_monitors(&service_stopflag);
      } while (!stop_or_wait(reg, MONITOR_WAIT_MS));
    }
  } catch (const text_exception& e) {
    printf("\nError starting server: %s\n", e.what());  // ends the start line first
    fflush(stdout);
    result = -1;
  }
  if (server) http_destroy(server);
  wc.reset();
  delete app;
  return result;
}

// A command-line run starts no thread beside its own: no listener, no accounting queue and no
// monitor pass, so it sends only the requests it was asked for.
int cmdline_mode(int argc, char** argv, registry* reg) {
  std::unique_ptr<tarvix> app;
  try {
    app.reset(new tarvix(false, reg, false));
  } catch (const text_exception& e) {
    fprintf(stderr,
            "Error loading %s: %s.  Please run %s with the '-debug' flag to fix any "
            "configuration problems\n",
            "Tarvix", e.what(), "Tarvix");
    return CLI_ERROR;
  }
  if (service_stopflag.load()) return CLI_FAILED;
  return cli_run(argc, argv, app.get(), reg, &service_stopflag);
}

int service_main(int argc, char** argv) {
  const bool cmdline = cli_selected(argc, argv);
  // Arguments that cannot make a run are told before anything is loaded.
  if (cmdline && cli_usage_error(argc, argv)) {
    fflush(stdout);
    exit(cli_exitcode(CLI_USAGE));
  }
  srand(static_cast<unsigned int>(time(nullptr)));
  registry* reg;
  try {
    reg = new registry(SETTINGS_FILE, SETTINGS_SECTION);
  } catch (const text_exception& e) {
    // A command-line run tells its set-up errors on standard error.
    fprintf(cmdline ? stderr : stdout, "Error initializing registry: %s\n", e.what());
    fflush(stdout);
    if (cmdline) exit(cli_exitcode(CLI_ERROR));
    return -1;
  }
  service_registry = reg;
  int port = DEFAULT_PORT;
  int workers = DEFAULT_WORKERS;
  char* bindaddr = nullptr;
  reg->get("tvport", port);
  reg->get("tvipaddress", bindaddr);
  reg->get("tvthreads", workers);
  port_option(argc, argv, port);

  const int result =
      cmdline ? cmdline_mode(argc, argv, reg) : web_mode(reg, port, bindaddr, workers);

  registry::free(bindaddr);
  delete service_noregistry();
  // A command-line run tells the shell whether its requests succeeded.
  if (cmdline) {
    fflush(stdout);
    exit(cli_exitcode(result));
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) { wp_main(argc, argv, service_main, cli_selected); }
