// Key and certificate operations behind the EAP certificate wizard and the settings check:
// RSA private keys, a key/certificate/CA check, certificate signing requests, self-signed
// certificates and CA-signed client certificates packed as PKCS#12.
//
// Every operation returns 0 on success and -1 on failure, with the reason in the caller's
// error buffer (cut to its size and terminated; a null buffer drops it). Nothing is thrown,
// no state is kept between calls, and no pass phrase is ever asked for: an encrypted key
// simply fails to load.
#pragma once

#include <cstddef>

// Extension types of certwiz_csr and certwiz_cert.
enum {
  CERTWIZ_EXT_NONE = 0,
  CERTWIZ_EXT_CA = 1,          // critical basic constraints CA:TRUE
  CERTWIZ_EXT_SERVERAUTH = 3,  // extended key usage TLS Web Server Authentication
  CERTWIZ_EXT_CLIENTAUTH = 4,  // extended key usage TLS Web Client Authentication
};

// A new unencrypted RSA private key (exponent 65537) in PEM. The file is created mode 0600
// and appears whole or not at all; an existing file (or link) of that name is refused and
// left as it is.
int certwiz_genkey(const char* file, int bits);

// The given files (each may be null or empty) load and belong together: the certificate,
// then the private key (which must match it), then the CA file, against which the
// certificate must verify (the CA file's certificates are trusted, so an intermediate CA
// alone is enough).
int certwiz_verify(const char* keyfile, const char* certfile, const char* cafile, char* err,
                   size_t errsize);

// The PEM certificate signing request, terminated, in out. Subject fields apply in the order
// of the arguments, each only when given.
int certwiz_csr(const char* keyfile, const char* cn, const char* ou, const char* o, const char* l,
                const char* st, const char* c, int exttype, char* out, size_t outsize, char* err,
                size_t errsize);

// A self-signed version 3 certificate valid from now for `days` days, written to certfile
// (replaced whole; an existing file keeps its mode).
int certwiz_cert(const char* keyfile, const char* certfile, int days, long serial, const char* cn,
                 const char* ou, const char* o, const char* l, const char* st, const char* c,
                 int exttype, char* err, size_t errsize);

// A new client key and certificate signed by the CA (subject: the CA's with the given CN),
// packed as DER PKCS#12 with an empty password into out; outlen receives the length.
int certwiz_pkcs12(const char* cakeyfile, const char* cacertfile, int bits, int days, long serial,
                   const char* cn, unsigned char* out, size_t& outlen, size_t outsize, char* err,
                   size_t errsize);
