// The form that sets the password-encryption key or the name of the file that holds it.
// It posts to "save" with the save type "encmgr", which writes the common settings file at
// once ("EKey" scrambled, or "EKFile").
#pragma once

struct wc_config;

// Draws the key form's rows. 0.
int wp_encryption(wc_config* config);
