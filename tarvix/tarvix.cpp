// The application object's life (construction, loading, destruction), its error text and
// the accounting listeners' records.
#include "tarvix/tarvix.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/files.h"
#include "foundation/registry.h"
#include "foundation/strutil.h"
#include "foundation/text_exception.h"
#include "foundation/threads.h"
#include "tarvix/httpget.h"
#include "tarvix/tvform.h"

namespace {

int64_t monotonic_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

}  // namespace

profile::~profile() { aa_free(variables); }

listener::~listener() {
  if (event) {
    noacct_listenmain(this);
    event_noinit(event);
  }
  delete stream;
}

void* tarvix_acctq_main(void* arg) {
  static_cast<tarvix*>(arg)->acctq_loop();
  return nullptr;
}

tarvix::tarvix(bool loadonly, registry* settings, bool threads,
               std::function<void(const char*)> logger) {
  CONTRACT(settings != nullptr);
  reg = settings;
  threads_ = threads;
  clock = monotonic_seconds;
  log = logger ? std::move(logger) : [](const char* line) { fprintf(stderr, "%s\n", line); };
  try {
    if (event_init(&acctq_event) != 0) throw text_exception("Out of memory");
    rc = radclient::create();
    if (!rc) throw text_exception("Out of memory");
    rc->dict_builtin();
    find_datadir();
    load_settings();
    reg->get("tvacctqmax", acctq_max);
    load_dictionary(loadonly);
    // Ordered tables: the data files are rewritten in the order they were read, so an
    // unchanged configuration rewrites to the same bytes.
    if (!profiles.create(AA_NOCASE | AA_ORDERED) || !servers.create(AA_NOCASE | AA_ORDERED) ||
        !listeners.create(AA_NOCASE | AA_ORDERED) || !scoreboards.create(AA_NOCASE | AA_ORDERED) ||
        !acctq.create(AA_NOCASE))
      throw text_exception("Out of memory");
    if (read_config() != 0) {
      throw text_exception(get_error().substr(0, 1024));
    }
    if (!loadonly && threads) {
      // Claimed before the start so that a destruction right after waits for the thread.
      acctq_running = 1;
      if (thread_start(nullptr, tarvix_acctq_main, this) != 0) {
        acctq_running = 0;
        throw text_exception("Acct Queue thread failed to start");
      }
      acctq_thread_ = true;
    }
  } catch (...) {
    destroy();
    throw;
  }
}

tarvix::~tarvix() { destroy(); }

// A dictionary file that fails to load changes nothing: the built-in dictionary stays in use
// and the operator reads why (the line) in the log, unless the object is load-only, whose
// callers want the failure itself. A data directory without the file has nothing to load.
void tarvix::load_dictionary(bool loadonly) {
  if (!datadir) return;
  std::unique_ptr<char, void (*)(void*)> path(pathjoin(datadir, "dictionary"), free);
  if (!path || !fileexists(path.get())) return;
  if (rc->dict_add(path.get()) == 0) return;
  const char* why = rc->get_error();
  text_exception failure =
      text_exception::format("Error loading dictionary: %.768s", why ? why : "");
  if (loadonly) throw failure;
  log(failure.what());
}

void tarvix::destroy() {
  log_unsent();
  if (acctq_thread_) stop_acctq();
  acctq_thread_ = false;
  if (listeners) {
    {
      std::lock_guard<std::mutex> hold(listeners_lock);
      listeners.clear();  // unlinks every listener through nolistener
    }
    // The threads may still look their names up until they have stopped: the table stays.
    reap_listeners();
    listeners.reset();
  }
  profiles.reset();
  servers.reset();
  scoreboards.reset();
  acctq.reset();
  delete rc;
  rc = nullptr;
  event_noinit(acctq_event);
  acctq_event = nullptr;
  if (datadir) registry::free(datadir);
  datadir = nullptr;
  free(error);
  error = nullptr;
}

std::string tarvix::get_error() {
  std::lock_guard<std::mutex> hold(error_lock);
  return error ? error : "";
}

int tarvix::set_error(const char* text) {
  std::lock_guard<std::mutex> hold(error_lock);
  return strassign(text, &error);
}

