#include "web/webconfig.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "foundation/aacontext.h"
#include "foundation/base64.h"
#include "foundation/contract.h"
#include "foundation/md5.h"
#include "foundation/numtext.h"
#include "foundation/owned.h"
#include "foundation/parsers.h"
#include "foundation/product.h"
#include "foundation/random.h"
#include "foundation/registry.h"
#include "foundation/safewrite.h"
#include "foundation/strutil.h"
#include "foundation/text_exception.h"
#include "foundation/webtext.h"
#include "web/httpd.h"
#include "web/pwscan.h"

namespace {

// The framing headers that keep every page out of another site's frame are added by the
// server's output to every answer (httpd_output.cpp).
const char ROBOTS[] =
    "HTTP/1.0 200 OK\r\nContent-type:text/plain\r\n\r\nUser-agent: *\nDisallow: /\n";
const char PAGE_HEADERS[] =
    "HTTP/1.0 200 OK\r\nX-XSS-Protection:0\r\nCache-Control:no-store\r\n"
    "Content-type:text/html; charset=utf-8\r\n\r\n";
const char FIRSTRUN_HEADERS[] =
    "HTTP/1.0 200 OK\r\nCache-Control:no-store\r\nContent-type:text/html\r\n\r\n";
const char FIRSTRUN_FORM[] =
    "<BODY BGCOLOR=lightgreen><P><BR><P><BR><P><CENTER><FORM METHOD=POST><TABLE BORDER=0 "
    "CELLSPACING=0 CELLPADDING=10><TD><TABLE BORDER=0 CELLSPACING=0 CELLPADDING=4><TD COLSPAN = "
    "2><FONT FACE=Impact SIZE = 3><HR SIZE = 1>%s %s<BR>%s<HR SIZE = 1></FONT></TD><TR><TD "
    "ALIGN=RIGHT>Password</TD><TD><INPUT NAME=pass1 TYPE=PASSWORD></TD><TR><TD ALIGN=RIGHT>Confirm "
    "Password</TD><TD><INPUT NAME=pass2 TYPE=PASSWORD></TD>%s<TR><TD COLSPAN=2 ALIGN=RIGHT><HR "
    "SIZE=1><INPUT TYPE=SUBMIT VALUE=Continue></TD></TABLE></TD></TABLE></CENTER></FORM>";
const char FIRSTRUN_MISMATCH[] =
    "<TR><TD COLSPAN=2><FONT COLOR=#ee5555>Password & confirm don't match.  Please try "
    "again.</FONT></TD>";
const char FIRSTRUN_EMPTY[] =
    "<TR><TD COLSPAN=2><FONT COLOR=#ee5555>The password must not be empty.  Please try "
    "again.</FONT></TD>";
const char FIRSTRUN_TOOLONG[] =
    "<TR><TD COLSPAN=2><FONT COLOR=#ee5555>The password must not be longer than 511 characters.  "
    "Please try again.</FONT></TD>";
const char FIRSTRUN_REMOTE[] =
    "HTTP/1.0 403 Forbidden\r\nCache-Control:no-store\r\nContent-type:text/html\r\n\r\n"
    "<BODY><P><CENTER>%s %s<P>No administrator password has been set yet. It must first be set "
    "from the machine itself (http://localhost/).</CENTER>";

// Browser functions that the widgets call.
const char SCRIPT[] =
#if WITH_ODBC
    "function newdsn(nt){if(nt.selectedIndex==1)window.open('odbccp','_blank');}\n"
#endif
    "function onlymac(myfield,e,dec){return onlyx(myfield,e,dec,'0123456789AaBbCcDdEeFf:-');}\n"
    "function onlynumbers(myfield,e,dec){return onlyx(myfield,e,dec,'0123456789.-');}\n"
    "function onlyx(myfield,e,dec,alw){var key;"
    "if(window.event&&window.event.keyCode!==undefined)key=window.event.keyCode;else "
    "if(e)key=e.which;"
    "if(key==null||key==0||key==8||key==9||key==13||key==27)return true;"
    "var c=String.fromCharCode(key);if(alw.indexOf(c)>-1)return true;"
    "if(dec&&c=='.'){myfield.form.elements[dec].focus();return false;}return false;}\n"
    "function pwcfrm(password){var c=prompt('Confirm password');if(c!=password.value){"
    "password.value='NOCHANGE';alert(\"Password & confirm don't match.  Please try again.\");}}\n"
    // A password field shows NOCHANGE for a stored value; focusing it selects that text so
    // that typing replaces it instead of being added to it. The click's own mouse-up would
    // drop the selection again, so that one is swallowed while the text is still NOCHANGE.
    "document.addEventListener('focusin',function(e){var f=e.target;"
    "if(f.type!='password'||f.value!='NOCHANGE')return;f.select();"
    "f.onmouseup=function(){f.onmouseup=null;return f.value!='NOCHANGE';};});\n"
    "function trans(e,n){var i=e.selectedIndex;var j=i+n;if(i<0||j<0||j>=e.options.length)return;"
    "var "
    "t=e.options[i].text;e.options[i].text=e.options[j].text;e.options[j].text=t;e.selectedIndex=j;"
    "}\n"
    "function listAdd(th,l,val){var s=th.form.elements[l+'_list'];if(val==null||val=='')return;"
    "for(var i=0;i<s.options.length;i++)if(s.options[i].text==val)return;"
    "s.options[s.options.length]=new Option(val);listRend(th,l);}\n"
    "function listNoAdd(th,l){var "
    "s=th.form.elements[l+'_list'];if(s.selectedIndex>=0)s.remove(s.selectedIndex);"
    "listRend(th,l);}\n"
    "function listRend(th,l){var s=th.form.elements[l+'_list'];var v='';"
    "for(var i=0;i<s.options.length;i++)v+=' '+s.options[i].text;th.form.elements[l].value=v;}\n"
    "function moveUp(th,l){trans(th.form.elements[l+'_list'],-1);listRend(th,l);}\n"
    "function moveDown(th,l){trans(th.form.elements[l+'_list'],1);listRend(th,l);}\n";

// The page token travels with every form and link of the page, added as it is used: a form
// gets the hidden field when it is sent (by the operator or by a script), a link of this
// server the token in its address when it is followed. Addresses a script builds go through
// wcurl. The token is written into the page head before this (var wctk).
const char TOKENSCRIPT[] =
    "function wcurl(u){if(!wctk||/[?&]wctoken=/.test(u))return u;var f='',h=u.indexOf('#');"
    "if(h>=0){f=u.substring(h);u=u.substring(0,h);}"
    "return u+(u.indexOf('?')<0?'?':'&')+'wctoken='+wctk+f;}\n"
    "function wcown(a){return a.protocol==location.protocol&&a.host==location.host;}\n"
    "function wclink(a){var h=a.getAttribute('href');"
    "if(h&&!/^\\s*javascript:/i.test(h)&&wcown(a))a.setAttribute('href',wcurl(h));}\n"
    "function wcform(f){var a=document.createElement('A');a.href=f.action||location.href;"
    "if(!wctk||!wcown(a))return;var i=f.querySelector('input[name=wctoken]');"
    "if(!i){i=document.createElement('INPUT');i.type='hidden';i.name='wctoken';f.appendChild(i);}"
    "i.value=wctk;}\n"
    "document.addEventListener('click',function(e){for(var n=e.target;n;n=n.parentNode)"
    "if(n.tagName=='A'){wclink(n);break;}},true);\n"
    "document.addEventListener('auxclick',function(e){for(var n=e.target;n;n=n.parentNode)"
    "if(n.tagName=='A'){wclink(n);break;}},true);\n"
    "document.addEventListener('submit',function(e){if(e.target.tagName=='FORM')wcform(e.target);},"
    "true);\n"
    "(function(){var s=HTMLFormElement.prototype.submit;"
    "HTMLFormElement.prototype.submit=function(){wcform(this);s.call(this);};})();\n"
    // Once the page has loaded, the address bar holds no token and no action (var wcplace,
    // written by the server): a reload or a step back through the history only shows a page.
    "if(wcplace&&history.replaceState)history.replaceState(history.state,'',wcplace);\n";

const char REFUSED[] =
    "This action did not come from this server's own page. Reload the page and try again.";

std::mutex& commonmutex() {
  static std::mutex m;
  return m;
}
std::string& commonpath() {
  static std::string p = "/usr/local/norvane/common.ini";
  return p;
}

void freepage(void* p) {
  auto* page = static_cast<webconfigs::wc_page*>(p);
  if (page == nullptr) return;
  ::free(page->title);
  ::free(page);
}

std::string realm() { return std::string("Configuration server (") + PRODUCT_VERSION + ")"; }

// Constant-time comparison of two texts of possibly different length.
bool sametext(const char* a, const char* b) {
  size_t la = strlen(a), lb = strlen(b);
  unsigned char diff = la == lb ? 0 : 1;
  for (size_t i = 0; i < la && i < lb; i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A one-way hash as crypt() writes it: "$id$...$...".
bool ishash(const char* stored) { return stored[0] == '$' && strchr(stored + 1, '$') != nullptr; }

bool isloopback(const char* addr) {
  return addr != nullptr && (strcmp(addr, "127.0.0.1") == 0 || strcmp(addr, "::1") == 0);
}

bool samehost(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Splits a Host header ("name", "name:port", "[v6]", "[v6]:port"); the port keeps `port`
// when none is written. False when the text is malformed.
bool splithost(const char* text, std::string& host, int& port) {
  std::string t(text);
  size_t portat = std::string::npos;
  if (!t.empty() && t[0] == '[') {
    size_t close = t.find(']');
    if (close == std::string::npos) return false;
    host = t.substr(1, close - 1);
    if (close + 1 < t.size()) {
      if (t[close + 1] != ':') return false;
      portat = close + 2;
    }
  } else {
    size_t colon = t.find(':');
    host = t.substr(0, colon);
    if (colon != std::string::npos) portat = colon + 1;
  }
  if (portat != std::string::npos && portat < t.size()) {
    char* end = nullptr;
    long n = strtol(t.c_str() + portat, &end, 10);
    if (*end != '\0' || n < 1 || n > 65535) return false;
    port = static_cast<int>(n);
  }
  return !host.empty();
}

}  // namespace

// ---- request access ------------------------------------------------------------------------

const char* wc_formvalue(http_request* req, const char* name) {
  if (req == nullptr || req->form == nullptr) return nullptr;
  return static_cast<const char*>(aa_get(req->form, name));
}

const char* wc_envvalue(http_request* req, const char* name) {
  if (req == nullptr || req->env == nullptr) return nullptr;
  return static_cast<const char*>(aa_get(req->env, name));
}

aaContext* wc_formtable(http_request* req) { return req ? req->form : nullptr; }

const char* wc_clientaddr(http_request* req) { return req->clientaddr; }

webconfigs* wc_framework(http_request* req) {
  return req ? static_cast<webconfigs*>(req->user) : nullptr;
}

int wc_write(wc_config* config, const char* data, size_t length) {
  return http_send(config->request, data, static_cast<int>(length));
}

int wc_puts(wc_config* config, const char* text) { return http_sendstr(config->request, text); }

int wc_printf(wc_config* config, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string text = vstrprintf(format, ap);
  va_end(ap);
  return http_send(config->request, text.data(), static_cast<int>(text.size()));
}

// ---- construction --------------------------------------------------------------------------

void webconfigs::setcommonfile(const char* path) {
  std::lock_guard<std::mutex> hold(commonmutex());
  commonpath() = path ? path : "/usr/local/norvane/common.ini";
}

// A copy: the shared text may be set again by another thread once the lock is released.
std::string webconfigs::commonfile() {
  std::lock_guard<std::mutex> hold(commonmutex());
  return commonpath();
}

webconfigs::webconfigs(registry* ireg, int iport, wc_validator validate)
    : webconfigs(ireg, iport, -1, nullptr, nullptr, validate) {}

webconfigs::webconfigs(registry* ireg, int iport, int sport, const char* certfile,
                       const char* cafile, wc_validator validate) {
  init(ireg, iport, sport, certfile, cafile, validate);
}

webconfigs::webconfigs(registry* ireg, http_server* iserver, wc_validator validate)
    : webconfigs(ireg, iserver, validate, nullptr) {}

webconfigs::webconfigs(registry* ireg, http_server* iserver, wc_validator validate,
                       const char* allowed) {
  init(ireg, iserver, validate, allowed);
}

static registry* opencommon(std::string& path) {
  {
    std::lock_guard<std::mutex> hold(commonmutex());
    path = commonpath();
  }
  try {
    // It holds the password hash and the encryption key: every save leaves it private.
    registry* common = new registry(path.c_str(), nullptr);
    common->keepprivate();
    return common;
  } catch (const text_exception& e) {
    throw text_exception::format("Can't open common configuration: %.4000s", e.what());
  }
}

void webconfigs::init(registry* ireg, int iport, int isport, const char* certfile,
                      const char* cafile, wc_validator ivalidate) {
  CONTRACT(iport > 0 && iport < 65535 && ireg != nullptr);
  reg = ireg;
  validate = ivalidate;
  this->iport = iport;
  sport = isport;
  regcm = opencommon(commonpath_);
  std::string label = realm();
  // The framework answers from the first client on: never the server's page that waits and
  // reloads (a page not registered yet is not found).
  server = http_prepare(nullptr, nullptr, iport, isport, certfile, certfile, cafile, nullptr, 0,
                        nullptr, nullptr, 5);
  if (server == nullptr) {
    delete regcm;
    throw text_exception("Error initializing web server (See above for details)");
  }
  if (http_addcallback(server, wc_request, this, label.c_str(), 2) != 0) {
    http_destroy(server);
    delete regcm;
    throw text_exception("Error registering configuration server");
  }
  if (http_start(server) != 0) {
    http_destroy(server);
    delete regcm;
    throw text_exception("Error initializing web server (See above for details)");
  }
  reg->trans_begin();
}

void webconfigs::init(registry* ireg, http_server* iserver, wc_validator ivalidate,
                      const char* iallowed) {
  CONTRACT(ireg != nullptr && iserver != nullptr);
  reg = ireg;
  validate = ivalidate;
  server = iserver;
  regcm = opencommon(commonpath_);
  // The address set exists before the server can call in, and a list that could not be
  // parsed refuses the start instead of leaving every client allowed.
  if (iallowed != nullptr && (allowed = tokens2aa(" ", iallowed)) == nullptr) {
    delete regcm;
    throw text_exception("Out of memory reading the allowed client addresses");
  }
  std::string label = realm();
  if (http_addcallback(server, wc_request, this, label.c_str(), 2) != 0) {
    aa_free(allowed);
    delete regcm;
    throw text_exception("Error registering configuration server");
  }
  reg->trans_begin();
}

webconfigs::~webconfigs() {
  if (iport != 0 && server != nullptr) http_destroy(server);
  server = nullptr;
  nopages();
  if (reg != nullptr) reg->trans_rollback();
  if (regcm != reg) delete regcm;
  aa_free(allowed);
}

// ---- pages ---------------------------------------------------------------------------------

int webconfigs::pageAdd(const char* name, const char* title, wc_handler handler, bool ispublic) {
  CONTRACT(name != nullptr);
  bool builtins = false;
  {
    std::lock_guard<std::mutex> hold(pagemutex);
    if (pages == nullptr) {
      pages = aa_create(freepage, AA_NOCASE);
      if (pages == nullptr) return -1;
      builtins = true;
    }
  }
  if (builtins && (pageAdd("status", "Status Server", nullptr, false) != 0 ||
                   pageAdd("test-cgi", "Status Server", nullptr, false) != 0))
    return -1;
  owned_ptr<char> copy(strdup(title ? title : ""));
  if (copy == nullptr) return -1;
  std::lock_guard<std::mutex> hold(pagemutex);
  if (auto* page = static_cast<wc_page*>(aa_get(pages, name))) {
    ::free(page->title);
    page->title = copy.release();
    page->handler = handler;
    page->ispublic = ispublic;
    return 0;
  }
  owned_ptr<wc_page> page(static_cast<wc_page*>(malloc(sizeof(wc_page))));
  if (page == nullptr) return -1;
  page->title = copy.release();
  page->handler = handler;
  page->ispublic = ispublic;
  if (aa_set(pages, name, page.get(), AA_COPYKEY | AA_OWNVAL) < 0) {
    freepage(page.release());
    return -1;
  }
  page.release();  // the table owns it now
  return 0;
}

int webconfigs::pageAdd(const char* name, const char* title, wc_handler handler) {
  return pageAdd(name, title, handler, false);
}

webconfigs::wc_page* webconfigs::pageGet(const char* label) {
  CONTRACT(label != nullptr);
  std::lock_guard<std::mutex> hold(pagemutex);
  return pages ? static_cast<wc_page*>(aa_get(pages, label)) : nullptr;
}

bool webconfigs::pageCopy(const char* label, char** title, wc_handler* handler, bool* ispublic) {
  CONTRACT(label != nullptr);
  std::lock_guard<std::mutex> hold(pagemutex);
  auto* page = pages ? static_cast<wc_page*>(aa_get(pages, label)) : nullptr;
  if (page == nullptr) return false;
  if (title != nullptr && (*title = strdup(page->title)) == nullptr) return false;
  if (handler != nullptr) *handler = page->handler;
  if (ispublic != nullptr) *ispublic = page->ispublic;
  return true;
}

void webconfigs::nopages() {
  std::lock_guard<std::mutex> hold(pagemutex);
  aa_free(pages);
  pages = nullptr;
}

// ---- administrator password ----------------------------------------------------------------

void webconfigs::setcached(const char* text, const struct stat* st) {
  std::lock_guard<std::mutex> hold(pwmutex_);
  memset(password_, 0, sizeof password_);
  pwstamp_ = file_stamp();
  // A password that does not fit is not cached at all: a cut copy would let its first 127
  // characters pass on their own. Such a password is checked against the store every time.
  if (text == nullptr || strlen(text) >= sizeof password_) return;
  strncpy(password_, text, sizeof password_ - 1);
  if (st != nullptr) pwstamp_ = file_stamp::of(*st);
}

void webconfigs::setpassword(const char* text) {
  struct stat st;
  bool ok = stat(commonpath_.c_str(), &st) == 0;
  setcached(text, ok ? &st : nullptr);
}

const char* webconfigs::getpassword() {
  thread_local char copy[128];
  std::lock_guard<std::mutex> hold(pwmutex_);
  if (password_[0] == '\0' || password_[0] == ' ') return nullptr;
  memcpy(copy, password_, sizeof copy);
  return copy;
}

// A cached password stays valid while the common file is the one it was verified against;
// a password changed by the other program replaces or modifies that file.
bool webconfigs::cachevalid() {
  struct stat st;
  bool ok = stat(commonpath_.c_str(), &st) == 0;
  std::lock_guard<std::mutex> hold(pwmutex_);
  if (password_[0] == '\0' || password_[0] == ' ') return false;
  if (!ok || !pwstamp_.present || file_stamp::of(st) != pwstamp_) {
    memset(password_, 0, sizeof password_);
    pwstamp_ = file_stamp();
    return false;
  }
  return true;
}

// Says once, for each new problem, which file holds an administrator password that cannot
// be used and why; a readable password clears it.
void webconfigs::noteproblem(const std::string& problem) {
  std::lock_guard<std::mutex> hold(pwmutex_);
  if (problem == pwproblem_) return;
  pwproblem_ = problem;
  if (!problem.empty())
    fprintf(stderr, "The administrator password in %s cannot be used (%s): pages answer 401\n",
            commonpath_.c_str(), problem.c_str());
}

bool webconfigs::cachematch(const char* password) {
  std::lock_guard<std::mutex> hold(pwmutex_);
  return password_[0] != '\0' && password_[0] != ' ' && sametext(password_, password);
}

bool webconfigs::checkpassword(const char* stored, const char* password) {
  if (stored == nullptr || password == nullptr) return false;
  if (!ishash(stored)) return sametext(stored, password);
  owned_ptr<crypt_data> data(static_cast<crypt_data*>(calloc(1, sizeof(crypt_data))));
  if (!data) return false;
  const char* hashed = crypt_r(password, stored, data.get());
  return hashed != nullptr && hashed[0] != '*' && sametext(hashed, stored);
}

int webconfigs::storepassword(registry* common, const char* password) {
  CONTRACT(common != nullptr);
  if (password == nullptr || password[0] == '\0' || strlen(password) > passwordmax) return -1;
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr &&
      crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt) == nullptr)
    return -1;
  owned_ptr<crypt_data> data(static_cast<crypt_data*>(calloc(1, sizeof(crypt_data))));
  if (!data) return -1;
  const char* hashed = crypt_r(password, salt, data.get());
  if (hashed == nullptr || hashed[0] == '*') return -1;
  // The hash guards both programs: the file that holds it is for their eyes only.
  common->keepprivate();
  return common->set("WCPassword", hashed) == 0 ? 0 : -1;
}

// Why a stored value cannot be checked against any password, or null when it can: a hash
// of a method this system lacks or without its hash part, or a scrambled value too short to
// unscramble. Clear text (anything else) can always be checked.
static const char* uncheckable(registry* common, const char* value, std::string& clear) {
  clear = value;
  if (ishash(value)) {
    int salt = crypt_checksalt(value);
    const char* tail = strrchr(value, '$') + 1;
    bool form = tail[0] != '\0' &&
                strspn(tail, "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") ==
                    strlen(tail);
    if ((salt != CRYPT_SALT_OK && salt != CRYPT_SALT_METHOD_LEGACY &&
         salt != CRYPT_SALT_TOO_CHEAP) ||
        !form)
      return "WCPassword is a hash of a kind this system cannot check";
    return nullptr;
  }
  if (strncmp(value, "{pse}", 5) != 0) return nullptr;
  char* plain = nullptr;
  int rc = common->getcrypt("WCPassword", plain);
  if (rc == 0) clear = plain;
  registry::free(plain);
  return rc == 0 ? nullptr : "WCPassword is a scrambled value that cannot be unscrambled";
}

// The stored administrator password as it is compared: a hash, or the clear text of a
// scrambled or hand-written value. 0; -6 when none is set (a first run); -1 when the file
// holds one that cannot be read or used, with the reason in `problem`.
//
// Whether one is set is decided by the key scanner, never by the ini reader: a password line
// the reader does not see (spelled with blanks, in another section or encoding) must never
// let a visitor choose a new password. The reader is asked for the value only once the
// scanner has found the key in a regular file, so it never waits on a FIFO either.
static int readstored(registry* common, const std::string& path, std::string& out,
                      std::string& problem) {
  const pwkey_scan scan = pwkey_scanfile(path.c_str());
  if (scan.state == pwkey_state::absent) return -6;
  if (scan.state == pwkey_state::unreadable) {
    problem = "the file cannot be read: " + scan.why;
    return -1;
  }
  char* raw = nullptr;
  int rc = common->get_profile("WCPassword", raw);
  owned_ptr<char> value(raw);
  if (rc == INI_ENOKEY) {
    problem = "WCPassword is written in a form this system cannot read";
    return -1;
  }
  if (rc != INI_OK) {
    const char* why = common->errmsg();
    problem = std::string("the file cannot be read") + (why[0] != '\0' ? ": " : "") + why;
    return -1;
  }
  if (value.get()[strspn(value.get(), " \t")] == '\0') {
    problem = "WCPassword is empty";
    return -1;
  }
  if (const char* why = uncheckable(common, value.get(), out)) {
    problem = why;
    return -1;
  }
  return 0;
}

// ---- page token ----------------------------------------------------------------------------

std::string webconfigs::secretfile(const std::string& commonfile) {
  size_t slash = commonfile.rfind('/');
  return (slash == std::string::npos ? std::string() : commonfile.substr(0, slash + 1)) +
         "wcsecret";
}

namespace {

const size_t SECRET_BYTES = 32;

// How long one program waits for the other to finish putting a new secret file in place.
constexpr std::chrono::milliseconds SECRET_LOCK_WAIT{5000};

// The secret as the file holds it (hex text on one line); empty when there is no usable
// secret in it, with the reason in `why` (empty when it is missing).
// Anything but a regular file of this user's, even a link to one, is unusable: the secret
// must be this file's alone.
std::string readsecret(const std::string& path, std::string& why) {
  why.clear();
  owned_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT) why = errno == ELOOP ? "it is a link" : strerror(errno);
    return std::string();
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    why = strerror(errno);
    return std::string();
  }
  if (!S_ISREG(st.st_mode)) {
    why = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
    return std::string();
  }
  if (st.st_uid != geteuid()) {
    why = "it belongs to another user";
    return std::string();
  }
  // One that others could read is no secret any more: a new one takes its place.
  if ((st.st_mode & 077) != 0) {
    why = "others could read it";
    return std::string();
  }
  char buf[256];
  ssize_t n = read(fd.get(), buf, sizeof buf - 1);
  if (n < 0) {
    why = strerror(errno);
    return std::string();
  }
  std::string text(buf, static_cast<size_t>(n));
  explicit_bzero(buf, sizeof buf);
  text = text.substr(0, text.find_first_of("\r\n"));
  if (text.size() < 2 * SECRET_BYTES || text.find_first_not_of("0123456789abcdef") != text.npos) {
    why = text.empty() ? "it is empty" : "it holds no whole secret";
    return std::string();
  }
  return text;
}

