// The ODBC connection groups page: adding, deleting and drawing the named groups of data sources
// kept in the RADIUS server's settings.
#include "velmoor/radfilterdsn.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/contract.h"
#include "foundation/owned.h"
#include "foundation/registry.h"
#include "foundation/webtext.h"
#include "velmoor/radlayout.h"
#include "web/webconfig.h"

namespace {

// Longest group name: its keys are formed from at most this many characters.
const size_t MAX_GROUP_NAME = 64;

const char* const ERROR_HEAD = "<P><B><FONT COLOR=red>Error:</FONT></B> ";

enum grouppart { GROUP_DATASOURCE, GROUP_USERNAME, GROUP_PASSWORD };

std::string groupkey(const std::string& name, grouppart which) {
  static const char* const SUFFIX[] = {"_DataSource", "_Username", "_Password"};
  return "Filter_" + name.substr(0, MAX_GROUP_NAME) + SUFFIX[which];
}

// The setting's value ("" when it has none); unscrambled when asked.
std::string value_of(registry* reg, const char* key, bool unscramble = false) {
  char* value = nullptr;
  int rc = unscramble ? reg->getcrypt(key, value) : reg->get(key, value);
  std::string out = rc == 0 && value != nullptr ? value : "";
  registry::free(value);
  return out;
}

// The group names of "FilterDSNs"; a "|" always separates, and empty entries are skipped.
std::vector<std::string> split_groups(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t bar = list.find('|', start);
    if (bar == std::string::npos) bar = list.size();
    if (bar > start) out.push_back(list.substr(start, bar - start));
    start = bar + 1;
  }
  return out;
}

bool listed(const std::vector<std::string>& groups, const std::string& name) {
  for (const std::string& g : groups)
    if (strcasecmp(g.c_str(), name.c_str()) == 0) return true;
  return false;
}

std::string escaped(const std::string& text) {
  char* e = htmlescape(text.c_str());
  std::string out = e != nullptr ? e : "";
  free(e);
  return out;
}

// Removes a key as a pending change: it goes only when the changes are written.
void unset(registry* reg, const std::string& key) { reg->set(key.c_str(), ""); }

int refuse(wc_config* config, const std::string& message) {
  wc_puts(config, ERROR_HEAD);
  wc_puts(config, message.c_str());
  rad_footer(config, true);
  return -1;
}

// A name must be usable inside a key and must not split the list.
bool usable_name(const std::string& name) {
  return name.find_first_of("|=[];\r\n") == std::string::npos;
}

void delete_group(registry* reg, const std::string& name) {
  std::string kept;
  for (const std::string& g : split_groups(value_of(reg, "FilterDSNs"))) {
    if (strcasecmp(g.c_str(), name.c_str()) == 0) {
      unset(reg, groupkey(g, GROUP_DATASOURCE));
      unset(reg, groupkey(g, GROUP_USERNAME));
      unset(reg, groupkey(g, GROUP_PASSWORD));
      continue;
    }
    if (!kept.empty()) kept += "|";
    kept += g;
  }
  reg->set("FilterDSNs", kept.c_str());
}

void add_group(registry* reg, const std::string& name) {
  std::string list = value_of(reg, "FilterDSNs");
  std::string datasources = value_of(reg, "FilterDataSource");
  std::string username = value_of(reg, "FilterUsername");
  std::string password = value_of(reg, "FilterPassword", true);
  for (const char* k : {"FilterDSN", "FilterDataSource", "FilterUsername", "FilterPassword"})
    unset(reg, k);
  reg->set("FilterDSNs", list.empty() ? name.c_str() : (list + "|" + name).c_str());
  reg->set(groupkey(name, GROUP_DATASOURCE).c_str(), datasources.c_str());
  reg->set(groupkey(name, GROUP_USERNAME).c_str(), username.c_str());
  if (password.empty())
    unset(reg, groupkey(name, GROUP_PASSWORD));
  else
    reg->setcrypt(groupkey(name, GROUP_PASSWORD).c_str(), password.c_str());
}

// ---- Rows whose field names hold a group name ----------------------------------------------
// The name is the operator's text: every place it appears in a field name is quoted and
// escaped, for the HTML and, inside the list handlers, for the script string, so that a name
// such as "x y" or "it's" still posts under its own key.

std::string scriptarg(const std::string& text) {
  owned_ptr<char> script(scriptescape(text.c_str()));
  return script != nullptr ? escaped(script.get()) : std::string();
}

// The add choices of a group's list: the system's ODBC data sources, read and escaped once
// per visit for all groups.
std::string dsn_options() {
  std::vector<wc_datasource> list;
  wc_datasources(list);
  std::string html;
  for (const wc_datasource& d : list) html += "<OPTION>" + escaped(d.name);
  return html;
}

