// The datasource monitor: one thread per pool that retests, with connections of its own, every
// data source listed in the failed-datasource table and marks its positions usable or not.
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dbpool/dbpool.h"
#include "dbpool/dbpool_internal.h"
#include "foundation/aacontext.h"
#include "foundation/threads.h"

namespace {
// SQL Server's "too many user connections": the server is there.
constexpr int REACHABLE_NATIVE = 17809;

// The monitor's own connection record for one data source: it connects as a query's connection
// does (the driver's setup and the pool's own), so that a source is called usable only when a
// query's connect would come through too.
void freetest(void* p) { db_free(static_cast<dbconn*>(p)); }
}  // namespace

int dbpool::startmonitor(bool wait, monitor_callback cb, void* user) {
  {
    std::lock_guard<std::mutex> lock(failedmutex);
    if (monitorrunning || !failed) return 1;
    monitorstop = false;
    monitorrunning = true;
    // With nothing listed the monitor runs no pass until something fails: nothing to wait for.
    firstpass = wait && aa_count(failed) > 0;
    callback = cb;
    callbackuser = user;
  }
  if (thread_start(nullptr, monitor_entry, this) != 0) {
    std::lock_guard<std::mutex> lock(failedmutex);
    monitorrunning = false;
    firstpass = false;
    return -1;
  }
  while (firstpass) event_wait(poolevent, 100);
  return 0;
}

int dbpool::startmonitor(bool wait) { return startmonitor(wait, nullptr, nullptr); }

void dbpool::stopmonitor() {
  monitorstop = true;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(failedmutex);
      if (!monitorrunning) return;
    }
    event_signal(poolevent);
    event_wait(poolevent, 100);
  }
}

void* dbpool::monitor_entry(void* arg) {
  static_cast<dbpool*>(arg)->monitorloop();
  return nullptr;
}

void dbpool::monitorloop() {
  aaContext* work = nullptr;   // name -> first connection record with that name
  aaContext* tests = nullptr;  // name -> testconn
  while (!monitorstop) {
    if (!work) work = aa_new(AA_NOCASE | AA_NOSHRINK);
    if (!tests) tests = aa_create(freetest, AA_NOCASE | AA_NOSHRINK);
    if (!work || !tests) {
      sleep(1);
      continue;
    }
    bool empty;
    {
      std::lock_guard<std::mutex> lock(failedmutex);
      empty = aa_count(failed) == 0;
    }
    if (empty) {
      firstpass = false;
      event_wait(poolevent, -1);
      continue;
    }
    for (const dbconn* c : listed(work)) {
      if (monitorstop) break;
      testdsn(*c, tests);
    }
    if (callback) callback(this, callbackuser);
    if (firstpass) {
      firstpass = false;
      event_signal(poolevent);
    }
    bool pending;
    {
      std::lock_guard<std::mutex> lock(failedmutex);
      pending = aa_count(failed) > 0;
    }
    // Also after the first pass: a pool released right after it (the settings validation) must
    // not wait for another connect to a host that does not answer.
    if (pending) monitorpause(2000);
    aa_clear(work);
  }
  aa_free(work);
  aa_free(tests);
  event_signal(poolevent);
  // The last touch of the pool: once the flag is down the pool may be freed.
  std::lock_guard<std::mutex> lock(failedmutex);
  monitorrunning = false;
}

// Waits until the time is up, the monitor is told to stop, or a query lists a failed data
// source; the pool event alone is no reason to end it (the monitor's own first-pass signal, a
// signal meant for another waiter).
void dbpool::monitorpause(int ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(ms);
  const unsigned seen = listings.load();
  while (!monitorstop && listings.load() == seen) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return;
    event_wait(poolevent, static_cast<int>(left));
  }
}

// The first connection record of every data source that is listed as failed, pruning names that
// no position has any more.
std::vector<const dbconn*> dbpool::listed(aaContext* work) {
  {
    std::lock_guard<std::mutex> lock(poolmutex);
    for (auto& c : pool)
      if (c) aa_set(work, c->dsn.c_str(), c.get(), AA_KEEP);
  }
  std::vector<const dbconn*> out;
  std::lock_guard<std::mutex> lock(failedmutex);
  std::vector<std::string> gone;
  void* v;
  aa_first(failed, nullptr);
  for (char* name; (name = aa_next(failed, &v)) != nullptr;)
    if (!aa_get(work, name)) gone.emplace_back(name);
  aa_done(failed);
  for (const auto& name : gone) aa_del(failed, name.c_str());
  aa_first(work, nullptr);
  for (char* name; (name = aa_next(work, &v)) != nullptr;)
    if (aa_get(failed, name)) out.push_back(static_cast<const dbconn*>(v));
  aa_done(work);
  return out;
}

