// Server monitors: one pass checks every due monitor with a request from its profile, moves
// it between UP, failing and DOWN, and mails the DOWN notice once per outage and the UP
// notice after it. A notice the smart host cannot take for now (a 4xx reply, no connection,
// no smart host set) is kept and mailed, in order, at a later check once mail works, so an
// outage that ends before the mail server is back is still reported. One it refuses for good
// (a 5xx reply) is dropped, told on the monitor and in the log, so that it does not hold up
// the monitor's later notices. Requests and mail run with no mutex held; results go back into
// the record that still carries the monitor's name.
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

// Notices kept per monitor while mail fails; past this the oldest go.
constexpr size_t NOTICES_KEPT = 100;

// An address without '@' names nobody: its notices count as sent, and no mail is made.
bool nobody_to_tell(const char* to) { return strchr(to, '@') == nullptr; }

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
  CONTRACT(stopflag != nullptr);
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
      scoreboards.done();
    } catch (const std::bad_alloc&) {
      scoreboards.done();
      return -1;
    }
    // The notices of a deleted monitor have nobody left to go to.
    for (auto kept = unsent_.begin(); kept != unsent_.end();)
      kept = scoreboards.find(kept->first.c_str()) ? std::next(kept) : unsent_.erase(kept);
    for (auto gone = refused_.begin(); gone != refused_.end();)
      gone = scoreboards.find(gone->first.c_str()) ? std::next(gone) : refused_.erase(gone);
  }
  for (auto& [name, copy] : work) {
    if (*stopflag) break;
    try {
      check_monitor(name.c_str(), copy);
    } catch (const std::bad_alloc&) {
      // This monitor is skipped in this pass; the next pass tries again.
    }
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
  show_refusal(name, *m);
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
    mail = reported_down(name, *m);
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
    mail = m->status == MONITOR_DOWN && since(now, m->lastack) > m->timeout_notify &&
           !reported_down(name, *m);
  }
  if (mail && !issue_notice(name, copy, hold)) return;
  send_kept(name, hold);
}

// What the monitor's newest notice says, kept or settled: true for DOWN. The next notice due
// is the other state, so a check never writes one that is already owed, however long mail
// keeps failing, and each outage gives one DOWN and one UP notice.
bool tarvix::reported_down(const char* name, const scoreboard& m) const {
  auto kept = unsent_.find(name);
  if (kept != unsent_.end() && !kept->second.empty()) return kept->second.back().down;
  return m.notified != 0;
}

// Written from the record as it is now and kept until the smart host takes it (at once when
// there is nobody to tell). False when it could not be written (tried again at the next
// check) or the monitor went.
bool tarvix::issue_notice(const char* name, scoreboard& copy, std::unique_lock<std::mutex>& hold) {
  copy = *scoreboards.find(name);
  hold.unlock();
  notice n;
  const bool written = render_notice(copy, name, n);
  hold.lock();
  if (!written || !scoreboards.find(name)) return false;
  std::vector<notice>& kept = unsent_[name];
  if (kept.size() >= NOTICES_KEPT) kept.erase(kept.begin());
  kept.push_back(std::move(n));
  return true;
}

void tarvix::send_kept(const char* name, std::unique_lock<std::mutex>& hold) {
  auto found = unsent_.find(name);
  if (found == unsent_.end()) return;
  std::vector<notice> queue = std::move(found->second);
  unsent_.erase(found);
  // The address the monitor has now, not the one it had when the notice fell due: changing
  // it is how a user redirects notices that cannot reach the old one.
  const scoreboard* current = scoreboards.find(name);
  const std::string to = current ? current->email : "";
  hold.unlock();
  size_t settled = 0;  // mailed, or refused for good and dropped
  std::string error, refusal;
  for (; settled < queue.size(); settled++) {
    const notice_outcome how = send_notice(queue[settled], to, error);
    if (how == notice_outcome::kept) break;
    refusal.clear();
    if (how == notice_outcome::refused) refusal = drop_refused(name, queue[settled], to, error);
  }
  hold.lock();
  scoreboard* m = scoreboards.find(name);
  if (m && settled > 0) {
    // `notified` tells what the last notice settled reported: a refused DOWN notice is not
    // written again at every check of the same outage.
    m->notified = queue[settled - 1].down ? 1 : 0;
    if (refusal.empty()) {
      refused_.erase(name);
    } else {
      refused_[name] = {to, refusal};
      show_refusal(name, *m);
    }
  }
  // A monitor deleted while they were mailed took its notices with it.
  if (settled == queue.size() || !m) return;
  // Kept in front of any notice that fell due meanwhile.
  std::vector<notice>& kept = unsent_[name];
  kept.insert(kept.begin(), std::make_move_iterator(queue.begin() + static_cast<long>(settled)),
              std::make_move_iterator(queue.end()));
  if (!error.empty()) strncopy(m->message, error.c_str(), sizeof m->message);
}