int tarvix::listener_status(const char* name, const char* listmsg, unsigned int liststatus,
                            const char* acctmsg, unsigned int acctstatus, int resptime, int delta) {
  std::lock_guard<std::mutex> hold(listeners_lock);
  listener* l = listeners.find(name);
  if (!l) return -1;
  if (delta > 0) {
    l->total += delta;
    l->pending += delta;
  } else if (delta < 0) {
    l->pending += delta;
    if (resptime >= 0) {
      l->resptime = static_cast<unsigned int>(resptime);
      l->avgresp = static_cast<unsigned int>((uint64_t(l->resptime) + l->avgresp) / 2);
      l->lastresp = time(nullptr);
    }
  }
  if (l->pending < 0) l->pending = 0;
  if (liststatus) l->liststatus = liststatus;
  if (acctstatus) l->acctstatus = acctstatus;
  if (listmsg) strncopy(l->listmsg, listmsg, sizeof l->listmsg);
  if (acctmsg) strncopy(l->acctmsg, acctmsg, sizeof l->acctmsg);
  return 0;
}

int tarvix::set_listener(aaContext* form) {
  CONTRACT(form != nullptr);
  const char* name = tvform::field(form, "name");
  if (!name) return -1;
  const char* action = tvform::field(form, "action");
  const bool remove = action && strcasecmp(action, "delete") == 0;
  if (!remove &&
      !storable_fields(form, "Listener", {"name", "hostname", "profile", "ipaddr", "login"}))
    return -1;
  int result;
  {
    secrets_replaced replaced(*this);
    result = set_listener_locked(form, name, replaced);
  }
  reap_listeners();
  return result;
}

int tarvix::set_listener_locked(aaContext* form, const char* name, secrets_replaced& replaced) {
  std::unique_lock<std::mutex> hold(listeners_lock);
  listener* l = listeners.find(name);
  const char* action = tvform::field(form, "action");
  if (action && strcasecmp(action, "delete") == 0) {
    if (l) replaced.note(l->password, nullptr);
    listeners.erase(name);  // nolistener unlinks it; the caller stops it
    return 0;
  }
  const bool fresh = l == nullptr;
  if (const char* password = tvform::secret_field(form, "password"); l && password)
    replaced.note(l->password, password);
  std::unique_ptr<listener> made;
  if (fresh) {
    made.reset(new (std::nothrow) listener{});
    if (!(l = made.get())) return -1;
    l->acctstatus = LISTEN_STATUS_OK;
    l->liststatus = LISTEN_STATUS_OK;
    if (event_init(&l->event) != 0) return -1;
  }
  tvform::number(form, "type", l->type);
  tvform::number(form, "keepalive", l->keepalive);
  tvform::number(form, "port", l->port);
  tvform::number(form, "retries", l->retries);
  strncopy(l->name, name, sizeof l->name);
  tvform::present(form, "hostname", l->hostname, sizeof l->hostname);
  tvform::present(form, "profile", l->profile, sizeof l->profile);
  tvform::present(form, "ipaddr", l->ipaddr, sizeof l->ipaddr);
  tvform::present(form, "login", l->login, sizeof l->login);
  tvform::present(form, "password", l->password, sizeof l->password, true);
  if (!fresh) {
    event_signal(l->event);
    return 0;
  }
  if (!listeners.insert(name, made.release())) return -1;  // nolistener has it; no owner yet
  // Only now, so that a record the table refused is freed at once instead of retired.
  l->owner = this;
  if (!threads_) return 0;  // kept for its settings; nothing is listening
  // Running is set before the thread starts so that a stop issued at once still waits for it.
  l->running = 1;
  if (thread_start(&l->thread, acct_listenmain, l) != 0) {
    l->running = 0;
    listeners.erase(name);
    return -1;
  }
  return 0;
}

void nolistener(void* entry) {
  listener* l = static_cast<listener*>(entry);
  if (l->owner) {
    l->owner->listeners_retired.push_back(l);
    return;
  }
  delete l;
}

void tarvix::reap_listeners() {
  std::vector<listener*> gone;
  {
    std::lock_guard<std::mutex> hold(listeners_lock);
    gone.swap(listeners_retired);
  }
  for (listener* l : gone) delete l;
}