// Holds the folder of the secret file locked against the other program doing the same, so
// that of two programs finding no usable secret one makes it and the other reads it.
class folderlock {
public:
  explicit folderlock(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    fd_.reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd_.get() < 0) return;  // then writing in it fails too, and says why
    const auto until = std::chrono::steady_clock::now() + SECRET_LOCK_WAIT;
    while (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      // A file system without locks: nothing to wait for.
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      if (std::chrono::steady_clock::now() >= until) {
        timedout_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool timedout() const { return timedout_; }

private:
  owned_fd fd_;  // closing it releases the lock
  bool timedout_ = false;
};

// The secret both programs share: the file's, or a new one put in place of a missing or
// unusable file (`replaced` says why that one was unusable). Empty, with the reason in `why`,
// when there is none to be had; never one that this process alone knows, since the other
// program's pages and this one's after a restart would then carry other tokens.
std::string loadsecret(const std::string& path, std::string& why, std::string& replaced) {
  replaced.clear();
  std::string secret = readsecret(path, why);
  if (!secret.empty()) return secret;
  folderlock lock(path);
  if (lock.timedout()) {
    why = "another process holds its folder locked";
    return std::string();
  }
  secret = readsecret(path, why);  // made by the other program meanwhile
  if (!secret.empty()) return secret;
  replaced = why;
  // Gone first, so that the new file takes its place and nothing is written through a link.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 &&
      (S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str())) != 0) {
    const int err = errno;
    why = replaced + ", and it cannot be removed: " + strerror(err);
    return std::string();
  }
  unsigned char bytes[SECRET_BYTES];
  if (randombytes(bytes, sizeof bytes) != 0) {
    why = "no random bytes to make one";
    return std::string();
  }
  std::string line = hexencode(bytes, sizeof bytes) + "\n";
  explicit_bzero(bytes, sizeof bytes);
  const int err = safe_write(path, line.data(), line.size(), 0600, false);
  explicit_bzero(&line[0], line.size());
  // What both programs use is what the file holds, also when only the folder sync failed.
  secret = readsecret(path, why);
  if (secret.empty())
    why = std::string("a new one cannot be written: ") + strerror(err ? err : EIO);
  return secret;
}

}  // namespace

