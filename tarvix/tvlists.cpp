/*
 * Draws the web pages that list and edit servers, monitors, listeners, profiles and profile
 * attributes, and registers these and the other pages with the web server. A list page first
 * applies the change its request carries, then copies the table under its mutex and prints the
 * rows from the copy, so a change shows at once and no lock is held during output. An edit page
 * loads the stored record into a scratch registry, fills in defaults and draws the inputs from it.
 * Its form posts to the matching list page, so saving happens there and not in the edit handler.
 * Attribute values take a longer path, since the form carries the stored bytes along with the
 * shown text to survive the browser's changes.
 */
#include "tarvix/tvlists.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/numtext.h"
#include "foundation/registry.h"
#include "foundation/timeutil.h"
#include "foundation/webtext.h"
#include "tarvix/dateformat.h"
#include "tarvix/ftable.h"
#include "tarvix/tarvix.h"
#include "tarvix/tvpages.h"
#include "web/webconfig.h"

namespace {

using tvpage::name_choices;

const char* const LIST_OPEN =
    "<TD COLSPAN=2><TABLE CLASS=LIST WIDTH=100% CELLSPACING=1 CELLPADDING=4>";
const char* const LIST_CLOSE = "</TD></TABLE>";
// Ends with the closing A tag because tarvix_link leaves its anchor open for the caller to fill.
const char* const DELETE_MARK = "<FONT COLOR=#ff0000><B>X</B></FONT></A>";

// Null when the form has no such field. The edit pages rely on that: without a name they draw the
// form for a new record.
const char* posted(wc_config* config, const char* name) {
  return wc_formvalue(config->request, name);
}

void put_html(wc_config* config, const char* text) { tarvix_puthtml(config, text); }

// Applies the change a form or link carries; a request that only chooses what the list shows
// (wc_acting) changes nothing. A refused change says why above the list, so that a value that
// cannot be stored is turned away where it was typed.
template <class Set>
void apply_posted(wc_config* config, tarvix* app, Set set) {
  // A delete link and a submitted form both arrive here as a table with a name in it. A request
  // with no name changes nothing, so plainly opening or reloading a list is harmless to the stored
  // data.
  aaContext* form = wc_formtable(config->request);
  if (!form || !aa_get(form, "name") || !wc_acting(config->request)) return;
  // Cleared first, so that the text read after a failure belongs to this change and not to an
  // earlier one. A setter reports success with 0.
  app->set_error(nullptr);
  if (set(form) == 0) return;
  const std::string why = app->get_error();
  wc_puts(config, "<FONT COLOR=#dd4444><B>Not saved: ");
  tarvix_puthtml(config, why.empty() ? "the change could not be applied" : why.c_str());
  wc_puts(config, "</B></FONT><BR>");
}

// The page head, or the head, the not-started text and the foot while the engine is down:
// null then.
tarvix* open_page(wc_config* config, const char* action, bool say_not_started, bool cont) {
  // The head is written in either case. When null comes back the foot is written too, so the
  // caller must return at once without printing more.
  tarvix* app = tarvix_context(config);
  tarvix_header(config, action);
  if (app) return app;
  if (say_not_started) wc_puts(config, TARVIX_NOT_STARTED);
  tarvix_footer(config, cont);
  return nullptr;
}

// The filter that lets name_choices offer each server; the profile lists pass a real condition in
// its place.
bool any(const server_entry&) { return true; }

// The edit page's first row: the item's name in bold with a hidden field, or a name input.
void name_row(wc_config* config, const char* name, const char* label) {
  // The hidden field posts the name although the user cannot edit it, so an existing record is
  // saved under the name it was opened with.
  if (name) {
    wc_printf(config, "<TD>%s</TD><TD><B>%s</B></TD>", label, tarvix_html(name).c_str());
    wc_hidden(config, "name", name);
  } else {
    wc_input(config, "name", WC_TEXT, 20, 64, label);
  }
}

// A record being added has no secret to keep: its secret fields start empty.
int secret_type(const char* name) { return name ? WC_PASSWORD : WC_NEWPASSWORD; }

// Copies of the table's records taken under its mutex, so that no page output waits on the
// network while a mutex is held.
template <class Record, void (*Release)(void*), class Copy>
std::vector<std::pair<std::string, Copy>> snapshot(tv_table<Record, Release>& table,
                                                   std::mutex& lock, Copy (*copy)(const Record*)) {
  // The copy function must take everything the page will print, because the record pointer it gets
  // is used only while the lock is held. Record is named by the caller; the release function and
  // the copy type are deduced from the arguments.
  std::vector<std::pair<std::string, Copy>> rows;
  std::lock_guard<std::mutex> hold(lock);
  table.each([&](const char* key, const Record& r) { rows.emplace_back(key, copy(&r)); });
  return rows;
}

// The first blank-separated entry of a setting, else the fallback.
std::string first_entry(registry* settings, const char* key, const char* fallback, bool whole) {
  // Starts as null so that the free at the end has a defined argument even when the lookup fails.
  char* value = nullptr;
  std::string out = fallback;
  if (settings->get(key, value) == 0 && value) {
    std::string v = value;
    // With whole set, the setting is used as it stands. Otherwise blanks and tabs separate
    // entries: "  1812 1645" gives start 2 and end 6, so four characters, "1812", are kept. A
    // single entry has no end and is taken up to the end of the string.
    if (!whole) {
      const size_t start = v.find_first_not_of(" \t");
      const size_t end = start == std::string::npos ? start : v.find_first_of(" \t", start);
      v = start == std::string::npos
              ? ""
              : v.substr(start, end == std::string::npos ? end : end - start);
    }
    // A setting that is empty, or that holds blanks alone when one entry is wanted, counts as
    // absent and leaves the fallback in place.
    if (!v.empty()) out = v;
  }
  registry::free(value);
  return out;
}

// ---- servers --------------------------------------------------------------------------------

server_entry copy_server(const server_entry* s) { return *s; }

// ---- monitors -------------------------------------------------------------------------------

scoreboard copy_monitor(const scoreboard* m) { return *m; }

// The id becomes the table row's ID attribute, the text fills the Status column. The id can be a
// bare pointer because monitor_status sets it from string literals.
struct monitor_state {
  const char* id;
  std::string text;
};

// Maps the stored status to the row's look and wording. Only the down state needs the clock: it
// tells how long ago the last answer came, counted from lastack. A status outside the three known
// ones shows as N/A.
monitor_state monitor_status(const scoreboard& m, time_t now) {
  switch (m.status) {
    case MONITOR_UP: return {"ok", "OK"};
    case MONITOR_FAILING: return {"timeout", "TIMEOUT"};
    case MONITOR_DOWN: {
      char since[48];
      secs2str(since, static_cast<long>(now - m.lastack));
      char text[128];
      snprintf(text, sizeof text, "DOWN: %d missed, Last contact: %s", static_cast<int>(m.failures),
               since);
      return {"down", text};
    }
    default: return {"na", "N/A"};
  }
}

std::string uptime_text(const scoreboard& m) {
  // The cast turns the addition into floating point, so large counters cannot wrap when summed,
  // and the later division keeps its fraction.
  const double total = static_cast<double>(m.uptime) + m.downtime;
  // A monitor with no time counted yet would divide by zero; it is shown as fully up, without
  // decimals.
  if (total == 0) return "100%";
  char text[32];
  // 900 up and 100 down give 900 / 1000 * 100, printed as 90.000%. Three decimals round, so 999999
  // up and 1 down still print as 100.000%.
  snprintf(text, sizeof text, "%0.3f%%",
           static_cast<double>(static_cast<float>(m.uptime / total * 100)));
  return text;
}

// The list reloads its plain address: the one that brought it may carry an action (a delete)
// that must not be repeated with every reload.
void reload_script(wc_config* config, tarvix* app) {
  // The refresh setting is in seconds and setTimeout takes milliseconds, so 30 becomes 30000. Each
  // reload draws the page anew with its own timer, which keeps the refresh going.
  wc_printf(config, "<SCRIPT>setTimeout('window.location=location.pathname',%d);</SCRIPT>",
            app->monitorrefresh * 1000);
}

// ---- listeners ------------------------------------------------------------------------------

struct listener_row {
  // The texts are strings of their own, so a row stays valid after the listeners mutex is
  // released, whatever then happens to the listener.
  std::string hostname, profile, listmsg, acctmsg;
  unsigned int liststatus, acctstatus;
  int pending;
  unsigned int avgresp;
};

listener_row copy_listener(const listener* l) {
  return {l->hostname,   l->profile,    l->listmsg, l->acctmsg,
          l->liststatus, l->acctstatus, l->pending, l->avgresp};
}

// Both the listening side and the accounting side of a listener use this mapping. Any state that
// is neither OK nor ERROR counts as "timeout".
const char* state_id(unsigned int state) {
  return state == LISTEN_STATUS_OK ? "ok" : state == LISTEN_STATUS_ERROR ? "down" : "timeout";
}

// Begins by closing the cell before it and leaves its own cell open. The caller must therefore
// have an open cell when it calls this, and must close the last one itself. The message is shown
// only when the state is not OK.
void state_cell(wc_config* config, unsigned int state, const std::string& message) {
  wc_printf(config, "</TD><TD ID=%s>", state_id(state));
  if (state == LISTEN_STATUS_OK)
    wc_puts(config, "UP");
  else
    put_html(config, message.c_str());
}

// ---- profiles -------------------------------------------------------------------------------

struct profile_row {
  // Holds just the two values the list prints. The attribute table that hangs on a profile is not
  // copied here; tarvix_attributes reads it under the mutex by itself.
  unsigned int role, authmethod;
};

profile_row copy_profile(const profile* p) { return {p->role, p->authmethod}; }

// These texts are for the list, while ROLES holds those of the edit form; a new role needs an
// entry in both to be readable and selectable.
const char* role_name(unsigned int role) {
  switch (role) {
    case PROFILE_ROLE_AUTH: return "Authentication";
    case PROFILE_ROLE_ACCT: return "Accounting";
    case PROFILE_ROLE_DISCONNECT: return "Disconnect";
    case PROFILE_ROLE_COA: return "CoA";
    case PROFILE_ROLE_LISTENER: return "Asterisk Acct";
    default: return "Unknown";
  }
}

const char* method_name(unsigned int method) {
  return method == PROFILE_AUTH_PAP ? "PAP" : method == PROFILE_AUTH_CHAP ? "CHAP" : "Unknown";
}

// This and its negation split the profiles in two: a listener form offers the templates, a monitor
// form the remaining ones, and no profile appears in both choices.
bool listener_template(const profile& p) { return p.role == PROFILE_ROLE_LISTENER; }
bool request_profile(const profile& p) { return !listener_template(p); }

// Pairs of posted value and label, closed by a null. The posted value comes back as a number that
// tarvix_profiles_edit compares with the PROFILE_ROLE constants, so the strings here must match
// those constants.
const char* const ROLES[] = {"1",   "Authentication", "2",    "Accounting",
                             "4",   "Disconnect",     "8",    "CoA",
                             "128", "Asterisk Acct",  nullptr};
const char* const METHODS[] = {"1", "PAP", "2", "CHAP", nullptr};

// ---- attributes -----------------------------------------------------------------------------

// The attribute key as it goes into a link: whole, URL-encoded (a cut key would name another
// attribute that shares its beginning).
std::string link_key(const std::string& key) {
  // The encoded text is a heap buffer that has to be released with free, hence the deleter. A null
  // result turns into an empty key.
  std::unique_ptr<char, void (*)(void*)> enc(urlencode(key.c_str()), free);
  return enc ? enc.get() : "";
}

// The data cell of a stored attribute value.
std::string attribute_data(tarvix* app, const profile_attr& a) {
  // The texts are tried in order: a name the dictionary gives the number, then a date, then the
  // stored text itself. An attribute the dictionary does not know gets an empty cell.
  const DICT_ATTR* da =
      app->rc->dict_getbyid(static_cast<int>(a.vendorid), static_cast<int>(a.attributeid));
  if (!da) return "";
  // Does not fail on text: a value without a leading number simply gives 0, and the later steps
  // fall back to the stored text.
  const long long number = strtoll(a.data, nullptr, 10);
  if (const char* named = app->rc->value_name(
          static_cast<int>(a.vendorid), static_cast<int>(a.attributeid), static_cast<int>(number)))
    return named;
  // Numbers up to and including 1000 are shown as stored even for a date attribute. The same
  // happens when time2string cannot format the value.
  if (da->type == DICT_TYPE_DATE && number > 1000) {
    char text[DATETEXT_SIZE];
    if (time2string(static_cast<time_t>(number), text, app->dateformat,
                    static_cast<char>(app->datesep), 1))
      return text;
  }
  return a.data;
}

// ---- an attribute value through its edit form ------------------------------------------------
// A form cannot carry every byte of a stored value: the page shows a byte that is no part of
// a UTF-8 character as U+FFFD, and a text area posts every line break as CR LF. The form
// therefore also carries the stored value (hexadecimal, field "data_was"), and a value that
// comes back as the form showed it is stored as it was.

// The value as the page shows it: every byte outside a UTF-8 character becomes U+FFFD.
std::string shown_text(const char* value) {
  // The result is for display and comparison only. Different bad bytes all become the same
  // character, so the stored bytes cannot be recovered from it.
  std::string out;
  for (const char* p = value; *p != '\0';) {
    // The cast matters where char is signed: a byte such as 0xFF would otherwise be negative and
    // pass for ASCII. A length of 0 marks a byte that starts no valid character.
    size_t n = static_cast<unsigned char>(*p) < 0x80 ? 1 : ftable::utf8_length(p);
    if (n == 0) {
      // One bad byte is replaced and skipped, and the scan resumes at the next byte. "A", 0xFF,
      // "B" thus gives A, U+FFFD, B, and two bad bytes in a row give two replacements. Setting n
      // to 1 is also what keeps the loop moving.
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(p, n);
    }
    p += n;
  }
  return out;
}

// Every line break (CR LF, CR or LF) as one LF.
std::string one_break(const std::string& text) {
  std::string out;
  // "a\r\nb\rc" becomes "a\nb\nc". Texts that differ only in their kind of line break come out
  // equal, which is what keep_unchanged_value compares by.
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    // The LF of a CR LF pair is swallowed, since its CR has already produced the break. In
    // "\r\r\n" the first CR stands alone, so two breaks result.
    if (i + 1 < text.size() && text[i + 1] == '\n') i++;
  }
  return out;
}

