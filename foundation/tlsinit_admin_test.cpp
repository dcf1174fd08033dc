#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>

#include "foundation/tlsinit.h"

// The library cannot be started again after its clean-up, so the whole life runs in a child.
TEST(TlsLibrary, StartsServesAndCleansUp) {
  EXPECT_EXIT(
      {
        if (sslinit() != 0) std::exit(2);
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx) std::exit(3);
        SSL* ssl = SSL_new(ctx);
        if (!ssl) std::exit(4);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        sslcleanup();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