// Says once, for each new problem, that the page secret is missing or was replaced.
void webconfigs::notesecret(const std::string& path, const std::string& problem,
                            const std::string& replaced) {
  if (!replaced.empty() && problem.empty())
    fprintf(stderr, "The page secret %s was unusable (%s): a new one is in its place\n",
            path.c_str(), replaced.c_str());
  if (problem == secproblem_) return;
  secproblem_ = problem;
  if (!problem.empty())
    fprintf(stderr,
            "The page secret %s cannot be used (%s): pages carry no token, and actions that "
            "need one are refused\n",
            path.c_str(), problem.c_str());
}

std::string webconfigs::pagetoken() {
  const file_stamp now = file_stamp::at(commonpath_.c_str());
  const std::string path = secretfile(commonpath_);
  std::lock_guard<std::mutex> hold(tokmutex_);
  // The secret is the file's: read again whenever the file is another or has changed.
  const file_stamp secnow = file_stamp::at(path.c_str());
  if (secret_.empty() || secnow != secstamp_) {
    tokvalid_ = false;
    std::string why, replaced;
    secret_ = loadsecret(path, why, replaced);
    secstamp_ = file_stamp::at(path.c_str());
    notesecret(path, secret_.empty() ? why : std::string(), replaced);
    if (secret_.empty()) return std::string();
  }
  if (now.present && tokvalid_ && now == tokstamp_) return token_;
  tokvalid_ = false;
  std::string stored, problem;
  int rc = readstored(regcm, commonpath_, stored, problem);
  if (rc != 0 && rc != -6) return std::string();
  // HMAC-MD5 is a sound keyed function for this (no collision matters here), and the test
  // client is built without a cryptography library.
  unsigned char mac[16];
  hmac_md5(stored.data(), static_cast<int>(stored.size()), secret_.data(),
           static_cast<int>(secret_.size()), mac);
  token_ = hexencode(mac, sizeof mac);
  if (now.present) {
    tokstamp_ = now;
    tokvalid_ = true;
  }
  return token_;
}

