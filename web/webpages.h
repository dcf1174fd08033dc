// Page code both programs share: the administrator-password form, the message writer and
// the service-status hooks.
#pragma once

struct wc_config;

// The body of the administrator-password page: 1 password changed, 0 form drawn, -1 storing
// failed (the store's message is written). An empty password is refused (the form is drawn).
int wp_passwd(wc_config* config);
// Writes the text into the page unchanged; 0.
int wp_message(wc_config* config, const char* text);
// Service-status hooks; they do nothing. 0.
int wp_status(int code);
int wp_stopped(int code);
// The text and a line feed on standard output.
void wp_puts(const char* text);
