// The request operations: fill a record, choose the server, run the exchange under the
// server list's read lock and hand the outcome back as a response the caller owns.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "foundation/contract.h"
#include "radclient/packet_internal.h"
#include "radclient/radclient.h"

namespace {

// Makes a stack record ready for one exchange. User and list are kept as pointers, so the caller's
// data must outlive the call. The result starts as an error, and the sockets are set to -1 after
// the zeroing because 0 is a valid descriptor.
void parms_fill(RA_PARMS* p, int role, const char* user, VALUE_PAIR* list) {
  memset(p, 0, sizeof *p);
  p->user = user;
  p->role = role;
  p->request = list;
  p->result = RA_RESULT_ERROR;
  p->sockfd4 = -1;
  p->sockfd6 = -1;
}

}  // namespace

const char* ra_role_name(int role) { return radpacket::rule_of(role).name; }
const char* ra_role_article(int role) { return radpacket::rule_of(role).article; }

// All request operations end here. A given server wins over the name; without one the list is
// searched by role and name. Callers must not hold the server lock already, as its read side is
// not recursive. The result may be null when no response could be made.
RA_RESPONSE* radclient::request_run(RA_PARMS* p, RA_SERVER* server, const char* name,
                                    bool failover) {
  // Held for the whole call, resends and failover included: a rebuild of the list waits.
  std::shared_lock<writer_first_lock> lock(server_lock);
  // Checked under the lock, so a rebuild cannot drop the record between this check and its use. A
  // record from a caller's own list does not pass.
  CONTRACT(server == nullptr || server_listed(server));
  p->server = server ? server : server_pick(p->role, name);
  // Asked when nothing matched, to tell a name whose lookup failed at adding from one that was not
  // configured; the two get different messages.
  const char* unresolved = p->server ? nullptr : server_unresolved(name);
  if (unresolved) {
    p->result = RA_RESULT_ERROR;
    snprintf(p->message, sizeof p->message, "Server name %.128s does not resolve: %.256s", name,
             unresolved);
  } else if (!p->server) {
    p->result = RA_RESULT_ERROR;
    radpacket::no_server_message(p->message, sizeof p->message, p->role);
  } else {
    rad_authenticate(p);
    // Attempts add up over the exchanges: a server cut short by its failure count gets one
    // send per exchange until the first server's retries are spent.
    while (failover && p->result == RA_RESULT_NORESPONSE && p->attempts < p->server->retries) {
      // A server the caller chose is kept for every exchange; otherwise each round picks afresh,
      // so one that has begun to back off gives way to the next. The pick cannot be null here: the
      // locked list still holds the record that matched before.
      if (!server) p->server = server_pick(p->role, name);
      rad_authenticate(p);
    }
  }
  // A made response has taken the reply over. Without one the reply still belongs to the record
  // and must be freed here, or it would leak.
  RA_RESPONSE* response = parm2response(p);
  if (!response) vp_free(p->reply);
  p->reply = nullptr;
  return response;
}

RA_RESPONSE* radclient::auth(RA_SERVER* server, const char* name, const char* user,
                             const char* password, int method, VALUE_PAIR* list) {
  CONTRACT(user != nullptr && password != nullptr);
  RA_PARMS p;
  parms_fill(&p, RA_ROLE_AUTH, user, list);
  p.password = password;
  p.auth_method = method;
  return request_run(&p, server, name, true);
}

// A bare nullptr as first argument fits this overload and the one taking a server equally well, so
// callers have to give the null a type, as the forwarding calls here do.
RA_RESPONSE* radclient::auth(const char* name, const char* user, const char* password, int method,
                             VALUE_PAIR* list) {
  return auth(static_cast<RA_SERVER*>(nullptr), name, user, password, method, list);
}

RA_RESPONSE* radclient::auth(RA_SERVER* server, const char* user, const char* password, int method,
                             VALUE_PAIR* list) {
  return auth(server, nullptr, user, password, method, list);
}

RA_RESPONSE* radclient::auth(const char* user, const char* password, int method, VALUE_PAIR* list) {
  return auth(static_cast<RA_SERVER*>(nullptr), nullptr, user, password, method, list);
}

