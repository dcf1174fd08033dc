// The frame of every administration page: banner, navigation links, the settings form's
// opening and title bar, separators and the footer.

#include "velmoor/radlayout.h"

#include "foundation/contract.h"
#include "foundation/product.h"
#include "web/httpd.h"
#include "web/webconfig.h"

// Writes the fixed HTML around a page's own rows. rad_header leaves the form, an outer table and
// an inner table open, the page fills the inner one, and rad_footer closes them in reverse order.
// The two cell variants add one table cell inside that, so they must be used as a pair. The list
// below goes to wc_link without a length, hence its null end.
const char* const rad_navigation[] = {"general",    "odbccp",   "auth",     "acct",    "eap",
                                      "adv",        "proxy",    "smart",    "ldap",    "external",
                                      "tacacs",     "defender", "safeword", "profile", "filterdsn",
                                      "encryption", "write",    "reset",    "passwd",  nullptr};

int rad_header(wc_config* config, const char* title, const char* action) {
  WC_CONTRACT_CONFIG();
  // A page without a registered title gets an empty title bar.
  if (title == nullptr) title = config->title != nullptr ? config->title : "";
  if (action == nullptr) action = "save";
  wc_printf(config,
            "<BODY BGCOLOR =#ffffff TEXT=#ffffff><FONT COLOR=#4C5C64 SIZE=7><B>Ostrel</B><FONT "
            "SIZE=5>Administrator</FONT></FONT>&nbsp;&nbsp;<FONT COLOR=#4C5C64 SIZE=2>version "
            "%s</FONT><BR>",
            PRODUCT_VERSION);
  wc_link(config, nullptr, rad_navigation);
  // This is a format string, so each literal percent sign is doubled.
  wc_printf(config,
            "<P><FORM METHOD=POST ACTION=\"%.64s\"><TABLE WIDTH=100%% CELLPADDING=3 "
            "CELLSPACING=1><TD BGCOLOR=#aa5555><FONT COLOR=#ffffff><B>%s</B></FONT></TD><TR><TD "
            "BGCOLOR=#cacdff><TABLE WIDTH=100%% BORDER=1 BGCOLOR=#6a6aaa CELLPADDING=4 "
            "CELLSPACING=0>",
            action, title);
  return 0;
}

int rad_header_cell(wc_config* config, const char* title, const char* action) {
  rad_header(config, title, action);
  wc_puts(config, "<TD COLSPAN=2>");
  return 0;
}

int rad_sep(wc_config* config) {
  WC_CONTRACT_CONFIG();
  // The non-breaking space gives the cell content, so browsers paint the row's colour.
  wc_puts(config, "<TR BGCOLOR=#55ca55><TD COLSPAN=2><FONT SIZE=1>&nbsp;</FONT></TD>");
  return 0;
}

int rad_footer(wc_config* config, bool button) {
  WC_CONTRACT_CONFIG();
  // Only the inner table ends here; the outer one stays open so the button can become its last
  // row.
  wc_puts(config, "</TABLE></TD>");
  if (button)
    wc_puts(config, "<TR><TD ALIGN=RIGHT><INPUT TYPE=SUBMIT VALUE = \">> Continue\"></TD>");
  wc_puts(config, "</TABLE></FORM><P><HR SIZE=1><FONT COLOR=#000000 SIZE=1>");
  // The pieces join at compile time, so both product macros must be string literals.
  wc_puts(config,
          PRODUCT_TITLE " " PRODUCT_VERSION ": changes are kept until you save or reset them");
  wc_puts(config, "</FONT>");
  return 0;
}

int rad_footer_cell(wc_config* config, bool button) {
  WC_CONTRACT_CONFIG();
  // The cell must close before rad_footer ends the table around it.
  wc_puts(config, "</TD>");
  return rad_footer(config, button);
}

int rad_write_warnings(wc_config* config) {
  WC_CONTRACT_CONFIG();
  return 0;
}
