// The interactive test page: one request shown beside its reply, or a repeated run that
// streams progress lines; and the attribute table that the decoder page shares.
#include <arpa/inet.h>
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/parsers.h"
#include "foundation/registry.h"
#include "foundation/timeutil.h"
#include "tarvix/dateformat.h"
#include "tarvix/tarvix.h"
#include "tarvix/tvpages.h"
#include "tarvix/tvvalue.h"
#include "web/httpd.h"
#include "web/webconfig.h"

namespace {

constexpr int EAP_MESSAGE = 79;
constexpr uint32_t PROGRESS_WINDOW_MS = 2500;

// The variables that the application object fills by itself.
const char* const BUILTIN_VARS[] = {
    "counter", "counter2", "counter3", "counter10", "counter100", "counter1000", "counteraz",
    "randaz",  "randaz5",  "randaz10", "randip",    "timestamp",  "sessionid"};

bool builtin_var(const char* name) {
  for (const char* b : BUILTIN_VARS)
    if (strcasecmp(b, name) == 0) return true;
  // The page's own fields carry these.
  return strcasecmp(name, "login") == 0 || strcasecmp(name, "password") == 0;
}

const char* const ITERATIONS[] = {"1",       "Single request",     "10",     "10 requests",
                                  "100",     "100 requests",       "1000",   "1,000 requests",
                                  "10000",   "10,000 requests",    "100000", "100,000 requests",
                                  "1000000", "1,000,000 requests", nullptr};

bool stopping(wc_config* config) {
  http_server* server = config->request->server;
  return server != nullptr && server->stop.load() != 0;
}

bool byte_type(int type) {
  return type == DICT_TYPE_STRING || type == DICT_TYPE_OCTETS || type == DICT_TYPE_ABINARY ||
         type == DICT_TYPE_TUNNELPW || type == DICT_TYPE_TAG_STRING ||
         type == DICT_TYPE_TAG_TUNNELPW;
}

const char* eap_code(int code) {
  switch (code) {
    case 1: return "Request";
    case 2: return "Response";
    case 3: return "Success";
    case 4: return "Failure";
    default: return "N/A";
  }
}

std::string hexbytes(const unsigned char* data, int from, int size) {
  std::string out;
  char buf[4];
  for (int i = from; i < size; i++) {
    snprintf(buf, sizeof buf, "%2.2x ", data[i]);
    out += buf;
  }
  return out;
}

// A text value as a whole: a NUL byte inside it would end the text early, so it is shown as
// the command line shows it, "\000".
std::string whole_text(const VALUE_PAIR* vp) {
  std::string text;
  for (int i = 0; vp->data && i < vp->size; i++) {
    if (vp->data[i] == '\0')
      text += "\\000";
    else
      text += vp->data[i];
  }
  return text;
}

// The value cell of one attribute; `eapseen` marks that an EAP packet began in this table.
std::string value_cell(tarvix* app, VALUE_PAIR* vp, bool& eapseen) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(vp->data);
  if (vp->vendor == 0 && vp->attribute == EAP_MESSAGE && byte_type(vp->type) && bytes &&
      vp->size > 3) {
    if (eapseen) return hexbytes(bytes, 0, vp->size);
    eapseen = true;
    int code = bytes[0];
    int type = (vp->size > 4 && (code == 1 || code == 2)) ? bytes[4] : 0;
    char head[256];
    snprintf(head, sizeof head,
             "<B>CODE:</B>%s <B>ID:</B>%d <B>LEN:</B>%d <B>TYPE:</B>%s (%d) <B>DATA:</B>",
             eap_code(code), bytes[1], bytes[2] << 8 | bytes[3],
             tarvix_html(radclient::eap_typename(type)).c_str(), type);
    return head + hexbytes(bytes, 5, vp->size);
  }
  int type = tv_display_type(vp);
  switch (type) {
    case DICT_TYPE_STRING:
    case DICT_TYPE_TUNNELPW:
    case DICT_TYPE_TAG_STRING:
    case DICT_TYPE_TAG_TUNNELPW: return "\"" + tarvix_html(whole_text(vp).c_str()) + "\"";
    case DICT_TYPE_OCTETS:
    case DICT_TYPE_ABINARY: return bytes ? hexbytes(bytes, 0, vp->size) : std::string();
    default: {
      std::string text;
      if (tv_value_text(app, vp, text)) return tarvix_html(text.c_str());
      if (type == DICT_TYPE_DATE || type == DICT_TYPE_TAG_DATE) return std::string();
      return "[Unknown attribute type]";
    }
  }
}

