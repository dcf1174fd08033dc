// The name-resolution cache: entries with reference counts and lifetimes, resolution with
// getaddrinfo outside the lock, and the check-out/check-in of address lists.

#include "radclient/dnscache.h"

#include <netdb.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <new>

#include "foundation/contract.h"

namespace {

// A failed resolution re-reads the resolver configuration at most this often.
constexpr std::chrono::seconds reinit_interval(600);
// Every this many lookups the expired entries nobody holds are dropped.
constexpr int purge_every = 5000;

}  // namespace

dnscache::entry::~entry() {
  if (addresses) freeaddrinfo(addresses);
}

dnscache::dnscache() : dnscache(default_lifetime, 0, 0) {}
dnscache::dnscache(uint32_t lifetime) : dnscache(lifetime, 0, 0) {}
dnscache::dnscache(uint32_t lifetime, uint32_t flags) : dnscache(lifetime, flags, 0) {}
dnscache::dnscache(uint32_t lifetime, uint32_t flags, uint32_t family)
    : lifetime_(lifetime), flags_(flags), family_(family) {}

dnscache::~dnscache() { clear(); }

// Host names and service names compare without regard to case, so the key is folded. The
// whole of both texts takes part: long names that share a beginning stay apart.
std::string dnscache::make_key(const char* host, const char* service) {
  std::string key(host);
  key += '#';
  if (service) key += service;
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

const addrinfo* dnscache::lookup_checkout(const char* host, const char* service, uint32_t lifetime,
                                          const char** error) {
  CONTRACT(host != nullptr);
  return checkout(make_key(host, service), host, service, lifetime, error);
}

const addrinfo* dnscache::lookup_checkout(const char* host, int port, const char** error) {
  return lookup_checkout(host, port, lifetime_, error);
}

const addrinfo* dnscache::lookup_checkout(const char* host, uint16_t port, const char** error) {
  return lookup_checkout(host, static_cast<int>(port), lifetime_, error);
}

const addrinfo* dnscache::lookup_checkout(const char* host, int port, uint32_t lifetime,
                                          const char** error) {
  std::string service = std::to_string(port);
  return lookup_checkout(host, service.c_str(), lifetime, error);
}

const addrinfo* dnscache::lookup_checkout(const char* host, const char** error) {
  return lookup_checkout(host, nullptr, lifetime_, error);
}

const addrinfo* dnscache::lookup_checkout(const char* host, const char* service,
                                          const char** error) {
  return lookup_checkout(host, service, lifetime_, error);
}

const addrinfo* dnscache::checkout(const std::string& key, const char* host, const char* service,
                                   uint32_t lifetime, const char** error) {
  if (error) *error = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++lookups_ % purge_every == 0) purge_locked(true);
    auto it = hosts_.find(key);
    if (it != hosts_.end() && clock() < it->second.current->expiry) {
      it->second.current->refs++;
      it->second.held++;
      return it->second.current->addresses;
    }
  }

  addrinfo hints{};
  hints.ai_flags = static_cast<int>(flags_);
  hints.ai_family = static_cast<int>(family_);
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* fresh = nullptr;
  int rc = getaddrinfo(host, service, &hints, &fresh);
  if (rc != 0) {
    bool retry = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      steady::time_point now = clock();
      if (!reinit_done_ || now - last_reinit_ > reinit_interval) {
        reinit_done_ = true;
        last_reinit_ = now;
        res_init();  // a changed resolver configuration takes effect
        retry = true;
      }
    }
    if (retry) rc = getaddrinfo(host, service, &hints, &fresh);
  }
  if (rc != 0) {
    if (error) *error = gai_strerror(rc);
    return nullptr;
  }
  const addrinfo* result = store(key, fresh, lifetime, error);
  if (!result && error && !*error) *error = "Unknown failure";
  return result;
}

// A held entry for a fresh resolution; on failure the addresses are freed and null returned.
std::unique_ptr<dnscache::entry> dnscache::new_entry(addrinfo* fresh, steady::time_point expiry,
                                                     const char** error) {
  std::unique_ptr<entry> e(new (std::nothrow) entry);
  if (!e) {
    freeaddrinfo(fresh);
    if (error) *error = "dnscache addr_data memory allocation failure";
    return nullptr;
  }
  e->addresses = fresh;
  e->expiry = expiry;
  e->refs = 1;
  return e;
}

