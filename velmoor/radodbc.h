// The ODBC data-source pages: create and edit the data sources of the ODBC manager's
// odbc.ini (section "ODBC Data Sources" lists the names, one section per data source holds
// its settings) in three or four posts: name chooser, database type, the product's fields,
// save. The hidden fields "DSN", "DBType" and "action" carry the step.
//
// While a handler runs, config->reg is the data source's section of odbc.ini (no pending
// set: every write reaches the file at once); it is put back before every return.
//
// The driver is one of those the ODBC manager has installed (its odbcinst.ini), chosen by
// name; a section receives only the keys its product's page draws.
#pragma once

#include <string>

struct wc_config;

// Draws or saves: 0; -1 when odbc.ini cannot be opened or the save was refused.
int wp_odbcedit(wc_config* config);
// Stores the posted fields of the data source's product (config->reg is its section):
// 0, or -1 when refused (the reason is written into the page).
int wp_odbcsave(wc_config* config);
// Writes the text into the page, HTML-escaped; 0.
int wp_odbcerror(wc_config* config, const char* text);
// Gives "Driver" its default for the database type: the installed driver whose library is
// the product's usual one. 0, or -1 for a type without a driver.
int wp_setdriver(wc_config* config, int type);
int wp_odbcedit_mssql(wc_config* config);
int wp_odbcedit_sybase(wc_config* config);
int wp_odbcedit_oracle(wc_config* config);
int wp_odbcedit_mysql(wc_config* config);
int wp_odbcedit_postgres(wc_config* config);

// Creates, 0600, the data-source files that do not exist yet: this page's file and those the
// ODBC driver manager reads ($ODBCINI, $ODBCSYSINI/odbc.ini). They hold passwords; left to the
// driver manager, a missing one would be created readable by all. Existing files keep their mode.
void wp_odbcprivatefiles();
// The ODBC manager's data-source file (null: the default "/usr/local/norvane/odbc.ini").
void wp_odbcsetfile(const char* path);
std::string wp_odbcfile();