// Goes by the length and not by a terminator, two digits for a byte: "Hi" becomes the digits 4869,
// in whichever case hexencode writes them.
std::string to_hex(const std::string& bytes) { return hexencode(bytes.data(), bytes.size()); }

// Reads both upper and lower case digits. An empty text is valid and gives no bytes. On false the
// output may hold the bytes decoded so far and must not be used.
bool from_hex(const char* hex, std::string& bytes) {
  const size_t len = strlen(hex);
  if (len % 2 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < len; i += 2) {
    const char pair[3] = {hex[i], hex[i + 1], '\0'};
    // strtol alone would not do as a check: it accepts a leading blank or sign and stops quietly
    // at a bad character, so " 4" or "4g" would pass as 4.
    if (!isxdigit(static_cast<unsigned char>(pair[0])) ||
        !isxdigit(static_cast<unsigned char>(pair[1])))
      return false;
    bytes += static_cast<char>(strtol(pair, nullptr, 16));
  }
  return true;
}

// A value posted as its form showed it goes back to the stored bytes; a changed one keeps
// the stored value's kind of line break when that had no CR.
void keep_unchanged_value(aaContext* form) {
  // Works on the request's own form table, so it has to run before the change is applied from that
  // table. A request without both fields, such as a delete link, is left untouched, and so is one
  // whose hexadecimal text does not decode.
  const char* posted = static_cast<const char*>(aa_get(form, "data"));
  const char* was = static_cast<const char*>(aa_get(form, "data_was"));
  std::string original;
  if (!posted || !was || !from_hex(was, original)) return;
  std::string value = posted;
  // Stored "a\nb" comes back from a text area as "a\r\nb"; both sides reduce to "a\nb", so the
  // stored bytes are put back. If the user made it "a\r\nc", the sides differ, and as the original
  // had no CR the value saved is "a\nc". An original with a CR in it leaves an edited value as
  // posted.
  if (one_break(value) == one_break(shown_text(original.c_str())))
    value = original;
  else if (original.find('\r') == std::string::npos)
    value = one_break(value);
  // The table must take a copy, because value is a local string that ends with this function.
  aa_set(form, "data", value.c_str(), AA_COPYVAL);
}

