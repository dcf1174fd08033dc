// Usage: velmoor_pages_server PORT SETTINGS.ini COMMON.ini
// Serves the administration server's settings pages for section "Pellion" of SETTINGS.ini
// until SIGTERM or SIGINT, with the administrator password kept in COMMON.ini, and simple
// save, reset and write pages. Prints "ready" once it listens.
#include "foundation/registry.h"
#include "foundation/text_exception.h"
#include "velmoor/radlayout.h"
#include "velmoor/radpages.h"
#include "web/webconfig.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

volatile sig_atomic_t stopping = 0;

void onsignal(int) { stopping = 1; }

int save_page(wc_config* c) {
  rad_header(c, nullptr, "write");
  wc_save(c);
  wc_puts(c, "<TR><TD ID=result>Saved</TD>");
  rad_footer(c, false);
  return 0;
}

int reset_page(wc_config* c) {
  rad_header(c, nullptr, nullptr);
  c->reg->trans_begin();
  wc_puts(c, "<TR><TD ID=result>Reset</TD>");
  rad_footer(c, false);
  return 0;
}

int write_page(wc_config* c) {
  rad_header(c, nullptr, nullptr);
  wc_puts(c, wc_check_write(c) == 0 ? "<TR><TD ID=result>Written</TD>" : "<TR><TD ID=result>Not written</TD>");
  rad_footer(c, false);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s PORT SETTINGS.ini COMMON.ini\n", argv[0]);
    return 2;
  }
  signal(SIGTERM, onsignal);
  signal(SIGINT, onsignal);
  webconfigs::setcommonfile(argv[3]);
  try {
    registry reg(argv[2], "Pellion");
    webconfigs wc(&reg, atoi(argv[1]), nullptr);
    rad_register_settings(&wc);
    wc.pageAdd("save", "Saving...", save_page);
    wc.pageAdd("reset", "Reset changes", reset_page);
    wc.pageAdd("write", "Save changes", write_page);
    printf("ready\n");
    fflush(stdout);
    while (!stopping) usleep(100000);
  } catch (const text_exception& e) {
    fprintf(stderr, "Error starting server: %s\n", e.what());
    return 1;
  }
  return 0;
}
