// The fourteen settings pages of the RADIUS server's section: their row tables, their defaults
// and the drawing of each page from them.

#include "velmoor/radpages.h"

#include <strings.h>

#include <string>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/parsers.h"
#include "foundation/registry.h"
#include "velmoor/radfilterdsn.h"
#include "velmoor/radlayout.h"
#include "velmoor/radprofile.h"
#include "web/iflist.h"
#include "web/webconfig.h"

namespace {

// ---- The vocabulary of a page table -------------------------------------------------------

enum rowkind {
  ROW_TEXT,      // text box
  ROW_NUMBER,    // text box that takes digits, "." and "-"
  ROW_PASSWORD,  // shows "NOCHANGE"; a changed value is stored scrambled
  ROW_SELECT,    // drop-down over value/label pairs
  ROW_BITS,      // check boxes over bit value/label pairs, stored as their sum
  ROW_WORDS,     // editable word list
  ROW_ORDERED,   // editable word list with Up and Down: the order matters
  ROW_DSNS,      // ordered list of the system's ODBC data sources
  ROW_SEP,       // separator row
  ROW_HTML,      // the label is a whole row of HTML
  ROW_DRAW,      // drawn by its own function
  ROW_END,       // ends a table
};

// One record shape serves all row kinds, and kind decides which members count: size and maxlen for
// the three boxes, choices for ROW_SELECT and ROW_BITS, draw for ROW_DRAW. The builders below fill
// the rest with 0 or null. They initialise by position, so a member added or moved here means
// changing each of them.
struct row {
  rowkind kind;
  const char* key;
  int size;
  int maxlen;
  const char* label;
  const char* const* choices;
  int (*draw)(wc_config*);
};

// The builders are constexpr and take constant arguments, so the page tables are built as
// constants before any code of the program runs. Here size is the width of the box and maxlen the
// longest entry it takes, which may be larger than the width.
constexpr row text(const char* key, int size, int maxlen, const char* label) {
  return {ROW_TEXT, key, size, maxlen, label, nullptr, nullptr};
}
// Differs from text() in the kind alone, which makes draw_row pass WC_NUMBER. Dots and minus signs
// are accepted as well as digits, so a dotted address can be entered in such a row too.
constexpr row number(const char* key, int size, int maxlen, const char* label) {
  return {ROW_NUMBER, key, size, maxlen, label, nullptr, nullptr};
}
constexpr row password(const char* key, int size, int maxlen, const char* label) {
  return {ROW_PASSWORD, key, size, maxlen, label, nullptr, nullptr};
}
// The choices are one flat array of value, label, value, label and so on, ended by a null pointer.
// Leaving out one half of a pair shifts every later value into a label's place.
constexpr row select(const char* key, const char* label, const char* const* choices) {
  return {ROW_SELECT, key, 0, 0, label, choices, nullptr};
}
// Uses the same flat array as select(), but each value must be a distinct power of two, because
// the ticked values are added into one number and have to be told apart again.
constexpr row bits(const char* key, const char* label, const char* const* choices) {
  return {ROW_BITS, key, 0, 0, label, choices, nullptr};
}
constexpr row words(const char* key, const char* label) {
  return {ROW_WORDS, key, 0, 0, label, nullptr, nullptr};
}
constexpr row ordered(const char* key, const char* label) {
  return {ROW_ORDERED, key, 0, 0, label, nullptr, nullptr};
}
constexpr row dsns(const char* key, const char* label) {
  return {ROW_DSNS, key, 0, 0, label, nullptr, nullptr};
}
constexpr row sep() { return {ROW_SEP, nullptr, 0, 0, nullptr, nullptr, nullptr}; }
// The label member carries the markup, which draw_row hands to wc_puts without adding any row or
// cell around it, so the text must bring its own table tags.
constexpr row html(const char* text) { return {ROW_HTML, nullptr, 0, 0, text, nullptr, nullptr}; }
// The function runs at this row's place in the page and may draw several rows or none. Its int
// result is dropped by draw_row.
constexpr row drawn(int (*draw)(wc_config*)) {
  return {ROW_DRAW, nullptr, 0, 0, nullptr, nullptr, draw};
}
// draw_page has no row count and stops at this kind alone, so a table without it would be read
// past its end.
constexpr row end() { return {ROW_END, nullptr, 0, 0, nullptr, nullptr, nullptr}; }

// One setting name and the text written for it. Numbers are kept as decimal text, and a null key
// ends an array of these.
struct setting {
  const char* key;
  const char* value;
};

// When a page writes its defaults: some pages draw a row first, some write them before the
// frame so that the frame already sees them.
enum defaults_at { BEFORE_HEAD, AFTER_HEAD, AFTER_FIRST_ROW };

// Everything draw_page needs for one page. The defaults pointer must never be null, since
// write_defaults reads its first entry unchecked; afterdefaults may be null.
struct pagedef {
  defaults_at when;
  const setting* defaults;  // ended by a null key
  void (*afterdefaults)(wc_config*);
  const row* rows;  // ended by end()
};

// ---- Choices ------------------------------------------------------------------------------

const char* const LONE_BOX[] = {"1", "", nullptr};

// Three alternatives, of which one is stored: 2 is a mode of its own here. It is drawn as a
// drop-down, not as bits.
const char* const MODE_CHOICES[] = {"0", "Text Only",       "1",    "Database Only",
                                    "2", "Text & Database", nullptr};
// Each label has its own bit, so a stored number splits in one way: the default 15 is 1 + 2 + 4 +
// 8 and ticks the first four boxes, from Informational to File messages.
const char* const DEBUG_BITS[] = {
    "1",  "Informational", "2",   "Authentication", "4",    "Database queries",
    "8",  "File messages", "16",  "SNMP",           "32",   "Smart cache",
    "64", "Memory stats",  "128", "Configuration",  nullptr};
const char* const SECURITY_BITS[] = {"1", "Restrict access to localhost", nullptr};
const char* const TRIM_BITS[] = {"1", "Authentication", "2", "Accounting", nullptr};

// The boxes appear in the order of this array, which is not the order of the numbers. An entry may
// be moved freely, but changing its number would give sums already stored another meaning.
// Concurrency control with IP pooling, for example, is stored as 1 + 262144 = 262145. The highest
// bit is 67108864, so even all boxes together fit a signed 32-bit integer.
const char* const OPTION_BITS[] = {
    "1",
    "(Auth) Concurrency control",
    "4",
    "(Auth) Time & Data banking",
    "4194304",
    "(Auth) Limit session time to account expiration",
    "33554432",
    "(Auth) Limit data left using WISPr-Session VSAs",
    "256",
    "(Auth) Server port access",
    "128",
    "(Auth) Password replace",
    "262144",
    "(Auth) IP pooling",
    "4096",
    "(Auth) Enable DNIS Access",
    "524288",
    "(Auth) Reverse DNIS checking",
    "1024",
    "(Auth) Command triggers",
    "8192",
    "(Auth) Reject attributes",
    "16777216",
    "(Auth) Custom auth failure attributes",
    "1048576",
    "(Auth) Always use digital signatures",
    "67108864",
    "(Auth) Require digital signatures",
    "8388608",
    "(Acct) Add virtual NAS-Port if missing",
    "2",
    "(Acct) Manual calls update <B><FONT COLOR=red>(Do not use /w Vessary)</FONT></B>",
    "512",
    "(Acct) Stop records only <B><FONT COLOR=red>(Do not use /w Vessary)</FONT></B>",
    "8",
    "(Acct) Manual service update <B><FONT COLOR=red>(Do not use /w Vessary)</FONT></B>",
    "32768",
    "(Acct) Disable Acct On/Off port clear",
    "16384",
    "Disable Class ServerID/AccountID tracking",
    "2097152",
    "Enable attribute filtering",
    nullptr};
const char* const NVFLAG_BITS[] = {"1", "Accounting", nullptr};
// The default ReplayMode of 3 is 1 + 2, so both boxes start ticked.
const char* const REPLAY_BITS[] = {"1", "Authentication", "2", "Accounting", nullptr};
const char* const RATE_BITS[] = {
    "1",    "Enforce cost-based session limits", "2", "Allow rating of accounting call records",
    "4",    "Allow preload of usage totals",     "8", "Preferred accounting role",
    nullptr};
// Value 4 stands before 2 to put the two correlation switches next to each other on the page; the
// stored sum does not depend on that order.
const char* const VCLASS_BITS[] = {
    "1",    "Enable class attribute correlation for local requests",
    "4",    "Enable class attribute correlation for proxied requests",
    "2",    "Require strict session identifier based correlation (not recommended)",
    nullptr};

// The values are the EAP method type numbers of the protocol itself, 25 being PEAP and 21 TTLS, so
// they cannot be renumbered to suit the list.
const char* const EAP_CHOICES[] = {"4",    "MD5 (CHAP)",
                                   "6",    "GTC (Generic Token Card)",
                                   "17",   "LEAP (Cisco wireless)",
                                   "25",   "PEAP (Protected-EAP)",
                                   "21",   "TTLS (IETF eap-ttls-v0-01)",
                                   "26",   "MSCHAP (Microsoft CHAP v2)",
                                   nullptr};
// The methods offered inside PEAP, with the same type numbers as in EAP_CHOICES. The PEAPPref
// default of 26 has to stay one of these values.
const char* const PEAP_CHOICES[] = {"6", "GTC (Generic Token Card)", "26",
                                    "MSCHAP (Microsoft CHAP v2)", nullptr};
const char* const PEAP_VERSIONS[] = {"0", "PEAP v0 only (Microsoft)", "1",
                                     "PEAP v0 or v1 (IETF eap-tls-eap-05)", nullptr};

const char* const LDAP_VERSIONS[] = {"1", "Version 1", "2", "Version 2", "3", "Version 3", nullptr};
const char* const LDAP_VALIDATION[] = {"0", "Disabled", "1", "Enabled", nullptr};
// These are the numbers LDAP itself gives the three search scopes, not positions in the list.
const char* const LDAP_SCOPES[] = {"0", "Base", "1", "One level", "2", "Sub-tree", nullptr};

// The default Proxy value of 32 ticks just the local copy box. Ticking authentication for known
// and unknown users alone would store 1 + 16 = 17.
const char* const PROXY_BITS[] = {"1",    "User - Auth",
                                  "16",   "User - Auth - Unknown",
                                  "2",    "Accounting",
                                  "8",    "Accounting - Echo",
                                  "32",   "Accounting - local copy",
                                  "4",    "Server proxy",
                                  "64",   "Ignore client retry policy",
                                  nullptr};

// ---- Rows drawn by code -------------------------------------------------------------------

// The addresses the RADIUS server may bind: the machine's interfaces when they can be listed,
// a plain box otherwise.
int draw_bind_addresses(wc_config* config) {
  // A null list means the interfaces could not be listed; the operator then types the addresses
  // into a plain box under the same key, and that call's result is returned.
  aaContext* list = iflist2aa();
  if (list == nullptr) {
    return wc_input(config, "IPAddress", WC_NUMBER, 25, 50,
                    "Bind IP-Addresses (<I>Leave blank to bind all local addresses</I>)");
  }
  // An entry under the empty key names no address to bind, so it is dropped. The wildcard address
  // belongs to no single interface and is added by hand to make it selectable.
  aa_del(list, "");
  aa_set(list, "0.0.0.0", "0.0.0.0", AA_COPYKEY | AA_COPYVAL);
  wc_aalist(config, "IPAddress", "Bind IP-Address", list, 10, 25, false);
  // The list belongs to this function once iflist2aa has returned it, and it must outlive the
  // drawing call above.
  aa_free(list);
  return 0;
}

// A failed read, a null value and an empty value all come back as an empty string, so callers
// cannot tell an unset setting from a blank one. The text is copied into the string before the
// registry's buffer is released, and the release runs on each path.
std::string value_of(wc_config* config, const char* key) {
  char* value = nullptr;
  std::string out;
  if (config->reg->get(key, value) == 0 && value != nullptr) out = value;
  registry::free(value);
  return out;
}

// Keeps the interface entries whose address is one of `words` (any letter case).
void keep_addresses(aaContext* list, aaContext* words) {
  // Works in two passes: the walk only notes the keys to drop, and they are deleted after aa_done,
  // so the list never changes under its own iteration. The keys are copied into strings so that
  // deleting an entry cannot pull the text away. With entries A, B and C and the word B, A and C
  // are noted and then deleted.
  std::vector<std::string> drop;
  aa_first(list, nullptr);
  for (char* key; (key = aa_next(list, nullptr)) != nullptr;)
    if (aa_get(words, key) == nullptr) drop.push_back(key);
  aa_done(list);
  for (const std::string& key : drop) aa_del(list, key.c_str());
}

// The interfaces the proxy may send from: those the server binds, or the machine's own.
aaContext* proxy_addresses(wc_config* config) {
  // There are three outcomes. With nothing bound, the machine's interfaces are returned, or null
  // if they cannot be listed. With bound addresses but no interface list, the bound words
  // themselves are returned. With both, the interface list is cut down to the bound addresses. The
  // caller owns the result and must free it.
  std::string bound = value_of(config, "IPAddress");
  aaContext* list = iflist2aa();
  if (bound.empty()) return list;
  aaContext* words = tokens2aa(" \t", bound.c_str());
  // Ownership of words passes to the caller here, so this path must not free it.
  if (list == nullptr) return words;
  // If the setting gave no word list there is nothing to filter by, and the interfaces stay
  // complete.
  if (words != nullptr) keep_addresses(list, words);
  aa_free(words);
  return list;
}

void draw_source_ports(wc_config* config, const char* portskey, const char* key,
                       const char* label) {
  // The port setting is a list of words parted by blanks or tabs: "1645 1812" gives two entries.
  std::string ports = value_of(config, portskey);
  aaContext* list = tokens2aa(" \t", ports.c_str());
  // With fewer than two ports there is nothing to choose, so no row is drawn. The count is taken
  // before the extra entry goes in; afterwards a single port would already count as two.
  if (list != nullptr && aa_count(list) >= 2) {
    // The empty key makes this choice store an empty value, which stands for no fixed port.
    aa_set(list, "", "Use requesting port", AA_COPYKEY | AA_COPYVAL);
    wc_aaselect(config, key, list, nullptr, label);
  }
  aa_free(list);
}

int draw_proxy_sources(wc_config* config) {
  // The list may be null, which leads to the two plain text boxes below. Otherwise it is owned
  // here and serves both drop-downs, so it is freed only after the second.
  aaContext* list = proxy_addresses(config);
  if (list != nullptr) {
    // An entry under the empty key is relabelled if the list has one; a result of 0 is taken to
    // mean there was none, and the entry is then added. Only the adding call needs to copy the
    // key.
    if (aa_replace(list, "", "Use requesting interface", AA_COPYVAL) == 0)
      aa_set(list, "", "Use requesting interface", AA_COPYKEY | AA_COPYVAL);
    // Both loopback addresses go, for IPv4 and IPv6, because a request sent from them could not
    // reach a proxy on another machine.
    aa_del(list, "127.0.0.1");
    aa_del(list, "::1");
    wc_aaselect(config, "ProxyAuthIP", list, nullptr, "Auth proxy interface IP-Address");
    wc_aaselect(config, "ProxyAcctIP", list, nullptr, "Acct proxy interface IP-Address");
    aa_free(list);
  } else {
    wc_input(config, "ProxyAuthIP", WC_TEXT, 16, 16, "Auth proxy interface IP-Address");
    wc_input(config, "ProxyAcctIP", WC_TEXT, 16, 16, "Acct proxy interface IP-Address");
  }
  // The choices come from the ports set on the authentication and accounting pages. This page
  // writes no default for those two keys, so each port row appears only once its key holds at
  // least two ports.
  draw_source_ports(config, "AuthPort", "ProxyAuthPort", "Auth proxy source port");
  draw_source_ports(config, "AcctPort", "ProxyAcctPort", "Acct proxy source port");
  return 0;
}

// A certificate file named in the older single setting serves as both key files.
void eap_certificate_defaults(wc_config* config) {
  // The value is known only at run time, so it cannot stand in the constant EAP_DEFAULTS table. It
  // runs as that page's afterdefaults hook, before any row is drawn, so the two key rows can
  // already show the file. Without the older setting nothing is written.
  std::string cert = value_of(config, "PEAPSSLCert");
  if (cert.empty()) return;
  wc_default(config, "PEAPSSLPublic", cert.c_str());
  wc_default(config, "PEAPSSLPrivate", cert.c_str());
}

// ---- The pages ----------------------------------------------------------------------------

const setting GENERAL_DEFAULTS[] = {
    {"Debug", "15"}, {"ConfigServerPort", "8011"}, {nullptr, nullptr}};
// Rows are drawn from top to bottom in this order. The port box takes five characters, enough for
// the highest port, 65535.
const row GENERAL_ROWS[] = {select("Mode", "Database mode", MODE_CHOICES),
                            bits("Debug", "Debug options", DEBUG_BITS),
                            text("AcctDirectory", 40, 128, "Accounting directory"),
                            text("DataDirectory", 40, 128, "Data directory"),
                            text("UsersFile", 25, 128, "Users file"),
                            text("LogFile", 25, 50, "Log file"),
                            sep(),
                            bits("Security", "Configuration server access", SECURITY_BITS),
                            number("ConfigServerPort", 5, 5, "Configuration server port"),
                            end()};
const pagedef GENERAL = {AFTER_HEAD, GENERAL_DEFAULTS, nullptr, GENERAL_ROWS};

// The two ports are the older and the current standard RADIUS authentication ports. The blank
// between them matters: the proxy page splits this setting at blanks and offers each port as a
// source port.
const setting AUTH_DEFAULTS[] = {{"AuthPort", "1645 1812"},
                                 {"AuthThreads", "10"},
                                 {"AuthQueryTimeout", "4"},
                                 {"IgnoreCase", "1"},
                                 {nullptr, nullptr}};
// The data source row has to stay first, because AUTH writes its defaults right after whichever
// row stands there. UsersFile is also on the general page; both rows edit the same setting.
const row AUTH_ROWS[] = {dsns("ODBCDataSource",
                              "Authentication datasource <P><B><FONT COLOR=red>Not required when "
                              "Vessary<BR> installed on this "
                              "computer.</FONT></B>"),
                         text("UserName", 20, 32, "Username"),
                         password("Password", 20, 32, "Password"),
                         sep(),
                         words("AuthPort", "Authentication ports"),
                         text("AuthLogFile", 25, 50, "Log file"),
                         number("AuthThreads", 3, 3, "Concurrent requests (<I>threads</I>)"),
                         number("AuthQueryTimeout", 3, 3, "Database query timeout (<I>secs</I>)"),
                         bits("TrimName", "Trim domain", TRIM_BITS),
                         text("TrimPre", 1, 1, "Pre delimiter"),
                         text("TrimPost", 1, 1, "Post delimiter"),
                         text("BadChars", 15, 30, "Bad characters"),
                         bits("IgnoreCase", "Ignore case", LONE_BOX),
                         sep(),
                         text("UsersFile", 25, 128, "Users file"),
                         end()};
// The frame and the data source row are drawn before any default exists. The rows that show the
// defaults, such as AuthPort and AuthThreads, all come later and so see them.
const pagedef AUTH = {AFTER_FIRST_ROW, AUTH_DEFAULTS, nullptr, AUTH_ROWS};

// The accounting pair matching AuthPort, again parted by a blank because draw_source_ports splits
// it.
const setting ACCT_DEFAULTS[] = {{"AcctPort", "1646 1813"}, {nullptr, nullptr}};
// The Acct prefix keeps these keys apart from those of the authentication page, so the two data
// sources and their logins are stored separately. MaxAcctSpoolItems has a box four wide that takes
// up to seven characters.
const row ACCT_ROWS[] = {
    dsns("AcctODBCDataSource",
         "Accounting datasource <P><B><FONT COLOR=red>Not required when accounting data<BR>source "
         "same as "
         "authentication<BR> or Vessary has been installed <BR>on this computer.</FONT></B>"),
    text("AcctUserName", 20, 32, "Username"),
    password("AcctPassword", 20, 32, "Password"),
    sep(),
    words("AcctPort", "Accounting ports"),
    text("AcctLogFile", 25, 50, "Log file"),
    number("AcctQueryTimeout", 3, 3, "Database query timeout (<I>secs</I>)"),
    bits("ReqAcctAuth", "Require secret", LONE_BOX),
    bits("VSAMap", "VSA Mapping", LONE_BOX),
    sep(),
    number("MaxAcctSpoolItems", 4, 7, "Max spooled items"),
    end()};
const pagedef ACCT = {AFTER_HEAD, ACCT_DEFAULTS, nullptr, ACCT_ROWS};

// RateMode 0 leaves all rating boxes clear, while ReplayMode 3 ticks both of its boxes.
const setting ADV_DEFAULTS[] = {
    {"RateMode", "0"}, {"ReplayMode", "3"}, {"VClassTTL", "5"}, {nullptr, nullptr}};
// The bind addresses row is drawn by code because its choices depend on the machine. SyslogIP is a
// number row, so it takes a dotted address but not a host name.
const row ADV_ROWS[] = {bits("Options", "Authentication and accounting options", OPTION_BITS),
                        drawn(draw_bind_addresses),
                        number("TestDatabaseSecs", 5, 7, "Database test (<I>secs</I>)"),
                        bits("NVFlag", "Data Persistance", NVFLAG_BITS),
                        bits("ReplayMode", "Duplicate request replay", REPLAY_BITS),
                        number("ReplayCount", 5, 7, "Duplicate history size (<I>requests</I>)"),
                        bits("RateMode", "Rating Engine options", RATE_BITS),
                        bits("VClassMode", "Virtual class attribute", VCLASS_BITS),
                        number("VClassTTL", 5, 7, "Virtual class TTL (<I>days</I>)"),
                        number("SyslogIP", 25, 50, "Syslog Server"),
                        end()};
const pagedef ADV = {AFTER_HEAD, ADV_DEFAULTS, nullptr, ADV_ROWS};

// Each value must occur in the matching choices array: 25 selects PEAP, 26 selects MSCHAP within
// it, and 1 allows PEAP v0 or v1.
const setting EAP_DEFAULTS[] = {
    {"EAPPref", "25"}, {"PEAPPref", "26"}, {"PEAPVersion", "1"}, {nullptr, nullptr}};
const row EAP_ROWS[] = {
    select("EAPPref", "Preferred EAP method", EAP_CHOICES),
    select("PEAPPref", "Preferred PEAP method", PEAP_CHOICES),
    html("<TR><TD COLSPAN=2><A HREF=certwiz?certwizip=>TLS certificate wizard</A></TD>"),
    text("PEAPSSLPrivate", 50, 128, "PEAP/TTLS Private Key"),
    text("PEAPSSLPublic", 50, 128, "PEAP/TTLS Public Key"),
    text("PEAPSSLCACert", 32, 128, "PEAP/TTLS CA Certificate"),
    select("PEAPVersion", "PEAP version negotiation", PEAP_VERSIONS),
    end()};
// The one page with an afterdefaults hook, which fills the two key files from a single certificate
// setting.
const pagedef EAP = {AFTER_HEAD, EAP_DEFAULTS, eap_certificate_defaults, EAP_ROWS};

// The end of a key gives the unit of its value, and the units are mixed: 300 in a Secs key is five
// minutes, 360 in a Mins key is six hours. CacheDoubleCheck is a box, and 1 ticks it.
const setting SMART_DEFAULTS[] = {{"CacheUserPrefetchLastDays", "15"},
                                  {"CacheUserModifyCheckSecs", "300"},
                                  {"CacheUserDeleteAfterUnusedDays", "25"},
                                  {"CacheUserForceUpdateDays", "7"},
                                  {"CacheUserRemoveDeletedMins", "360"},
                                  {"CacheAccountTypesUpdateMins", "34"},
                                  {"CacheUserNoQueryOnFailSecs", "15"},
                                  {"CacheServerAccessUpdateMins", "31"},
                                  {"CacheDNISUpdateMins", "37"},
                                  {"DeferredMemFreeMins", "3"},
                                  {"CacheWriteMins", "60"},
                                  {"CacheRoamServerUpdateMins", "20"},
                                  {"CacheRadRejectUpdateMins", "60"},
                                  {"CacheProxyAttributeMins", "20"},
                                  {"CacheDoubleCheck", "1"},
                                  {nullptr, nullptr}};
// The first box works in reverse to the one near the end: ticking CacheDisable turns the cache
// off, ticking CacheDoubleCheck turns a check on. The unit in each label has to agree with the end
// of its key.
const row SMART_ROWS[] = {
    bits("CacheDisable", "Disable smart cache", LONE_BOX),
    number("CacheUserPrefetchLastDays", 7, 15, "Preload users who've called within (<I>days</I>)"),
    number("CacheUserModifyCheckSecs", 7, 15, "Last modified account check (<I>secs</I>)"),
    number("CacheUserDeleteAfterUnusedDays", 7, 15, "Delete unused accounts (<I>days</I>)"),
    number("CacheUserForceUpdateDays", 7, 15, "Force cache update (<I>days</I>)"),
    number("CacheUserRemoveDeletedMins", 7, 15, "Check for deleted accounts (<I>mins</I>)"),
    number("CacheAccountTypesUpdateMins", 7, 15, "Refresh account types (<I>mins</I>)"),
    number("CacheUserNoQueryOnFailSecs", 7, 15,
           "Double-check override where cache data is newer (<I>secs</I>)"),
    number("CacheServerAccessUpdateMins", 7, 15, "Server access refresh (<I>mins</I>)"),
    number("CacheDNISUpdateMins", 7, 15, "Refresh DNIS (<I>mins</I>)"),
    number("CacheServerUpdateMins", 7, 15, "Refresh servers (<I>mins</I>)"),
    number("CacheRoamServerUpdateMins", 7, 15, "Refresh roam servers (<I>mins</I>)"),
    number("CacheRadRejectUpdateMins", 7, 15, "Refresh attribute rejects (<I>mins</I>)"),
    number("CacheProxyAttributeMins", 7, 15, "Refresh proxy attributes (<I>mins</I>)"),
    number("DeferredMemFreeMins", 7, 15, "Free update memory (<I>mins</I>)"),
    bits("CacheDoubleCheck", "Cache double-check", LONE_BOX),
    text("CacheRootDirectory", 25, 50, "Cache root directory"),
    end()};
const pagedef SMART = {AFTER_HEAD, SMART_DEFAULTS, nullptr, SMART_ROWS};

const setting LDAP_DEFAULTS[] = {
    {"LDAPVersion", "3"}, {"LDAPCertValidation", "0"}, {nullptr, nullptr}};
// LDAPHost is an ordered list because several servers may be named. The bind password is a
// password row, so the page shows a placeholder and never the stored text.
const row LDAP_ROWS[] = {
    ordered("LDAPHost", "Server URL(s) (e.g. ldap://host or ldaps://host)"),
    select("LDAPVersion", "LDAP protocol version", LDAP_VERSIONS),
    number("LDAPTimeout", 5, 7, "Server timeout (<I>secs</I>)"),
    select("LDAPCertValidation", "Server certificate validation", LDAP_VALIDATION),
    text("LDAPCAPath", 30, 128, "CA trusted roots folder"),
    sep(),
    text("LDAPSearch", 40, 200, "Search filter"),
    text("LDAPSearchBind", 40, 150, "Search bind DN"),
    password("LDAPSearchPassword", 25, 32, "Search bind password"),
    select("LDAPScope", "Search scope", LDAP_SCOPES),
    text("LDAPBaseDirectory", 40, 150, "Base directory (<I>DN</I>)"),
    sep(),
    text("LDAPPasswordAttr", 25, 32, "Password attribute"),
    text("LDAPAccountType", 25, 32, "Account type attribute"),
    text("LDAPLoginLimit", 25, 32, "Login limit attribute"),
    end()};
// The defaults go in before rad_header here, as on the proxy page, so the frame is drawn with them
// already in place.
const pagedef LDAP = {BEFORE_HEAD, LDAP_DEFAULTS, nullptr, LDAP_ROWS};

// The words are tried from left to right, so their order is part of the value: unix comes first
// and any last.
const setting EXTERNAL_DEFAULTS[] = {
    {"AuthMethods", "unix winnt ldap tacacs ace3 safeword defender any"}, {nullptr, nullptr}};
const row EXTERNAL_ROWS[] = {ordered("AuthMethods", "Authentication methods (<I>Try order</I>)"),
                             text("ExtLibDirectory", 40, 128, "External auth library path"), end()};
const pagedef EXTERNAL = {AFTER_HEAD, EXTERNAL_DEFAULTS, nullptr, EXTERNAL_ROWS};

// Holds nothing but the end mark, so the loop in write_defaults runs zero times. Pages without
// defaults point here because a null pointer would be dereferenced.
const setting NO_DEFAULTS[] = {{nullptr, nullptr}};

// The shared secret is a secret like the others: never shown, stored scrambled.
const row TACACS_ROWS[] = {text("TacHost", 30, 50, "Server address"),
                           password("TacSecret", 20, 100, "Shared secret"),
                           number("TacTimeout", 3, 4, "Timeout (<I>secs</I>)"),
                           number("TacPort", 5, 5, "Port number"), end()};
const pagedef TACACS = {AFTER_HEAD, NO_DEFAULTS, nullptr, TACACS_ROWS};

const row DEFENDER_ROWS[] = {
    ordered("DefenderHost", "Server address (<I>Multiple servers for failover</I>)"),
    number("DefenderPort", 5, 5, "Server port"),
    number("DefenderTimeout", 5, 7, "Server timeout (<I>secs</I>)"),
    number("DefenderDown", 3, 5, "Length to count timed out servers down (<I>secs</I>)"),
    text("DefenderAgentID", 25, 50, "Agent ID"),
    end()};
const pagedef DEFENDER = {AFTER_HEAD, NO_DEFAULTS, nullptr, DEFENDER_ROWS};

const row SAFEWORD_ROWS[] = {text("SWECHost", 30, 50, "Server address"),
                             number("SWECPort", 5, 5, "Port number"), end()};
const pagedef SAFEWORD = {AFTER_HEAD, NO_DEFAULTS, nullptr, SAFEWORD_ROWS};

// Proxy 32 is the local copy bit of PROXY_BITS. StoreMaxTTL counts days, while the other three
// numbers count seconds.
const setting PROXY_DEFAULTS[] = {
    {"Proxy", "32"},     {"StoreMaxTTL", "1"},        {"ProxyTimeout", "30"},
    {"ProxyDown", "20"}, {"ProxyCheckInterval", "5"}, {nullptr, nullptr}};
// The drawn row stands for two to four rows on the page: both interface rows, plus a source port
// row for each port setting that lists two or more ports.
const row PROXY_ROWS[] = {
    bits("Proxy", "Proxy options", PROXY_BITS),
    drawn(draw_proxy_sources),
    bits("StoreForward", "Store & forward accounting mode", LONE_BOX),
    bits("StoreLog", "Persistant store & forward log", LONE_BOX),
    bits("StoreLogFlush", "Force flush store & forward log before accounting ack", LONE_BOX),
    number("StoreMaxTTL", 5, 7, "Max store & forward accounting retention (<I>days</I>)"),
    number("ProxyTimeout", 5, 7, "Proxy 'up' timeout (<I>secs</I>)"),
    number("ProxyDown", 5, 7, "Proxy 'suspect' timeout (<I>secs</I>)"),
    number("ProxyCheckInterval", 5, 7, "Proxy 'down' recheck interval (<I>secs</I>)"),
    end()};
const pagedef PROXY = {BEFORE_HEAD, PROXY_DEFAULTS, nullptr, PROXY_ROWS};

// ---- Drawing a page from its table --------------------------------------------------------

void write_defaults(wc_config* config, const pagedef& page) {
  // An end mark in first place makes this a loop of no steps.
  for (const setting* s = page.defaults; s->key != nullptr; s++)
    wc_default(config, s->key, s->value);
  // The hook runs after the table, so it can rely on the page's fixed defaults having been
  // written.
  if (page.afterdefaults != nullptr) page.afterdefaults(config);
}

// Results of the drawing calls are dropped, so a row that fails does not stop the rows after it.
// There is no default case: a new row kind draws nothing until it gets a case here.
void draw_row(wc_config* config, const row& r) {
  switch (r.kind) {
    case ROW_TEXT: wc_input(config, r.key, WC_TEXT, r.size, r.maxlen, r.label); break;
    case ROW_NUMBER: wc_input(config, r.key, WC_NUMBER, r.size, r.maxlen, r.label); break;
    case ROW_PASSWORD: wc_input(config, r.key, WC_PASSWORD, r.size, r.maxlen, r.label); break;
    case ROW_SELECT: wc_select(config, r.key, r.choices, nullptr, r.label); break;
    case ROW_BITS: wc_bit(config, r.key, r.choices, r.label); break;
    // Plain and ordered word lists differ only in the last argument, which is true for the list
    // with Up and Down.
    case ROW_WORDS: wc_list(config, r.key, r.label, nullptr, 10, 25, false); break;
    case ROW_ORDERED: wc_list(config, r.key, r.label, nullptr, 10, 25, true); break;
    case ROW_DSNS: wc_dsnlist(config, r.key, r.label, true, false); break;
    case ROW_SEP: rad_sep(config); break;
    case ROW_HTML: wc_puts(config, r.label); break;
    case ROW_DRAW: r.draw(config); break;
    case ROW_END: break;
  }
}

// Draws the frame, then the rows, then the footer, and writes the defaults exactly once at the
// point the page names. The result is 0 whatever the drawing calls return.
int draw_page(wc_config* config, const pagedef& page) {
  WC_CONTRACT_CONFIG();
  if (page.when == BEFORE_HEAD) write_defaults(config, page);
  rad_header(config, nullptr, nullptr);
  if (page.when == AFTER_HEAD) write_defaults(config, page);
  for (const row* r = page.rows; r->kind != ROW_END; r++) {
    draw_row(config, *r);
    // The pointer comparison holds only in the first pass. For the authentication page the order
    // is therefore header, data source row, defaults, remaining rows, footer. A table holding
    // nothing but end() would never reach this line, and its defaults would not be written.
    if (page.when == AFTER_FIRST_ROW && r == page.rows) write_defaults(config, page);
  }
  rad_footer(config, true);
  return 0;
}

}  // namespace