// A string value with a line break is edited in a text area, where the break survives.
void string_field(wc_config* config) {
  char* stored = nullptr;
  // A single-line input drops line breaks, so merely opening and saving such a value in one would
  // change it. A CR alone is enough to choose the text area.
  const bool multiline =
      config->reg->get("data", stored) == 0 && stored && strpbrk(stored, "\r\n") != nullptr;
  // Copied before the registry's buffer is freed, since the text area is built from it further
  // down.
  const std::string value = stored ? stored : "";
  registry::free(stored);
  if (!multiline) {
    wc_input(config, "data", WC_TEXT, 45, 255, "String");
    return;
  }
  // The browser drops one line break right after the opening tag: this one, not the value's.
  const std::string html = "<TR><TD>String</TD><TD><TEXTAREA NAME=\"data\" ROWS=4 COLS=45>\n" +
                           tarvix_html(value.c_str()) + "</TEXTAREA></TD>";
  wc_write(config, html.data(), html.size());
}

bool is_string_type(uint32_t t) {
  return t == DICT_TYPE_STRING || t == DICT_TYPE_TUNNELPW || t == DICT_TYPE_TAG_STRING ||
         t == DICT_TYPE_TAG_TUNNELPW;
}

bool is_integer_type(uint32_t t) {
  return t == DICT_TYPE_INTEGER || t == DICT_TYPE_INTEGER64 || t == DICT_TYPE_TAG_INTEGER ||
         t == DICT_TYPE_INTEGER16 || t == DICT_TYPE_INTEGER8 || t == DICT_TYPE_SIGNED;
}