// Files a fresh resolution under the key. Another thread may have resolved the same name
// meanwhile: its entry serves when it is still within its lifetime.
const addrinfo* dnscache::store(const std::string& key, addrinfo* fresh, uint32_t lifetime,
                                const char** error) {
  steady::time_point now = clock();
  steady::time_point expiry = now + std::chrono::seconds(lifetime);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = hosts_.find(key);
  if (it != hosts_.end()) {
    slot& s = it->second;
    entry& cur = *s.current;
    if (now < cur.expiry) {
      freeaddrinfo(fresh);
      cur.refs++;
      s.held++;
      return cur.addresses;
    }
    if (cur.refs == 0) {
      // Nobody holds it: refresh in place.
      try {
        by_addresses_.emplace(fresh, owner{&s, &cur});
      } catch (const std::bad_alloc&) {
        freeaddrinfo(fresh);
        if (error) *error = "dnscache aaPut memory allocation failure";
        return nullptr;
      }
      by_addresses_.erase(cur.addresses);
      freeaddrinfo(cur.addresses);
      cur.addresses = fresh;
      cur.expiry = expiry;
      cur.refs = 1;
      s.held++;
      return fresh;
    }
    // Held past its lifetime: its holders keep it, new lookups get the fresh addresses.
    std::unique_ptr<entry> e = new_entry(fresh, expiry, error);
    if (!e) return nullptr;
    try {
      s.retired.reserve(s.retired.size() + 1);
      by_addresses_.emplace(fresh, owner{&s, e.get()});
    } catch (const std::bad_alloc&) {
      if (error) *error = "dnscache aaPut memory allocation failure";
      return nullptr;  // e frees the fresh list
    }
    s.retired.push_back(std::move(s.current));
    s.current = std::move(e);
    s.held++;
    return fresh;
  }

  std::unique_ptr<entry> e = new_entry(fresh, expiry, error);
  if (!e) return nullptr;
  try {
    slot& s = hosts_[key];
    try {
      by_addresses_.emplace(fresh, owner{&s, e.get()});
    } catch (const std::bad_alloc&) {
      hosts_.erase(key);
      throw;
    }
    s.current = std::move(e);
    s.held = 1;
  } catch (const std::bad_alloc&) {
    if (error) *error = "dnscache aaPut memory allocation failure";
    return nullptr;
  }
  return fresh;
}

void dnscache::drop(std::unique_ptr<entry>& e) {
  by_addresses_.erase(e->addresses);
  e.reset();
}

// One reference of the slot goes back; e is the entry it belonged to when the holder said so.
void dnscache::release(slot& s, entry* e) {
  CONTRACT(s.held > 0);
  s.held--;
  if (e) {
    CONTRACT(e->refs > 0);
    e->refs--;
  }
  // No entry can have more holders than the slot has references left.
  s.current->refs = std::min(s.current->refs, s.held);
  auto& r = s.retired;
  for (auto& old : r) old->refs = std::min(old->refs, s.held);
  for (auto& old : r)
    if (old->refs == 0) drop(old);
  r.erase(std::remove(r.begin(), r.end(), nullptr), r.end());
}

void dnscache::lookup_checkin_hp(const char* key) {
  CONTRACT(key != nullptr);
  std::string k(key);
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = hosts_.find(k);
  CONTRACT(it != hosts_.end());
  release(it->second, nullptr);
}

void dnscache::lookup_checkin(const char* host, int port) {
  CONTRACT(host != nullptr);
  lookup_checkin(host, std::to_string(port).c_str());
}

void dnscache::lookup_checkin(const char* host) {
  lookup_checkin(host, static_cast<const char*>(nullptr));
}

void dnscache::lookup_checkin(const char* host, const char* service) {
  CONTRACT(host != nullptr);
  lookup_checkin_hp(make_key(host, service).c_str());
}

void dnscache::lookup_checkin(const addrinfo* addresses) {
  CONTRACT(addresses != nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_addresses_.find(addresses);
  CONTRACT(it != by_addresses_.end());
  release(*it->second.s, it->second.e);
}

void dnscache::purge_locked(bool expired_only) {
  steady::time_point now = clock();
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    slot& s = it->second;
    if (s.held == 0 && (!expired_only || now >= s.current->expiry)) {
      drop(s.current);
      it = hosts_.erase(it);
    } else {
      ++it;
    }
  }
}

void dnscache::purge(bool expired_only) {
  std::lock_guard<std::mutex> lock(mutex_);
  purge_locked(expired_only);
}

void dnscache::purge() { purge(false); }

void dnscache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  hosts_.clear();
  by_addresses_.clear();
  lookups_ = 0;
}

int64_t dnscache::lookups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lookups_;
}

int dnscache::references(const char* host, const char* service) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = hosts_.find(make_key(host, service));
  return it == hosts_.end() ? 0 : it->second.held;
}

size_t dnscache::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& kv : hosts_) n += 1 + kv.second.retired.size();
  return n;
}
