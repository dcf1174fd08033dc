// The action pages of the administration server: the welcome page, "save" (the target of
// every settings form: posted fields become pending changes), "write" (validate the pending
// changes, then commit them), "reset" (drop them) and the frames of the password, key and
// ODBC data-source pages. Each draws the common frame around its messages.
#pragma once

class webconfigs;
struct wc_config;

int rad_index(wc_config* config);
int rad_save(wc_config* config);
int rad_write(wc_config* config);
int rad_reset(wc_config* config);
int rad_passwd(wc_config* config);
int rad_encryption(wc_config* config);
int rad_odbccp(wc_config* config);

// Registers the action pages with their titles ("index", "encryption", "save", "reset",
// "write", "passwd", "odbccp"): the sum of the registration results, 0 when all succeed.
int rad_register_actions(webconfigs* wc);
