// The accounting listener of the Asterisk manager interface: one thread per listener logs in,
// reads the event stream and queues a RADIUS accounting request for every event of its
// profile's kind. Problems show as the listener's status; the thread retries on its own.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/strutil.h"
#include "foundation/threads.h"
#include "foundation/timeutil.h"
#include "tarvix/amiblock.h"
#include "tarvix/httpget.h"
#include "tarvix/tarvix.h"

namespace {

constexpr int AMI_DEFAULT_PORT = 5038;
constexpr int AMI_DEFAULT_KEEPALIVE = 120;  // seconds
constexpr int AMI_KEEPALIVE_MAX = 86400;    // seconds; keeps the wait in milliseconds in range
constexpr int AMI_CONNECT_TIMEOUT_MS = 15000;
constexpr int AMI_BACKOFF_MS = 5000;
constexpr int AMI_GREETING_MAX = 1023;
constexpr size_t AMI_LOGIN_REPLY_MAX = 4096;
constexpr size_t AMI_BUFFER = 32768;
constexpr size_t AMI_MIN_FREE = 8096;  // less room than this: the unfinished block is dropped

// The settings the thread works with, copied at each (re)connection.
struct ami_settings {
  char profile[TV_NAME_MAX + 1];
  char name[TV_NAME_MAX + 1];
  char login[TV_NAME_MAX + 1];
  char password[TV_PASSWORD_MAX + 1];
  char ipaddr[TV_HOST_MAX + 1];
  int port;
  int keepalive;

  void take(const listener* l) {
    memcpy(profile, l->profile, sizeof profile);
    memcpy(name, l->name, sizeof name);
    memcpy(login, l->login, sizeof login);
    memcpy(password, l->password, sizeof password);
    memcpy(ipaddr, l->ipaddr, sizeof ipaddr);
    port = l->port;
    keepalive = l->keepalive;
  }
  bool same(const listener* l) const {
    return strcmp(profile, l->profile) == 0 && strcmp(name, l->name) == 0 &&
           strcmp(login, l->login) == 0 && strcmp(password, l->password) == 0 &&
           strcmp(ipaddr, l->ipaddr) == 0 && port == l->port && keepalive == l->keepalive;
  }
};

class ami_session {
public:
  explicit ami_session(listener* l) : l_(l), owner_(l->owner) {}

  void run();

private:
  // Each returns an empty text on success, else the text for the listener's message.
  std::string check(char* event);
  std::string connect_and_login();
  std::string read_login_reply();
  // Reads events until a failure, a settings change or a stop.
  void read_events();
  bool process_block(const char* block, size_t length);

  void status(const char* msg, unsigned int state) {
    owner_->listener_status(l_->name, msg, state, nullptr, 0, -1, 0);
  }
  bool settings_changed() {
    std::lock_guard<std::mutex> hold(owner_->listeners_lock);
    return !raw_.same(l_);
  }