std::string vendor_cell(radclient* rc, VALUE_PAIR* vp) {
  DICT_VENDOR* v = rc->dict_vendor(vp->vendor);
  return v ? tarvix_html(v->name) : std::to_string(vp->vendor);
}

std::string attribute_cell(radclient* rc, VALUE_PAIR* vp) {
  if (vp->name && vp->name[0]) return tarvix_html(vp->name);
  DICT_ATTR* a = rc->dict_getbyid(vp->vendor, vp->attribute);
  if (a) return tarvix_html(a->name);
  return std::to_string(static_cast<unsigned int>(vp->attribute));
}

// Reads the iteration count: missing or negative gives 1, 0 stays 0.
long iterations(aaContext* form) {
  const char* text = form ? static_cast<const char*>(aa_get(form, "iterations")) : nullptr;
  if (text == nullptr) return 1;
  long n = strtol(text, nullptr, 10);
  return n < 0 ? 1 : n;
}

struct run_request {
  std::string profile, hostname, login, password;
  unsigned int role = 0, authmethod = PROFILE_AUTH_PAP;
};

RA_RESPONSE* send_one(tarvix* app, const run_request& r, VALUE_PAIR* list) {
  const char* host = r.hostname.c_str();
  const char* login = r.login.c_str();
  switch (r.role) {
    case PROFILE_ROLE_AUTH:
      return app->rc->auth(host, login, r.password.c_str(), static_cast<int>(r.authmethod), list);
    case PROFILE_ROLE_ACCT: return app->rc->acct(host, login, list);
    case PROFILE_ROLE_DISCONNECT: return app->rc->disconnect(host, login, list);
    case PROFILE_ROLE_COA: return app->rc->coa(host, login, list);
    default: return nullptr;
  }
}

struct run_totals {
  int good = 0, bad = 0, timeout = 0, error = 0;
  long previous = 1;    // the request that closed the previous window
  uint32_t window = 0;  // mstime at the start of the current window

  void count(const RA_RESPONSE* response) {
    switch (response->result) {
      case RA_RESULT_ACCEPT: good++; break;
      case RA_RESULT_REJECT: bad++; break;
      case RA_RESULT_NORESPONSE: timeout++; break;
      default: error++;
    }
  }
};

// One request: the request and the response side by side, or the response alone.
void show_single(wc_config* config, VALUE_PAIR* list, RA_RESPONSE* response) {
  if (list == nullptr) {
    tarvix_response(config, response, nullptr);
    return;
  }
  wc_puts(config,
          "<TABLE CLASS=LIST><TH ALIGN=LEFT>Request</TH><TH "
          "ALIGN=LEFT>Response</TH><TR><TD VALIGN=TOP>");
  tarvix_response(config, nullptr, list);
  wc_puts(config, "</TD><TD VALIGN=TOP>");
  tarvix_response(config, response, nullptr);
  wc_puts(config, "</TD></TABLE>");
}