void group_dsnlist(wc_config* config, const std::string& key, const char* label,
                   const std::string& options) {
  std::string k = escaped(key), j = scriptarg(key);
  std::string value = escaped(value_of(config->reg, key.c_str()));
  std::string html = std::string("<TR><TD>") + label +
                     "</TD><TD><TABLE><TD ALIGN=RIGHT><SELECT NAME=\"" + k +
                     "_list\" size=10 WIDTH=25 onChange=\"listRend(this,'" + j + "')\">";
  size_t i = 0;
  while (i < value.size()) {
    size_t start = value.find_first_not_of(" \t", i);
    if (start == std::string::npos) break;
    i = value.find_first_of(" \t", start);
    if (i == std::string::npos) i = value.size();
    html += "<OPTION>" + value.substr(start, i - start);
  }
  html += "</SELECT></TD><TD ALIGN=LEFT><INPUT TYPE=BUTTON VALUE=Up onClick=\"moveUp(this,'" + j +
          "')\"><BR><INPUT TYPE=BUTTON VALUE=Down onClick=\"moveDown(this,'" + j +
          "')\"><P><INPUT TYPE=BUTTON VALUE=Delete onClick=\"listNoAdd(this,'" + j +
          "')\"><INPUT TYPE=HIDDEN NAME=\"" + k + "\" VALUE=\"" + value +
          "\"></TD><TR><TD><SELECT NAME=\"" + k + "_add\">";
  html += options;
  html += "</SELECT></TD><TD><INPUT TYPE=BUTTON VALUE=\"Add\" onClick=\"listAdd(this,'" + j +
          "',this.form.elements['" + j + "_add'].options[this.form.elements['" + j +
          "_add'].selectedIndex].text)\"></TD></TABLE></TD>";
  wc_puts(config, html.c_str());
}

void group_input(wc_config* config, const std::string& key, bool password, const char* label) {
  std::string k = escaped(key);
  std::string value = password ? "NOCHANGE" : escaped(value_of(config->reg, key.c_str()));
  wc_printf(config, "<TR><TD>%s</TD><TD><INPUT SIZE=20 MAXLEN=32 NAME=\"%s\" VALUE=\"%s\" %s></TD>",
            label, k.c_str(), value.c_str(), password ? "TYPE=PASSWORD" : "");
  if (password) wc_printf(config, "<INPUT TYPE=HIDDEN NAME=\"%s~type\" VALUE=\"pw\">", k.c_str());
}

int draw_group(wc_config* config, const std::string& name, const std::string& options) {
  int rc = 0;
  char* link = urlencode(name.c_str());
  if (link == nullptr)
    rc = -1;
  else
    wc_printf(
        config,
        "<TR BGCOLOR=#ffff00><TD><FONT COLOR=#000000><B>Connection Group: %s</B></FONT></TD><TD "
        "ALIGN=RIGHT><FONT COLOR=#000000>[<A HREF=filterdsn?FilterNoDSN=%s>Delete</A>]</FONT></TD>",
        escaped(name).c_str(), link);
  free(link);
  group_dsnlist(config, groupkey(name, GROUP_DATASOURCE), "Datasource(s)", options);
  group_input(config, groupkey(name, GROUP_USERNAME), false, "Username");
  group_input(config, groupkey(name, GROUP_PASSWORD), true, "Password");
  return rc;
}

void draw_new_group(wc_config* config) {
  rad_sep(config);
  wc_input(config, "FilterDSN", WC_TEXT, 45, 60, "New Connection Group");
  wc_dsnlist(config, "FilterDataSource", "New Datasource(s)", true, false);
  wc_input(config, "FilterUsername", WC_TEXT, 20, 32, "New Username");
  wc_input(config, "FilterPassword", WC_PASSWORD, 20, 32, "New Password");
}

}  // namespace

int rad_filterdsn(wc_config* config) {
  CONTRACT(config != nullptr && config->request != nullptr && config->reg != nullptr);
  registry* reg = config->reg;
  rad_header(config, nullptr, nullptr);
  // From reading the group list to its last key: a write commits a whole add or delete.
  auto hold = wc_storehold();
  const char* posted = wc_formvalue(config->request, "FilterNoDSN");
  std::string deletename = posted != nullptr ? posted : "";
  std::string addname = value_of(reg, "FilterDSN");
  unset(reg, "FilterNoDSN");

  // A refused delete leaves a group entered meanwhile to the next visit.
  if (deletename.size() > MAX_GROUP_NAME)
    return refuse(config, "Filter Delete Datasource label must not be larger than 64 characters");
  unset(reg, "FilterDSN");
  if (addname.size() > MAX_GROUP_NAME)
    return refuse(config, "Filter New Datasource label must not be larger than 64 characters");
  if (!usable_name(addname))
    return refuse(config,
                  "Filter New Datasource label must not hold \"|\", \"=\", \"[\", \"]\", \";\" or "
                  "a line break");

  if (!deletename.empty() && !value_of(reg, "FilterDSNs").empty()) delete_group(reg, deletename);
  if (!addname.empty()) {
    if (listed(split_groups(value_of(reg, "FilterDSNs")), addname))
      return refuse(config, "Filter New Datasource label already exists: " + escaped(addname));
    add_group(reg, addname);
  }
  hold.unlock();

  int result = 0;
  const std::string options = dsn_options();
  for (const std::string& g : split_groups(value_of(reg, "FilterDSNs")))
    if (draw_group(config, g, options) != 0) result = -1;
  draw_new_group(config);
  rad_footer(config, true);
  return result;
}