  listener* l_;
  tarvix* owner_;
  httpget* stream_ = nullptr;
  ami_settings raw_{};  // as stored, for noticing changes
  ami_settings use_{};  // with the defaults applied
  char event_[TV_ASTEVENT_MAX + 1] = "";
  std::string pending_;  // bytes received after the login reply
};

std::string ami_session::check(char* event) {
  {
    std::lock_guard<std::mutex> hold(owner_->listeners_lock);
    raw_.take(l_);
  }
  use_ = raw_;
  if (use_.port == 0) use_.port = AMI_DEFAULT_PORT;
  if (use_.keepalive <= 0) use_.keepalive = AMI_DEFAULT_KEEPALIVE;
  if (use_.keepalive > AMI_KEEPALIVE_MAX) use_.keepalive = AMI_KEEPALIVE_MAX;
  if (use_.port < 1 || use_.port > 65535) return "Asterisk API port not configured";
  if (!use_.name[0]) return "Listener profile name not specified";
  if (!use_.ipaddr[0]) return "Asterisk API server not configured";
  if (!use_.login[0] || !use_.password[0])
    return "Asterisk API username and or secret not configured";
  if (!use_.profile[0]) return "Request profile required for Asterisk accounting listener";
  std::lock_guard<std::mutex> hold(owner_->profiles_lock);
  const profile* p = owner_->profiles.find(use_.profile);
  if (!p) return "Configured profile does not exist";
  if (p->role != PROFILE_ROLE_LISTENER) return "Configured profile does not have an Asterisk role";
  if (!p->astevent[0]) return "Configured profile does not have an Asterisk event defined";
  memcpy(event, p->astevent, sizeof p->astevent);
  return std::string();
}

std::string ami_session::connect_and_login() {
  pending_.clear();
  if (stream_->stream_connect(use_.ipaddr, static_cast<unsigned short>(use_.port),
                              HG_TRANSPORT_TCP) != 0)
    return std::string("Failed to establish connection: ") +
           std::string(stream_->errortext()).substr(0, 512);
  stream_->settimeout(AMI_CONNECT_TIMEOUT_MS);
  char greeting[AMI_GREETING_MAX + 1];
  int count = 0;
  const int got = read(stream_, greeting, AMI_GREETING_MAX, '\r', count);
  if (got == HG_READ_TIMEOUT) return "Timeout establishing Asterisk API connection";
  if (got < 0) return stream_->errortext();
  greeting[count] = 0;
  if (count == 0 || !strstr(greeting, "Asterisk Call Manager")) return "Server is not Asterisk API";
  char login[400];
  const int n =
      snprintf(login, sizeof login, "Action: login\r\nUsername: %.128s\r\nSecret: %.128s\r\n\r\n",
               use_.login, use_.password);
  if (stream_->stream_write(login, n) != 0)
    return std::string("Write failure sending credentials: ") +
           std::string(stream_->errortext()).substr(0, 512);
  return read_login_reply();
}

// The reply is read to the end of its block: a reply that arrives in pieces is still one
// reply, and what follows it belongs to the event stream.
std::string ami_session::read_login_reply() {
  const uint32_t start = mstime();
  char buf[AMI_LOGIN_REPLY_MAX];
  while (ami_block_end(pending_.data(), pending_.size()) < 0 &&
         pending_.size() < AMI_LOGIN_REPLY_MAX) {
    const int64_t left = AMI_CONNECT_TIMEOUT_MS - int64_t(uint32_t(mstime() - start));
    if (left <= 0) return "Timeout awaiting credential response";
    stream_->settimeout(int(left));
    const int got = stream_->stream_read(buf, int(sizeof buf));
    if (got == HG_READ_TIMEOUT) return "Timeout awaiting credential response";
    if (got < 0) return stream_->errortext();
    if (got == 0) break;  // closed: judge what came
    pending_.append(buf, size_t(got));
  }
  // The greeting's line feed (and anything else before the reply) may lead.
  const long end = ami_block_end(pending_.data(), pending_.size());
  const std::string reply = end < 0 ? pending_ : pending_.substr(0, size_t(end));
  pending_.erase(0, end < 0 ? pending_.size() : size_t(end) + 4);
  if (reply.find("Response: Success") == std::string::npos)
    return "Asterisk API login failed, check username and secret";
  return std::string();
}

bool ami_session::process_block(const char* block, size_t length) {
  aaContext* vars = aa_new(AA_NOCASE);
  if (!vars || ami_block2aa(vars, block, length) != 0) {
    aa_free(vars);
    status("Out of memory", LISTEN_STATUS_ERROR);
    return false;
  }
  bool ok = true;
  const char* ev = static_cast<const char*>(aa_get(vars, "Event"));
  if (ev && strcasecmp(ev, event_) == 0) {
    int stored = aa_set(vars, "listenipaddress", use_.ipaddr, AA_COPYVAL);
    const char* context = static_cast<const char*>(aa_get(vars, "DestinationContext"));
    if (strcasecmp(event_, "Cdr") == 0 && context) {
      const char* source = static_cast<const char*>(aa_get(vars, "Source"));
      const char* destination = static_cast<const char*>(aa_get(vars, "Destination"));
      // Values are copied before any store: a store may move the table's entries.
      const std::string src = source ? source : "";
      const std::string dst = destination ? destination : "";
      if (strcasecmp(context, "from-internal") == 0 && source) {
        // An internal caller: the user is the calling extension.
        stored |= aa_set(vars, "listenusername", src.c_str(), AA_COPYVAL);
        stored |= aa_set(vars, "listencallerid", src.c_str(), AA_COPYVAL);
        stored |= aa_set(vars, "listendnis", dst.c_str(), AA_COPYVAL);
      } else if (destination) {
        // An incoming call: the user is the called extension.
        stored |= aa_set(vars, "listenusername", dst.c_str(), AA_COPYVAL);
        stored |= aa_set(vars, "listendnis", "INCOMING CALL", AA_COPYVAL);
        stored |= aa_set(vars, "listencallerid", src.c_str(), AA_COPYVAL);
      }
    }
    if (stored < 0) {
      status("Out of memory", LISTEN_STATUS_ERROR);
      ok = false;
    } else {
      ok = owner_->acctq_add(use_.name, vars, nullptr) == 0;
    }
  }
  aa_free(vars);
  return ok;
}

void ami_session::read_events() {
  std::string buffer;
  buffer.reserve(AMI_BUFFER);
  buffer.swap(pending_);
  char chunk[AMI_BUFFER];
  stream_->settimeout(use_.keepalive * 1000);
  for (bool first = true;; first = false) {
    // What followed the login reply is looked at before the first receive.
    if (!first || buffer.empty()) {
      const int got = stream_->stream_read(chunk, int(AMI_BUFFER - buffer.size()));
      if (got == HG_READ_TIMEOUT) {
        if (stream_->writestr("Action: ping\r\n\r\n") != 0) {
          status("Asterisk API connection (keepalive) failure", LISTEN_STATUS_ERROR);
          return;
        }
      } else if (got <= 0) {
        status("Asterisk API connection (read) failure", LISTEN_STATUS_ERROR);
        return;
      } else {
        buffer.append(chunk, size_t(got));
      }
    }
    bool ok = true;
    for (long end; ok && (end = ami_block_end(buffer.data(), buffer.size())) >= 0;) {
      ok = process_block(buffer.data(), size_t(end));
      buffer.erase(0, size_t(end) + 4);
    }
    if (!ok || l_->stop == 1 || settings_changed()) return;
    if (AMI_BUFFER - buffer.size() < AMI_MIN_FREE) buffer.clear();
  }
}

void ami_session::run() {
  {
    std::lock_guard<std::mutex> hold(l_->sock_lock);
    if (!l_->stream) l_->stream = httpget::create();
    stream_ = l_->stream;
  }
  while (stream_ && l_->stop != 1) {
    std::string failure = check(event_);
    if (failure.empty()) failure = connect_and_login();
    if (!failure.empty()) {
      status(failure.c_str(), LISTEN_STATUS_ERROR);
      if (l_->stop == 1) break;
      event_wait(l_->event, AMI_BACKOFF_MS);
      stream_->stream_noconnect();
      continue;
    }
    status("", LISTEN_STATUS_OK);
    read_events();
    stream_->stream_noconnect();
  }
  if (stream_) stream_->stream_noconnect();
}

}  // namespace