// Request i of a series is counted; a window that is over, or the last request, gets its
// progress line. False when the browser has gone.
bool show_progress(wc_config* config, run_totals& t, const RA_RESPONSE* response, long i,
                   long count) {
  const uint32_t now = mstime();
  t.count(response);
  bool written = true;
  if (now - t.window > PROGRESS_WINDOW_MS || i == count) {
    // A window that closes at its first request holds no time to average yet.
    const long requests = i - t.previous;
    const float avg =
        requests > 0 ? static_cast<float>(now - t.window) / static_cast<float>(requests) : 0.0f;
    const float done = static_cast<float>(i) / static_cast<float>(count) * 100.0f;
    const int rc =
        wc_printf(config,
                  "<P><DIV CLASS=LIST><B>Complete:</B> %ld to %ld [%%%0.2f] <BR><B>Response:</B> "
                  "%0.2f ms (AVG) [Good:%d Bad:%d Timeout:%d Error:%d]</DIV>",
                  t.previous, i, static_cast<double>(done), static_cast<double>(avg), t.good, t.bad,
                  t.timeout, t.error);
    written = rc >= 0 && http_flush(config->request) >= 0;
    t.window = now;
    t.previous = i;
  }
  return wc_puts(config, "<P>") >= 0 && written;
}

// A run of the posted request; returns when the count is reached, the server stops or the
// browser has gone.
void run(wc_config* config, tarvix* app, const run_request& r, aaContext* form, long count) {
  wc_puts(config, "</TD></TABLE></TD></TABLE>");
  run_totals t;
  t.window = mstime();
  if (count <= 0 || stopping(config)) return;
  bool gone = false;
  for (long i = 1; i <= count && !gone && !stopping(config); i++) {
    // Each request gets its own list so counters and random variables advance.
    VALUE_PAIR* list = app->profile2vp(r.profile.c_str(), form);
    RA_RESPONSE* response = send_one(app, r, list);
    if (response != nullptr && count == 1)
      show_single(config, list, response);
    else if (response != nullptr)
      gone = !show_progress(config, t, response, i, count);
    radclient::noresponse(response);
    vp_free(list);
  }
}

// The profile's variable names in the order of its attributes, each once, less the ones the
// application object fills itself. Caller holds the profiles mutex.
std::vector<std::string> profile_variables(profile* p) {
  std::vector<std::string> names;
  aa_ptr found(aa_new(AA_NOCASE | AA_ORDERED));
  if (!found) return names;
  p->attributes.each([&](const char*, const profile_attr& a) { keylist(a.data, found.get()); });
  aa_first(found.get(), nullptr);
  for (char* key; (key = aa_next(found.get(), nullptr)) != nullptr;)
    if (!builtin_var(key)) names.emplace_back(key);
  aa_done(found.get());
  return names;
}

bool offered(const server_entry&) { return true; }
bool offered(const profile& p) { return p.role <= 127; }  // not a listener template

// A drop-down table of server names (headed by the empty value) or of request profile names
// (the empty value only when there is none).
template <class Record>
aa_ptr choices(const tv_table<Record>& source, std::mutex& lock, const char* emptylabel,
               bool profiles) {
  aa_ptr list(aa_new(AA_ORDERED));
  if (!list) return list;
  if (!profiles) aa_set(list.get(), "", emptylabel, AA_COPYKEY | AA_COPYVAL);
  {
    std::lock_guard<std::mutex> hold(lock);
    source.each([&](const char* key, const Record& record) {
      if (offered(record)) aa_set(list.get(), key, key, AA_COPYKEY | AA_COPYVAL);
    });
  }
  if (profiles && aa_count(list.get()) == 0)
    aa_set(list.get(), "", emptylabel, AA_COPYKEY | AA_COPYVAL);
  return list;
}

const char* formtext(aaContext* form, const char* key) {
  return form ? static_cast<const char*>(aa_get(form, key)) : nullptr;
}

}  // namespace

int tarvix_response(wc_config* config, RA_RESPONSE* response, VALUE_PAIR* list) {
  tarvix* app = tarvix_context(config);
  if (app == nullptr) return 0;
  return tarvix_attrtable(config, app, response, list);
}

