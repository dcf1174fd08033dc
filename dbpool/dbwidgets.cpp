// The option lists and drop-downs that settings forms build from query results: the query
// runs on a pool position, and each row becomes a value and a label in an ordered table.

#include "dbpool/dbwidgets.h"

#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "web/wc_widgets.h"
#include "web/webconfig.h"

namespace {

// Fetches every row into the list; false (list freed) when the rows did not end normally.
template <typename Row>
aaContext* collect(dbpool::query* query, aaContext* list, Row row) {
  int rc = SQL_NO_DATA;
  while (query->fetch(rc)) row();
  if (rc == SQL_NO_DATA) return list;
  aa_free(list);
  return nullptr;
}
}  // namespace

aaContext* wc_getdblist(wc_config* config, dbpool::query* query) {
  CONTRACT(query != nullptr);
  CONTRACT(config != nullptr && config->request != nullptr && config->reg != nullptr);
  const int type = query->dbm();
  if (type != DBT_MSSQL && type != DBT_SYBASE) return nullptr;
  query->exec("{CALL sp_databases}");
  aaContext* list = aa_new(AA_ORDERED);
  if (!list) return nullptr;
  if (query->bad() || query->bindChar("database_name") != 0) {
    aa_free(list);
    return nullptr;
  }
  return collect(query, list, [&] {
    if (const char* name = query->get("database_name"))
      aa_set(list, name, name, AA_COPYKEY | AA_COPYVAL);
  });
}

aaContext* wc_querylist(wc_config*, dbpool::query* query, const char* statement,
                        const char* keycolumn, const char* labelcolumn) {
  CONTRACT(query != nullptr);
  CONTRACT(keycolumn != nullptr);
  if (!query->exec(statement)) return nullptr;
  if (query->bindChar(keycolumn) != 0 || (labelcolumn && query->bindChar(labelcolumn) != 0))
    return nullptr;
  aaContext* list = aa_new(AA_ORDERED);
  if (!list) return nullptr;
  return collect(query, list, [&] {
    const char* value = query->get(keycolumn);
    const char* label = labelcolumn ? query->get(labelcolumn) : value;
    if (value && label) aa_set(list, value, label, AA_COPYKEY | AA_COPYVAL);
  });
}

int wc_dblist(wc_config* config, dbpool::query* query, const char* key, const char* label) {
  CONTRACT(query != nullptr);
  CONTRACT(config != nullptr && config->request != nullptr && config->reg != nullptr);
  aaContext* list = wc_getdblist(config, query);
  if (!list) return -1;
  aa_set(list, "", "", AA_COPYKEY | AA_COPYVAL);
  wc_aaselect(config, key, list, "", label);
  aa_free(list);
  return 0;
}