bool webconfigs::tokenmatches(const char* given) {
  std::string token = pagetoken();
  return given != nullptr && !token.empty() && sametext(token.c_str(), given);
}

// ---- request handling ----------------------------------------------------------------------

bool wc_crossorigin(const char* origin, const char* referer, const char* hostheader) {
  if (origin != nullptr && strcmp(origin, "null") == 0) origin = nullptr;
  const char* from = origin != nullptr ? origin : referer;
  if (from == nullptr) return false;
  int port = 0;
  char* rawhost = nullptr;
  char* rawpath = nullptr;
  int split = urlsplit(from, &port, &rawhost, &rawpath);
  owned_ptr<char> host(rawhost), path(rawpath);
  if (split != 0) return true;
  // A Host without a port names the default port of the scheme the browser used.
  std::string ownhost;
  int ownport = strncasecmp(from, "https:", 6) == 0 ? 443 : 80;
  if (hostheader == nullptr || !splithost(hostheader, ownhost, ownport)) return true;
  return !(port == ownport && samehost(host.get(), ownhost));
}

bool wc_foreign(const char* fetchsite, const char* origin, const char* referer,
                const char* hostheader, bool acts, bool tokenvalid, bool scripted) {
  if (!acts || tokenvalid) return false;
  if (fetchsite != nullptr &&
      (strcasecmp(fetchsite, "cross-site") == 0 || strcasecmp(fetchsite, "same-site") == 0))
    return true;
  if (wc_crossorigin(origin, referer, hostheader)) return true;
  if (scripted) return false;
  if (fetchsite != nullptr && strcasecmp(fetchsite, "same-origin") == 0) return false;
  // "none" is a typed address, a bookmark or a link in a mail: anybody's choice of address.
  if (origin != nullptr && strcmp(origin, "null") == 0) origin = nullptr;
  // Not another site's (checked above), so one that is present names this server.
  return origin == nullptr && referer == nullptr;
}

