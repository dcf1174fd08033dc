// Building blocks of the certificate operations, shared with their tests.
#pragma once

#include <openssl/x509.h>
#include <openssl/x509v3.h>

// An extension built from its value text, pushed onto the list. 0, or -1.
int certwiz_addext(STACK_OF(X509_EXTENSION) * list, int nid, const char* value);
// An extension built from its value text and added to the certificate. 0, or -1.
int certwiz_certext(X509* cert, int nid, const char* value);
// Sets one subject field ("CN", "OU", ...), replacing earlier entries of it; nothing happens
// without a value. 0, or -1 when adding fails.
int certwiz_setname(X509_NAME* name, const char* field, const char* value);
