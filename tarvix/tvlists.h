// The list and edit pages of the test client (servers, monitors, accounting listeners,
// request profiles and a profile's attributes) and the registration of every page.
//
// A list page applies the change its edit page posts (or its delete link asks for) before it
// draws the list, so the list already shows it. Changes act on the tables in memory; the data
// files follow on "Write config".
#pragma once

class webconfigs;
struct wc_config;

int tarvix_servers(wc_config* config);
int tarvix_servers_edit(wc_config* config);
int tarvix_scoreboards(wc_config* config);
int tarvix_scoreboards_edit(wc_config* config);
int tarvix_listeners(wc_config* config);
int tarvix_listeners_edit(wc_config* config);
int tarvix_profiles(wc_config* config);
int tarvix_profiles_edit(wc_config* config);
int tarvix_attributes(wc_config* config);
int tarvix_attributes_edit(wc_config* config);

// Registers the 18 pages of the test client in navigation order, "request" public: the sum of
// the registration results (0 when every one succeeded).
int tarvix_register(webconfigs* wc);
