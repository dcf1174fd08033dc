// Usage: webconfig_server PORT SETTINGS.ini COMMON.ini
// Serves a settings form for section "Pellion" of SETTINGS.ini until SIGTERM or SIGINT,
// with the administrator password kept in COMMON.ini. Prints "ready" once it listens.
#include "foundation/text_exception.h"
#include "tests/support/settings_server.h"
#include "web/webconfig.h"
#include "web/webpages.h"

namespace {

// Each page handler writes HTML through the wc_config it is given, and main registers the handlers
// by name. The forms chain them: index posts to save, save offers a form that posts to write, and
// write puts the outcome into the element with ID result. The port check travels to the server
// apart from the pages and reports a bad value by throwing.
void port_in_range(wc_config* c) {
  if (!wc_range(c, "Port", 1, 65535)) throw text_exception("Invalid port number");
}

int index_page(wc_config* c) {
  static const char* const modes[] = {"text", "Text files", "sql", "Database", nullptr};
  // Value and label pairs, ended by nullptr. The values are separate bits, so Accounting with
  // Proxy is 1 + 4 = 5.
  static const char* const flags[] = {"1", "Accounting", "2", "Logging", "4", "Proxy", nullptr};
  wc_default(c, "Mode", "text");
  wc_puts(c, "<BODY><FORM METHOD=POST ACTION=save><TABLE>");
  wc_input(c, "Name", WC_TEXT, 30, 60, "Server name");
  wc_input(c, "Port", WC_NUMBER, 6, 5, "Port");
  wc_input(c, "Secret", WC_PASSWORD, 20, 40, "Secret");
  wc_select(c, "Mode", modes, nullptr, "Mode");
  wc_bit(c, "Flags", flags, "Options");
  wc_list(c, "Words", "Words", nullptr, true);
  wc_puts(c, "</TABLE><INPUT TYPE=SUBMIT ID=save VALUE=Save></FORM>");
  return 0;
}

int save_page(wc_config* c) {
  wc_save(c);
  wc_puts(
      c,
      "<BODY>Saved.<FORM METHOD=POST ACTION=write><INPUT TYPE=SUBMIT ID=write VALUE=Write></FORM>");
  return 0;
}

int write_page(wc_config* c) {
  wc_puts(c, "<BODY><P ID=result>");
  // A text_exception becomes the result text, so the paragraph is still closed and the page
  // completed.
  try {
    wc_puts(c, wc_check_write(c) == 0 ? "Changes written" : "Error writing changes");
  } catch (const text_exception& e) {
    wc_puts(c, e.what());
  }
  wc_puts(c, "</P>");
  return 0;
}

int passwd_page(wc_config* c) {
  wc_puts(c, "<BODY><TABLE>");
  wp_passwd(c);
  wc_puts(c, "</TABLE><INPUT TYPE=SUBMIT VALUE=Change></FORM>");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return testsupport::serve_settings(argc, argv, port_in_range, [](webconfigs& wc) {
    // The names "save" and "write" must match the ACTION values in the forms above.
    wc.pageAdd("index", "Settings", index_page);
    wc.pageAdd("save", "Save", save_page);
    wc.pageAdd("write", "Write", write_page);
    wc.pageAdd("passwd", "Administrator password", passwd_page);
  });
}
