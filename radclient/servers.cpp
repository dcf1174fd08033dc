// The server list: adding (with extra records that let the Disconnect/CoA listener recognise
// a peer by its numeric address), the failover choice and the membership check.
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "foundation/contract.h"
#include "radclient/dnscache.h"
#include "radclient/radclient_internal.h"

namespace {

// Monotonic seconds, shifted so that 0 ("never") lies far in the past even right after boot.
constexpr int64_t clock_offset = int64_t(1) << 32;

// Gives back a record not yet linked to any list, or null when it cannot be made; linking it is up
// to the caller.
RA_SERVER* server_make(const char* name, const char* secret, unsigned short auth_port,
                       unsigned short acct_port, unsigned short pod_port, uint32_t roles,
                       int retries, int timeout) {
  RA_SERVER* s = ra_server_new(name, secret);
  if (!s) return nullptr;
  s->auth_port = auth_port;
  s->acct_port = acct_port;
  s->pod_port = pod_port;
  s->roles = roles;
  s->retries = retries;
  s->timeout = timeout;
  return s;
}

// Returns the address of the null pointer that ends the list, which is the head itself when the
// list is empty, so appending needs no special case.
RA_SERVER** list_tail(RA_SERVER** head) {
  while (*head) head = &(*head)->next;
  return head;
}

}  // namespace

int64_t radclient::server_clock() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return clock_offset + ts.tv_sec;
}

// Adds to the client's own list or to one the caller holds, and returns 0 or -1. The own list is
// changed under the write lock, so the call waits for running requests and must not be made by a
// thread that holds the lock.
int radclient::server_add(int listopt, RA_SERVER** head, const char* address, const char* secret,
                          unsigned short auth_port, unsigned short acct_port,
                          unsigned short pod_port, int roles, int retries, int timeout) {
  CONTRACT(address != nullptr && secret != nullptr);
  CONTRACT(listopt == RA_LIST_OWN || (listopt == RA_LIST_CALLER && head != nullptr));
  CONTRACT((roles & (RA_ROLE_AUTH | RA_ROLE_ACCT | RA_ROLE_DISCONNECT | RA_ROLE_COA)) != 0);
  CONTRACT(retries >= 0 && timeout >= 0);
  const uint32_t mask = uint32_t(roles);

  // A caller's list gets one record as given, without lookup, peer records or lock; the caller
  // must keep other threads off it.
  if (listopt == RA_LIST_CALLER) {
    RA_SERVER* s =
        server_make(address, secret, auth_port, acct_port, pod_port, mask, retries, timeout);
    if (!s) return -1;
    *list_tail(head) = s;
    return 0;
  }

  std::unique_lock<writer_first_lock> lock(server_lock);
  // A reference, so each step of the local name also moves the remembered end.
  RA_SERVER**& tail = server_tail_;
  // Only a list set from outside (tests) has records past the remembered end.
  while (*tail) tail = &(*tail)->next;
  bool given_is_numeric = false;

  if (mask & (RA_ROLE_DISCONNECT | RA_ROLE_COA)) {
    const char* why = nullptr;
    const addrinfo* addresses = cache->lookup_checkout(address, &why);
    if (!addresses) {
      // Nothing has been linked yet. The reason is kept with the name so that a later request for
      // it can report why no server is there.
      set_errorf("Name lookup for host %.128s failed: %.128s", address, why ? why : "");
      try {
        unresolved_.emplace_back(address, why ? why : "");
      } catch (const std::bad_alloc&) {
        // Only the explanation is lost; the add fails either way.
      }
      return -1;
    }
    // Lookups often return one address several times in a row, once per socket type. Comparing
    // with the previous text drops such neighbours.
    char previous[NI_MAXHOST] = "";
    int rc = 0;
    for (const addrinfo* ai = addresses; ai; ai = ai->ai_next) {
      char text[NI_MAXHOST];
      if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
          0) {
        set_errorf("getnameinfo failed on host %.128s", address);
        rc = -1;
        break;
      }
      if (strcasecmp(text, previous) == 0) continue;
      snprintf(previous, sizeof previous, "%s", text);
      const bool same = strcasecmp(text, address) == 0;
      if (same) given_is_numeric = true;
      // Records of resolved addresses only identify Disconnect/CoA peers; requests of the
      // other roles go to the name as given.
      const uint32_t m = same ? mask : mask & ~uint32_t(RA_ROLE_AUTH | RA_ROLE_ACCT);
      RA_SERVER* s = server_make(text, secret, auth_port, acct_port, pod_port, m, retries, timeout);
      if (!s) {
        // No text describes this failure; clearing keeps an earlier error from being taken for it.
        set_error(nullptr);
        rc = -1;
        break;
      }
      *tail = s;
      tail = &s->next;
    }
    // Must follow the loop, which walks the cache's own address records. The failure breaks also
    // lead here, so the checkout is given back in every case.
    cache->lookup_checkin(address);
    if (rc != 0) return rc;
    // The loop has already added the numeric address with its full role mask; going on would list
    // it twice.
    if (given_is_numeric) return 0;
  }

  // Reached for host names and for servers without Disconnect or CoA. A name with two addresses
  // and all four roles thus yields three records: two numeric ones for the peers, then the name
  // itself with every role.
  RA_SERVER* s =
      server_make(address, secret, auth_port, acct_port, pod_port, mask, retries, timeout);
  if (!s) {
    set_error(nullptr);
    return -1;
  }
  *tail = s;
  tail = &s->next;
  return 0;
}

