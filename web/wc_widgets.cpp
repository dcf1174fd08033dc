// The form widgets: each draws one table row of HTML for a settings key, read through the
// pending changes first and escaped for its context.

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/files.h"
#include "foundation/netaddr.h"
#include "foundation/numtext.h"
#include "foundation/registry.h"
#include "foundation/webtext.h"
#include "web/webconfig.h"

namespace {

const char* nz(const char* text) { return text ? text : ""; }

// The key's value as it would be committed; false when it has none (missing or blank).
bool readvalue(wc_config* config, const char* key, std::string& out) {
  char* value = nullptr;
  if (config->reg->get(key, value) != 0 || value == nullptr) {
    registry::free(value);
    return false;
  }
  out = value;
  registry::free(value);
  return true;
}

// Escaped text; false when memory was short.
bool escaped(const char* text, std::string& out) {
  char* e = htmlescape(nz(text));
  if (e == nullptr) return false;
  out = e;
  ::free(e);
  return true;
}

std::string esc(const char* text) {
  std::string out;
  escaped(text, out);
  return out;
}

void put(wc_config* config, const std::string& text) { wc_write(config, text.data(), text.size()); }

bool isblankc(char c) { return c == ' ' || c == '\t'; }

// Blank-separated items of a text (runs of blanks and tabs count as one separator).
std::vector<std::string> items(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isblankc(text[i])) i++;
    size_t start = i;
    while (i < text.size() && !isblankc(text[i])) i++;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// One check-box row of a bit mask.
void bitrow(wc_config* config, const char* option, int bit, int mask, const char* label) {
#if ADMIN_BUILD
  const char* cell = "<TR><TD BGCOLOR=#55a155>";
#else
  const char* cell = "<TR><TD >";
#endif
  put(config, std::string(cell) + "<INPUT NAME=\"" + option + "!" + std::to_string(bit) +
                  "\" TYPE=CHECKBOX " + ((mask & bit) != 0 ? "CHECKED" : "") + "></TD><TD>" +
                  nz(label) + "</TD>");
}

int storedmask(wc_config* config, const char* option) {
  int mask = 0;
  config->reg->get(option, mask);
  return mask;
}

int selectrows(wc_config* config, const char* option, const char* extra, const char* label) {
  put(config, std::string("<TR><TD>") + nz(label) + "</TD><TD><SELECT NAME=\"" + option + "\" " +
                  nz(extra) + ">");
  return 0;
}

void optionrow(wc_config* config, const std::string& value, bool selected,
               const std::string& label) {
  put(config, "<OPTION VALUE=\"" + value + "\" " + (selected ? "SELECTED" : "") + ">" + label);
}

// The editable list over already escaped choices.
int listwidget(wc_config* config, const char* option, const char* label,
               const std::vector<std::string>* choices, int size, int width, bool updown) {
  std::string value, escval;
  readvalue(config, option, value);
  if (!escaped(value.c_str(), escval)) return -1;
  std::string k(option);
  std::string html = "<TR><TD>" + std::string(nz(label)) +
                     "</TD><TD><TABLE><TD ALIGN=RIGHT><SELECT NAME=" + k +
                     "_list size=" + std::to_string(size) + " WIDTH=" + std::to_string(width) +
                     " onChange=listRend(this,'" + k + "')>";
  for (const std::string& item : items(escval)) html += "<OPTION>" + item;
  html += "</SELECT></TD><TD ALIGN=LEFT>";
  if (updown)
    html += "<INPUT TYPE=BUTTON VALUE=Up onClick=moveUp(this,'" + k +
            "')><BR><INPUT TYPE=BUTTON VALUE=Down onClick=moveDown(this,'" + k + "')><P>";
  html += "<INPUT TYPE=BUTTON VALUE=Delete onClick=listNoAdd(this,'" + k + "')>";
  html += "<INPUT TYPE=HIDDEN NAME=" + k + " VALUE=\"" + escval + "\"></TD><TR>";
  if (choices != nullptr) {
    html += "<TD><SELECT NAME=\"" + k + "_add\">";
    for (const std::string& c : *choices) html += "<OPTION>" + c;
    html += "</SELECT></TD><TD><INPUT TYPE=BUTTON VALUE=\"Add\" onClick=listAdd(this,'" + k +
            "',this.form.elements['" + k + "_add'].options[this.form.elements['" + k +
            "_add'].selectedIndex].text)></TD>";
  } else {
    html += "<TD ALIGN=RIGHT><INPUT SIZE=17 NAME=\"" + k +
            "_add\" onKeyPress = \"if(event.which==32)return false; else true;\"></TD><TD><INPUT "
            "TYPE=BUTTON VALUE=\"Add\" onClick=listAdd(this,'" +
            k + "',this.form.elements['" + k + "_add'].value)></TD>";
  }
  html += "</TABLE></TD>";
  put(config, html);
  return 0;
}

// Every blank-separated item of the key's value passes `test`; a key without value passes.
template <class Test>
bool everyitem(wc_config* config, const char* key, Test test) {
  std::string value;
  if (!readvalue(config, key, value)) return true;
  for (const std::string& item : items(value))
    if (!test(item)) return false;
  return true;
}

bool dottedipv4(const std::string& text) {
  in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  return a.s_addr != INADDR_NONE;
}

bool resolves(const std::string& name) {
  if (dottedipv4(name)) return true;
  // Numbers are addresses, not names: short forms such as "127.1" or "8011" do not count.
  if (name.find_first_not_of("0123456789.") == std::string::npos) return false;
  if (!ishostname(name.c_str())) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (res) freeaddrinfo(res);
  return rc == 0;
}

#if WITH_ODBC
// The system data sources as the driver manager lists them, read from its odbc.ini in one
// pass. The driver manager's own listing (SQLDataSources) reads the whole file again for each
// source it gives, so that listing a few hundred took minutes. Its reading, kept here: blank
// lines and lines starting with ";" or "#" after white space are skipped; a line starting with
// "[" after white space (only blanks before the first section) opens a section named by the trimmed
// text up to "]" or the line's end; other lines are keys, "key = value", both trimmed, keys in any
// case, the first of a key counting. A key before the first section gives no sources at all, and a
// section without a name ends the list. Every section but "ODBC Data Sources" is a source, listed
// with the "Driver" of the first section of that name (any case), or its "Description" when that is
// empty; names are cut to 64 bytes, descriptions to 512.
struct dsnsection {
  std::string name, driver, description;
  bool hasdriver = false, hasdescription = false;
};

std::string trimmed(const std::string& s) {
  const size_t start = s.find_first_not_of(" \t\r\n\f\v");
  if (start == std::string::npos) return std::string();
  return s.substr(start, s.find_last_not_of(" \t\r\n\f\v") - start + 1);
}

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

bool readsections(const std::string& path, std::vector<dsnsection>& out) {
  std::ifstream in(path, std::ios::binary);
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string line = trimmed(raw);
    if (line.empty()) continue;
    // Before the first section only blanks may come before its "[" (a line that starts with a
    // TAB is a key line there); later any white space may.
    const char first = out.empty() ? raw[raw.find_first_not_of(' ')] : line[0];
    if (first == ';' || first == '#') continue;
    if (first == '[') {
      out.emplace_back();
      out.back().name = trimmed(line.substr(1, line.find(']') - 1));
      continue;
    }
    if (out.empty()) return false;
    const size_t eq = line.find('=');
    const std::string key = trimmed(line.substr(0, eq));
    const std::string value = eq == std::string::npos ? "" : trimmed(line.substr(eq + 1));
    dsnsection& s = out.back();
    if (strcasecmp(key.c_str(), "Driver") == 0 && !s.hasdriver) {
      s.driver = value;
      s.hasdriver = true;
    } else if (strcasecmp(key.c_str(), "Description") == 0 && !s.hasdescription) {
      s.description = value;
      s.hasdescription = true;
    }
  }
  return true;
}

