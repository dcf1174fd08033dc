// The accounting queue: requests from the listeners wait here until a RADIUS server
// acknowledges them, their listener's retries are used up or the listener is removed. One
// thread sends them, one at a time, with a pause that grows by 25 s up to 300 s.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/threads.h"
#include "tarvix/tarvix.h"

namespace {

constexpr int ACCT_DELAY_TIME = 41;
constexpr int INTERVAL_STEP = 25;  // seconds added after each failed try
constexpr int INTERVAL_MAX = 300;

}  // namespace

void noacct(void* entry) {
  CONTRACT(entry != nullptr);
  acctq_entry* e = static_cast<acctq_entry*>(entry);
  vp_free(e->list);
  delete e;
}

const char* tarvix::lkey2prof(const char* key) {
  const char* colon = key ? strchr(key, ':') : nullptr;
  CONTRACT(colon != nullptr);
  return colon + 1;
}

int tarvix::acctq_add(const char* lprof, aaContext* aa, VALUE_PAIR* extra) {
  CONTRACT(lprof != nullptr && aa != nullptr);
  std::unique_ptr<acctq_entry> e(new (std::nothrow) acctq_entry{});
  if (!e) {
    listener_status(lprof, "Out of memory", LISTEN_STATUS_ERROR, nullptr, 0, -1, 0);
    return -1;
  }
  e->created = e->lasttry = clock();
  char prof[TV_NAME_MAX + 1];
  {
    std::lock_guard<std::mutex> hold(listeners_lock);
    const listener* l = listeners.find(lprof);
    if (!l) return -1;
    memcpy(prof, l->profile, sizeof prof);
  }
  VALUE_PAIR* list = profile2vp(prof, aa);
  // Where `extra` hangs, so that a refused request hands it back to the caller untouched.
  VALUE_PAIR** join = &list;
  while (*join) join = &(*join)->next;
  *join = extra;
  e->list = list;
  if (!list) {
    listener_status(lprof, "Request contains no attributes", LISTEN_STATUS_ERROR, nullptr, 0, -1,
                    0);
    return -1;
  }
  const char* refused = nullptr;
  char why[TV_MESSAGE_MAX + 1];
  {
    std::lock_guard<std::mutex> hold(acctq_lock);
    if (acctq.count() >= acctq_max) {
      snprintf(why, sizeof why,
               "Accounting queue full (%d requests): request of listener '%.128s' refused",
               acctq_max, lprof);
      refused = why;
    } else {
      char key[TV_NAME_MAX + 24];
      snprintf(key, sizeof key, "%d:%s", ++acctq_counter, lprof);
      if (aa_set(acctq.raw(), key, e.get(), AA_COPYKEY | AA_OWNVAL) < 0)
        refused = "Out of memory";
      else
        e.release();  // the queue's now
    }
  }
  if (refused) {
    *join = nullptr;
    noacct(e.release());
    if (refused == why) log(why);
    listener_status(lprof, refused, LISTEN_STATUS_ERROR, nullptr, 0, -1, 0);
    return -1;
  }
  listener_status(lprof, "", LISTEN_STATUS_OK, nullptr, 0, -1, 1);
  event_signal(acctq_event);
  return 0;
}

int tarvix::run_acctq() {
  {
    std::lock_guard<std::mutex> hold(acctq_lock);
    if (acctq_running == 1) {
      event_signal(acctq_event);
      return -1;
    }
    acctq_stop = 0;
    acctq_running = 1;
  }
  return acctq_loop();
}

int tarvix::acctq_loop() {
  while (true) {
    const int queued = acctq_pass();
    if (acctq_stop == 1) break;
    event_wait(acctq_event, queued > 0 ? acctq_period_ms : -1);
    if (acctq_stop == 1) break;
  }
  acctq_stop = 1;
  event_signal(acctq_event);
  // The last touch of the object: once it reads 0 the destructor may free the event.
  acctq_running = 0;
  return 0;
}

void tarvix::stop_acctq() {
  while (true) {
    {
      std::lock_guard<std::mutex> hold(acctq_lock);
      acctq_stop = 1;
    }
    event_signal(acctq_event);
    if (acctq_running != 1) return;
    event_wait(acctq_event, 50);
  }
}

void tarvix::acct_delay(acctq_entry* e, int64_t now) {
  if (now <= e->created) return;
  const uint32_t delay = static_cast<uint32_t>(now - e->created);
  if (VALUE_PAIR* vp = radclient::vp_find(e->list, 0, ACCT_DELAY_TIME))
    vp->value.integer = delay;
  else
    rc->vp_append_num(e->list, 0, ACCT_DELAY_TIME, delay);
}

int tarvix::acctq_pass() {
  std::vector<std::pair<std::string, acctq_entry*>> due;
  {
    const int64_t now = clock();
    std::lock_guard<std::mutex> hold(acctq_lock);
    acctq.each([&](const char* key, acctq_entry& e) {
      if (e.attempts == 0 || now > e.lasttry + e.interval) due.emplace_back(key, &e);
    });
  }
  for (auto& [key, e] : due) {
    const int64_t now = clock();
    const char* name = lkey2prof(key.c_str());
    char host[TV_HOST_MAX + 1] = "";
    bool sendable = false;
    {
      std::lock_guard<std::mutex> hold(listeners_lock);
      if (const listener* l = listeners.find(name)) {
        memcpy(host, l->hostname, sizeof host);
        sendable = e->attempts <= l->retries;
      }
    }
    acct_delay(e, now);
    if (!sendable) {
      {
        std::lock_guard<std::mutex> hold(acctq_lock);
        acctq.erase(key.c_str());
      }
      listener_status(name, nullptr, 0, nullptr, 0, -1, -1);
      continue;
    }
    RA_RESPONSE* r = rc->acct(host[0] ? host : nullptr, nullptr, e->list);
    if (!r) {
      listener_status(name, nullptr, 0, "Out of memory", LISTEN_STATUS_ERROR, -1, 0);
      continue;
    }
    if (r->result == RA_RESULT_ACCEPT) {
      listener_status(name, nullptr, 0, "", LISTEN_STATUS_OK, static_cast<int>(r->elapsed), -1);
      std::lock_guard<std::mutex> hold(acctq_lock);
      acctq.erase(key.c_str());
    } else {
      // An error counts as a try like a time-out: a request that can never be sent (no such
      // server, a list that cannot be encoded) ends after its retries instead of being sent
      // every pass for as long as the listener lives.
      e->attempts++;
      e->lasttry = now;
      e->interval = std::min(e->interval + INTERVAL_STEP, INTERVAL_MAX);
      if (r->result == RA_RESULT_NORESPONSE)
        listener_status(name, nullptr, 0, "Acct Timeout", LISTEN_STATUS_TIMEOUT, -1, 0);
      else
        listener_status(name, nullptr, 0, r->message ? r->message : "", LISTEN_STATUS_ERROR, -1, 0);
    }
    radclient::noresponse(r);
  }
  std::lock_guard<std::mutex> hold(acctq_lock);
  return acctq.count();
}