// The value field of an attribute by its dictionary type.
void value_field(wc_config* config, tarvix* app, const DICT_ATTR* da) {
  // Each branch names its field "data", so the list page stores the posted value without knowing
  // which kind of input produced it. A type that matches no branch gets no value field.
  const uint32_t t = da->type;
  if (is_string_type(t)) {
    string_field(config);
  } else if (is_integer_type(t)) {
    // Without named values the number is typed in freely; with them the user picks a name and the
    // form posts its number.
    if (!da->values) {
      wc_input(config, "data", WC_TEXT, 16, 64, "Number");
      return;
    }
    aa_ptr list(aa_new(AA_ORDERED));
    if (!list) return;
    for (const DICT_VALUE* v = da->values; v; v = v->next) {
      // Room enough for the ten digits of the largest 32-bit number and the terminator. The buffer
      // is reused on each pass, so the list has to copy the key.
      char num[16];
      snprintf(num, sizeof num, "%u", static_cast<unsigned int>(v->number));
      aa_set(list.get(), num, v->name, AA_COPYKEY | AA_COPYVAL);
    }
    // A bit mask may combine several of the named values, which a plain selection of one could not
    // express.
    if (da->bitmask)
      wc_bitaa(config, "data", list.get(), "Value");
    else
      wc_aaselect(config, "data", list.get(), nullptr, "Value");
  } else if (t == DICT_TYPE_IPADDR || t == DICT_TYPE_TAG_IPADDR) {
    wc_input(config, "data", WC_TEXT, 16, 64, "IPv4 Address");
  } else if (t == DICT_TYPE_DATE) {
    char* stored = nullptr;
    if (config->reg->get("data", stored) == 0) {
      const long long when = strtoll(stored, nullptr, 10);
      char text[DATETEXT_SIZE];
      if (when != 0 && time2string(static_cast<time_t>(when), text, app->dateformat,
                                   static_cast<char>(app->datesep), 1))
        config->reg->set("data", text);
    }
    registry::free(stored);
    wc_input(config, "data", WC_TEXT, 32, 64, "Date");
  } else if (t == DICT_TYPE_IPADDR6) {
    wc_input(config, "data", WC_TEXT, 40, 64, "IPv6 Address");
  } else if (t == DICT_TYPE_OCTETS) {
    wc_input(config, "data", WC_TEXT, 45, 768, "Octets");
  } else if (t == DICT_TYPE_IPADDR6PREFIX) {
    wc_input(config, "data", WC_TEXT, 40, 64, "IPv6 Prefix");
  } else if (t == DICT_TYPE_COMBOIP) {
    wc_input(config, "data", WC_TEXT, 16, 64, "IP Address");
  }
}

// Types that group other attributes. value_field has no input for them, so attribute_choice leaves
// them out of what it offers.
bool container_type(uint32_t t) {
  return t == DICT_TYPE_TLV || t == DICT_TYPE_EXT || t == DICT_TYPE_EXTFRAG;
}

}  // namespace

// ---- servers --------------------------------------------------------------------------------

int tarvix_servers(wc_config* config) {
  // The form's action is the edit page, while changes come back to this page, from the edit form
  // or from a delete link.
  tarvix* app = open_page(config, "servers_edit", true, false);
  if (!app) return 0;
  apply_posted(config, app, [app](aaContext* f) { return app->set_server(f); });
  wc_puts(config, LIST_OPEN);
  wc_puts(
      config,
      "<TR><TH COLSPAN=2>Hostname</TH><TH>Auth Port</TH><TH>Accounting Port</TH><TH>COA Port</TH>"
      "<TH>Retries</TH><TH>Timeout</TH>");
  // The whole vector is built before the first row is printed and lives until the loop ends. The
  // servers mutex is already free by then, so a slow browser cannot hold up the engine.
  for (const auto& [name, s] :
       snapshot<server_entry>(app->servers, app->servers_lock, copy_server)) {
    wc_puts(config, "<TR BGCOLOR=#cacaff><TD>");
    // Deleting is an ordinary request to this same page with an action in its address. It goes
    // through apply_posted into set_server, just as a saved form does.
    tarvix_link(config, "servers?action=delete&name=", name.c_str(), "Confirm Delete?");
    wc_puts(config, DELETE_MARK);
    wc_puts(config, "</TD><TD>");
    tarvix_link(config, "servers_edit?name=", name.c_str(), nullptr);
    wc_printf(config, "%s</A></TD><TD>%d</TD><TD>%d</TD><TD>%d</TD><TD>%d</TD><TD>%d</TD>",
              tarvix_html(name.c_str()).c_str(), s.authport, s.acctport, s.discport, s.retries,
              s.timeout);
  }
  wc_puts(config, LIST_CLOSE);
  tarvix_footer(config, false);
  return 0;
}

int tarvix_servers_edit(wc_config* config) {
  tarvix* app = open_page(config, "servers", true, true);
  if (!app) return 0;
  // The port settings have to be read here, ahead of the scratch: inside its scope config->reg
  // holds the record being edited and no longer the program's settings.
  registry* settings = config->reg;
  const std::string authport =
      first_entry(settings, "AuthPort", std::to_string(RA_PORT_AUTH).c_str(), false);
  const std::string acctport =
      first_entry(settings, "AcctPort", std::to_string(RA_PORT_ACCT).c_str(), false);
  const std::string discport =
      first_entry(settings, "DiscPort", std::to_string(RA_PORT_POD).c_str(), true);
  {
    // The inner block ends the scratch before the foot is written. When it could not be set up the
    // fields are left out, but the page is still closed properly.
    tarvix_scratch scratch(config, nullptr);
    if (scratch.ok()) {
      const char* name = posted(config, "name");
      if (name) app->get_server(config->reg, name);
      name_row(config, name, "Server address");
      // Defaults follow the load, so that they serve the fields the record left unset; for a new
      // server that is all of them.
      wc_default(config, "authport", authport.c_str());
      wc_default(config, "acctport", acctport.c_str());
      wc_default(config, "discport", discport.c_str());
      wc_default(config, "timeout", "3");
      wc_default(config, "retries", "2");
      wc_input(config, "secret", secret_type(name), 32, 32, "Shared secret");
      wc_input(config, "authport", WC_NUMBER, 5, 5, "Auth port");
      wc_input(config, "acctport", WC_NUMBER, 5, 5, "Acct port");
      wc_input(config, "discport", WC_NUMBER, 5, 5, "Disconnect/CoA port");
      wc_input(config, "timeout", WC_NUMBER, 5, 5, "Timeout (secs)");
      wc_input(config, "retries", WC_NUMBER, 5, 5, "Retries");
      wc_input(config, "authkey", secret_type(name), 20, 32, "WS auth key (optional)");
    }
  }
  tarvix_footer(config, true);
  return 0;
}

// ---- monitors -------------------------------------------------------------------------------

