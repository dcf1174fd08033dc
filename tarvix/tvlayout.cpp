// The frame of the test client's pages and the small drawing helpers they share.
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/owned.h"
#include "foundation/product.h"
#include "foundation/registry.h"
#include "foundation/webtext.h"
#include "tarvix/tvpages.h"
#include "web/httpd.h"
#include "web/webconfig.h"

namespace {

// The names are shared with the drawing code: rw is the title bar of tarvix_header, sep the bar of
// tarvix_sep and LIST the result blocks of the decoder page. Renaming one here means changing it
// there too.
const char* const STYLE =
    "<style>"
    ".HDR{font-size:20pt;color:#111133;text-shadow:2px 2px 2px #aaaaaa;"
    "font-family:Impact,Verdana,Tahoma,Arial,Helvetica,sans-serif;height:35px}"
    ".LIST{color:#000000}"
    ".sep{height:17px;background:#55ba55;background:linear-gradient(#229a22,#55ba55)}"
    "TH{background:#ffffbb;background:linear-gradient(#ffffbb,#ffff77)}"
    "#ok{background:#55ee55}"
    "#timeout{background:#eeaaaa}"
    "#down{background:#ff7777}"
    "#na{background:#cacaff}"
    "#rw{background:#aa5555;background:linear-gradient(#aa5555,#883333);color:#ffffff}"
    "FONT,#rw{font-size:9px;font-family:Verdana,Tahoma,Arial,Helvetica;color:#000000}"
    "A{font-size:9px;font-family:Verdana,Tahoma,Arial,Helvetica;text-decoration:underline;"
    "color:#000000}"
    "INPUT{font:10pt Verdana;height:20;border:solid 1px #384179}"
    "</style>";

// Before the engine runs only the settings page can do anything.
const char* const NAV_RUNNING[] = {"configure", "servers",   "profiles", "scoreboards", "tarvix",
                                   "dring",     "listeners", "passwd",   "write",       nullptr};
// Used while tarvix_context gives null. Both lists end with a null pointer, which has to stay
// last.
const char* const NAV_WAITING[] = {"configure", nullptr};

}  // namespace

// Sets its own black colour because the page body's default text is white.
const char* const TARVIX_NOT_STARTED =
    "<FONT COLOR=#000000>Tarvix server has not yet started</FONT>";

// The application object travels as the framework's untyped data pointer, so that pointer must be
// a tarvix or null. Null means the application has not started, and page handlers have to test for
// it.
tarvix* tarvix_context(wc_config* config) {
  WC_CONTRACT_CONFIG();
  webconfigs* wc = wc_framework(config->request);
  return wc != nullptr ? static_cast<tarvix*>(wc->getdata()) : nullptr;
}

// Escapes both kinds of quote, so the result also fits inside a quoted attribute. An ampersand is
// escaped even when it begins an entity, so text must pass through here only once. Null gives an
// empty string.
std::string tarvix_html(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char* p = text; *p != '\0'; p++) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += *p;
    }
  }
  return out;
}

// Writes by length and not as a format, so percent signs in the text come out unchanged.
int tarvix_puthtml(wc_config* config, const char* text) {
  if (text == nullptr) return 0;
  std::string s = tarvix_html(text);
  return wc_write(config, s.data(), s.size());
}

// Leaves the form, an outer table with an open cell and an inner table open for the page's own
// rows; tarvix_footer closes the tables, so a page calls both, in this order. A null action posts
// to "save".
int tarvix_header(wc_config* config, const char* action) {
  WC_CONTRACT_CONFIG();
  if (action == nullptr) action = "save";
  wc_puts(config, STYLE);
  wc_printf(
      config,
      "<BODY BGCOLOR=#ffffff TEXT=#ffffff><DIV CLASS=HDR><B>RADIUS</B> test client &nbsp;&nbsp; "
      "<FONT>version %s</FONT></DIV>",
      PRODUCT_VERSION);
  wc_link(config, nullptr, tarvix_context(config) != nullptr ? NAV_RUNNING : NAV_WAITING);
  wc_printf(config, "<FORM METHOD=POST ACTION=%s>", action);
  const char* title = config->title != nullptr ? config->title : "";
  wc_puts(config, "<P><TABLE WIDTH=100% CELLPADDING=3 CELLSPACING=1><TR><TD ID=rw><B>");
  // Only the title's text before its first tag is shown; without one, strcspn gives the whole
  // length.
  wc_write(config, title, strcspn(title, "<"));
  wc_puts(config,
          "</B></FONT></TD><TR><TD BGCOLOR=#cacdff><TABLE WIDTH=100% BORDER=1 BGCOLOR=#6a6aaa "
          "CELLPADDING=4 CELLSPACING=0>");
  return 0;
}