// Never fails: a file that cannot be read or holds no section lists no sources.
void readdsns(const std::string& path, std::vector<wc_datasource>& out) {
  std::vector<dsnsection> sections;
  if (!readsections(path, sections)) return;
  std::unordered_map<std::string, size_t> first;
  for (size_t i = 0; i < sections.size(); i++) first.emplace(lowered(sections[i].name), i);
  for (const dsnsection& s : sections) {
    if (s.name.empty()) break;
    if (strcasecmp(s.name.c_str(), "ODBC Data Sources") == 0) continue;
    const dsnsection& values = sections[first[lowered(s.name)]];
    const std::string& desc = values.driver.empty() ? values.description : values.driver;
    out.push_back({s.name.substr(0, 64), desc.substr(0, 512)});
  }
}

// What the list of data sources is read from: the driver manager's odbc.ini and odbcinst.ini
// (in $ODBCSYSINI, else /etc) and the user's odbc.ini ($ODBCINI), each by path, identity,
// size and modification time. A rewrite through a new file changes the identity even within
// one tick of the clock.
struct sourcefile {
  std::string path;
  file_stamp stamp;
  bool operator==(const sourcefile& o) const { return path == o.path && stamp == o.stamp; }
};

std::vector<sourcefile> dsnsources() {
  const char* sys = getenv("ODBCSYSINI");
  std::string dir = sys != nullptr && sys[0] != '\0' ? sys : "/etc";
  const char* inst = getenv("ODBCINSTINI");
  std::string instini = inst == nullptr || inst[0] == '\0' ? dir + "/odbcinst.ini"
                        : inst[0] == '/'                   ? std::string(inst)
                                                           : dir + "/" + inst;
  const char* user = getenv("ODBCINI");
  std::vector<sourcefile> files(3);
  files[0].path = dir + "/odbc.ini";
  files[1].path = instini;
  files[2].path = user != nullptr ? user : "";
  for (sourcefile& f : files)
    if (!f.path.empty()) f.stamp = file_stamp::at(f.path.c_str());
  return files;
}
#endif

}  // namespace

