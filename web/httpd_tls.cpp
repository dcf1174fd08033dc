// The HTTP server's TLS listener: the context built from the server's files and flags, and
// the worker's side of one TLS connection.
#include "web/httpd_tls.h"

#if WITH_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/aacontext.h"
#include "foundation/strutil.h"
#include "foundation/timeutil.h"
#include "web/httpd_internal.h"

namespace {

const char SESSION_CONTEXT[] = "NRVS";
constexpr int CERTNAME_MAX = 64;

// Whatever the flags ask, these never go on the wire: key exchanges without forward secrecy,
// RC4 and 3DES.
const char* const ALWAYS_EXCLUDED = ":!kRSA:!PSK:!RC4:!3DES:!aNULL";

std::string errtext(unsigned long code) {
  if (code == 0) return "N/A";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

uint32_t stamp() {
  uint32_t t = mstime();
  return t ? t : 1;
}

// A file the context could not load is shown on the status page as its name and the reason.
void mark_failed(char*& file, const std::string& why) {
  char text[400];
  snprintf(text, sizeof text, "%.128s (%.256s)", file, why.c_str());
  char* copy = strdup(text);
  if (copy == nullptr) return;
  free(file);
  file = copy;
}

void forget(char*& file) {
  free(file);
  file = nullptr;
}

// Client certificates: asked for once, verified when sent, never required.
void load_client_cas(SSL_CTX* ctx, http_server* s) {
  if (SSL_CTX_load_verify_locations(ctx, s->clientcafile, nullptr) != 1) {
    s->log(-6, "Error loading client root certs:%.256s (%.256s)", s->clientcafile,
           errtext(ERR_get_error()).c_str());
    forget(s->clientcafile);
    return;
  }
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s->clientcafile);
  if (names == nullptr) {
    s->log(-6, "Error loading client ca root list");
    forget(s->clientcafile);
    return;
  }
  SSL_CTX_set_client_CA_list(ctx, names);
  SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(SESSION_CONTEXT),
                                 sizeof SESSION_CONTEXT - 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, nullptr);
}

bool load_keys(SSL_CTX* ctx, http_server* s) {
  bool fatal = false;
  if (SSL_CTX_use_certificate_file(ctx, s->certfile, SSL_FILETYPE_PEM) != 1) {
    std::string why = errtext(ERR_peek_last_error());
    s->log(-6, "Error loading public key: %.512s (%.512s)", s->certfile, why.c_str());
    mark_failed(s->certfile, why);
    fatal = true;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, s->keyfile, SSL_FILETYPE_PEM) != 1) {
    std::string why = errtext(ERR_peek_last_error());
    s->log(-6, "Error loading private key: %.512s (%.512s)", s->keyfile, why.c_str());
    mark_failed(s->keyfile, why);
    fatal = true;
  }
  // With TLS-SRP a login needs no certificate.
  if (fatal && s->srp == nullptr) {
    s->log(-6, "Certificate error: %.512s", errtext(ERR_get_error()).c_str());
    return false;
  }
  ERR_clear_error();
  return true;
}

void set_protocols(SSL_CTX* ctx, int flags) {
  // TLS 1.0 and 1.1 stay off whatever the flags ask: both are broken beyond repair.
  uint64_t options = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;
  if (!(flags & HTTP_TLS12)) options |= SSL_OP_NO_TLSv1_2;
  if (!(flags & HTTP_TLS13)) options |= SSL_OP_NO_TLSv1_3;
  options |= SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET;
  SSL_CTX_set_options(ctx, options);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
}

void set_ciphers(SSL_CTX* ctx, http_server* s) {
  std::string list = http_tlscipherlist(s->tlsflags, s->srp != nullptr) + ALWAYS_EXCLUDED;
  // SRP suites that no login source could serve would only keep TLS 1.2 on for nothing.
  if (s->srp == nullptr) list += ":!SRP";
  if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
    // Nothing of the list is left for TLS 1.2 (the flags excluded every forward-secret key
    // exchange): the library would keep its own default list, so TLS 1.2 goes off instead.
    ERR_clear_error();
    SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1_2);
  }
}

// The bytes of one TLS connection.
int tls_receive(http_worker* w, char* into, int room) {
  http_slot* slot = w->slot;
  SSL* tls = slot->tls;
  ERR_clear_error();
  int n = SSL_read(tls, into, room);
  if (n > 0) return n;
  int e = SSL_get_error(tls, n);
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  if (e == SSL_ERROR_SYSCALL) {
    int err = errno;
    if (n == 0 && ERR_peek_error() == 0) return 0;  // closed without a close notification
    if (err != ECONNABORTED && err != ECONNRESET && err != EINTR)
      w->server->log(-6, "work main - error receiving TLS data: %.256s", strerror(err));
    return -1;
  }
  unsigned long code = e == SSL_ERROR_SSL ? ERR_get_error() : static_cast<unsigned long>(e);
  w->server->log(-6, "work main - error receiving TLS data: %.256s", errtext(code).c_str());
  return -1;
}