// Closes the inner table first, then the outer one. The button row goes between the two, so it
// belongs to the outer table.
int tarvix_footer(wc_config* config, bool cont) {
  WC_CONTRACT_CONFIG();
  wc_puts(config, "</TD></TABLE></TD>");
  if (cont)
    wc_puts(config,
            "<TR><TD ALIGN=RIGHT><INPUT NAME=continue TYPE=SUBMIT VALUE = \">> Continue\"></TD>");
  wc_printf(config, "</TABLE><P><HR SIZE=1><FONT COLOR=#000000 SIZE=1>%s</FONT>",
            PRODUCT_TITLE " " PRODUCT_VERSION);
  return 0;
}

int tarvix_sep(wc_config* config) {
  WC_CONTRACT_CONFIG();
  wc_puts(config, "<TR><TD CLASS=\"sep\" COLSPAN=2><FONT SIZE=1>&nbsp;</FONT></TD>");
  return 0;
}

// Writes only the opening anchor; the caller adds the link text and the end tag. The data is
// URL-encoded but the location is not, so the location must already be a valid address prefix.
int tarvix_link(wc_config* config, const char* location, const char* data, const char* confirm) {
  WC_CONTRACT_CONFIG();
  CONTRACT(location != nullptr && data != nullptr);
  owned_ptr<char> encoded(urlencode(data));
  if (encoded == nullptr) return -1;
  if (confirm == nullptr) {
    wc_puts(config, "<A HREF=");
    wc_puts(config, location);
    wc_puts(config, encoded.get());
    wc_puts(config, ">");
    return 0;
  }
  // The data stays in the address, which the browser follows only when the question is
  // answered; the handler's script holds the question alone, escaped for a script string.
  owned_ptr<char> question(scriptescape(confirm));
  // Nothing has been written yet, so a failure here leaves no half-finished tag on the page.
  if (question == nullptr) return -1;
  // The address stands in double quotes here, so it is HTML-escaped after the URL encoding; the
  // browser undoes the two in reverse order.
  std::string link = "<A HREF=\"" + tarvix_html((std::string(location) + encoded.get()).c_str()) +
                     "\" onClick=\"return confirm('" + question.get() + "')\">";
  wc_write(config, link.data(), link.size());
  return 0;
}

// A null form gets an empty table of its own, with names that ignore case. If the table or the
// store cannot be made, the config keeps the store it had.
tarvix_scratch::tarvix_scratch(wc_config* config, aaContext* form)
    : config_(config), saved_(config->reg), table_(form), owned_(form == nullptr) {
  if (owned_) table_ = aa_new(AA_NOCASE);
  if (table_ != nullptr) store_ = registry::create(table_);
  if (store_ != nullptr) config_->reg = store_;
}

// The order matters: the config gets its old store back before the temporary one is deleted, and
// that store goes before the table it was built over. A table passed in by the caller is not
// freed.
tarvix_scratch::~tarvix_scratch() {
  config_->reg = saved_;
  delete store_;
  if (owned_) aa_free(table_);
}

// These names are also the form actions and navigation entries used above, such as "save", the
// default action of tarvix_header, so a rename has to be made in both places.
int tarvix_pages_register(webconfigs* wc) {
  int sum = 0;
  sum += wc->pageAdd("index", "Welcome", tarvix_index, false);
  sum += wc->pageAdd("configure", "Settings", tarvix_configure, false);
  sum += wc->pageAdd("tarvix", "Tarvix", tarvix_tarvix, false);
  sum += wc->pageAdd("request", "WS Tarvix", tarvix_request, true);
  sum += wc->pageAdd("dring", "RADIUS packet decoder", tarvix_dring, false);
  sum += wc->pageAdd("save", "Saving...", tarvix_save, false);
  sum += wc->pageAdd("write", "Write config", tarvix_write, false);
  sum += wc->pageAdd("passwd", "Change password", tarvix_passwd, false);
  return sum;
}
