// Reading and changing servers, monitors and listeners from forms and data files, and the
// display settings. The set operations apply the defaults and limits for every source.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/registry.h"
#include "foundation/strutil.h"
#include "tarvix/tarvix.h"
#include "tarvix/tvform.h"

namespace {

constexpr int SERVER_TIMEOUT_DEFAULT = 2;
constexpr int SERVER_ROLES = RA_ROLE_AUTH | RA_ROLE_ACCT | RA_ROLE_DISCONNECT | RA_ROLE_COA;

bool is_delete(aaContext* form) {
  const char* action = tvform::field(form, "action");
  return action && strcasecmp(action, "delete") == 0;
}

bool port_ok(int port) { return port >= 1 && port <= 65535; }

// A port outside 1..65535 takes the RADIUS server's own setting, else the protocol default.
void default_port(registry* reg, const char* key, int fallback, int& port) {
  if (port_ok(port)) return;
  int setting = 0;
  if (reg->get(key, setting) == 0 && port_ok(setting))
    port = setting;
  else
    port = fallback;
}

}  // namespace

int tarvix::load_settings() {
  reg->get("tvdateformat", dateformat);
  reg->get("tvdatesep", datesep);
  reg->get("tvmonitorrefresh", monitorrefresh);
  return 0;
}

int tarvix::get_server(registry* form, const char* name) {
  CONTRACT(form != nullptr && name != nullptr);
  std::lock_guard<std::mutex> hold(servers_lock);
  const server_entry* s = servers.find(name);
  if (!s) return 0;
  form->set("acctport", s->acctport);
  form->set("authport", s->authport);
  form->set("discport", s->discport);
  form->set("retries", s->retries);
  form->set("secret", s->secret);
  form->set("timeout", s->timeout);
  form->set("name", name);
  form->set("authkey", s->authkey);
  return 0;
}

int tarvix::get_scoreboard(registry* form, const char* name) {
  CONTRACT(form != nullptr && name != nullptr);
  std::lock_guard<std::mutex> hold(monitors_lock);
  const scoreboard* m = scoreboards.find(name);
  if (!m) return 0;
  form->set("hostname", m->hostname);
  form->set("profile", m->profile);
  form->set("username", m->username);
  form->set("password", m->password);
  form->set("chkinterval_normal", m->chkinterval_normal);
  form->set("chkinterval_down", m->chkinterval_down);
  form->set("nakisdown", m->nakisdown);
  form->set("timeout_down", m->timeout_down);
  form->set("timeout_notify", m->timeout_notify);
  form->set("email", m->email);
  form->set("name", name);
  return 0;
}

int tarvix::get_listener(registry* form, const char* name) {
  CONTRACT(form != nullptr && name != nullptr);
  std::lock_guard<std::mutex> hold(listeners_lock);
  const listener* l = listeners.find(name);
  if (!l) return 0;
  form->set("type", l->type);
  form->set("keepalive", l->keepalive);
  form->set("port", l->port);
  form->set("hostname", l->hostname);
  form->set("profile", l->profile);
  form->set("ipaddr", l->ipaddr);
  form->set("login", l->login);
  form->set("password", l->password);
  form->set("retries", l->retries);
  return 0;
}

int tarvix::get_profile(registry* form, const char* name, const char* attrname) {
  CONTRACT(form != nullptr && name != nullptr);
  std::lock_guard<std::mutex> hold(profiles_lock);
  const profile* p = profiles.find(name);
  if (!p) return 0;
  form->set("role", static_cast<long long>(p->role));
  form->set("authmethod", static_cast<long long>(p->authmethod));
  form->set("astevent", p->astevent);
  const profile_attr* a = attrname && p->attributes ? p->attributes.find(attrname) : nullptr;
  if (!a) return 0;
  form->set("attributeid", static_cast<long long>(a->attributeid));
  form->set("vendorid", static_cast<long long>(a->vendorid));
  form->set("data", a->data);
  form->set("tag", static_cast<long long>(a->tag));
  return 0;
}

// Caller holds the servers mutex. The engine's write lock lets a waiting rebuild go before
// new requests, so a save is not starved by running tests.
void tarvix::rebuild_servers() {
  rc->server_clear();
  servers.each([this](const char* name, const server_entry& s) {
    // A name that does not resolve stays in the table (and the file) but cannot be used.
    rc->server_add(name, s.secret, static_cast<unsigned short>(s.authport),
                   static_cast<unsigned short>(s.acctport), static_cast<unsigned short>(s.discport),
                   SERVER_ROLES, s.retries, s.timeout);
  });
}

bool tarvix::secret_fits(aaContext* form, const char* field, const char* label, int max) {
  const char* value = tvform::field(form, field);
  if (!value || strcmp(value, "NOCHANGE") == 0 || strlen(value) <= static_cast<size_t>(max))
    return true;
  char msg[160];
  snprintf(msg, sizeof msg, "%s too long (%zu characters, at most %d)", label, strlen(value), max);
  set_error(msg);
  return false;
}

