// Server monitors: one pass checks every due monitor with a request from its profile, moves
// it between UP, failing and DOWN, and mails the DOWN notice once per outage and the UP
// notice after it. Requests and mail run with no mutex held; results go back into the record
// that still carries the monitor's name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/keysub.h"
#include "foundation/registry.h"
#include "foundation/strutil.h"
#include "tarvix/dateformat.h"
#include "tarvix/sendmail.h"
#include "tarvix/tarvix.h"

namespace {

// Up and down seconds are halved past this sum, so older history weighs less.
constexpr uint32_t HISTORY_MAX = 345600;

const char DEFAULT_SUBJECT[] = "[TARVIX] $name is $status";
const char BODY_UP[] = "Status: $status\nServer: $server\nProfile: $profile";
const char BODY_DOWN[] =
    "Status: $status\nLast contact: $lastack\nServer: $server\nProfile: $profile";

// Durations are 32-bit differences of the wall clock.
int32_t since(time_t now, time_t then) { return static_cast<int32_t>(now - then); }

struct setting {
  char* text = nullptr;
  ~setting() { registry::free(text); }
  const char* get() const { return text; }
};

struct heap_text {
  char* text = nullptr;
  ~heap_text() { free(text); }
};

bool due(const scoreboard* m, time_t now) {
  const int interval = m->status == MONITOR_DOWN ? m->chkinterval_down : m->chkinterval_normal;
  return since(now, m->lastcheck) > interval;
}

}  // namespace

int tarvix::check_monitors(const std::atomic<bool>* stopflag) {
  CONTRACT("tarvix", stopflag != nullptr);
  std::vector<std::pair<std::string, scoreboard>> work;
  {
    std::lock_guard<std::mutex> hold(monitors_lock);
    const time_t now = time(nullptr);
    try {
      scoreboards.first();
      scoreboard* m;
      while (const char* name = scoreboards.next(m)) {
        if (!due(m, now)) continue;
        if (!m->hostname[0]) {
          m->status = MONITOR_UNKNOWN;
          continue;
        }
        work.emplace_back(name, *m);
      }
      aa_done(scoreboards);
    } catch (const std::bad_alloc&) {
      aa_done(scoreboards);
      return -1;
    }
  }
  for (auto& [name, copy] : work) {
    if (*stopflag) break;
    check_monitor(name.c_str(), copy);
  }
  return 0;
}

RA_RESPONSE* tarvix::monitor_request(const scoreboard& m) {
  unsigned int role = 0, method = PROFILE_AUTH_PAP;
  bool found = false;
  {
    std::lock_guard<std::mutex> hold(profiles_lock);
    if (const profile* p = profiles.find(m.profile)) {
      role = p->role;
      method = p->authmethod;
      found = true;
    }
  }
  if (!found || (role != PROFILE_ROLE_AUTH && role != PROFILE_ROLE_ACCT)) return nullptr;
  VALUE_PAIR* list = profile2vp(m.profile, nullptr);
  RA_RESPONSE* r = role == PROFILE_ROLE_AUTH ? rc->auth(m.hostname, m.username, m.password,
                                                        static_cast<int>(method), list)
                                             : rc->acct(m.hostname, m.username, list);
  vp_free(list);
  return r;
}

