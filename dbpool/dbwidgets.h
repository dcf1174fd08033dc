// Option lists for settings forms made from query results: the databases of a Microsoft SQL
// Server or Sybase server, the rows of any query as value and label, and a drop-down of
// databases bound to a settings key. Lists are insertion-ordered aaContext tables (value ->
// label, both copied) that the caller frees; the widgets escape what they draw.
#pragma once

#include "dbpool/dbpool.h"

struct aaContext;
struct wc_config;

// NULL for other database types, a failed call, bind or fetch.
aaContext* wc_getdblist(wc_config* config, dbpool::query* query);
// Rows whose value or label is NULL are left out; a repeated value takes the later label.
// NULL when the statement, a bind or the fetch fails.
aaContext* wc_querylist(wc_config* config, dbpool::query* query, const char* statement,
                        const char* keycolumn, const char* labelcolumn);
// 0 drawn, -1 when no list could be had (nothing drawn).
int wc_dblist(wc_config* config, dbpool::query* query, const char* key, const char* label);