int tarvix::set_server(aaContext* form) {
  CONTRACT(form != nullptr);
  const char* name = tvform::field(form, "name");
  if (!name) return -1;
  // A cut secret would fail later as time-outs or bad authenticators, a cut key as "invalid
  // authkey" for the whole key; either is refused now, where it was typed.
  if (!secret_fits(form, "secret", "Shared secret", TV_SECRET_MAX) ||
      !secret_fits(form, "authkey", "WS auth key", TV_AUTHKEY_MAX))
    return -1;
  // The servers file is written line by line: a line break would split a record there.
  if (!is_delete(form) && !storable_fields(form, "Server", {"name"}, "\t\r\n")) return -1;
  // The name is what the engine resolves; a name with a space would resolve nowhere, and the
  // servers file would not load it back.
  if (!is_delete(form) && strchr(name, ' ')) {
    const std::string msg =
        "Server \"" + std::string(name) + "\": the name is not a host name or address";
    set_error(msg.c_str());
    return -1;
  }
  secrets_replaced replaced(*this);
  std::lock_guard<std::mutex> hold(servers_lock);
  server_entry* s = servers.find(name);
  if (is_delete(form)) {
    if (s) {
      replaced.note(s->secret, nullptr);
      replaced.note(s->authkey, nullptr);
    }
    servers.erase(name);
    rebuild_servers();
    return 0;
  }
  if (s) {
    if (const char* secret = tvform::secret_field(form, "secret")) replaced.note(s->secret, secret);
    if (const char* key = tvform::secret_field(form, "authkey")) replaced.note(s->authkey, key);
  } else {
    s = new (std::nothrow) server_entry{};
    if (!s || !servers.insert(name, s)) return -1;
  }
  tvform::number(form, "acctport", s->acctport);
  tvform::number(form, "authport", s->authport);
  tvform::number(form, "discport", s->discport);
  tvform::number(form, "retries", s->retries);
  tvform::number(form, "timeout", s->timeout);
  tvform::present(form, "secret", s->secret, sizeof s->secret, true);
  tvform::present(form, "authkey", s->authkey, sizeof s->authkey, true);
  if (s->timeout <= 0) s->timeout = SERVER_TIMEOUT_DEFAULT;
  if (s->retries < 0) s->retries = 0;
  default_port(reg, "AuthPort", RA_PORT_AUTH, s->authport);
  default_port(reg, "AcctPort", RA_PORT_ACCT, s->acctport);
  default_port(reg, "DiscPort", RA_PORT_POD, s->discport);
  if (!loading_servers_) rebuild_servers();
  return 0;
}

int tarvix::set_scoreboard(aaContext* form) {
  CONTRACT(form != nullptr);
  const char* name = tvform::field(form, "name");
  if (!name) return -1;
  if (!is_delete(form) &&
      !storable_fields(form, "Monitor", {"name", "hostname", "profile", "username", "email"}))
    return -1;
  secrets_replaced replaced(*this);
  std::lock_guard<std::mutex> hold(monitors_lock);
  scoreboard* m = scoreboards.find(name);
  if (is_delete(form)) {
    if (m) replaced.note(m->password, nullptr);
    scoreboards.erase(name);
    // Its owed notices go with it, before a monitor made again under the name could take them.
    forget_notices(name);
    return 0;
  }
  if (m) {
    if (const char* password = tvform::secret_field(form, "password"))
      replaced.note(m->password, password);
  } else {
    m = new (std::nothrow) scoreboard{};
    if (!m || !scoreboards.insert(name, m)) return -1;
    m->lastcheck = m->lastack = time(nullptr);
  }
  tvform::number(form, "chkinterval_normal", m->chkinterval_normal);
  tvform::number(form, "chkinterval_down", m->chkinterval_down);
  tvform::number(form, "nakisdown", m->nakisdown);
  tvform::number(form, "timeout_down", m->timeout_down);
  tvform::number(form, "timeout_notify", m->timeout_notify);
  tvform::present(form, "hostname", m->hostname, sizeof m->hostname);
  tvform::present(form, "username", m->username, sizeof m->username);
  tvform::present(form, "password", m->password, sizeof m->password, true);
  tvform::present(form, "email", m->email, sizeof m->email);
  tvform::present(form, "profile", m->profile, sizeof m->profile);
  return 0;
}

// ---- cached scrambled secrets ----------------------------------------------------------------

void tarvix::secrets_replaced::note(const char* before, const char* after) {
  if (!before[0] || (after && strcmp(before, after) == 0)) return;
  try {
    old_.emplace_back(before);
  } catch (const std::bad_alloc&) {
    // Kept in the cache: a stale entry costs memory, never a wrong file.
  }
}

void tarvix::forget_secrets(const std::vector<std::string>& old) noexcept {
  if (old.empty()) return;
  try {
    std::set<std::string> unused;
    {
      std::lock_guard<std::mutex> hold(pse_lock);
      for (const std::string& clear : old)
        if (pse_forms.count(clear)) unused.insert(clear);
    }
    if (unused.empty()) return;
    const auto used = [&unused](const char* clear) { unused.erase(clear); };
    {
      std::lock_guard<std::mutex> hold(servers_lock);
      servers.each([&](const char*, const server_entry& s) {
        used(s.secret);
        used(s.authkey);
      });
    }
    {
      std::lock_guard<std::mutex> hold(monitors_lock);
      scoreboards.each([&](const char*, const scoreboard& m) { used(m.password); });
    }
    {
      std::lock_guard<std::mutex> hold(listeners_lock);
      listeners.each([&](const char*, const listener& l) { used(l.password); });
    }
    std::lock_guard<std::mutex> hold(pse_lock);
    for (const std::string& clear : unused) pse_forms.erase(clear);
  } catch (const std::bad_alloc&) {
    // Kept: see secrets_replaced::note.
  }
}