int tarvix_scoreboards(wc_config* config) {
  // Uses the same steps as the server list, with a timed reload added because the status changes
  // by itself.
  tarvix* app = open_page(config, "scoreboards_edit", true, false);
  if (!app) return 0;
  apply_posted(config, app, [app](aaContext* f) { return app->set_scoreboard(f); });
  reload_script(config, app);
  wc_puts(config, LIST_OPEN);
  wc_puts(config,
          "<TH COLSPAN=2>Name</TH><TH>Server</TH><TH>Profile</TH><TH>Status</TH><TH><NOBR>Resp "
          "Last</NOBR></TH>"
          "<TH><NOBR>Resp Avg</NOBR></TH><TH>Uptime</TH><TH>Msg</TH><TH>Age</TH>");
  // Taken once, so that all rows measure their age against the same moment.
  const time_t now = time(nullptr);
  for (const auto& [name, m] :
       snapshot<scoreboard>(app->scoreboards, app->monitors_lock, copy_monitor)) {
    const monitor_state st = monitor_status(m, now);
    wc_printf(config, "<TR id=%s><TD>", st.id);
    tarvix_link(config, "scoreboards?action=delete&name=", name.c_str(), "Confirm Delete");
    wc_puts(config, DELETE_MARK);
    wc_puts(config, "<TD>");
    tarvix_link(config, "scoreboards_edit?name=", name.c_str(), nullptr);
    // The age counts from the last check, while the text of a down monitor counts from the last
    // answer. A server checked 5 seconds ago can therefore show an age of 5 next to a last contact
    // of an hour.
    wc_printf(config,
              "%s</A></TD><TD>%s</TD><TD>%s</TD><TD>%s</TD><TD>%d ms</TD><TD>%d "
              "ms</TD><TD>%s</TD><TD>%s</TD><TD>%d</TD>",
              tarvix_html(name.c_str()).c_str(), tarvix_html(m.hostname).c_str(),
              tarvix_html(m.profile).c_str(), tarvix_html(st.text.c_str()).c_str(),
              static_cast<int>(m.resptime), static_cast<int>(m.avgresp), uptime_text(m).c_str(),
              tarvix_html(m.message).c_str(), static_cast<int>(now - m.lastcheck));
  }
  wc_puts(config, LIST_CLOSE);
  tarvix_footer(config, false);
  return 0;
}

int tarvix_scoreboards_edit(wc_config* config) {
  static const char* const NAK_CHOICES[] = {"0", "NAK is OK", "1", "NAK is Unreachable", nullptr};
  tarvix* app = open_page(config, "scoreboards", true, true);
  if (!app) return 0;
  {
    tarvix_scratch scratch(config, nullptr);
    if (scratch.ok()) {
      const char* name = posted(config, "name");
      if (name) app->get_scoreboard(config->reg, name);
      // The label differs because the name of an existing monitor is only shown, while that of a
      // new one is typed in.
      name_row(config, name, name ? "Server name" : "Monitor name");
      wc_default(config, "chkinterval_normal", "15");
      wc_default(config, "chkinterval_down", "15");
      wc_default(config, "timeout_down", "60");
      wc_default(config, "timeout_notify", "120");
      // Declared in the condition, the list lives until the select is drawn and is then released.
      // If no list could be made, that one field is missing and the rest of the form still
      // appears.
      if (aa_ptr servers = name_choices(app->servers, app->servers_lock, "[Disabled]", any))
        wc_aaselect(config, "hostname", servers.get(), nullptr, "RADIUS Server");
      wc_input(config, "username", WC_TEXT, 15, 80, "Auth Username");
      wc_input(config, "password", secret_type(name), 15, 128, "Auth Password");
      wc_input(config, "email", WC_TEXT, 30, 128, "Down notify E-Mail");
      if (aa_ptr profiles =
              name_choices(app->profiles, app->profiles_lock, "[Disabled]", request_profile))
        wc_aaselect(config, "profile", profiles.get(), nullptr, "Profile");
      wc_input(config, "chkinterval_normal", WC_NUMBER, 5, 5, "Normal check interval (secs)");
      wc_input(config, "chkinterval_down", WC_NUMBER, 5, 5, "Down check interval (secs)");
      wc_select(config, "nakisdown", NAK_CHOICES, nullptr, "Response handling");
      wc_input(config, "timeout_down", WC_NUMBER, 5, 5, "RADIUS timeout Down (secs)");
      wc_input(config, "timeout_notify", WC_NUMBER, 5, 5, "RADIUS timeout Notify (secs)");
    }
  }
  tarvix_footer(config, true);
  return 0;
}

// ---- listeners ------------------------------------------------------------------------------

int tarvix_listeners(wc_config* config) {
  // Unlike the server and monitor lists, this page stays empty between head and foot while the
  // engine is down, as it passes false for the not-started text.
  tarvix* app = open_page(config, "listeners_edit", false, false);
  if (!app) return 0;
  apply_posted(config, app, [app](aaContext* f) { return app->set_listener(f); });
  reload_script(config, app);
  wc_puts(config, LIST_OPEN);
  wc_puts(config,
          "<TH "
          "COLSPAN=2>Name</TH><TH>Server</TH><TH>Profile</TH><TH>Listener</TH><TH>Queue</"
          "TH><TH>Queued</TH>"
          "<TH><NOBR>Resp Avg</NOBR></TH>");
  for (const auto& [name, l] :
       snapshot<listener>(app->listeners, app->listeners_lock, copy_listener)) {
    // An error on either side marks the whole row as down, and it takes both sides OK to mark it
    // ok. One side OK and the other in some third state gives "timeout".
    const bool down = l.liststatus == LISTEN_STATUS_ERROR || l.acctstatus == LISTEN_STATUS_ERROR;
    const bool up = l.liststatus == LISTEN_STATUS_OK && l.acctstatus == LISTEN_STATUS_OK;
    wc_printf(config, "<TR ID=%s><TD>", down ? "down" : up ? "ok" : "timeout");
    tarvix_link(config, "listeners?action=delete&name=", name.c_str(), "Confirm Delete");
    wc_puts(config, DELETE_MARK);
    wc_puts(config, "<TD>");
    tarvix_link(config, "listeners_edit?name=", name.c_str(), nullptr);
    put_html(config, name.c_str());
    wc_puts(config, "</A></TD><TD>");
    // An empty host is a valid setting that stands for no particular server; the edit form offers
    // it as "[Any]".
    put_html(config, l.hostname.empty() ? "Any" : l.hostname.c_str());
    wc_puts(config, "</TD><TD>");
    put_html(config, l.profile.c_str());
    state_cell(config, l.liststatus, l.listmsg);
    state_cell(config, l.acctstatus, l.acctmsg);
    // Closes the cell the second state_cell left open. Each following cell does the same for the
    // one before, until the last is closed below.
    wc_printf(config, "</TD><TD>%d records", l.pending);
    wc_printf(config, "</TD><TD>%d ms", static_cast<int>(l.avgresp));
    wc_puts(config, "</TD>");
  }
  wc_puts(config, LIST_CLOSE);
  tarvix_footer(config, false);
  return 0;
}

