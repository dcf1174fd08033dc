// The settings pages of the RADIUS server's section: each page is a table of rows (widget,
// key, label, sizes, choices) and a table of defaults that opening the page writes into the
// pending set for keys without a value. The forms post to "save".
#pragma once

class webconfigs;
struct wc_config;

int rad_general(wc_config* config);
int rad_auth(wc_config* config);
int rad_acct(wc_config* config);
int rad_adv(wc_config* config);
int rad_eap(wc_config* config);
int rad_smart(wc_config* config);
int rad_ldap(wc_config* config);
int rad_external(wc_config* config);
int rad_tacacs(wc_config* config);
int rad_defender(wc_config* config);
int rad_safeword(wc_config* config);
int rad_proxy(wc_config* config);

// Registers the fourteen settings pages (those above, "profile" and "filterdsn") with their
// titles: the sum of the registration results, 0 when all succeed.
int rad_register_settings(webconfigs* wc);
