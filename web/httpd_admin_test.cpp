// The administration flavour keeps the HTTPS fields of the server: its port follows the
// certificate files, and one PEM file may stand for both certificate and key.
#include <gtest/gtest.h>

#include <string>

#include "web/httpd_internal.h"

namespace {

TEST(HttpdAdmin, HttpsPortNeedsACertificateFile) {
  struct {
    int port;
    const char* cert;
    const char* key;
    int kept;
    const char* certfile;
    const char* keyfile;
  } rows[] = {
      {8443, nullptr, nullptr, -1, nullptr, nullptr},
      {443, nullptr, nullptr, -1, nullptr, nullptr},
      {-1, "both.pem", nullptr, -1, "both.pem", "both.pem"},
      {0, nullptr, "both.pem", 443, "both.pem", "both.pem"},
      {70000, "c.pem", "k.pem", 443, "c.pem", "k.pem"},
      {8443, "c.pem", "k.pem", 8443, "c.pem", "k.pem"},
  };
  for (auto& r : rows) {
    http_server* s = http_newserver(nullptr, nullptr, 8011, r.port, r.cert, r.key, nullptr, nullptr,
                                    0, nullptr, nullptr, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->httpsport, r.kept) << r.port;
    if (r.certfile) {
      // The files do not exist: a failed load adds its reason after the name.
      EXPECT_EQ(std::string(s->certfile).rfind(r.certfile, 0), 0u) << s->certfile;
      EXPECT_EQ(std::string(s->keyfile).rfind(r.keyfile, 0), 0u) << s->keyfile;
    } else {
      EXPECT_EQ(s->certfile, nullptr);
      EXPECT_EQ(s->keyfile, nullptr);
    }
    EXPECT_EQ(s->httpssocket, -1);
    http_freeserver(s);
  }
}

int srp_source(const char*, int, char*, int) { return 0; }

TEST(HttpdAdmin, TlsFlagsGetTheirDefaults) {
  struct {
    int in, out;
    bool srp;
  } rows[] = {
      {0, 0x90F, false},     {-1, 0x90F, false},     {0x104 | 0x020, 0x124, false},
      {0x004, 0x10C, false}, {0x1000, 0x190F, true}, {0x2000 | 0x040, 0x2947, true},
      {0x200, 0xA0F, false},
  };
  for (auto& r : rows) {
    http_server* s = http_newserver(nullptr, nullptr, 8011, -1, nullptr, nullptr, nullptr, nullptr,
                                    r.in, srp_source, nullptr, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->tlsflags, r.out) << std::hex << r.in;
    EXPECT_EQ(s->srp != nullptr, r.srp) << std::hex << r.in;
    http_freeserver(s);
  }
}

}  // namespace
