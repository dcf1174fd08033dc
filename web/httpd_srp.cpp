// TLS-SRP logins of the HTTP server's TLS listener. The library's SRP interface is deprecated
// with no replacement, so its calls live here alone, with the deprecation warning off for this
// unit only.
#include "web/httpd_tls.h"

#if WITH_TLS
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "web/httpd_internal.h"

namespace {

constexpr int SRP_PASSWORD_WANTED = 0;
constexpr int SRP_LOGIN_FAILED = 1;
constexpr int SRP_PASSWORD_SIZE = 512;

enum : int {
  SRPCB_INTERNAL = -1,
  SRPCB_DENIED = -2,
  SRPCB_UNKNOWN = 0,
  SRPCB_FOUND = 1,
};

// Alert descriptions that a wrong SRP password produces (bad_record_mac, decryption_failed):
// bit 0x04 or 0x10, none of 0x02, 0x20, 0x40, 0x80.
bool password_alert(int description) {
  return (description & 0x14) != 0 && (description & 0xE2) == 0;
}

}  // namespace

void http_srpcontext(ssl_ctx_st* ctx, http_server* server) {
  SSL_CTX_set_info_callback(ctx, http_sslinfo);
  SSL_CTX_set_ex_data(ctx, 0, server);
  SSL_CTX_set_srp_cb_arg(ctx, server);
  SSL_CTX_set_srp_username_callback(ctx, http_srpuser);
}

int http_srpuser(ssl_st* tls, int* alert, void* arg) {
  auto* s = static_cast<http_server*>(arg);
  if (s == nullptr || s->srp == nullptr) {
    *alert = SSL_AD_CERTIFICATE_UNOBTAINABLE;
    return SSL3_AL_FATAL;
  }
  const char* user = SSL_get_srp_username(tls);
  if (user == nullptr) {
    *alert = SSL_AD_UNKNOWN_PSK_IDENTITY;
    return SSL3_AL_FATAL;
  }
  char password[SRP_PASSWORD_SIZE] = "";
  int rc = s->srp(user, SRP_PASSWORD_WANTED, password, sizeof password);
  password[sizeof password - 1] = '\0';
  int result = SSL_ERROR_NONE;
  switch (rc) {
    case SRPCB_INTERNAL:
      *alert = SSL_AD_INTERNAL_ERROR;
      result = SSL3_AL_FATAL;
      break;
    case SRPCB_DENIED:
      *alert = SSL_AD_ACCESS_DENIED;
      result = SSL3_AL_FATAL;
      break;
    case SRPCB_UNKNOWN:
      *alert = SSL_AD_UNKNOWN_PSK_IDENTITY;
      result = SSL3_AL_FATAL;
      break;
    case SRPCB_FOUND:
      // A null group is the library's default group.
      if (SSL_set_srp_server_param_pw(tls, user, password, nullptr) < 0) {
        *alert = SSL_AD_INTERNAL_ERROR;
        result = SSL3_AL_FATAL;
      }
      break;
    default: break;
  }
  OPENSSL_cleanse(password, sizeof password);
  return result;
}

const char* http_srpname(ssl_st* tls) { return SSL_get_srp_username(tls); }

void http_sslinfo(const ssl_st* tls, int where, int ret) {
  if (!(where & SSL_CB_ALERT) || !password_alert(ret & 0xff)) return;
  SSL* conn = const_cast<SSL*>(tls);
  const char* user = SSL_get_srp_username(conn);
  auto* s = static_cast<http_server*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(conn), 0));
  if (user != nullptr && s != nullptr && s->srp != nullptr)
    s->srp(user, SRP_LOGIN_FAILED, nullptr, 0);
}
#endif
