// Usage: velmoor_pages_server PORT SETTINGS.ini COMMON.ini
// Serves the administration server's settings pages for section "Pellion" of SETTINGS.ini
// until SIGTERM or SIGINT, with the administrator password kept in COMMON.ini, and simple
// save, reset and write pages. Prints "ready" once it listens.
#include "foundation/text_exception.h"
#include "tests/support/settings_server.h"
#include "velmoor/radlayout.h"
#include "velmoor/radpages.h"
#include "web/webconfig.h"

namespace {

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
  wc_puts(c, wc_check_write(c) == 0 ? "<TR><TD ID=result>Written</TD>"
                                    : "<TR><TD ID=result>Not written</TD>");
  rad_footer(c, false);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return testsupport::serve_settings(argc, argv, nullptr, [](webconfigs& wc) {
    rad_register_settings(&wc);
    wc.pageAdd("save", "Saving...", save_page);
    wc.pageAdd("reset", "Reset changes", reset_page);
    wc.pageAdd("write", "Save changes", write_page);
  });
}