namespace {

// Which requests act, page by page: the one place that says so. Any method but GET acts. A
// GET acts when its page always acts, or when it carries a value other than the token and
// the page's view fields, the ones by which it only chooses what it shows. A page missing
// here acts as soon as it carries any value.
enum class acting { always, withvalues };
struct actionrule {
  const char* page;
  acting when;
  const char* viewfields;  // blank-separated
};
const actionrule ACTIONRULES[] = {
    // What is pending: saved, written or dropped, with or without values.
    {"save", acting::always, ""},
    {"write", acting::always, ""},
    {"reset", acting::always, ""},
    // The password change.
    {"passwd", acting::withvalues, ""},
    // Adds, edits and deletes (action=...) of the test client's lists; one profile's
    // attribute list is chosen by its name.
    {"servers", acting::withvalues, ""},
    {"scoreboards", acting::withvalues, ""},
    {"listeners", acting::withvalues, ""},
    {"profiles", acting::withvalues, ""},
    {"attributes", acting::withvalues, "name"},
    // The edit forms show the record their query names and send their changes to the list.
    {"servers_edit", acting::withvalues, "name"},
    {"scoreboards_edit", acting::withvalues, "name"},
    {"listeners_edit", acting::withvalues, "name"},
    {"profiles_edit", acting::withvalues, "name nedit"},
    {"attributes_edit", acting::withvalues, "name attrname"},
    // A test run, from the test page or the public web-service page.
    {"tarvix", acting::withvalues, ""},
    {"request", acting::withvalues, ""},
    // The decoder shows what it decodes; adding the result to a profile acts.
    {"dring", acting::withvalues, "data"},
    // A preset, a connection group's delete, a data source's save (the one shown is chosen by
    // the query).
    {"profile", acting::withvalues, ""},
    {"filterdsn", acting::withvalues, ""},
    {"odbccp", acting::withvalues, "DSN NewDSN EditDSN"},
    // The steps of the certificate and CA wizards (the wizard's first page only shows).
    {"certwiz1", acting::always, ""},
    {"certwiz2", acting::always, ""},
    {"certwiz2gen", acting::always, ""},
    {"certwiz3", acting::always, ""},
    {"certwiz3ca", acting::always, ""},
    {"certwiz4ca", acting::always, ""},
    {"certwiz5ca", acting::always, ""},
    {"certwiz6ca", acting::always, ""},
    {"certwiz3ss", acting::always, ""},
    {"certwiz3ss1", acting::always, ""},
    {"certwiz4ss", acting::always, ""},
    {"certwiz5ss", acting::always, ""},
    {"certwizca", acting::always, ""},
    {"certwizca0", acting::always, ""},
    {"certwizca1", acting::always, ""},
    {"certwizca2", acting::always, ""},
};

const actionrule* actionrule_of(const char* page) {
  if (page == nullptr || page[0] == '\0') page = "index";
  for (const actionrule& r : ACTIONRULES)
    if (strcasecmp(r.page, page) == 0) return &r;
  return nullptr;
}

bool isviewfield(const actionrule* rule, const char* name) {
  if (rule == nullptr) return false;
  const size_t length = strlen(name);
  for (const char* f = rule->viewfields; *f != '\0';) {
    const size_t n = strcspn(f, " ");
    if (n == length && strncasecmp(f, name, n) == 0) return true;
    f += n;
    f += strspn(f, " ");
  }
  return false;
}

bool isgetmethod(const char* method) { return method != nullptr && strcmp(method, "GET") == 0; }

}  // namespace

