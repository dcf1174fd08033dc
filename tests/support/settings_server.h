// The frame of the small settings servers that the browser tests drive: PORT SETTINGS.ini
// COMMON.ini on the command line, section "Pellion" of SETTINGS.ini, the administrator
// password kept in COMMON.ini, "ready" printed once it listens, served until SIGTERM or SIGINT.
#pragma once
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "foundation/registry.h"
#include "foundation/text_exception.h"
#include "web/webconfig.h"

namespace testsupport {

inline volatile sig_atomic_t settings_server_stopping = 0;

inline void settings_server_stop(int) { settings_server_stopping = 1; }

// `add_pages` registers the server's pages; the result is main()'s.
inline int serve_settings(int argc, char** argv, wc_validator validate,
                          const std::function<void(webconfigs&)>& add_pages) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s PORT SETTINGS.ini COMMON.ini\n", argv[0]);
    return 2;
  }
  signal(SIGTERM, settings_server_stop);
  signal(SIGINT, settings_server_stop);
  webconfigs::setcommonfile(argv[3]);
  try {
    registry reg(argv[2], "Pellion");
    webconfigs wc(&reg, atoi(argv[1]), validate);
    add_pages(wc);
    printf("ready\n");
    fflush(stdout);
    while (!settings_server_stopping) usleep(100000);
  } catch (const text_exception& e) {
    fprintf(stderr, "Error starting server: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace testsupport