// The CHAP form: response and challenge take the place of the password, which stays null from the
// zeroing.
RA_RESPONSE* radclient::auth(RA_SERVER* server, const char* name, const char* user, char chap_id,
                             const char* response, const char* challenge, VALUE_PAIR* list) {
  CONTRACT(user != nullptr && response != nullptr && challenge != nullptr);
  RA_PARMS p;
  parms_fill(&p, RA_ROLE_AUTH, user, list);
  p.chap_pw = response;
  p.chap_challenge = challenge;
  // Plain char may be signed; the cast brings the identifier back to 0 to 255, so -56 becomes 200.
  p.chap_id = uint8_t(chap_id);
  p.auth_method = 2;
  return request_run(&p, server, name, true);
}

RA_RESPONSE* radclient::auth(const char* name, const char* user, char chap_id, const char* response,
                             const char* challenge, VALUE_PAIR* list) {
  return auth(static_cast<RA_SERVER*>(nullptr), name, user, chap_id, response, challenge, list);
}

RA_RESPONSE* radclient::auth(RA_SERVER* server, const char* user, char chap_id,
                             const char* response, const char* challenge, VALUE_PAIR* list) {
  return auth(server, nullptr, user, chap_id, response, challenge, list);
}

RA_RESPONSE* radclient::auth(const char* user, char chap_id, const char* response,
                             const char* challenge, VALUE_PAIR* list) {
  return auth(static_cast<RA_SERVER*>(nullptr), nullptr, user, chap_id, response, challenge, list);
}

// Runs a single exchange without failover: if the chosen server stays silent, the caller gets the
// no-response result and decides whether to send again.
RA_RESPONSE* radclient::acct(RA_SERVER* server, const char* name, const char* user,
                             VALUE_PAIR* list) {
  RA_PARMS p;
  parms_fill(&p, RA_ROLE_ACCT, user, list);
  return request_run(&p, server, name, false);
}

RA_RESPONSE* radclient::acct(RA_SERVER* server, const char* user, VALUE_PAIR* list) {
  return acct(server, nullptr, user, list);
}

RA_RESPONSE* radclient::acct(const char* name, const char* user, VALUE_PAIR* list) {
  return acct(static_cast<RA_SERVER*>(nullptr), name, user, list);
}

RA_RESPONSE* radclient::acct(const char* user, VALUE_PAIR* list) {
  return acct(static_cast<RA_SERVER*>(nullptr), nullptr, user, list);
}

// Serves both Disconnect and CoA, which differ here by role alone. Exactly one role is accepted,
// not a mask of the two, and as with accounting there is no failover.
RA_RESPONSE* radclient::pod_request(RA_SERVER* server, const char* name, const char* user,
                                    VALUE_PAIR* list, int role) {
  CONTRACT(role == RA_ROLE_DISCONNECT || role == RA_ROLE_COA);
  RA_PARMS p;
  parms_fill(&p, role, user, list);
  return request_run(&p, server, name, false);
}

// The name chooses among the listed servers; an empty or null name accepts any server with the
// role.
RA_RESPONSE* radclient::disconnect(const char* name, const char* user, VALUE_PAIR* list) {
  return pod_request(nullptr, name, user, list, RA_ROLE_DISCONNECT);
}

RA_RESPONSE* radclient::disconnect(RA_SERVER* server, const char* user, VALUE_PAIR* list) {
  return pod_request(server, nullptr, user, list, RA_ROLE_DISCONNECT);
}

RA_RESPONSE* radclient::disconnect(const char* user, VALUE_PAIR* list) {
  return pod_request(nullptr, nullptr, user, list, RA_ROLE_DISCONNECT);
}

RA_RESPONSE* radclient::coa(const char* name, const char* user, VALUE_PAIR* list) {
  return pod_request(nullptr, name, user, list, RA_ROLE_COA);
}

RA_RESPONSE* radclient::coa(RA_SERVER* server, const char* user, VALUE_PAIR* list) {
  return pod_request(server, nullptr, user, list, RA_ROLE_COA);
}

RA_RESPONSE* radclient::coa(const char* user, VALUE_PAIR* list) {
  return pod_request(nullptr, nullptr, user, list, RA_ROLE_COA);
}