int tarvix_listeners_edit(wc_config* config) {
  static const char* const TYPES[] = {"1", "Asterisk Manager (API)", nullptr};
  static const char* const KEEPALIVES[] = {"5",    "5 secs (not recommended)",
                                           "30",   "30 secs",
                                           "60",   "1 min",
                                           "90",   "1.5 mins",
                                           "120",  "2 mins",
                                           "150",  "2.5 mins",
                                           "180",  "3 mins",
                                           "240",  "4 mins",
                                           "300",  "5 mins",
                                           "600",  "10 mins",
                                           "1200", "20 mins",
                                           nullptr};
  tarvix* app = open_page(config, "listeners", true, true);
  if (!app) return 0;
  {
    tarvix_scratch scratch(config, nullptr);
    if (scratch.ok()) {
      const char* name = posted(config, "name");
      // Loaded only for a known name; the defaults below then complete either the stored listener
      // or an empty form.
      if (name) app->get_listener(config->reg, name);
      name_row(config, name, "Listener name");
      wc_default(config, "keepalive", "30");
      wc_default(config, "retries", "20");
      wc_default(config, "port", "5038");
      wc_default(config, "type", "1");
      wc_select(config, "type", TYPES, nullptr, "Listener type");
      if (aa_ptr servers = name_choices(app->servers, app->servers_lock, "[Any]", any))
        wc_aaselect(config, "hostname", servers.get(), nullptr, "RADIUS Server");
      wc_input(config, "retries", WC_NUMBER, 5, 5, "RADIUS Accounting retries");
      // The templates' creation takes the profiles mutex itself.
      bool have_template;
      {
        // Held for this look at the table alone. A standard mutex cannot be taken twice by one
        // thread, so the call below would hang if the lock were still held.
        std::lock_guard<std::mutex> hold(app->profiles_lock);
        have_template = false;
        app->profiles.each([&](const char*, const profile& p) {
          have_template = have_template || p.role == PROFILE_ROLE_LISTENER;
        });
      }
      // Must come before the choices are gathered, so that the new templates can appear in them.
      // Just opening this form can therefore add profiles.
      if (!have_template) app->asterisk_profiles();
      if (aa_ptr profiles =
              name_choices(app->profiles, app->profiles_lock, "[Disabled]", listener_template))
        wc_aaselect(config, "profile", profiles.get(), nullptr, "Profile");
      tarvix_sep(config);
      wc_input(config, "ipaddr", WC_TEXT, 20, 64, "Asterisk Server hostname");
      wc_input(config, "port", WC_NUMBER, 5, 5, "Asterisk Server TCP port");
      wc_input(config, "login", WC_TEXT, 16, 64, "Asterisk Manager login");
      wc_input(config, "password", secret_type(name), 16, 64, "Asterisk Manager secret");
      wc_select(config, "keepalive", KEEPALIVES, nullptr, "Asterisk Session keepalive");
    }
  }
  tarvix_footer(config, true);
  return 0;
}

// ---- profiles -------------------------------------------------------------------------------

int tarvix_profiles(wc_config* config) {
  tarvix* app = open_page(config, "profiles_edit", false, false);
  if (!app) return 0;
  apply_posted(config, app, [app](aaContext* f) { return app->set_profile(f); });
  wc_puts(config, LIST_OPEN);
  wc_puts(config, "<TR><TH COLSPAN=2>Profile name</TH><TH>Role</TH><TH>Auth method</TH>");
  for (const auto& [name, p] : snapshot<profile>(app->profiles, app->profiles_lock, copy_profile)) {
    wc_puts(config, "<TR BGCOLOR=#cacaff><TD>");
    tarvix_link(config, "profiles?action=delete&name=", name.c_str(), "Confirm Delete?");
    wc_puts(config, DELETE_MARK);
    wc_puts(config, "</TD><TD>");
    // The nedit field tells the edit page that the profile already exists and that its name is
    // fixed.
    tarvix_link(config, "profiles_edit?nedit=1&name=", name.c_str(), nullptr);
    put_html(config, name.c_str());
    wc_puts(config, "</A> | ");
    tarvix_link(config, "attributes?name=", name.c_str(), nullptr);
    wc_printf(config, "Attributes</A></TD><TD>%s</TD><TD>%s</TD>", role_name(p.role),
              method_name(p.authmethod));
  }
  wc_puts(config, LIST_CLOSE);
  tarvix_footer(config, false);
  return 0;
}

int tarvix_profiles_edit(wc_config* config) {
  tarvix* app = open_page(config, "profiles", true, true);
  if (!app) return 0;
  // A normal submit leaves reld at 0 and goes to the profile list, which saves. Choosing another
  // role runs rf(), which sets reld to 1 and sends the form back to this page, so that it is drawn
  // again and nothing is stored.
  wc_puts(config,
          "<INPUT TYPE=HIDDEN NAME=reld VALUE=0><SCRIPT>function rf() {var "
          "t=document.forms[0];t.reld.value=1;t.action='profiles_edit';t.submit();}</SCRIPT>");
  const char* name = posted(config, "name");
  const char* reld = posted(config, "reld");
  // A role change posts the form back here: it is redrawn as posted.
  const bool reload = reld && strcmp(reld, "1") == 0;
  {
    // On a redraw the scratch starts from the posted fields and the stored profile is not loaded,
    // as it would undo the role just chosen and other unsaved input.
    tarvix_scratch scratch(config, reload ? wc_formtable(config->request) : nullptr);
    if (scratch.ok()) {
      if (!reload && name) app->get_profile(config->reg, name, nullptr);
      int role = 0;
      // A form for a new profile has no role in the registry. The posted one is used if there is
      // one, else authentication, so that the matching extra field is drawn from the start.
      if (config->reg->get("role", role) != 0) {
        const char* r = posted(config, "role");
        role = r ? atoi(r) : static_cast<int>(PROFILE_ROLE_AUTH);
      }
      // The name alone does not prove that the profile exists: a role change on a new profile
      // posts a name as well. Without nedit the name therefore stays an editable input.
      if (name && posted(config, "nedit")) {
        wc_printf(config, "<TD>Profile name</TD><TD><B>%s</B></TD>", tarvix_html(name).c_str());
        wc_hidden(config, "name", name);
        wc_hidden(config, "nedit", "1");
      } else {
        wc_input(config, "name", WC_TEXT, 20, 64, "Profile name");
      }
      wc_select(config, "role", ROLES, "onChange=rf();", "Role");
      // Only the field that belongs to the role is drawn, which is why a role change needs a
      // redraw.
      if (role == PROFILE_ROLE_AUTH)
        wc_select(config, "authmethod", METHODS, nullptr, "Auth Method");
      if (role == PROFILE_ROLE_LISTENER)
        wc_input(config, "astevent", WC_TEXT, 15, 32, "Asterisk Event");
    }
  }
  tarvix_footer(config, true);
  return 0;
}