char* wc_escape(const char* text) { return htmlescape(nz(text)); }

#if WITH_ODBC
bool wc_datasources(std::vector<wc_datasource>& out) {
  static std::mutex lock;
  static std::vector<sourcefile> readfrom;
  static std::vector<wc_datasource> cached;
  static bool valid = false;
  try {
    // Taken before the read, so that a change while the driver manager reads is seen next time.
    std::vector<sourcefile> now = dsnsources();
    // Held through the read: one page reads a changed list while the others wait for it
    // instead of all reading it at once.
    std::lock_guard<std::mutex> hold(lock);
    if (!valid || !(now == readfrom)) {
      std::vector<wc_datasource> fresh;
      valid = false;
      readdsns(now[0].path, fresh);
      cached.swap(fresh);
      readfrom.swap(now);
      valid = true;
    }
    out = cached;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
#endif

int wc_input(wc_config* config, const char* option, int type, int size, int maxlen,
             const char* label) {
  WC_CONTRACT_CONFIG();
  CONTRACT(option != nullptr);
  const bool password = type == WC_PASSWORD || type == WC_NEWPASSWORD;
  std::string value = type == WC_NEWPASSWORD ? "" : "NOCHANGE";
  const char* attr = "";
  switch (type) {
    case WC_NUMBER: attr = "onKeyPress=\"return onlynumbers(this,event)\""; break;
    case WC_PASSWORD:
    case WC_NEWPASSWORD:
      attr = strcasecmp(option, "WCPassword") == 0 ? "TYPE=PASSWORD onChange=pwcfrm(this)"
                                                   : "TYPE=PASSWORD";
      break;
    case WC_READONLY: attr = " DISABLED"; break;
    case WC_MAC: attr = "onKeyPress=\"return onlymac(this,event)\""; break;
    default: break;
  }
  if (!password) {
    std::string stored;
    readvalue(config, option, stored);
    value = esc(stored.c_str());
  }
  put(config, std::string("<TR><TD>") + nz(label) + "</TD><TD><INPUT SIZE=" + std::to_string(size) +
                  " MAXLEN=" + std::to_string(maxlen) + " NAME=\"" + option + "\" VALUE=\"" +
                  value + "\" " + attr + "></TD>");
  if (password)
    put(config, std::string("<INPUT TYPE=HIDDEN NAME=\"") + option + "~type\" VALUE=\"pw\">");
  return 0;
}

int wc_text(wc_config* config, const char* option, int rows, int cols, const char* label) {
  WC_CONTRACT_CONFIG();
  CONTRACT(option != nullptr);
  std::string head =
      label ? std::string("<TR><TD>") + label + "</TD><TD>" : std::string("<TR><TD COLSPAN=2>");
  head += std::string("<TEXTAREA NAME=\"") + option + "\" ROWS=" + std::to_string(rows) +
          " COLS=" + std::to_string(cols) + ">";
  std::string stored, value;
  readvalue(config, option, stored);
  escaped(stored.c_str(), value);  // nothing is written when memory was short
  put(config, head + value + "</TEXTAREA></TD>");
  return 0;
}

int wc_select(wc_config* config, const char* option, const char* const* list, const char* extra,
              const char* label) {
  WC_CONTRACT_CONFIG();
  CONTRACT(option != nullptr && list != nullptr);
  std::string stored;
  bool have = readvalue(config, option, stored);
  selectrows(config, option, extra, label);
  for (const char* const* p = list; p[0] != nullptr; p += 2) {
    bool selected = have && strcasecmp(stored.c_str(), p[0]) == 0;
    optionrow(config, esc(p[0]), selected, nz(p[1]));
    if (p[1] == nullptr) break;
  }
  wc_puts(config, "</SELECT></TD>");
  return 0;
}

int wc_aaselect(wc_config* config, const char* option, aaContext* list, const char* extra,
                const char* label) {
  WC_CONTRACT_CONFIG();
  CONTRACT(option != nullptr && list != nullptr);
  std::string stored;
  bool have = readvalue(config, option, stored);
  selectrows(config, option, extra, label);
  void* v = nullptr;
  aa_first(list, nullptr);
  for (char* key; (key = aa_next(list, &v)) != nullptr;) {
    bool selected = have ? strcasecmp(stored.c_str(), key) == 0 : key[0] == '\0';
    optionrow(config, esc(key), selected, esc(static_cast<const char*>(v)));
  }
  aa_done(list);
  wc_puts(config, "</SELECT></TD>");
  return 0;
}

int wc_bit(wc_config* config, const char* option, const char* const* list, const char* label) {
  WC_CONTRACT_CONFIG();
  CONTRACT(option != nullptr && list != nullptr);
  int mask = storedmask(config, option);
  put(config, std::string("<TR><TD>") + nz(label) + "</TD><TD><TABLE BORDER=0 CELLPADDING=3>" +
                  "<INPUT TYPE=HIDDEN NAME=\"" + option + "!0\" VALUE=on>");
  for (const char* const* p = list; p[0] != nullptr; p += 2) {
    bitrow(config, option, atoi(p[0]), mask, p[1]);
    if (p[1] == nullptr) break;
  }
  wc_puts(config, "</TABLE></TD>");
  return 0;
}

int wc_bitaa(wc_config* config, const char* option, aaContext* list, const char* label) {
  WC_CONTRACT_CONFIG();
  CONTRACT(option != nullptr && list != nullptr);
  int mask = storedmask(config, option);
  put(config, std::string("<TR><TD>") + nz(label) + "</TD><TD><TABLE BORDER=0 CELLPADDING=3>" +
                  "<INPUT TYPE=HIDDEN NAME=\"" + option + "!0\" VALUE=on>");
  void* v = nullptr;
  aa_first(list, nullptr);
  for (char* key; (key = aa_next(list, &v)) != nullptr;) {
    if (v == nullptr) break;
    bitrow(config, option, atoi(key), mask, esc(static_cast<const char*>(v)).c_str());
  }
  aa_done(list);
  wc_puts(config, "</TABLE></TD>");
  return 0;
}

int wc_list(wc_config* config, const char* option, const char* label, const char* const* choices,
            int size, int width, bool updown) {
  WC_CONTRACT_CONFIG();
  CONTRACT(option != nullptr);
  std::vector<std::string> escchoices;
  if (choices != nullptr)
    for (const char* const* p = choices; *p != nullptr; p++) escchoices.push_back(esc(*p));
  return listwidget(config, option, label, choices ? &escchoices : nullptr, size, width, updown);
}

int wc_list(wc_config* config, const char* option, const char* label, const char* const* choices,
            bool updown) {
  return wc_list(config, option, label, choices, 10, 25, updown);
}

int wc_aalist(wc_config* config, const char* option, const char* label, aaContext* choices,
              int size, int width, bool updown) {
  WC_CONTRACT_CONFIG();
  CONTRACT(option != nullptr);
  std::vector<std::string> escchoices;
  if (choices != nullptr) {
    aa_first(choices, nullptr);
    for (char* key; (key = aa_next(choices, nullptr)) != nullptr;) escchoices.push_back(esc(key));
    aa_done(choices);
  }
  return listwidget(config, option, label, choices ? &escchoices : nullptr, size, width, updown);
}

int wc_aalist(wc_config* config, const char* option, const char* label, aaContext* choices,
              bool updown) {
  return wc_aalist(config, option, label, choices, 10, 25, updown);
}

int wc_hidden(wc_config* config, const char* name, const char* value) {
  WC_CONTRACT_CONFIG();
  CONTRACT(name != nullptr);
  put(config, "<INPUT TYPE=HIDDEN NAME=\"" + esc(name) + "\" VALUE=\"" + esc(value) + "\">");
  return 0;
}

int wc_link(wc_config* config, const char* heading, const char* const* names) {
  WC_CONTRACT_CONFIG();
  CONTRACT(names != nullptr);
  if (names[0] == nullptr) return 0;
  webconfigs* wc = wc_framework(config->request);
  auto title = [&](const char* name, std::string& out) {
    char* t = nullptr;
    if (wc == nullptr || !wc->pageCopy(name, &t, nullptr, nullptr)) return false;
    out = nz(t);
    ::free(t);
    return true;
  };
  std::string html, t;
  if (heading != nullptr) {
    html = std::string("<B>") + heading + "</B><UL>";
    for (const char* const* p = names; *p != nullptr; p++)
      if (title(*p, t))
        html += std::string("<LI TYPE = SQUARE><A HREF =\"") + *p + "\">" + t + "</A>";
    html += "</UL>";
  } else {
    html = "<FONT COLOR=#000000 SIZE=2>[";
    for (const char* const* p = names; *p != nullptr; p++)
      if (title(*p, t))
        html += std::string("<A HREF=\"") + *p + "\"><NOBR>" + t + "</NOBR></A> " +
                (p[1] ? "|" : "") + " ";
    html += "]</FONT>";
  }
  put(config, html);
  return 0;
}

#if WITH_ODBC
int wc_dsnlist(wc_config* config, const char* option, const char* label, bool listmode,
               bool offernew) {
  WC_CONTRACT_CONFIG();
  CONTRACT(option != nullptr);
  std::vector<wc_datasource> list;
  bool ok = wc_datasources(list);
  if (ok && listmode) {
    std::vector<std::string> names;
    for (const wc_datasource& d : list) names.push_back(esc(d.name.c_str()));
    return listwidget(config, option, label, &names, 10, 25, true);
  }
  std::vector<std::string> storage;
  storage.reserve(2 * list.size());
  std::vector<const char*> pairs = {"", "(none)"};
  if (ok) {
    if (offernew) {
      pairs.push_back("");
      pairs.push_back("(new)");
    }
    for (const wc_datasource& d : list) {
      storage.push_back(d.name);
      std::string l = esc(d.name.substr(0, 64).c_str()) + " (" +
                      esc(d.description.substr(0, 256).c_str()) + ")";
      storage.push_back(l);
    }
    for (size_t i = 0; i < storage.size(); i += 2) {
      pairs.push_back(storage[i].c_str());
      pairs.push_back(storage[i + 1].c_str());
    }
  }
  pairs.push_back(nullptr);
  pairs.push_back(nullptr);
  return wc_select(config, option, pairs.data(), ok && offernew ? "onChange=newdsn(this)" : nullptr,
                   label);
}

bool wc_dsnexist(wc_config* config, const char* dsn) {
  WC_CONTRACT_CONFIG();
  CONTRACT(dsn != nullptr);
  std::vector<wc_datasource> list;
  wc_datasources(list);
  for (const wc_datasource& d : list)
    if (strcasecmp(d.name.c_str(), dsn) == 0) return true;
  return false;
}
#endif

bool wc_exist(wc_config* config, const char* key) {
  WC_CONTRACT_CONFIG();
  CONTRACT(key != nullptr);
  std::string value;
  return readvalue(config, key, value);
}

bool wc_isnum(wc_config* config, const char* key) {
  WC_CONTRACT_CONFIG();
  CONTRACT(key != nullptr);
  std::string value;
  if (!readvalue(config, key, value)) return true;
  return onlydigits(value.c_str());
}

bool wc_range(wc_config* config, const char* key, long long low, long long high) {
  WC_CONTRACT_CONFIG();
  CONTRACT(key != nullptr);
  std::string value;
  if (!readvalue(config, key, value)) return true;
  const char* p = value.c_str();
  while (isblankc(*p) || *p == '\r' || *p == '\n') p++;
  if (!((*p >= '0' && *p <= '9') || ((*p == '-' || *p == '+') && p[1] >= '0' && p[1] <= '9')))
    return false;
  errno = 0;
  char* end = nullptr;
  long long n = strtoll(p, &end, 10);
  if (errno == ERANGE) return false;
  while (isblankc(*end) || *end == '\r' || *end == '\n') end++;
  if (*end != '\0') return false;
  return n >= low && n <= high;
}

bool wc_isip(wc_config* config, const char* key) {
  WC_CONTRACT_CONFIG();
  CONTRACT(key != nullptr);
  return everyitem(config, key, dottedipv4);
}

bool wc_resolves(wc_config* config, const char* key) {
  WC_CONTRACT_CONFIG();
  CONTRACT(key != nullptr);
  return everyitem(config, key, resolves);
}

bool wc_isalpha(wc_config* config, const char* key) {
  WC_CONTRACT_CONFIG();
  CONTRACT(key != nullptr);
  std::string value;
  if (!readvalue(config, key, value)) return true;
  return isalnumstr(value.c_str());
}

char** aa2list(aaContext* aa) {
  CONTRACT(aa != nullptr);
  int n = aa_count(aa);
  char** list = static_cast<char**>(calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
  if (list == nullptr) return nullptr;
  int i = 0;
  aa_first(aa, nullptr);
  for (char* key; i < n && (key = aa_next(aa, nullptr)) != nullptr;) list[i++] = key;
  aa_done(aa);
  list[i] = nullptr;
  return list;
}

char** aa2pairs(aaContext* aa) {
  CONTRACT(aa != nullptr);
  int n = aa_count(aa);
  // The empty text the list hands out lives in the list's own block, one byte past its
  // pointers, so no caller can write into text shared with other threads.
  size_t slots = 2 * static_cast<size_t>(n) + 4;
  char** list = static_cast<char**>(calloc(slots * sizeof(char*) + 1, 1));
  if (list == nullptr) return nullptr;
  char* empty = reinterpret_cast<char*>(list + slots);
  list[0] = empty;
  list[1] = empty;
  int i = 2;
  void* v = nullptr;
  aa_first(aa, nullptr);
  for (char* key; i < 2 * n + 2 && (key = aa_next(aa, &v)) != nullptr;) {
    list[i++] = key;
    list[i++] = v ? static_cast<char*>(v) : empty;
  }
  aa_done(aa);
  list[i] = nullptr;
  return list;
}
