// The settings-page framework: a table of pages served through the embedded HTTP server,
// guarded by the administrator password over HTTP Basic authentication, with a first-run
// form that sets that password, the common page head and the form widgets that draw
// settings keys (wc_widgets.h).
//
// The administrator password "WCPassword" lives in the common settings file, shared by both
// programs. It is stored as a salted one-way hash; a scrambled "{pse}" value left by an
// older install is still accepted until the password is set again.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/contract.h"
#include "foundation/files.h"

struct aaContext;
struct http_server;
struct http_request;
class registry;

// What a page handler gets: one per request, on the worker's stack.
struct wc_config {
  http_request* request;
  registry* reg;      // the settings being edited (pending changes first)
  registry* regcm;    // the common settings file
  const char* title;  // the page's registered title
};

typedef int (*wc_handler)(wc_config*);

// The contract of every page handler and widget: a `config` with its request and settings.
#define WC_CONTRACT_CONFIG() \
  CONTRACT(config != nullptr && config->request != nullptr && config->reg != nullptr)
typedef void (*wc_validator)(wc_config*);  // throws text_exception to refuse a write

class webconfigs {
public:
  struct wc_page {
    char* title;         // owned; may hold HTML after a "<"
    wc_handler handler;  // null for the built-in "status" and "test-cgi"
    bool ispublic;       // no password, no page head
  };

  // With a server of its own (5 workers, all interfaces). Throw text_exception on failure,
  // after undoing what they did.
  webconfigs(registry* ireg, int iport, wc_validator validate);
  webconfigs(registry* ireg, int iport, int sport, const char* certfile, const char* cafile,
             wc_validator validate);
  // Attached to a server the program owns; `allowed` is a blank-separated list of client
  // addresses (null: every client).
  webconfigs(registry* ireg, http_server* iserver, wc_validator validate);
  webconfigs(registry* ireg, http_server* iserver, wc_validator validate, const char* allowed);
  ~webconfigs();
  webconfigs(const webconfigs&) = delete;
  webconfigs& operator=(const webconfigs&) = delete;

  void init(registry* ireg, int iport, int sport, const char* certfile, const char* cafile,
            wc_validator validate);
  void init(registry* ireg, http_server* iserver, wc_validator validate, const char* allowed);

  // Registers or replaces a page: 0, or -1 when memory is short.
  int pageAdd(const char* name, const char* title, wc_handler handler, bool ispublic);
  int pageAdd(const char* name, const char* title, wc_handler handler);
  // The page record (valid until the page is replaced or the pages are freed), or null.
  wc_page* pageGet(const char* label);
  // A copy of a page's record taken under the page-table lock: true when the page exists.
  bool pageCopy(const char* label, char** title, wc_handler* handler, bool* ispublic);
  void nopages();

  void setdata(void* data) { userdata = data; }
  void* getdata() const { return userdata; }

  // The cached administrator password (the last one verified): set (null clears; a text of
  // 128 characters or more leaves the cache empty), or the current one (a per-thread copy),
  // or null when none is cached.
  void setpassword(const char* text);
  const char* getpassword();

  // The common settings file of frameworks constructed from now on
  // (default "/usr/local/norvane/common.ini").
  static void setcommonfile(const char* path);
  static std::string commonfile();
  // The longest password the hash function takes; a longer one is refused before storing.
  static constexpr size_t passwordmax = 511;
  // Stores `password` as "WCPassword" (a salted hash) in the common store: 0, or -1 when
  // hashing or storing failed (the store's errmsg tells why when it was the store) or the
  // password is longer than passwordmax.
  static int storepassword(registry* common, const char* password);
  // True when `password` matches the stored value: a hash, a "{pse}" value or clear text.
  static bool checkpassword(const char* stored, const char* password);

  // The page token that the pages write into every form and acting link: derived from a
  // random secret kept in a private file beside the common file ("wcsecret", 0600) and from
  // the stored password, so that a password change changes it. Both programs and every
  // restart use the secret the file holds: a missing or unusable file (empty, short, a
  // folder, a link, another user's, readable by others) is replaced on disk, and the secret
  // is read back from it. Empty when no
  // secret can be had (logged): such a page acts only through the Origin, Referer or header
  // rules, and a token is never accepted.
  std::string pagetoken();
  // Whether `given` is the current page token (constant time).
  bool tokenmatches(const char* given);
  // The name of the secret file beside a common file.
  static std::string secretfile(const std::string& commonfile);

  registry* reg = nullptr;
  registry* regcm = nullptr;
  wc_validator validate = nullptr;
  aaContext* allowed = nullptr;
  http_server* server = nullptr;
  void* userdata = nullptr;
  std::mutex pagemutex;
  int iport = 0;   // own HTTP port, 0 when attached
  int sport = -1;  // HTTPS port, -1 for none
  aaContext* pages = nullptr;

  // Used by the request handler.
  int request(http_request* req);

private:
  int gate(http_request* req, const char* page, bool ispublic, bool& refused);
  int authenticate(http_request* req, bool ispublic, bool refused);
  int dispatch(http_request* req, const char* title, wc_handler handler, bool ispublic);
  void setcached(const char* text, const struct stat* st);
  bool cachevalid();
  bool cachematch(const char* password);
  void noteproblem(const std::string& problem);
  void notesecret(const std::string& path, const std::string& problem, const std::string& replaced);
  void freepages();