bool wc_acts(const char* method, const char* page, aaContext* form) {
  if (!isgetmethod(method)) return true;
  const actionrule* rule = actionrule_of(page);
  if (rule != nullptr && rule->when == acting::always) return true;
  if (form == nullptr) return false;
  bool acts = false;
  aa_first(form, nullptr);
  for (char* name; !acts && (name = aa_next(form, nullptr)) != nullptr;)
    acts = strcasecmp(name, WC_TOKENFIELD) != 0 && !isviewfield(rule, name);
  aa_done(form);
  return acts;
}

bool wc_acting(http_request* req) {
  return req != nullptr && wc_acts(req->method, req->page, req->form);
}

bool wc_hostislocal(const char* hostheader) {
  std::string name;
  int port = 0;
  if (hostheader == nullptr || !splithost(hostheader, name, port)) return false;
  if (strcasecmp(name.c_str(), "localhost") == 0) return true;
  unsigned char want[16];
  int family = AF_INET;
  if (inet_pton(AF_INET, name.c_str(), want) != 1) {
    family = AF_INET6;
    if (inet_pton(AF_INET6, name.c_str(), want) != 1) return false;
  }
  if (family == AF_INET && want[0] == 127) return true;
  if (family == AF_INET6) {
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(want, loop6, 16) == 0) return true;
    if (memcmp(want, mapped, 12) == 0 && want[12] == 127) return true;
  }
  // Read afresh each time: interfaces come and go, and this runs only until a password is set.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family) continue;
    const void* have =
        family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    found = memcmp(have, want, family == AF_INET ? 4 : 16) == 0;
  }
  freeifaddrs(list);
  return found;
}