int tls_send(void* connection, const void* data, int length) {
  return http_sslsend(static_cast<SSL*>(connection), data, length);
}

bool handshake(http_worker* w) {
  http_slot* slot = w->slot;
  http_server* s = w->server;
  uint32_t now = stamp();
  slot->readsince = now;
  slot->lastread = now;
  SSL* tls = SSL_new(s->tlsctx);
  if (tls == nullptr) {
    s->log(-6, "SSL_new failed");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->tls = tls;
  }
  ERR_clear_error();
  int rc = SSL_set_fd(tls, slot->socket.load()) == 1 ? SSL_accept(tls) : -1;
  slot->readsince = 0;
  if (rc != 1) {
    int e = SSL_get_error(tls, rc);
    unsigned long code = e == SSL_ERROR_SSL ? ERR_get_error() : static_cast<unsigned long>(e);
    if (e != SSL_ERROR_SYSCALL)
      s->log(-6, "Error during SSL accept handshake: %.512s", errtext(code).c_str());
    ERR_clear_error();
    return false;
  }
  const SSL_CIPHER* cipher = SSL_get_current_cipher(tls);
  slot->cipher = cipher ? SSL_CIPHER_get_name(cipher) : "N/A";
  slot->protocol = cipher ? SSL_get_version(tls) : "TLS";
  return true;
}

// The client's certificate names it on the status page and in "CERT_CLIENT_CN"; it grants
// nothing.
void client_name(http_slot* slot) {
  X509* peer = SSL_get1_peer_certificate(slot->tls);
  if (peer == nullptr) return;
  char cn[CERTNAME_MAX + 1] = "";
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn) < 0)
    cn[0] = '\0';
  X509_free(peer);
  std::lock_guard<std::mutex> lock(slot->mutex);
  strncopy(slot->certname, cn, CERTNAME_MAX + 1);
}

}  // namespace

std::string http_tlscipherlist(int f, bool srp) {
  std::string list;
  if (srp && (f & HTTP_TLS_SRPFIRST)) list += "SRP:";
  if (f & HTTP_TLS_NOECDH) {
    list += "!ECDH:!DH:";
  } else if (f & (HTTP_TLS_ECDHFIRST | HTTP_TLS_ECDHONLY)) {
    if (f & HTTP_TLS_WEAK)
      list += "ECDH+HIGH:ECDH+RC4:ECDH+3DES:";
    else if (f & (HTTP_TLS_HIGH | HTTP_TLS_HIGH2))
      list += "ECDH+HIGH:";
    else if (f & HTTP_TLS_FIPS)
      list += "ECDH+FIPS:";
  }
  if (!(f & HTTP_TLS_ECDHONLY)) {
    if (f & HTTP_TLS_WEAK)
      list += "HIGH:RC4:3DES:";
    else if (f & (HTTP_TLS_HIGH | HTTP_TLS_HIGH2))
      list += "HIGH:";
    else if (f & HTTP_TLS_FIPS)
      list += "FIPS:";
  }
  if (f & (HTTP_TLS_HIGH | HTTP_TLS_FIPS | HTTP_TLS_HIGH2)) list += "!3DES:";
  list += "-aNULL:";
  if (srp) list += "SRP:";
  list += "!EXPORT:!eNULL:!LOW";
  return list;
}

ssl_ctx_st* http_sslcontext(http_server* s) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    s->log(-6, "New SSL server context error: %.512s", errtext(ERR_get_error()).c_str());
    return nullptr;
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  set_protocols(ctx, s->tlsflags);
  set_ciphers(ctx, s);
  if (s->srp != nullptr) http_srpcontext(ctx, s);
  if (!(s->tlsflags & HTTP_TLS_NOECDH) && SSL_CTX_set1_groups_list(ctx, "P-256") != 1)
    ERR_clear_error();
  if (!load_keys(ctx, s)) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (s->clientcafile != nullptr) load_client_cas(ctx, s);
  if (s->cafile != nullptr && SSL_CTX_load_verify_locations(ctx, s->cafile, nullptr) != 1) {
    std::string why = errtext(ERR_get_error());
    s->log(-6, "Error loading CA certificate chain:%.512s (%.512s)", s->cafile, why.c_str());
    mark_failed(s->cafile, why);
  }
  ERR_clear_error();
  return ctx;
}

void http_tlsserve(http_worker* w) {
  http_slot* slot = w->slot;
  http_request* req = &w->req;
  if (!handshake(w)) return;
  if (const char* user = http_srpname(slot->tls)) aa_set(w->env, "AUTH_USER", user, AA_COPYVAL);
  client_name(slot);
  req->connection = slot->tls;
  req->send = tls_send;
  w->receive = tls_receive;
  http_exchange(w);
}

void http_tlsthreadend() { OPENSSL_thread_stop(); }

void http_tlsfree(http_server* s) {
  for (http_slot& slot : s->slots) {
    if (slot.tls != nullptr) SSL_free(slot.tls);
    slot.tls = nullptr;
  }
  SSL_CTX_free(s->tlsctx);
  s->tlsctx = nullptr;
}
#endif