int read(httpget* stream, char* data, int len, char until, int& count) {
  CONTRACT(stream != nullptr && data != nullptr && len > 0);
  for (int have = 0; have < len;) {
    const int got = stream->stream_read(data + have, len - have);
    if (got < 0) return got;
    if (got == 0) {
      stream->set_error("Connection closed by the manager interface");
      return HG_READ_ERROR;
    }
    if (const void* hit = memchr(data + have, until, size_t(got))) {
      count = int(static_cast<const char*>(hit) - data) + 1;
      return 0;
    }
    have += got;
  }
  return 0;
}

void listen_ast(listener* l) {
  CONTRACT(l != nullptr && l->owner != nullptr);
  l->running = 1;
  ami_session(l).run();
  event_signal(l->event);
  // The last touch of the record: once it reads 0 the stopper may free it.
  l->running = 0;
}

void* acct_listenmain(void* arg) {
  listener* l = static_cast<listener*>(arg);
  CONTRACT(l != nullptr && l->owner != nullptr);
  if (l->type == LISTENER_ASTERISK) {
    listen_ast(l);
  } else {
    event_signal(l->event);
    l->running = 0;
  }
  return nullptr;
}

void noacct_listenmain(listener* l) {
  CONTRACT(l != nullptr);
  for (;;) {
    l->stop = 1;
    {
      // The shutdown wakes a blocked receive; the thread closes the descriptor itself.
      std::lock_guard<std::mutex> hold(l->sock_lock);
      if (l->stream) l->stream->stream_shutdown();
    }
    event_signal(l->event);
    if (l->running != 1) return;
    event_wait(l->event, 150);
  }
}