void tarvix::check_monitor(const char* name, scoreboard& copy) {
  const time_t now = time(nullptr);
  RA_RESPONSE* r = monitor_request(copy);
  std::unique_lock<std::mutex> hold(monitors_lock);
  scoreboard* m = scoreboards.find(name);
  if (!m || !r) {
    if (m) m->status = MONITOR_UNKNOWN;
    hold.unlock();
    radclient::noresponse(r);
    return;
  }
  strncopy(m->message, r->message ? r->message : "", sizeof m->message);
  // A reject is an answer unless the monitor counts it as down.
  const bool failed =
      r->result != RA_RESULT_ACCEPT && (m->nakisdown || r->result != RA_RESULT_REJECT);
  const uint32_t elapsed = r->elapsed;
  radclient::noresponse(r);
  bool mail = false;
  if (!failed) {
    if (m->uptime + uint64_t(m->downtime) > HISTORY_MAX) {
      m->uptime /= 2;
      m->downtime /= 2;
    }
    if (m->status == MONITOR_DOWN)
      m->downtime += since(now, m->lastcheck);
    else
      m->uptime += since(now, m->lastcheck);
    m->status = MONITOR_UP;
    m->failures = 0;
    m->lastack = now;
    m->resptime = elapsed;
    m->avgresp =
        m->avgresp == 0 ? elapsed : static_cast<unsigned int>((uint64_t(m->avgresp) + elapsed) / 2);
    m->lastcheck = now;
    mail = m->notified != 0;
  } else {
    m->failures++;
    if (m->status < MONITOR_FAILING)
      m->status = MONITOR_FAILING;
    else if (m->status == MONITOR_DOWN)
      m->downtime += since(now, m->lastcheck);
    if (since(now, m->lastack) > m->timeout_down && m->status != MONITOR_DOWN) {
      m->status = MONITOR_DOWN;
      m->downtime += since(now, m->lastack);
    }
    m->lastcheck = now;
    mail = m->status == MONITOR_DOWN && since(now, m->lastack) > m->timeout_notify && !m->notified;
  }
  if (!mail) return;
  copy = *m;
  hold.unlock();
  const int sent = mail_notice(&copy, name);
  hold.lock();
  m = scoreboards.find(name);
  if (!m) return;
  if (sent != 0) {
    // Kept for the operator; the next check in the same state tries again.
    strncopy(m->message, copy.message, sizeof m->message);
  } else if (m->status == MONITOR_UP) {
    m->notified = 0;
  } else if (m->status == MONITOR_DOWN) {
    m->notified = 1;
  }
}

int tarvix::mail_notice(scoreboard* copy, const char* name) {
  CONTRACT("tarvix", copy != nullptr && name != nullptr);
  if (!strchr(copy->email, '@')) return 0;  // no recipient: counted as sent
  setting smtp, login, password, from, subject;
  reg->get("tvsmtp", smtp.text);
  reg->get("tvsmtplogin", login.text);
  reg->getcrypt("tvsmtppassword", password.text);
  reg->get("tvmailfrom", from.text);
  reg->get("tvmailsubject", subject.text);

  const bool down = copy->status == MONITOR_DOWN;
  const char* status = copy->status == MONITOR_UP ? "UP" : down ? "DOWN" : "Unknown";
  aaContext* values = aa_new(AA_NOCASE);
  if (!values) return -1;
  aa_set(values, "name", name, AA_COPYVAL);
  aa_set(values, "server", copy->hostname, AA_COPYVAL);
  aa_set(values, "status", status, AA_COPYVAL);
  aa_set(values, "profile", copy->profile, AA_COPYVAL);
  char when[DATETEXT_SIZE];
  if (time2string(copy->lastack, when, dateformat, static_cast<char>(datesep), TM_24))
    aa_set(values, "lastack", when, AA_COPYVAL);
  heap_text subj{keysub(subject.get() ? subject.get() : DEFAULT_SUBJECT, values)};
  heap_text body{keysub(down ? BODY_DOWN : BODY_UP, values)};
  aa_free(values);
  if (!subj.text || !body.text) return -1;

  char* reply = nullptr;
  const int code =
      sendmail(from.get() ? from.get() : copy->email, copy->email, nullptr, nullptr, subj.text,
               body.text, smtp.get(), login.get(), password.get(), false, reply);
  heap_text answer{reply};
  if (code < 400) return 0;  // codes from 400 are refusals and local failures
  if (answer.text) strncopy(copy->message, answer.text, sizeof copy->message);
  return -1;
}