// ---- attributes -----------------------------------------------------------------------------

int tarvix_attributes(wc_config* config) {
  tarvix* app = open_page(config, "attributes_edit", true, false);
  if (!app) return 0;
  const char* name = posted(config, "name");
  if (name) {
    // Restoring the stored bytes has to come first, because set_profile below takes the value from
    // this same table.
    if (aaContext* form = wc_formtable(config->request)) keep_unchanged_value(form);
    apply_posted(config, app, [app](aaContext* f) { return app->set_profile(f); });
    std::vector<std::pair<std::string, profile_attr>> rows;
    {
      std::lock_guard<std::mutex> hold(app->profiles_lock);
      // The profile pointer is good only under the mutex, so the rows are copied out before it is
      // released. An unknown profile, or one without an attribute table, leads to an empty list.
      const profile* p = app->profiles.find(name);
      if (p && p->attributes)
        p->attributes.each(
            [&](const char* key, const profile_attr& a) { rows.emplace_back(key, a); });
    }
    wc_puts(config, LIST_OPEN);
    wc_puts(config, "<TR><TD BGCOLOR=#ffffff COLSPAN=5>[");
    // The edit page draws its fields only when an attrname is present, so the link for a new
    // attribute has to pass one as well.
    tarvix_link(config, "attributes_edit?attrname=ident&name=", name, nullptr);
    wc_puts(config,
            "New attribute</A>]</TD><TR><TH "
            "COLSPAN=2>ID</TH><TH>Vendor</TH><TH>Attribute</TH><TH>Data</TH>");
    radclient* rc = app->rc;
    for (const auto& [key, a] : rows) {
      // The key is joined into the address by hand, so it must be encoded here. The profile name
      // goes to tarvix_link as an argument of its own.
      const std::string k = link_key(key);
      wc_puts(config, "<TR BGCOLOR=#cacaff><TD>");
      tarvix_link(config, ("attributes?action=delete&attrname=" + k + "&name=").c_str(), name,
                  "Confirm Delete?");
      wc_puts(config, DELETE_MARK);
      wc_puts(config, "</TD><TD>");
      tarvix_link(config, ("attributes_edit?&attrname=" + k + "&name=").c_str(), name, nullptr);
      put_html(config, key.c_str());
      wc_puts(config, "</A></TD><TD>");
      // A vendor or attribute missing from the dictionary is shown by its number, so the row can
      // still be recognised and deleted.
      if (const DICT_VENDOR* v = rc->dict_vendor(static_cast<int>(a.vendorid)))
        put_html(config, v->name);
      else
        wc_printf(config, "%u", a.vendorid);
      wc_puts(config, "</TD><TD>");
      if (const DICT_ATTR* da =
              rc->dict_getbyid(static_cast<int>(a.vendorid), static_cast<int>(a.attributeid)))
        put_html(config, da->name);
      else
        wc_printf(config, "%u", a.attributeid);
      wc_puts(config, "</TD><TD>");
      // A tag of 0 means that there is none to show.
      if (a.tag != 0) wc_printf(config, "<B>[%d]</B> ", static_cast<int>(a.tag));
      put_html(config, attribute_data(app, a).c_str());
      wc_puts(config, "</TD>");
    }
    wc_puts(config, LIST_CLOSE);
  }
  tarvix_footer(config, false);
  return 0;
}