  std::string commonpath_;
  std::mutex pwmutex_;
  char password_[128] = {};
  file_stamp pwstamp_;     // of the common file the cached password was verified against
  std::string pwproblem_;  // why the stored password cannot be used, as last logged
  std::mutex tokmutex_;
  std::string secret_;
  std::string token_;
  file_stamp tokstamp_;     // of the common file the token was derived from
  file_stamp secstamp_;     // of the secret file secret_ was read from
  std::string secproblem_;  // why there is no secret, as last logged
  bool tokvalid_ = false;
};

// The process callback registered with the HTTP server.
int wc_request(http_request* req);

// The form field by which an acting request shows it came from this server's page. Every
// private page's head holds the token and a script that adds it to each form of the page as a
// hidden field when the form is sent (also by a script), and to each link of this server when
// it is followed; an address a page's script builds gets it through wcurl(address). A script
// of the operator's own acts with the header X-Requested-By instead.
constexpr const char* WC_TOKENFIELD = "wctoken";

// Whether a request is made on behalf of another site: its Origin (or, without one, its
// Referer) names another host or port than its Host header (a missing or malformed Host counts
// as another site). The scheme is not compared: behind a TLS front the browser writes "https"
// for a server that itself speaks plain HTTP. No Origin and no Referer, or the Origin "null"
// that a page withholding its Referer sends: false.
bool wc_crossorigin(const char* origin, const char* referer, const char* host);
// Whether a request must be refused as not made from this server's own page. Only a request
// that `acts` (wc_acts) is ever refused: any page may be shown to a link from anywhere. A valid
// page token (`tokenvalid`) is proof whatever Origin, Referer or Host say, so that a front
// that rewrites Host keeps working. Without it the request is refused when the browser marks
// it "cross-site" or "same-site" in Sec-Fetch-Site (`fetchsite`) or its Origin or Referer
// names another site (wc_crossorigin); else it must show where it came from: the header
// X-Requested-By a script adds and a page of another site cannot (`scripted`), Sec-Fetch-Site
// "same-origin", or an Origin or Referer naming this server. Sec-Fetch-Site "none" (a typed
// address, a bookmark, a link in a mail) proves nothing, and neither does the absence of all
// three: a browser sends none of them to a plain-HTTP address that is not loopback when the
// page withholds its Referer.
bool wc_foreign(const char* fetchsite, const char* origin, const char* referer, const char* host,
                bool acts, bool tokenvalid, bool scripted);
// Whether a request acts (may change stored state or start work): any method but GET, a GET of
// a page that always acts (a save, write, reset or wizard step), or a GET that carries a value
// other than the page token and the fields by which its page only chooses what it shows. One
// table in webconfig.cpp says it page by page.
bool wc_acts(const char* method, const char* page, aaContext* form);
// wc_acts for the request being served.
bool wc_acting(http_request* req);
// The address a page's script puts in the address bar once it has loaded (relative to the
// page's folder), so that neither a reload nor a step through the history repeats an action
// and no token stays in sight: after a request that acted, the page with only its view fields
// of the query (the folder's first page for a page that always acts); else the address
// without the token. Empty when it stays as it is.
std::string wc_placeafter(http_request* req, const char* page);
// Whether a Host header names this machine: "localhost", a loopback address or an address of
// a local interface, with or without a port.
bool wc_hostislocal(const char* host);

// Form and environment values of a request: the text, or null when absent.
const char* wc_formvalue(http_request* req, const char* name);
const char* wc_envvalue(http_request* req, const char* name);
// The submitted form values (query string and body together), or null.
aaContext* wc_formtable(http_request* req);
// The client's numeric address text.
const char* wc_clientaddr(http_request* req);
// The framework that serves the request (the process callback's user pointer), or null.
webconfigs* wc_framework(http_request* req);

// Page output through the request's buffer.
int wc_puts(wc_config* config, const char* text);
int wc_write(wc_config* config, const char* data, size_t length);
int wc_printf(wc_config* config, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Saving and writing (wc_save.cpp). A save stores the form's values as settings: 0, or -1 with
// nothing stored when a key has a blank at either end, a tab or a control character (a reader
// of the file could take it for another key). A key read as "WCPassword" and the field
// "savetype" are never stored.
int wc_save(wc_config* config);
int wc_check_write(wc_config* config);
// The same, and the keys the commit wrote go to `written` when it succeeds: the very set the
// validation checked.
int wc_check_write(wc_config* config, std::vector<std::string>* written);
int wc_default(wc_config* config, const char* key, const char* value);
int wc_default(wc_config* config, const char* key, int value);
// Drop the pending changes (wc_reset leaves no pending set open, wc_discard opens an empty
// one): 0; -1 with nothing dropped while a write validates or commits them; -2 when no new set
// could be opened.
int wc_reset(wc_config* config);
int wc_discard(wc_config* config);
// The lock that saves, defaults and the commit of a write take. A page that stores settings
// in any other way (presets, list edits) holds it from reading what it changes to the last
// set, so that a write never commits part of that page's changes.
std::unique_lock<std::recursive_mutex> wc_storehold();

#include "web/wc_widgets.h"
