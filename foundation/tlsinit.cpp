// Process-wide start and release of the TLS library (admin flavour; the client flavour
// compiles this unit empty).

#include "foundation/tlsinit.h"

#if WITH_TLS
#include <openssl/crypto.h>
#include <openssl/ssl.h>

int sslinit() { return OPENSSL_init_ssl(0, nullptr) == 1 ? 0 : -1; }

void sslcleanup() {
  OPENSSL_thread_stop();
  OPENSSL_cleanup();
}
#endif
