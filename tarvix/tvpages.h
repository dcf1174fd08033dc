// The web pages of the test client: the frame every page but the web-service page shares
// (head with style sheet, banner, navigation bar and title bar; footer), the small drawing
// routines the pages use, and the page handlers.
//
// Every page works in two states: while the application object is not yet constructed
// (tarvix_context gives null) the navigation bar offers the settings page alone and the pages
// that need the engine say so.
//
// Texts that come from data, replies, posted values or files are HTML-escaped where they are
// written into a page and form-URL-encoded where they go into a link.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "foundation/aacontext.h"
#include "tarvix/tvtable.h"

struct aaContext;
struct wc_config;
struct RA_RESPONSE;
struct VALUE_PAIR;
class registry;
class tarvix;
class webconfigs;

// The application object of the request's page framework, or null while it is not running.
tarvix* tarvix_context(wc_config* config);

// Page head; `action` is where the page's form posts (null: "save"). 0.
int tarvix_header(wc_config* config, const char* action);
// Closes the page; `cont` adds the "continue" submit button. 0.
int tarvix_footer(wc_config* config, bool cont);
// A separator row of a two-column form table. 0.
int tarvix_sep(wc_config* config);
// Opens a link to `location` followed by `data` form-URL-encoded; with `confirm` the link
// asks that question first (from a fixed click handler; the data never enters a script). The
// caller writes the link text and "</A>". 0, or -1 when the
// encoding failed (nothing after `location` is written then).
int tarvix_link(wc_config* config, const char* location, const char* data, const char* confirm);

// Writes `text` HTML-escaped ("&" included); a null text writes nothing. The output result.
int tarvix_puthtml(wc_config* config, const char* text);
// The HTML-escaped form of a text ("" for null).
std::string tarvix_html(const char* text);

// The text shown in place of a page body while the engine is not running.
extern const char* const TARVIX_NOT_STARTED;

// Swaps a scratch settings store over a form table into the page's configuration and puts
// the settings store back when it goes, on every path. With a null table it owns a new
// case-insensitive one.
class tarvix_scratch {
public:
  tarvix_scratch(wc_config* config, aaContext* form);
  ~tarvix_scratch();
  tarvix_scratch(const tarvix_scratch&) = delete;
  tarvix_scratch& operator=(const tarvix_scratch&) = delete;
  aaContext* table() const { return table_; }
  bool ok() const { return store_ != nullptr; }

private:
  wc_config* config_;
  registry* saved_;
  registry* store_ = nullptr;
  aaContext* table_;
  bool owned_;
};

// Shared by the page units only: the drop-down lists they fill from the engine's tables.
namespace tvpage {

// A drop-down table: the empty value with its label, then every name of `source` whose
// record `keep` accepts (under `lock`), each its own label. Null when memory is short.
template <class Record, void (*Release)(void*), class Keep>
aa_ptr name_choices(const tv_table<Record, Release>& source, std::mutex& lock,
                    const char* emptylabel, Keep keep) {
  aa_ptr list(aa_new(AA_ORDERED));
  if (!list || aa_set(list.get(), "", emptylabel, AA_COPYKEY | AA_COPYVAL) < 0) return nullptr;
  std::lock_guard<std::mutex> hold(lock);
  bool ok = true;
  source.each([&](const char* name, const Record& record) {
    if (ok && keep(record)) ok = aa_set(list.get(), name, name, AA_COPYKEY | AA_COPYVAL) >= 0;
  });
  return ok ? std::move(list) : nullptr;
}

}  // namespace tvpage

// ---- page handlers: each takes the request's configuration and returns 0 -------------------
int tarvix_index(wc_config* config);
int tarvix_configure(wc_config* config);
int tarvix_save(wc_config* config);
int tarvix_write(wc_config* config);
int tarvix_passwd(wc_config* config);
int tarvix_tarvix(wc_config* config);
int tarvix_dring(wc_config* config);
// The public web-service page: 0 ACK, 1 NAK, 2 TIMEOUT, -1 errors.
int tarvix_request(wc_config* config);

// The status of a response (when given) and a table of its reply attributes; without a
// response a table of `list`. Nothing while the engine is not running. 0.
int tarvix_response(wc_config* config, RA_RESPONSE* response, VALUE_PAIR* list);
// The same for a given application object.
int tarvix_attrtable(wc_config* config, tarvix* app, RA_RESPONSE* response, VALUE_PAIR* list);
// One field per attribute of the list, named as the attribute with every "-" removed (the
// list's names are changed). 0.
int vp2aa(tarvix* app, VALUE_PAIR* list, aaContext* table);
// Writes the table's pairs as name=value joined by "&", values form-URL-encoded. 0, or -1
// when a value could not be encoded (that pair is written with an empty value).
int tarvix_reply(wc_config* config, aaContext* table);

// Registers the pages above (index, configure, tarvix, request (public), dring, save, write,
// passwd) with their titles: the sum of the registration results (0 when all succeeded).
int tarvix_pages_register(webconfigs* wc);