int tarvix_attrtable(wc_config* config, tarvix* app, RA_RESPONSE* response, VALUE_PAIR* list) {
  wc_puts(config, "<BR><TABLE><TD>");
  const char* head = "ccffcc";
  const char* row = "ddffdd";
  if (response != nullptr) {
    if (response->result == RA_RESULT_ACCEPT) {
      head = "ccccff";
      row = "ddddff";
    } else {
      head = "ffcccc";
      row = "ffdddd";
    }
    const char* status = response->result == RA_RESULT_ACCEPT       ? "Good"
                         : response->result == RA_RESULT_REJECT     ? "Bad"
                         : response->result == RA_RESULT_NORESPONSE ? "Timeout"
                                                                    : "Error";
    wc_printf(config, "<FONT COLOR=#000000><B>Status: </B>%s", status);
    if (strcmp(status, "Error") == 0 && response->message != nullptr) {
      wc_puts(config, "<BR><B>Message: </B>");
      tarvix_puthtml(config, response->message);
    }
    if (response->result == RA_RESULT_ACCEPT || response->result == RA_RESULT_REJECT)
      wc_printf(config, "<BR><B>Resp Time: </B>%d ms", static_cast<int>(response->elapsed));
    wc_puts(config, "</FONT><P>");
    list = response->reply;
  }
  if (list == nullptr) {
    wc_puts(config, "</TD></TABLE><P>");
    return 0;
  }
  wc_printf(config,
            "<TABLE><TD BGCOLOR=#000000><TABLE CLASS=LIST CELLSPACING=1 CELLPADDING=5><TR "
            "BGCOLOR=#%s><TD "
            "COLSPAN=2><B>Attribute</B></TD><TD><B>Data</B></TD>",
            head);
  bool eapseen = false;
  std::string html;
  for (VALUE_PAIR* vp = list; vp != nullptr; vp = vp->next) {
    html = std::string("<TR BGCOLOR=#") + row + "><TD>" + vendor_cell(app->rc, vp) + "</TD><TD>" +
           attribute_cell(app->rc, vp) + "</TD><TD>";
    if (app->rc->attr_tagged(vp->vendor, vp->attribute))
      html += "<B>[" + std::to_string(vp->tag) + "]</B> ";
    html += value_cell(app, vp, eapseen) + "</TD>";
    wc_write(config, html.data(), html.size());
  }
  wc_puts(config, "</TD></TABLE></TD></TABLE></TD></TABLE><P>");
  return 0;
}