int radclient::server_add(const char* address, const char* secret, unsigned short auth_port,
                          unsigned short acct_port, unsigned short pod_port, int roles, int retries,
                          int timeout) {
  return server_add(RA_LIST_OWN, nullptr, address, secret, auth_port, acct_port, pod_port, roles,
                    retries, timeout);
}

int radclient::server_add(const char* address, const char* secret, unsigned short auth_port,
                          unsigned short acct_port, int roles, int retries, int timeout) {
  // Without a Disconnect/CoA port the record gets port 0.
  return server_add(RA_LIST_OWN, nullptr, address, secret, auth_port, acct_port, 0, roles, retries,
                    timeout);
}

int radclient::server_add(RA_SERVER** head, const char* address, const char* secret,
                          unsigned short auth_port, unsigned short acct_port,
                          unsigned short pod_port, int roles, int retries, int timeout) {
  return server_add(RA_LIST_CALLER, head, address, secret, auth_port, acct_port, pod_port, roles,
                    retries, timeout);
}

int radclient::server_add(RA_SERVER** head, const char* address, const char* secret,
                          unsigned short auth_port, unsigned short acct_port, int roles,
                          int retries, int timeout) {
  return server_add(RA_LIST_CALLER, head, address, secret, auth_port, acct_port, 0, roles, retries,
                    timeout);
}

bool ra_server_usable(const RA_SERVER* s, int64_t now) {
  // Widened before multiplying so that large settings cannot overflow an int. With 3 retries of 2
  // s the window is 6 s: a server that answered at 100 stays usable while its last request is no
  // later than 107. Past that, 3 failures keep it out for 6 * 13 = 78 s after the last request.
  const int64_t window = int64_t(s->retries) * s->timeout;
  const int64_t failures = s->failures.load(std::memory_order_relaxed);
  const int64_t last_request = s->last_request.load(std::memory_order_relaxed);
  const int64_t last_response = s->last_response.load(std::memory_order_relaxed);
  // Answered, or still within the time its last request may take.
  if (last_request <= last_response + 1 + window) return true;
  if (failures < s->retries) return true;
  // The back-off grows by one window with every further failure.
  return now > last_request + window * (failures + 10);
}

// Takes the first usable server in list order. If all matches are backing off it returns the one
// with the fewest failures, so null means that no record has the role and name. The caller must
// hold the server lock, which is not taken here.
RA_SERVER* radclient::server_pick(int role, const char* name) {
  const bool any_name = !name || !*name;
  const int64_t now = server_clock();
  RA_SERVER* fallback = nullptr;
  int fallback_failures = 0;
  for (RA_SERVER* s = server_list; s; s = s->next) {
    if (!(s->roles & uint32_t(role))) continue;
    if (!any_name && strcasecmp(s->server, name) != 0) continue;
    if (ra_server_usable(s, now)) return s;
    const int failures = s->failures.load(std::memory_order_relaxed);
    // The strict comparison keeps the earlier record on a tie: failures of 4, 2 and 2 give the
    // second.
    if (!fallback || failures < fallback_failures) {
      fallback = s;
      fallback_failures = failures;
    }
  }
  return fallback;
}

RA_SERVER* radclient::server_pick(int role) { return server_pick(role, nullptr); }

// Returns the reason recorded by server_add for the first entry with this name, or null. The text
// belongs to the list of unresolved names, so it must be copied while the lock is held, as
// request_run does.
const char* radclient::server_unresolved(const char* name) const {
  if (!name || !*name) return nullptr;
  for (const auto& [address, why] : unresolved_)
    if (strcasecmp(address.c_str(), name) == 0) return why.c_str();
  return nullptr;
}

// Compares addresses without following the given pointer, so asking about a record that is no
// longer listed does not read it.
bool radclient::server_listed(const RA_SERVER* server) const {
  for (const RA_SERVER* s = server_list; s; s = s->next)
    if (s == server) return true;
  return false;
}
