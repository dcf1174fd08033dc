// Form widgets: each reads its settings key through config->reg (pending changes first) and
// writes one table row of HTML. Field names are the keys themselves, with the suffixes the
// save step understands: key + "!" + bit value (one check box of a bit mask, with a hidden
// key + "!0"), key + "~type" ("pw" marks a password), key + "_list" / key + "_add" (the
// parts of an editable list).
//
// Every value that comes from settings or data (input values, option values, labels taken
// from tables, list items) is HTML-escaped, the ampersand included. Labels and attribute
// texts that the program passes are written as given.
//
// Value/label lists are arrays of value, label, value, label, ... ended by a null value; a
// null label is written empty and ends the list.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct aaContext;
struct wc_config;

// A new malloc'ed escaped copy ('"', '&', '<', '>'), or null when memory is short.
char* wc_escape(const char* text);

// Input types of wc_input. WC_NEWPASSWORD is the password of a record not stored yet: there
// is nothing to keep, so the field starts empty instead of showing NOCHANGE.
enum {
  WC_NUMBER = 1,
  WC_TEXT = 2,
  WC_PASSWORD = 3,
  WC_READONLY = 4,
  WC_MAC = 5,
  WC_NEWPASSWORD = 6
};

int wc_input(wc_config* config, const char* option, int type, int size, int maxlen,
             const char* label);
int wc_text(wc_config* config, const char* option, int rows, int cols, const char* label);
int wc_select(wc_config* config, const char* option, const char* const* list, const char* extra,
              const char* label);
int wc_aaselect(wc_config* config, const char* option, aaContext* list, const char* extra,
                const char* label);
int wc_bit(wc_config* config, const char* option, const char* const* list, const char* label);
int wc_bitaa(wc_config* config, const char* option, aaContext* list, const char* label);
int wc_list(wc_config* config, const char* option, const char* label, const char* const* choices,
            int size, int width, bool updown);
int wc_list(wc_config* config, const char* option, const char* label, const char* const* choices,
            bool updown);
int wc_aalist(wc_config* config, const char* option, const char* label, aaContext* choices,
              int size, int width, bool updown);
int wc_aalist(wc_config* config, const char* option, const char* label, aaContext* choices,
              bool updown);
int wc_hidden(wc_config* config, const char* name, const char* value);
int wc_link(wc_config* config, const char* heading, const char* const* names);
#if WITH_ODBC
// The system data sources of the ODBC driver manager, in its order. The driver manager walks
// them under its process-wide lock, so the list is read once and read again only when its
// odbc.ini or odbcinst.ini changes (identity, size or modification time); every page and
// thread shares it. False (out untouched) when the driver manager could not be asked.
struct wc_datasource {
  std::string name;
  std::string description;
};
bool wc_datasources(std::vector<wc_datasource>& out);
int wc_dsnlist(wc_config* config, const char* option, const char* label, bool listmode,
               bool offernew);
bool wc_dsnexist(wc_config* config, const char* dsn);
#endif

// Validators: they read through config->reg, so pending values count.
bool wc_exist(wc_config* config, const char* key);  // a value that is not blank
bool wc_isnum(wc_config* config, const char* key);  // no value, or digits 0-9 only
// No value, or an integer (blanks around it allowed) from low to high inclusive.
bool wc_range(wc_config* config, const char* key, long long low, long long high);
// No value, or every blank-separated item a full dotted IPv4 address (not 255.255.255.255).
bool wc_isip(wc_config* config, const char* key);
// No value, or every item a dotted IPv4 address or a name that resolves.
bool wc_resolves(wc_config* config, const char* key);
bool wc_isalpha(wc_config* config, const char* key);  // no value, or letters and digits

// The keys of a table in iteration order as a malloc'ed null-ended array; the keys are the
// table's own (free only the array). Null when memory is short.
char** aa2list(aaContext* aa);
// A value/label list of the table headed by a pair of two empty strings; the array is
// malloc'ed, its texts are the table's own. Null when memory is short.
char** aa2pairs(aaContext* aa);
