// The RADIUS server's SQL statement templates: the page "profile" edits them one by one or
// replaces the whole set with a preset for a database schema or an integration. Presets and
// the clearing of the set are pending changes like every other edit: a key is removed as a
// blank pending value, so "Reset changes" undoes a preset completely.
#pragma once

class registry;
struct wc_config;

int rad_profile(wc_config* config);

// Each returns the sum of its store results (0 when all succeed); every preset but the
// clearing one clears first.
int rad_profile_set_clear(registry* reg);
int rad_profile_set_trend(registry* reg);
int rad_profile_set_eci(registry* reg);
int rad_profile_set_mysql(registry* reg);
int rad_profile_set_postgres(registry* reg);
int rad_profile_set_oracle_old(registry* reg);
