#include "velmoor/radvalidate.h"

#include <ldap.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "dbpool/dbpool.h"
#include "foundation/contract.h"
#include "foundation/registry.h"
#include "foundation/text_exception.h"
#include "velmoor/certwiz.h"
#include "velmoor/encryption.h"
#include "web/webconfig.h"

namespace {

const char* const DEFAULT_CAPATH = "/usr/local/radius/cacerts";
const int LDAP_DEFAULT_TIMEOUT = 10;  // seconds, when "LDAPTimeout" has no value

// A setting's text: empty when it has no value.
std::string text(registry* reg, const char* key, bool unscramble = false) {
  if (reg == nullptr) return "";
  char* v = nullptr;
  std::string out;
  int rc = unscramble ? reg->getcrypt(key, v) : reg->get(key, v);
  if (rc == 0 && v != nullptr) out = v;
  if (v != nullptr) {
    // Secrets do not stay behind in freed memory.
    memset(v, 0, strlen(v));
    registry::free(v);
  }
  return out;
}

int number(registry* reg, const char* key, int fallback) {
  int v = fallback;
  reg->get(key, v);
  return v;
}

// Clears a secret's text before it is released.
struct wiped {
  std::string s;
  ~wiped() {
    if (!s.empty()) memset(&s[0], 0, s.size());
  }
};

// A library's or driver's text as a part of a sentence: without the line ends and blanks that
// end it (PostgreSQL ends its messages with a line break), which the page would show before
// the sentence's own full stop.
std::string clause(const char* text) {
  std::string s = text != nullptr ? text : "";
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  return s;
}

// Every text placed in a failure sentence goes through here.
[[noreturn]] void fail(const char* format, const char* arg) {
  throw text_exception::format(format, clause(arg).c_str());
}

// ---- Database login and key ---------------------------------------------------------------

void checkdatabase(wc_config* config) {
  registry* reg = config->reg;
  std::string dsn = text(reg, "ODBCDataSource");
  wiped user, password;
  if (!dsn.empty()) {
    user.s = text(reg, "UserName");
    password.s = text(reg, "Password", true);
  } else {
    dsn = text(config->regcm, "ODBCDatasource");
    user.s = text(config->regcm, "ODBCUsername");
    password.s = text(config->regcm, "ODBCPassword", true);
  }
  if (dsn.empty())
    throw text_exception("An authentication ODBC Datasource is required for database mode");

  // Declared in this order so that the query goes before its pool on every way out.
  std::unique_ptr<dbpool> pool(new dbpool(60, 1));
  pool->addconnection(dsn.c_str(), user.s.c_str(), password.s.c_str(), 0);
  pool->startmonitor(true);
  std::unique_ptr<dbpool::query> q(new dbpool::query(pool.get(), 0, 1000));
  if (!q->good()) fail("%.4000s", q->msg());

  wiped ekey;
  ekey.s = text(config->regcm, "EKey", true);
  std::string ekfile = text(config->regcm, "EKFile");
  encryption key;
  if (key.loadkey(ekey.s.c_str(), ekfile.c_str()) != 0)
    return;  // no key configured: nothing to check
  bool inuse221 = false, inuse222 = false;
  switch (key.dbcheck(q.get(), inuse221, inuse222)) {
    case -3: fail("Error retrieving encryption key settings and key verifier %.4000s", q->msg());
    case -5:
      throw text_exception(
          "Vessary password encryption key is invalid. Please check the configured password or key "
          "file");
    default: break;
  }
}

// ---- EAP ----------------------------------------------------------------------------------

void checkeap(registry* reg) {
  std::string cert = text(reg, "PEAPSSLCert");
  std::string key = text(reg, "PEAPSSLPrivate");
  std::string pub = text(reg, "PEAPSSLPublic");
  std::string ca = text(reg, "PEAPSSLCACert");
  if (key.empty()) key = cert;
  if (pub.empty()) pub = cert;
  char err[1024] = {0};
  if (certwiz_verify(key.c_str(), pub.c_str(), ca.c_str(), err, sizeof err) != 0)
    fail("PEAP/TTLS certificate validation failed: %.1024s", err);
}

// ---- LDAP ---------------------------------------------------------------------------------

struct ldaphandle {
  LDAP* ld = nullptr;
  ~ldaphandle() {
    if (ld != nullptr) ldap_unbind_ext_s(ld, nullptr, nullptr);
  }
};

void checkldap(wc_config* config) {
  registry* reg = config->reg;
  std::string hosts = text(reg, "LDAPHost");
  if (hosts.empty()) return;
  ldaphandle h;
  int rc = ldap_initialize(&h.ld, hosts.c_str());
  if (rc == LDAP_PARAM_ERROR) {
    h.ld = nullptr;
    throw text_exception("LDAP hosts must be in URL format (ldap://host or ldaps://host)");
  }
  if (rc != LDAP_SUCCESS) {
    h.ld = nullptr;
    fail("LDAP host(s) invalid: %s", ldap_err2string(rc));
  }
  std::string dn = text(reg, "LDAPSearchBind");
  wiped password;
  password.s = text(reg, "LDAPSearchPassword", true);
  if (dn.empty() || password.s.empty()) return;

  int version = number(reg, "LDAPVersion", 3);
  version = version == 1 || version == 2 ? version : 3;
  ldap_set_option(h.ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // Every option goes on this validation's own handle: the process-wide defaults belong to
  // whoever else uses LDAP, and two validations at once must not see each other's.
  int seconds = number(reg, "LDAPTimeout", LDAP_DEFAULT_TIMEOUT);
  if (seconds <= 0) seconds = LDAP_DEFAULT_TIMEOUT;
  struct timeval limit = {seconds, 0};
  ldap_set_option(h.ld, LDAP_OPT_NETWORK_TIMEOUT, &limit);
  ldap_set_option(h.ld, LDAP_OPT_TIMEOUT, &limit);
  int require =
      number(reg, "LDAPCertValidation", 0) == 1 ? LDAP_OPT_X_TLS_DEMAND : LDAP_OPT_X_TLS_NEVER;
  ldap_set_option(h.ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
  int protocol = LDAP_OPT_X_TLS_PROTOCOL_SSL3;
  ldap_set_option(h.ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &protocol);
  std::string capath = text(reg, "LDAPCAPath");
  if (capath.empty()) capath = text(config->regcm, "LDAPCAPath");
  if (capath.empty()) capath = DEFAULT_CAPATH;
  ldap_set_option(h.ld, LDAP_OPT_X_TLS_CACERTDIR, capath.c_str());
  // The TLS options above take effect in a context made after them.
  int newctx = 1;
  ldap_set_option(h.ld, LDAP_OPT_X_TLS_NEWCTX, &newctx);

  struct berval cred;
  cred.bv_len = password.s.size();
  cred.bv_val = &password.s[0];
  rc = ldap_sasl_bind_s(h.ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc == LDAP_SUCCESS) return;
  char* diag = nullptr;
  ldap_get_option(h.ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag);
  std::string detail = clause(diag);
  if (detail.empty()) detail = "N/A";
  if (diag != nullptr) ldap_memfree(diag);
  char message[2100];
  snprintf(message, sizeof message, "Error binding to LDAP server: %.1000s (%.1000s)",
           clause(ldap_err2string(rc)).c_str(), detail.c_str());
  throw text_exception(message);
}

// ---- Hosts and ports ----------------------------------------------------------------------

void checkhosts(wc_config* config) {
  struct {
    const char* key;
    bool (*check)(wc_config*, const char*);
    const char* message;
  } const hosts[] = {
      {"DefenderHost", wc_resolves, "Defender host(s) names incorrect or does not resolve"},
      {"TacHost", wc_resolves, "Tacacs+ server name incorrect or does not resolve"},
      {"SWECHost", wc_isip, "Safeword server name incorrect or does not resolve"},
  };
  for (const auto& h : hosts)
    if (!h.check(config, h.key)) throw text_exception(h.message);
  struct {
    const char* key;
    const char* message;
  } const ports[] = {
      {"DefenderPort", "Invalid defender port number"},
      {"TacPort", "Invalid Tacacs+ port number"},
      {"SWECPort", "Invalid Safeword port number"},
  };
  for (const auto& p : ports)
    if (!wc_range(config, p.key, 1, 65535)) throw text_exception(p.message);
}

}  // namespace

void rad_validate(wc_config* config) {
  CONTRACT(config != nullptr && config->request != nullptr && config->reg != nullptr);
  if (number(config->reg, "Mode", 0) <= 0) {
    if (!wc_exist(config, "UsersFile"))
      throw text_exception("Users file required for text only mode");
  } else {
    checkdatabase(config);
  }
  checkeap(config->reg);
  checkldap(config);
  checkhosts(config);
}