// Takes the page token out of the form, so that no page sees it among the values it saves,
// and tells whether it is the current one. Judged only for a request that `acts`: a link that
// carries a stale token only draws a page.
static bool withdrawtoken(webconfigs* wc, http_request* req, bool acts) {
  const char* carried = wc_formvalue(req, WC_TOKENFIELD);
  if (carried == nullptr) return false;
  const std::string token = carried;
  aa_del(req->form, WC_TOKENFIELD);
  return acts && wc->tokenmatches(token.c_str());
}

// The answer to an action refused as another site's.
static int refuse(http_request* req) {
  http_error(req, 403, "%s", REFUSED);
  return 200;
}

// No administrator password is set yet: the form that sets one, served only to the machine
// itself. 0 when the password the form sent was stored (the request goes on without one);
// else the answer: 200 (written), 403 or 500.
static int firstrun(http_request* req, registry* common, bool refused) {
  // First run: only from the machine itself, and never on behalf of another site.
  if (!isloopback(wc_clientaddr(req))) {
    http_printf(req, FIRSTRUN_REMOTE, PRODUCT_TITLE, PRODUCT_VERSION);
    return 200;
  }
  // A page of another site whose name was re-pointed at this machine sends an Origin that
  // agrees with its Host; only a Host that names this machine shows it is no such page.
  if (refused) return refuse(req);
  if (!wc_hostislocal(wc_envvalue(req, "HTTP_HOST"))) return 403;
  const char* p1 = wc_formvalue(req, "pass1");
  const char* p2 = wc_formvalue(req, "pass2");
  bool same = p1 != nullptr && p2 != nullptr && strcmp(p1, p2) == 0;
  bool accepted = same && p1[0] != '\0' && strlen(p1) <= webconfigs::passwordmax;
  if (accepted) {
    // Another program may have stored one since this request looked: never overwrite it.
    if (pwkey_scanfile(common->filename().c_str()).state != pwkey_state::absent) return 0;
    return webconfigs::storepassword(common, p1) != 0 ? 500 : 0;
  }
  const char* line = "";
  if (p1 != nullptr || p2 != nullptr)
    line = !same ? FIRSTRUN_MISMATCH : p1[0] == '\0' ? FIRSTRUN_EMPTY : FIRSTRUN_TOOLONG;
  http_sendstr(req, FIRSTRUN_HEADERS);
  http_printf(req, FIRSTRUN_FORM, PRODUCT_TITLE, PRODUCT_VERSION,
              "Please choose a password to access this administration server", line);
  return 200;
}

std::string wc_placeafter(http_request* req, const char* page) {
  const actionrule* rule = actionrule_of(page);
  if (rule != nullptr && rule->when == acting::always) return "./";
  const bool acts = wc_acting(req);
  std::string kept;
  bool dropped = false;
  const char* query = req->querystring != nullptr ? req->querystring : "";
  for (const char* p = query; *p != '\0';) {
    const size_t length = strcspn(p, "&");
    const std::string param(p, length);
    p += length + (p[length] == '&' ? 1 : 0);
    if (param.empty()) continue;
    std::string name = param.substr(0, param.find('='));
    urldecode(&name[0]);
    name.resize(strlen(name.c_str()));
    const bool keep =
        acts ? isviewfield(rule, name.c_str()) : strcasecmp(name.c_str(), WC_TOKENFIELD) != 0;
    if (!keep) {
      dropped = true;
      continue;
    }
    kept += (kept.empty() ? "" : "&") + param;
  }
  if (!acts && !dropped) return std::string();
  owned_ptr<char> name(urlencode(page != nullptr ? page : ""));
  std::string place = name != nullptr && name.get()[0] != '\0' ? name.get() : "./";
  return kept.empty() ? place : place + "?" + kept;
}