void dbpool::testdsn(const dbconn& c, aaContext* tests) {
  auto* t = static_cast<dbconn*>(aa_get(tests, c.dsn.c_str()));
  if (!t) {
    std::unique_ptr<dbconn> made;
    try {
      made = db_newconn(c.dsn, c.hasuser ? c.user.c_str() : nullptr,
                        c.haspassword ? c.password.c_str() : nullptr);
    } catch (const std::bad_alloc&) {
    }
    if (!made || aa_set(tests, c.dsn.c_str(), made.get(), AA_COPYKEY | AA_OWNVAL) < 0) return;
    t = made.release();
  }
  // A test connect that passed its deadline still runs: the name keeps its failure until it
  // returns, and no further thread is tied up for it meanwhile.
  if (t->pending || db_setaside() >= DB_SETASIDE_LIMIT) return;
  t->cut = false;  // its session was dropped by its own thread
  t->clearmessage();
  t->native = 0;
  // Not listed as a query's failure: the monitor records its own verdict below.
  connectstep(*t, 0, false);
  bool reachable = t->connected || t->native == REACHABLE_NATIVE;
  std::string message;
  if (t->connected && !t->cut)
    t->dropdriver();
  else
    message = t->hasmsg ? t->lastmsg : "[DB Pool] SQLError Failed";
  t->connected = false;
  markdsn(reachable, c.dsn.c_str());
  std::lock_guard<std::mutex> lock(failedmutex);
  if (reachable)
    aa_del(failed, c.dsn.c_str());
  else
    aa_replace(failed, c.dsn.c_str(), message.c_str(), AA_COPYVAL);
}

void dbpool::markdsn(bool valid, const char* name) {
  std::lock_guard<std::mutex> lock(poolmutex);
  for (int i = 0; i < total; i++)
    if (pool[i] && (!name || strcasecmp(pool[i]->dsn.c_str(), name) == 0)) slots[i]->valid = valid;
}

aaContext* dbpool::groupstatus(int group) {
  if (group < 0 || group >= groups) return nullptr;
  struct position {
    std::string name;
    bool valid;
    int setaside;
  };
  std::vector<position> positions;
  {
    std::lock_guard<std::mutex> lock(poolmutex);
    const int size = dbgroupinfo[group]->size.load(std::memory_order_acquire);
    for (int p = 0; p < size; p++) {
      const int index = group * dbmaxgroupconns + p;
      if (pool[index] && !pool[index]->dsn.empty())
        positions.push_back({pool[index]->dsn, slots[index]->valid, 0});
    }
    // Positions waiting for a server that stopped answering, counted per data source.
    for (int p = 0; p < size; p++) {
      const int index = group * dbmaxgroupconns + p;
      if (!pool[index] || !pool[index]->pending) continue;
      for (auto& q : positions)
        if (strcasecmp(q.name.c_str(), pool[index]->dsn.c_str()) == 0) {
          q.setaside++;
          break;
        }
    }
  }
  aaContext* status = aa_new(AA_NOCASE);
  if (!status) return nullptr;
  std::lock_guard<std::mutex> lock(failedmutex);
  for (const auto& [name, valid, setaside] : positions) {
    std::string text = "OK";
    if (!valid) {
      const char* listed =
          failed ? static_cast<const char*>(aa_get(failed, name.c_str())) : nullptr;
      text = listed ? listed : "Marked invalid";
    }
    if (setaside > 0)
      text += "; " + std::to_string(setaside) + (setaside == 1 ? " connection" : " connections") +
              " set aside until the server answers";
    if (aa_set(status, name.c_str(), text.c_str(), AA_COPYKEY | AA_COPYVAL | AA_KEEP) < 0) {
      aa_free(status);
      return nullptr;
    }
  }
  return status;
}

bool dbpool::grouponline(int group) {
  if (group < 0 || group >= groups) return false;
  const int size = dbgroupinfo[group]->size.load(std::memory_order_acquire);
  for (int p = 0; p < size; p++)
    if (slots[group * dbmaxgroupconns + p]->valid) return true;
  return false;
}