// A page handler receives only the config, so each page needs a function of its own to bind its
// table to draw_page.
int rad_general(wc_config* config) { return draw_page(config, GENERAL); }
int rad_auth(wc_config* config) { return draw_page(config, AUTH); }
int rad_acct(wc_config* config) { return draw_page(config, ACCT); }
int rad_adv(wc_config* config) { return draw_page(config, ADV); }
int rad_eap(wc_config* config) { return draw_page(config, EAP); }
int rad_smart(wc_config* config) { return draw_page(config, SMART); }
int rad_ldap(wc_config* config) { return draw_page(config, LDAP); }
int rad_external(wc_config* config) { return draw_page(config, EXTERNAL); }
int rad_tacacs(wc_config* config) { return draw_page(config, TACACS); }
int rad_defender(wc_config* config) { return draw_page(config, DEFENDER); }
int rad_safeword(wc_config* config) { return draw_page(config, SAFEWORD); }
int rad_proxy(wc_config* config) { return draw_page(config, PROXY); }

// Needs a non-null wc. Handlers are only registered here; nothing is drawn or written until a page
// is called.
int rad_register_settings(webconfigs* wc) {
  CONTRACT(wc != nullptr);
  struct entry {
    const char* name;
    const char* title;
    wc_handler handler;
  };
  // The pages are added in this order. The table is static, so the name and title pointers given
  // to pageAdd stay valid for the life of the program.
  static const entry PAGES[] = {
      {"general", "General", rad_general},
      {"auth", "Authentication", rad_auth},
      {"acct", "Accounting", rad_acct},
      {"adv", "Advanced", rad_adv},
      {"eap", "EAP", rad_eap},
      {"smart", "Smart caching", rad_smart},
      {"ldap", "LDAP", rad_ldap},
      {"external", "External auth", rad_external},
      {"tacacs", "Tacacs+", rad_tacacs},
      {"defender", "Defender", rad_defender},
      {"safeword", "Safeword", rad_safeword},
      {"proxy", "Proxy", rad_proxy},
      {"profile", "Custom settings", rad_profile},
      {"filterdsn", "ODBC Connection Groups", rad_filterdsn},
  };
  int sum = 0;
  // Each page is added even if an earlier call returned something other than 0. The sum is 0 when
  // every call returned 0, and it does not tell which page gave a different result.
  for (const entry& p : PAGES) sum += wc->pageAdd(p.name, p.title, p.handler);
  return sum;
}