namespace {

// The server, profile and iteration selects at the top of the test page.
void server_and_profile_choices(wc_config* config, tarvix* app) {
  bool anyserver;
  {
    std::lock_guard<std::mutex> hold(app->servers_lock);
    anyserver = app->servers.count() > 0;
  }
  aa_ptr servers = choices(
      app->servers, app->servers_lock,
      anyserver ? "[Any]" : "[At least one RADIUS Server is required to use tarvix]", false);
  aa_ptr profiles = choices(app->profiles, app->profiles_lock,
                            "[At least one Request profile is required to use tarvix]", true);
  if (servers) wc_aaselect(config, "hostname", servers.get(), nullptr, "RADIUS Server");
  if (profiles) wc_aaselect(config, "profile", profiles.get(), "onChange=reconfig()", "Profile");
  wc_select(config, "iterations", ITERATIONS, nullptr, "Iterations");
}

// The configured default profile when it exists. Caller holds the profiles' lock.
bool default_profile(tarvix* app, std::string& name) {
  char* prof = nullptr;
  const bool found =
      app->reg->get("tvdefaultprof", prof) == 0 && app->profiles.find(prof) != nullptr;
  if (found) name = prof;
  registry::free(prof);
  return found;
}

// A first visit carries the default server and profile as hidden fields, for the page to
// reload itself with them.
void default_choices(wc_config* config, tarvix* app, const std::string* profname) {
  char* server = nullptr;
  if (app->reg->get("tvdefaultserver", server) == 0) wc_hidden(config, "hostname", server);
  registry::free(server);
  if (profname) wc_hidden(config, "profile", profname->c_str());
}

// What the page takes from the posted form and the chosen profile.
struct page_state {
  run_request r;
  bool found = false;     // the posted profile exists: its fields are drawn
  bool defaults = false;  // a first visit: the defaults go in as hidden fields
  bool have_default = false;
  bool reload = false;
  bool runnable = false;
  std::string default_name;
  std::vector<std::string> vars;
};

// Remembered values come back into the form (a profile change takes them all), and the
// posted ones are remembered. Caller holds the profiles mutex.
void exchange_variables(profile* p, aaContext* form, bool reconfig,
                        const std::vector<std::string>& vars) {
  void* value = nullptr;
  aa_first(p->variables, nullptr);
  for (char* key; (key = aa_next(p->variables, &value)) != nullptr;)
    if (reconfig || aa_get(form, key) == nullptr) aa_set(form, key, value, AA_COPYKEY | AA_COPYVAL);
  aa_done(p->variables);
  for (const std::string& name : vars)
    if (const char* v = formtext(form, name.c_str()))
      aa_set(p->variables, name.c_str(), v, AA_COPYKEY | AA_COPYVAL);
}

bool sendable_role(unsigned int role) {
  return role == PROFILE_ROLE_AUTH || role == PROFILE_ROLE_ACCT ||
         role == PROFILE_ROLE_DISCONNECT || role == PROFILE_ROLE_COA;
}

// What the form needs is taken under the profiles' lock and written after it: a browser that
// reads slowly must not hold up every other page that reads profiles.
page_state read_posted(tarvix* app, aaContext* form) {
  page_state st;
  run_request& r = st.r;
  std::lock_guard<std::mutex> hold(app->profiles_lock);
  const char* profname = formtext(form, "profile");
  const char* state = formtext(form, "state");
  profile* p = profname ? app->profiles.find(profname) : nullptr;
  if (profname) r.profile = profname;
  if (const char* h = formtext(form, "hostname")) r.hostname = h;
  const char* login = formtext(form, "login");
  const char* password = formtext(form, "password");
  if (login) r.login = login;
  if (password) r.password = password;
  const bool stateok = state != nullptr && p != nullptr;
  if (!stateok && app->profiles.count() > 0) {
    st.defaults = true;
    st.have_default = default_profile(app, st.default_name);
    st.reload = true;
  }
  if (p != nullptr) {
    st.found = true;
    r.role = p->role;
    r.authmethod = p->authmethod;
    st.vars = profile_variables(p);
    const bool reconfig = state != nullptr && strcasecmp(state, "reconfig") == 0;
    exchange_variables(p, form, reconfig, st.vars);
  }
  st.runnable = formtext(form, "continue") != nullptr && stateok && sendable_role(r.role) &&
                login != nullptr && (r.role != PROFILE_ROLE_AUTH || password != nullptr);
  return st;
}

// Login, password (authentication only) and the profile's own variables.
void profile_fields(wc_config* config, const page_state& st) {
  wc_input(config, "Login", WC_TEXT, 45, 255, "Login");
  if (st.r.role == PROFILE_ROLE_AUTH) wc_input(config, "Password", WC_TEXT, 45, 255, "Password");
  for (const std::string& name : st.vars) {
    std::string label = tarvix_html(name.c_str());
    wc_input(config, name.c_str(), WC_TEXT, 45, 255, label.c_str());
  }
}

}  // namespace

int tarvix_tarvix(wc_config* config) {
  tarvix* app = tarvix_context(config);
  tarvix_header(config, "tarvix");
  if (app == nullptr) {
    wc_puts(config, TARVIX_NOT_STARTED);
    tarvix_footer(config, true);
    return 0;
  }
  tarvix_scratch scratch(config, wc_formtable(config->request));
  aaContext* form = scratch.table();
  if (!scratch.ok()) {
    tarvix_footer(config, true);
    return 0;
  }
  wc_hidden(config, "state", "ok");
  wc_puts(config,
          "<SCRIPT>function "
          "reconfig(){document.forms[0].state.value='reconfig';document.forms[0].submit();}"
          "</SCRIPT>");
  server_and_profile_choices(config, app);
  const page_state st = read_posted(app, form);
  if (st.defaults) default_choices(config, app, st.have_default ? &st.default_name : nullptr);
  if (st.found) profile_fields(config, st);
  if (st.runnable) run(config, app, st.r, form, iterations(form));
  tarvix_footer(config, true);
  if (st.reload) wc_puts(config, "<SCRIPT>reconfig();</SCRIPT>");
  return 0;
}
