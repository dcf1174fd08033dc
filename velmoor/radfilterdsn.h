// The page "filterdsn": named ODBC connection groups, kept as the list key "FilterDSNs"
// (names joined by "|") and three keys per group. A group is entered in the new-group rows,
// saved, and listed from the next visit of the page on; a delete link in its header row
// removes it. Every change is pending until the write.
#pragma once

struct wc_config;

// 0, or -1 when a name was refused or memory ran short.
int rad_filterdsn(wc_config* config);