void tarvix::forget_notices(const char* name) {
  unsent_.erase(name);
  refused_.erase(name);
}

// Logs the refused notice and gives the text the monitor shows for it.
std::string tarvix::drop_refused(const char* name, const notice& n, const std::string& to,
                                 const std::string& answer) {
  const char* kind = n.down ? "DOWN" : "UP";
  const std::string line = std::string("Monitor ") + name + ": the mail server refused the " +
                           kind + " notice \"" + n.subject + "\" to " + to + " (" + answer +
                           "); it is dropped";
  log(line.c_str());
  return std::string(kind) + " notice to " + to + " refused by the mail server (" + answer +
         ") and dropped";
}

// A notice refused for good stays the monitor's last error, beside the answer of each check,
// until a later notice is mailed or the address it was refused for is changed.
void tarvix::show_refusal(const char* name, scoreboard& m) {
  auto found = refused_.find(name);
  if (found == refused_.end()) return;
  if (found->second.to != m.email) {
    refused_.erase(found);
    return;
  }
  const std::string& why = found->second.text;
  const std::string text = m.message[0] ? std::string(m.message) + "; " + why : why;
  strncopy(m.message, text.c_str(), sizeof m.message);
}

void tarvix::log_unsent() {
  std::lock_guard<std::mutex> hold(monitors_lock);
  for (const auto& [name, kept] : unsent_)
    for (const notice& n : kept) {
      const std::string line = "Monitor " + name + ": " + (n.down ? "DOWN" : "UP") +
                               " notice not sent before the stop: \"" + n.subject + "\"";
      log(line.c_str());
    }
  unsent_.clear();
}

bool tarvix::render_notice(const scoreboard& m, const char* name, notice& out) {
  setting subject;
  reg->get("tvmailsubject", subject.text);
  const bool down = m.status == MONITOR_DOWN;
  const char* status = m.status == MONITOR_UP ? "UP" : down ? "DOWN" : "Unknown";
  aaContext* values = aa_new(AA_NOCASE);
  if (!values) return false;
  aa_set(values, "name", name, AA_COPYVAL);
  aa_set(values, "server", m.hostname, AA_COPYVAL);
  aa_set(values, "status", status, AA_COPYVAL);
  aa_set(values, "profile", m.profile, AA_COPYVAL);
  char when[DATETEXT_SIZE];
  if (time2string(m.lastack, when, dateformat, static_cast<char>(datesep), TM_24))
    aa_set(values, "lastack", when, AA_COPYVAL);
  heap_text subj{keysub(subject.get() ? subject.get() : DEFAULT_SUBJECT, values)};
  heap_text body{keysub(down ? BODY_DOWN : BODY_UP, values)};
  aa_free(values);
  if (!subj.text || !body.text) return false;
  out.down = down;
  out.subject = subj.text;
  out.body = body.text;
  return true;
}

// The smart host and the sender are read at each try: mending them is what makes mail work.
tarvix::notice_outcome tarvix::send_notice(const notice& n, const std::string& to,
                                           std::string& error) {
  if (nobody_to_tell(to.c_str())) return notice_outcome::mailed;
  setting smtp, login, password, from;
  reg->get("tvsmtp", smtp.text);
  reg->get("tvsmtplogin", login.text);
  reg->getcrypt("tvsmtppassword", password.text);
  reg->get("tvmailfrom", from.text);
  mail_message mail;
  mail.from = from.get() ? from.get() : to.c_str();
  mail.to = to.c_str();
  mail.subject = n.subject.c_str();
  mail.text = n.body.c_str();
  const mail_account account{smtp.get(), login.get(), password.get()};
  std::string reply;
  bool refused = false;
  const int code = sendmail(mail, account, reply, &refused);
  if (code < 400) return notice_outcome::mailed;  // codes from 400 are refusals and failures
  error = reply;
  if (!refused) return notice_outcome::kept;
  error = std::to_string(code) + (error.empty() ? "" : " ") + error;
  return notice_outcome::refused;
}

int tarvix::mail_notice(scoreboard* copy, const char* name) {
  CONTRACT(copy != nullptr && name != nullptr);
  if (nobody_to_tell(copy->email)) return 0;
  notice n;
  if (!render_notice(*copy, name, n)) return -1;
  std::string error;
  if (send_notice(n, copy->email, error) == notice_outcome::mailed) return 0;
  if (!error.empty()) strncopy(copy->message, error.c_str(), sizeof copy->message);
  return -1;
}
