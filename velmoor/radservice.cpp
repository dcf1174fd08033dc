// The administration server's service body: the settings file, the registration of every page,
// the HTTP server's start and the wait for a stop.

#include "velmoor/radservice.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/files.h"
#include "foundation/parsers.h"
#include "foundation/registry.h"
#include "foundation/text_exception.h"
#include "foundation/tlsinit.h"
#include "foundation/webproc.h"
#include "velmoor/certwiz_pages.h"
#include "velmoor/radactions.h"
#include "velmoor/radfilterdsn.h"
#include "velmoor/radodbc.h"
#include "velmoor/radpages.h"
#include "velmoor/radprofile.h"
#include "velmoor/radvalidate.h"
#include "web/httpd.h"
#include "web/webconfig.h"
#include "web/webpages.h"

const char* const rad_settingsfile = "/usr/local/radius/radiusd.ini";
const char* const rad_section = "Pellion";

namespace {

constexpr int DEFAULT_PORT = 8011;
constexpr long PORT_LOW = 2;
constexpr long PORT_HIGH = 65534;
constexpr int SECURITY_LOCALONLY = 1;
constexpr int START_WAIT_HINT_MS = 3000;
constexpr int WORKERS = 5;  // threads of the page server
constexpr int STOP_WAIT_HINT_MS = 11000;

struct page {
  const char* name;
  const char* title;
  wc_handler handler;
};

// The pages after the settings pages, in navigation order; the welcome page comes first and
// the settings pages (radpages) between the two.
const page ACTIONS[] = {
    {"encryption", "Encryption manager", rad_encryption},
    {"save", "Saving...", rad_save},
    {"reset", "Reset changes", rad_reset},
    {"write", "Save changes", rad_write},
    {"passwd", "Change password", rad_passwd},
    {"odbccp", "ODBC settings", rad_odbccp},
};

bool portinrange(long port) { return port >= PORT_LOW && port <= PORT_HIGH; }

void say(const char* format, const char* text) {
  std::printf(format, text);
  std::fflush(stdout);
}

}  // namespace

int rad_register(webconfigs* wc) {
  CONTRACT(wc != nullptr);
  int sum = wc->pageAdd("index", "Welcome", rad_index);
  sum += rad_register_settings(wc);
  for (const page& p : ACTIONS) sum += wc->pageAdd(p.name, p.title, p.handler);
  return sum + certwiz_register(wc);
}

int rad_port(int configured, int argc, char** argv) {
  int port = configured;
  // The settings file is edited from the web: a port it names is checked as the option is.
  if (!portinrange(port)) {
    std::printf("ConfigServerPort %d is outside %ld to %ld; using port %d.\n", configured, PORT_LOW,
                PORT_HIGH, DEFAULT_PORT);
    port = DEFAULT_PORT;
  }
  aaContext* args = args2aa(argc, argv);
  if (args != nullptr) {
    if (const char* v = static_cast<const char*>(aa_get(args, "config"))) {
      char* end = nullptr;
      errno = 0;
      long n = strtol(v, &end, 10);
      if (errno == 0 && end != v && *end == '\0' && portinrange(n)) port = static_cast<int>(n);
    }
    aa_free(args);
  }
  return port;
}

namespace {

// The settings store in service: the stop path reaches it through service_registry, so it is
// taken back from there before it is freed, on every way out of the service main.
struct served_store {
  registry* reg;
  explicit served_store(registry* r) : reg(r) { service_registry = r; }
  ~served_store() { delete service_noregistry(); }
  served_store(const served_store&) = delete;
  served_store& operator=(const served_store&) = delete;
};

int serve(int argc, char** argv) {
  std::unique_ptr<registry> made;
  try {
    made.reset(new registry(rad_settingsfile, rad_section));
  } catch (const std::exception& e) {
    say("Error initializing registry: %s\n", e.what());
    return -1;
  }
  served_store store(made.release());
  // Every file this program makes holds settings or secrets (odbc.ini with its passwords, the
  // keys of the certificate wizard): none is for other users, also when a library makes it.
  umask(077);
  registry* reg = store.reg;

  int security = 0;
  int configured = DEFAULT_PORT;
  reg->get("Security", security);
  reg->get("ConfigServerPort", configured);
  int port = rad_port(configured, argc, argv);

  if (defaultdir(argv[0], reg, "WorkDir") == -2) say("Error storing WorkDir: %s\n", reg->errmsg());
  wp_odbcprivatefiles();  // before any page lets the driver manager make them
  wp_status(START_WAIT_HINT_MS);
  std::printf("Starting configuration Web server on TCP port %d.\n", port);
  std::fflush(stdout);

  // The server is made here, and the client restriction and the pages are put on it before
  // it listens: a client from another machine must never be served. Declared in this order
  // so that the server stops (its workers call into the pages) before the pages go, and the
  // pages before the store they draw from.
  std::unique_ptr<webconfigs> wc;
  std::unique_ptr<http_server, int (*)(http_server*)> server(
      http_prepare(nullptr, nullptr, port, -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                   nullptr, WORKERS),
      http_destroy);
  if (!server) {
    say("Error starting server: %s\n", "Error initializing web server (See above for details)");
    return -1;
  }
  if ((security & SECURITY_LOCALONLY) != 0) {
    int rc = http_addcallback(server.get(), http_localhostonly, nullptr,
                              "Restrict client connections to localhost", HTTP_SECURITY);
    if (rc != 0) {
      std::printf("security callbacks restricting client connections failed to register [%d]\n",
                  rc);
      std::fflush(stdout);
      return -1;
    }
  }
  try {
    wc.reset(new webconfigs(reg, server.get(), rad_validate));
  } catch (const std::exception& e) {
    say("Error starting server: %s\n", e.what());
    return -1;
  }
  rad_register(wc.get());
  if (http_start(server.get()) != 0) {
    say("Error starting server: %s\n", "Error initializing web server (See above for details)");
    return -1;
  }
  wp_status(0);

  while (!service_stopflag.load()) reg->wait();

  wp_stopped(STOP_WAIT_HINT_MS);
  return 0;
}

}  // namespace

int service_main(int argc, char** argv) {
  sslinit();
  int rc = serve(argc, argv);
  sslcleanup();
  return rc;
}
