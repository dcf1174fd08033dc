// The certificate wizard: a chain of pages that sets up the key and certificate files of the
// RADIUS server's EAP TLS service. What the steps need travels as pending settings (listener
// address "certwizip", file names, key size, validity) and as form fields (the subject name,
// carried back in hidden inputs after an error); the wizard keeps nothing of its own.
//
// With a listener address in "certwizip" the file settings are that listener's own
// ("<address>_PEAPSSLPrivate", ...). Key and certificate files are only ever created, never
// replaced: a step that finds its target present refuses, and the file is created exclusively.
#pragma once

class webconfigs;
struct wc_config;

// The server-certificate wizard's thirteen pages, password-protected: the sum of the
// registration results, 0 when all succeed.
int certwiz_register(webconfigs* wc);
// The four pages of the CA wizard (issuing CA of client certificates). Not served by the
// administration server.
int certwiz_register_ca(webconfigs* wc);

// The setting name `name` for the wizard's listener, into out (size bytes): "<address>_<name>"
// with a listener address, `name` as it is without one, empty when the address is refused.
void certwiz_attr(wc_config* config, char* out, char* name, int size);

int certwiz(wc_config* config);
int certwiz1(wc_config* config);
int certwiz2(wc_config* config);
int certwiz2gen(wc_config* config);
int certwiz3(wc_config* config);
int certwiz3ca(wc_config* config);
int certwiz4ca(wc_config* config);
int certwiz5ca(wc_config* config);
int certwiz6ca(wc_config* config);
int certwiz3ss(wc_config* config);
int certwiz3ss1(wc_config* config);
int certwiz4ss(wc_config* config);
int certwiz5ss(wc_config* config);
int certwizca(wc_config* config);
int certwizca0(wc_config* config);
int certwizca1(wc_config* config);
int certwizca2(wc_config* config);
