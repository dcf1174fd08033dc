// The frame every page of the administration server shares: the banner, the bracketed line
// of links to the other pages, the opening of the settings form with its title bar, the
// separator row and the footer.
#pragma once

struct wc_config;

// Banner, navigation and form opening. A null title is the page's registered title, a null
// action is "save"; at most 64 characters of the action are used. 0.
int rad_header(wc_config* config, const char* title, const char* action);
// rad_header, then one full-width cell for free HTML.
int rad_header_cell(wc_config* config, const char* title, const char* action);
// A thin row across both columns between groups of settings. 0.
int rad_sep(wc_config* config);
// Closes the tables and the form and writes the footer; `button` asks for the continue
// button. 0.
int rad_footer(wc_config* config, bool button);
// Closes the cell of rad_header_cell, then rad_footer.
int rad_footer_cell(wc_config* config, bool button);
// Run by the write page after a successful write; it has nothing to add. 0.
int rad_write_warnings(wc_config* config);

// The pages of the navigation line, in its order, null-ended.
extern const char* const rad_navigation[];