// A page's answer: headers, for a private page the title and the browser functions, then
// whatever the handler writes.
static void showpage(wc_config* config, wc_handler handler, bool ispublic) {
  http_sendstr(config->request, PAGE_HEADERS);
  if (!ispublic) {
    std::string head = "<!DOCTYPE HTML><TITLE>";
    head.append(config->title, strcspn(config->title, "<"));
    head += "</TITLE><SCRIPT>";
    head += SCRIPT;
    webconfigs* wc = wc_framework(config->request);
    head += "var wctk='" + (wc != nullptr ? wc->pagetoken() : std::string()) + "';\n";
    owned_ptr<char> place(
        scriptescape(wc_placeafter(config->request, config->request->page).c_str()));
    head += std::string("var wcplace='") + (place != nullptr ? place.get() : "") + "';\n";
    head += TOKENSCRIPT;
    head += "</SCRIPT>";
    wc_write(config, head.data(), head.size());
  }
  handler(config);
}

int wc_request(http_request* req) {
  CONTRACT(req != nullptr);
  webconfigs* wc = wc_framework(req);
  if (wc == nullptr) return 0;
  return wc->request(req);
}

int webconfigs::request(http_request* req) {
  const char* page = req->page;
  if (page == nullptr || page[0] == '\0') page = "index";
  if (strcmp(page, "robots.txt") == 0) {
    http_sendstr(req, ROBOTS);
    return 200;
  }
  char* rawtitle = nullptr;
  wc_handler handler = nullptr;
  bool ispublic = false;
  if (!pageCopy(page, &rawtitle, &handler, &ispublic)) return 0;
  owned_ptr<char> title(rawtitle);

  bool refused = false;
  int answer = gate(req, page, ispublic, refused);
  if (answer == 0) answer = authenticate(req, ispublic, refused);
  if (answer == 0) answer = dispatch(req, title.get(), handler, ispublic);
  return answer;
}

// Whether the request may go on: 0, or the answer that refuses it (a client off the address
// list; an action that did not show it came from this server's own page, unless the page is
// public). `refused` tells the first-run form, which is no page of the table, the same.
int webconfigs::gate(http_request* req, const char* page, bool ispublic, bool& refused) {
  if (allowed != nullptr && aa_get(allowed, wc_clientaddr(req)) == nullptr) return 403;
  // The token counts for nothing in whether a request acts, so that is judged once, token or not.
  const bool acts = wc_acts(req->method, page, req->form);
  const bool tokenvalid = withdrawtoken(this, req, acts);
  refused = wc_foreign(wc_envvalue(req, "HTTP_SEC_FETCH_SITE"), wc_envvalue(req, "HTTP_ORIGIN"),
                       wc_envvalue(req, "HTTP_REFERER"), wc_envvalue(req, "HTTP_HOST"), acts,
                       tokenvalid, wc_envvalue(req, "HTTP_X_REQUESTED_BY") != nullptr);
  return !ispublic && refused ? refuse(req) : 0;
}

// The administrator password: 0 when the request passes (a public page, the right password,
// or the first-run form that just set one); else the answer, written (200) or to write.
int webconfigs::authenticate(http_request* req, bool ispublic, bool refused) {
  // The stored password is read when nothing valid is cached.
  bool cached = cachevalid();
  bool haveread = false;
  bool nopassword = false;
  std::string stored;
  struct stat st;
  bool stok = false;
  int readrc = -1;
  auto readnow = [&]() {
    stok = stat(commonpath_.c_str(), &st) == 0;
    haveread = true;
    std::string problem;
    readrc = readstored(regcm, commonpath_, stored, problem);
    noteproblem(problem);
    return readrc;
  };
  if (!cached) {
    // A password that is there but cannot be read or used is never a first run: nobody may
    // choose a new one, and no password passes (401) until the file is mended.
    int rc = readnow();
    if (rc == -6) {
      int answered = firstrun(req, regcm, refused);
      if (answered != 0) return answered;
      nopassword = true;
    }
  }

  bool pass = false;
  const char* auth = wc_envvalue(req, "HTTP_AUTHORIZATION");
  if (auth == nullptr) {
    pass = ispublic;
  } else if (strlen(auth) > 5 && !nopassword) {
    char* decoded = nullptr;
    size_t length = 0;
    if (uudecode(auth + 5, decoded, length, true) != nullptr) {
      owned_ptr<char> hold(decoded);
      const char* colon = static_cast<const char*>(memchr(decoded, ':', length));
      if (colon != nullptr &&
          strlen(colon + 1) == length - static_cast<size_t>(colon + 1 - decoded)) {
        const char* given = colon + 1;
        if (cached && cachematch(given)) {
          pass = true;
        } else {
          int rc = haveread ? readrc : readnow();
          if (rc == 0 && checkpassword(stored.c_str(), given)) {
            setcached(given, stok ? &st : nullptr);
            pass = true;
          }
        }
      }
    }
  }
  if (!pass) {
    http_printf(
        req, "HTTP/1.0 401 Authorization Required\r\nWWW-Authenticate: Basic realm=\"%s\"\r\n\r\n",
        realm().c_str());
    return 200;
  }
  return 0;
}

// The page itself: a built-in status page, or the page's handler after the common head.
int webconfigs::dispatch(http_request* req, const char* title, wc_handler handler, bool ispublic) {
  if (handler == nullptr) {
    int rc = http_statuspage(req);
    return rc != 0 ? rc : 501;
  }
  wc_config config{req, reg, regcm, title};
  showpage(&config, handler, ispublic);
  return 200;
}