namespace {

// The stored value as it came to the form (hexadecimal), which travels with the form: a
// reload keeps the one it brought.
std::string value_was(wc_config* config) {
  // The posted field wins even when it is empty. The registry is asked only on the first visit,
  // when its "data" is still the value that was loaded from the profile.
  if (const char* posted_was = posted(config, "data_was")) return posted_was;
  std::string was;
  char* stored = nullptr;
  if (config->reg->get("data", stored) == 0 && stored) was = to_hex(stored);
  registry::free(stored);
  return was;
}

// Posted values win: a vendor or attribute change redraws the form as chosen.
void copy_posted(aaContext* form, aaContext* scratch) {
  // Keys and values are copied, so the scratch does not depend on the request's table. Fields that
  // were not posted keep what was loaded from the profile.
  void* value = nullptr;
  aa_first(form, nullptr);
  for (char* key; (key = aa_next(form, &value)) != nullptr;)
    aa_set(scratch, key, static_cast<const char*>(value), AA_COPYKEY | AA_COPYVAL);
  aa_done(form);
}

// Every dictionary vendor that has attributes.
void vendor_choice(wc_config* config, radclient* rc) {
  aa_ptr vendors{aa_new(AA_ORDERED)};
  if (!vendors) return;
  for (const DICT_VENDOR* v = rc->vendors(); v; v = v->next) {
    // Such a vendor would leave the attribute choice empty, with nothing to edit.
    if (!v->attrs) continue;
    char id[16];
    snprintf(id, sizeof id, "%u", v->id);
    aa_set(vendors.get(), id, v->name, AA_COPYKEY | AA_COPYVAL);
  }
  wc_aaselect(config, "vendorid", vendors.get(), "onChange=reconfig();", "RADIUS Vendor");
}

// The vendor's attributes less the containers; whether it offers any.
bool attribute_choice(wc_config* config, radclient* rc, int vendorid) {
  // An unknown vendor gives null; the loop then does not run, the choice is drawn empty and the
  // result is false.
  const DICT_VENDOR* vendor = rc->dict_vendor(vendorid);
  bool offers = false;
  aa_ptr attrs{aa_new(AA_ORDERED)};
  if (!attrs) return offers;
  for (const DICT_ATTR* a = vendor ? vendor->attrs : nullptr; a; a = a->next) {
    if (container_type(a->type)) continue;
    char id[16];
    snprintf(id, sizeof id, "%d", static_cast<int>(a->id));
    aa_set(attrs.get(), id, a->name, AA_COPYKEY | AA_COPYVAL);
    offers = true;
  }
  wc_aaselect(config, "attributeid", attrs.get(), "onChange=reconfig();", "RADIUS Attribute");
  return offers;
}

// The value field of the chosen attribute, and its tag when it takes one.
void attribute_value(wc_config* config, tarvix* app, const DICT_ATTR* da, int vendorid,
                     int attributeid, const std::string& was) {
  // The registry gets the text as shown before the field is drawn from it. The browser then sends
  // back the same text that keep_unchanged_value works out from the hexadecimal original, and the
  // two can be compared.
  char* value = nullptr;
  if (config->reg->get("data", value) == 0 && value)
    config->reg->set("data", shown_text(value).c_str());
  registry::free(value);
  // Without a stored value there is nothing to restore, so the field is left out, unless the form
  // brought one, which is passed on even when empty.
  if (!was.empty() || posted(config, "data_was")) wc_hidden(config, "data_was", was.c_str());
  value_field(config, app, da);
  if (app->rc->attr_tagged(vendorid, attributeid))
    wc_input(config, "tag", WC_NUMBER, 5, 5, "Tag value");
}

// Vendor, attribute and value of one attribute of a profile.
void attribute_fields(wc_config* config, tarvix* app, const std::string& was) {
  // Written ahead of the fields because the last branch below calls reconfig() as soon as the
  // browser reads it. The function posts to this page and not to the list, so changing the vendor
  // saves nothing.
  wc_puts(config,
          "<SCRIPT>function reconfig() "
          "{document.forms[0].action='attributes_edit';document.forms[0].submit();}</SCRIPT>");
  wc_default(config, "vendorid", "0");
  wc_default(config, "attributeid", "1");
  // The same values as the two defaults above, so they also hold if a registry lookup fails.
  int vendorid = 0, attributeid = 1;
  config->reg->get("vendorid", vendorid);
  config->reg->get("attributeid", attributeid);
  radclient* rc = app->rc;
  vendor_choice(config, rc);
  // After a change of vendor the old attribute number may not exist there. The browser then has
  // the first offered attribute selected, and posting again brings a number that does. If the
  // vendor offers nothing, no post is made, as the page would otherwise go on reloading itself.
  const bool offers = attribute_choice(config, rc, vendorid);
  if (const DICT_ATTR* da = rc->dict_getbyid(vendorid, attributeid))
    attribute_value(config, app, da, vendorid, attributeid, was);
  else if (offers)  // the browser posts again with the vendor's first attribute chosen
    wc_puts(config, "<SCRIPT>reconfig();</SCRIPT>");
}

}  // namespace

int tarvix_attributes_edit(wc_config* config) {
  tarvix* app = open_page(config, "attributes", true, true);
  if (!app) return 0;
  aaContext* form = wc_formtable(config->request);
  // The form table is walked by copy_posted without a further check, so it has to exist.
  CONTRACT(form != nullptr);
  const char* name = posted(config, "name");
  const char* attrname = posted(config, "attrname");
  wc_hidden(config, "name", name ? name : "");
  if (attrname) wc_hidden(config, "attrname", attrname);
  {
    tarvix_scratch scratch(config, nullptr);
    if (scratch.ok()) {
      // The order of these steps matters: load the stored attribute, take its bytes as the
      // original, then lay the posted fields over it. Taken after the copy, the original would be
      // what the browser sent and no longer what is stored.
      if (name) app->get_profile(config->reg, name, attrname);
      const std::string was = value_was(config);
      copy_posted(form, scratch.table());
      // The fields need both a profile and an attribute to refer to; without them the form holds
      // hidden fields only.
      if (name && attrname) attribute_fields(config, app, was);
    }
  }
  tarvix_footer(config, true);
  return 0;
}

// ---- registration ---------------------------------------------------------------------------

int tarvix_register(webconfigs* wc) {
  CONTRACT(wc != nullptr);
  struct page {
    const char* name;
    const char* title;
    wc_handler handler;
  };
  // A title may contain markup: those with an Add link close the anchor the title is placed in and
  // open a second one to the edit page. The names here must match the addresses used in the links
  // and form actions above.
  static const page pages[] = {
      {"index", "Welcome", tarvix_index},
      {"servers", "RADIUS servers</A> (<A HREF=servers_edit>Add</A>)", tarvix_servers},
      {"servers_edit", "Edit server", tarvix_servers_edit},
      {"scoreboards", "Server monitoring</A> (<A HREF=scoreboards_edit>Add</A>)",
       tarvix_scoreboards},
      {"scoreboards_edit", "Edit scoreboard", tarvix_scoreboards_edit},
      {"configure", "Settings", tarvix_configure},
      {"tarvix", "Tarvix", tarvix_tarvix},
      {"request", "WS Tarvix", tarvix_request},
      {"profiles", "Request profiles</A> (<A HREF=profiles_edit>Add</A>)", tarvix_profiles},
      {"profiles_edit", "Edit profile", tarvix_profiles_edit},
      {"attributes", "RADIUS attributes", tarvix_attributes},
      {"attributes_edit", "Edit attributes", tarvix_attributes_edit},
      {"dring", "RADIUS packet decoder", tarvix_dring},
      {"listeners", "Acct listeners</A> (<A HREF=listeners_edit>Add</A>)", tarvix_listeners},
      {"listeners_edit", "Edit Acct listeners", tarvix_listeners_edit},
      {"save", "Saving...", tarvix_save},
      {"write", "Write config", tarvix_write},
      {"passwd", "Change password", tarvix_passwd},
  };
  int sum = 0;
  // Goes through the whole table whatever a single call returns, and hands the caller the sum of
  // the results. The last argument is true for the "request" page alone.
  for (const page& p : pages)
    sum += wc->pageAdd(p.name, p.title, p.handler, strcmp(p.name, "request") == 0);
  return sum;
}
