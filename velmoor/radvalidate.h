// The check that runs before the pending settings are written: the RADIUS server must be
// able to work with them. It reads through the settings store (pending values first) and
// the common settings file, reports the first failure as a text_exception with the message
// the write page shows, and changes no setting.
#pragma once

struct wc_config;

// In order: users file (text-only mode) or database login and password-encryption key
// (database mode), EAP key and certificates, LDAP host list and search bind, Defender and
// TACACS+ host names, SafeWord addresses, the three ports.
void rad_validate(wc_config* config);
