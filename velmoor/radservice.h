// The administration server's service body: opens the RADIUS server's settings, serves every
// page of the administration on its own HTTP server, and waits for a stop.
#pragma once

class webconfigs;

// The settings file the administration edits, and its section.
extern const char* const rad_settingsfile;
extern const char* const rad_section;

// Registers every page of the administration (the settings and action pages, then the
// certificate wizard): the sum of the registration results, 0 when all succeed.
int rad_register(webconfigs* wc);

// The web port: "ConfigServerPort" (a value outside 2..65534 falls back to 8011, logged),
// replaced by the "-config" option when that lies in 2..65534.
int rad_port(int configured, int argc, char** argv);

// 0 after an orderly stop, -1 when start-up failed (the reason is printed).
int service_main(int argc, char** argv);
