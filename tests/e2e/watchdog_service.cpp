// A small service run by the process entry, so that the tests can watch the watchdog, the
// worker and the stop path from outside.
//
// It opens its settings store on the file named by "-store PATH" or $WATCHDOG_STORE (section
// "Service"), opens a pending set there, notes in the same file what the tests look for, then
// waits on the store's change event until the stop flag is set. Notes, written through a
// second store on the file without pending changes:
//   starts      number of service mains run on this file
//   pid         process id of the latest one
//   ODBCSYSINI, ODBCINI, LD_LIBRARY_PATH, NLS_LANG   the environment as the service sees it
//   stopped     1 once the loop has ended
//   kept        1 when the pending set was still open after the loop (the stop dropped it: 0)
// Knobs, all optional:
//   WATCHDOG_OPEN_DELAY_MS  sleep before opening the store
//   WATCHDOG_EXIT           exit at once with this status, about 200 ms after the notes
//   WATCHDOG_STOP_DELAY_MS  linger after the stop flag is seen, before shutting down
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/registry.h"
#include "foundation/text_exception.h"
#include "foundation/tlsinit.h"
#include "foundation/webproc.h"

namespace {

void sleep_ms(const char* env) {
  const char* v = std::getenv(env);
  if (v && *v) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(v)));
}

const char* store_path(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i++)
    if (std::strcmp(argv[i], "-store") == 0) return argv[i + 1];
  return std::getenv("WATCHDOG_STORE");
}

int service_main(int argc, char** argv) {
#if WITH_TLS
  // Starts TLS as the administration server does, so its flavour really uses the library.
  if (sslinit() != 0) return -1;
  struct tls_end {
    ~tls_end() { sslcleanup(); }
  } tls_guard;
#endif
  sleep_ms("WATCHDOG_OPEN_DELAY_MS");
  const char* path = store_path(argc, argv);
  if (!path) {
    std::printf("Error initializing registry: %s\n", "no store named");
    return -1;
  }
  registry* reg;
  registry* note;
  try {
    reg = new registry(path, "Service");
  } catch (const text_exception& e) {
    std::printf("Error initializing registry: %s\n", e.what());
    return -1;
  }
  service_registry = reg;
  reg->trans_begin();
  reg->set("pending", "1");

  try {
    note = new registry(path, "Service");
  } catch (const text_exception& e) {
    std::printf("Error initializing registry: %s\n", e.what());
    delete service_noregistry();
    return -1;
  }
  int starts = 0;
  note->get("starts", starts);
  note->set("starts", starts + 1);
  for (const char* name : {"ODBCSYSINI", "ODBCINI", "LD_LIBRARY_PATH", "NLS_LANG"})
    if (const char* v = std::getenv(name)) note->set(name, v);
  note->set("pid", static_cast<int>(getpid()));

  if (const char* status = std::getenv("WATCHDOG_EXIT")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    _exit(std::atoi(status));
  }

  while (!service_stopflag.load()) reg->wait();

  sleep_ms("WATCHDOG_STOP_DELAY_MS");
  note->set("kept", reg->intrans() ? 1 : 0);
  note->set("stopped", 1);
  delete note;
  delete service_noregistry();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { wp_main(argc, argv, service_main); }
