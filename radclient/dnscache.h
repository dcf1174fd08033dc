// Cache of resolved host and service names. A lookup checks an address list out (one more
// reference) and the caller checks it back in when it no longer uses the addresses; a list
// that somebody holds is never freed. Names resolve with getaddrinfo outside the cache's lock,
// so a slow name server does not hold up lookups of other names.
//
// An entry serves new lookups for its lifetime. Once that has passed, the next lookup
// resolves afresh: an entry nobody holds is refreshed in place; a held one is retired, and
// its holders keep using its addresses until they check them in.
//
// Every successful checkout is matched by exactly one checkin: with the address list that
// the checkout returned (exact: a retired list is freed as soon as its last holder returns
// it), or with the same host and service (a retired list is then freed once every holder of
// that name has checked in).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct addrinfo;

class dnscache {
public:
  static constexpr uint32_t default_lifetime = 1800;  // seconds

  dnscache();
  explicit dnscache(uint32_t lifetime);
  dnscache(uint32_t lifetime, uint32_t flags);
  // flags and family go into the ai_flags and ai_family hints of every resolution.
  dnscache(uint32_t lifetime, uint32_t flags, uint32_t family);
  ~dnscache();
  dnscache(const dnscache&) = delete;
  dnscache& operator=(const dnscache&) = delete;

  // The address list of host and service (null service: none), with one reference taken;
  // or null with *error (when given) set to a static text: the resolver's message or a
  // memory failure. lifetime: seconds a fresh entry serves lookups.
  const addrinfo* lookup_checkout(const char* host, const char* service, uint32_t lifetime,
                                  const char** error);
  // The port as decimal service text; the cache's lifetime.
  const addrinfo* lookup_checkout(const char* host, int port, const char** error);
  const addrinfo* lookup_checkout(const char* host, uint16_t port, const char** error);
  const addrinfo* lookup_checkout(const char* host, int port, uint32_t lifetime,
                                  const char** error);
  // No service.
  const addrinfo* lookup_checkout(const char* host, const char** error);
  const addrinfo* lookup_checkout(const char* host, const char* service, const char** error);

  // Gives one reference back. The key is the host, "#" and the service (empty when none);
  // it must name a checked-out entry.
  void lookup_checkin_hp(const char* key);
  void lookup_checkin(const char* host, int port);
  void lookup_checkin(const char* host);
  void lookup_checkin(const char* host, const char* service);
  // The list that lookup_checkout returned.
  void lookup_checkin(const addrinfo* addresses);

  // Removes every entry that nobody holds; with expired_only, only those past their lifetime.
  void purge(bool expired_only);
  void purge();
  // Frees every entry and its addresses, held or not (for destruction).
  void clear();

  uint32_t lifetime() const { return lifetime_; }
  // Lookups counted since the table was last emptied by clear().
  int64_t lookups() const;
  // References held on host and service, over the current entry and retired ones.
  int references(const char* host, const char* service) const;
  // Address lists kept, retired ones included.
  size_t entries() const;

  // The cache's time (lifetimes, the pause between resolver re-initialisations). Monotonic
  // unless a test sets another before the first lookup.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;

private:
  using steady = std::chrono::steady_clock;
  struct entry {
    addrinfo* addresses = nullptr;
    steady::time_point expiry;
    int refs = 0;  // never below the number of holders; exact when holders check in by list
    ~entry();
  };
  struct slot {
    std::unique_ptr<entry> current;
    std::vector<std::unique_ptr<entry>> retired;  // held past their lifetime, replaced
    int held = 0;                                 // references on all of the slot's entries
  };
  struct owner {
    slot* s;
    entry* e;
  };

  static std::string make_key(const char* host, const char* service);
  const addrinfo* checkout(const std::string& key, const char* host, const char* service,
                           uint32_t lifetime, const char** error);
  const addrinfo* store(const std::string& key, addrinfo* fresh, uint32_t lifetime,
                        const char** error);
  static std::unique_ptr<entry> new_entry(addrinfo* fresh, steady::time_point expiry,
                                          const char** error);
  void release(slot& s, entry* e);
  void drop(std::unique_ptr<entry>& e);
  void purge_locked(bool expired_only);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, slot> hosts_;              // key -> entries of that name
  std::unordered_map<const addrinfo*, owner> by_addresses_;  // list -> its slot and entry
  steady::time_point last_reinit_;
  bool reinit_done_ = false;
  uint32_t lifetime_;
  uint32_t flags_;
  uint32_t family_;
  int64_t lookups_ = 0;
};
