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
};

// A run of the posted request; returns when the count is reached, the server stops or the
// browser has gone.
void run(wc_config* config, tarvix* app, const run_request& r, aaContext* form, long count) {
  wc_puts(config, "</TD></TABLE></TD></TABLE>");
  uint32_t window = mstime();
  if (count <= 0 || stopping(config)) return;
  run_totals t;
  long previous = 1;
  bool gone = false;
  for (long i = 1; i <= count; i++) {
    // Each request gets its own list so counters and random variables advance.
    VALUE_PAIR* list = app->profile2vp(r.profile.c_str(), form);
    RA_RESPONSE* response = send_one(app, r, list);
    if (response != nullptr) {
      if (count == 1) {
        if (list != nullptr) {
          wc_puts(config,
                  "<TABLE CLASS=LIST><TH ALIGN=LEFT>Request</TH><TH "
                  "ALIGN=LEFT>Response</TH><TR><TD VALIGN=TOP>");
          tarvix_response(config, nullptr, list);
          wc_puts(config, "</TD><TD VALIGN=TOP>");
          tarvix_response(config, response, nullptr);
          wc_puts(config, "</TD></TABLE>");
        } else {
          tarvix_response(config, response, nullptr);
        }
      } else {
        uint32_t now = mstime();
        switch (response->result) {
          case RA_RESULT_ACCEPT: t.good++; break;
          case RA_RESULT_REJECT: t.bad++; break;
          case RA_RESULT_NORESPONSE: t.timeout++; break;
          default: t.error++;
        }
        if (now - window > PROGRESS_WINDOW_MS || i == count) {
          // A window that closes at its first request holds no time to average yet.
          long requests = i - previous;
          float avg =
              requests > 0 ? static_cast<float>(now - window) / static_cast<float>(requests) : 0.0f;
          float done = static_cast<float>(i) / static_cast<float>(count) * 100.0f;
          int rc = wc_printf(
              config,
              "<P><DIV CLASS=LIST><B>Complete:</B> %ld to %ld [%%%0.2f] <BR><B>Response:</B> "
              "%0.2f ms (AVG) [Good:%d Bad:%d Timeout:%d Error:%d]</DIV>",
              previous, i, static_cast<double>(done), static_cast<double>(avg), t.good, t.bad,
              t.timeout, t.error);
          if (rc < 0 || http_flush(config->request) < 0) gone = true;
          window = now;
          previous = i;
        }
        if (wc_puts(config, "<P>") < 0) gone = true;
      }
      radclient::noresponse(response);
    }
    vp_free(list);
    if (gone || stopping(config)) break;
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

}  // namespace

int tarvix_tarvix(wc_config* config) {
  tarvix* app = tarvix_context(config);
  tarvix_header(config, "tarvix");
  if (app == nullptr) {
    wc_puts(config, TARVIX_NOT_STARTED);
    tarvix_footer(config, true);
    return 0;
  }
  aaContext* form = wc_formtable(config->request);
  tarvix_scratch scratch(config, form);
  form = scratch.table();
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

  run_request r;
  bool reload = false;
  bool runnable = false;
  // What the form needs is taken under the profiles' lock and written after it: a browser
  // that reads slowly must not hold up every other page that reads profiles.
  bool found = false, defaults = false, have_default = false;
  std::string default_name;
  std::vector<std::string> vars;
  {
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
    bool stateok = state != nullptr;
    bool reconfig = state != nullptr && strcasecmp(state, "reconfig") == 0;
    if (state == nullptr || profname == nullptr || p == nullptr) {
      stateok = false;
      if (app->profiles.count() > 0) {
        defaults = true;
        have_default = default_profile(app, default_name);
        reload = true;
      }
    }
    if (p != nullptr) {
      found = true;
      r.role = p->role;
      r.authmethod = p->authmethod;
      vars = profile_variables(p);
      // Remembered values come back into the form; a profile change takes them all.
      void* value = nullptr;
      aa_first(p->variables, nullptr);
      for (char* key; (key = aa_next(p->variables, &value)) != nullptr;)
        if (reconfig || aa_get(form, key) == nullptr)
          aa_set(form, key, value, AA_COPYKEY | AA_COPYVAL);
      aa_done(p->variables);
      for (const std::string& name : vars)
        if (const char* v = formtext(form, name.c_str()))
          aa_set(p->variables, name.c_str(), v, AA_COPYKEY | AA_COPYVAL);
    }
    runnable = formtext(form, "continue") != nullptr && stateok && p != nullptr &&
               (r.role == PROFILE_ROLE_AUTH || r.role == PROFILE_ROLE_ACCT ||
                r.role == PROFILE_ROLE_DISCONNECT || r.role == PROFILE_ROLE_COA) &&
               login != nullptr && (r.role != PROFILE_ROLE_AUTH || password != nullptr);
  }
  if (defaults) default_choices(config, app, have_default ? &default_name : nullptr);
  if (found) {
    wc_input(config, "Login", WC_TEXT, 45, 255, "Login");
    if (r.role == PROFILE_ROLE_AUTH) wc_input(config, "Password", WC_TEXT, 45, 255, "Password");
    for (const std::string& name : vars) {
      std::string label = tarvix_html(name.c_str());
      wc_input(config, name.c_str(), WC_TEXT, 45, 255, label.c_str());
    }
  }
  if (runnable) run(config, app, r, form, iterations(form));
  tarvix_footer(config, true);
  if (reload) wc_puts(config, "<SCRIPT>reconfig();</SCRIPT>");
  return 0;
}
