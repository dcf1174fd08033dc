// The application object of the test client: the RADIUS client engine, the tables of
// configured servers, monitors, request profiles and accounting listeners, and the
// accounting queue with its thread.
//
// Every table has its own mutex and an operation takes one of them at a time; work that waits
// on the network runs with none held. Records live only in their table and are changed under
// its mutex, except queue entries (only the queue thread changes them) and a listener's stop
// and running flags (atomics shared by the listener thread and the thread that stops it).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "radclient/radclient.h"
#include "tarvix/tvtable.h"

struct aaContext;
struct event_ms;
class registry;
class httpget;
class tarvix;
struct data_row;

// ---- record limits (characters, NUL not counted) ---------------------------------------------

constexpr int TV_SECRET_MAX = RA_SECRET_MAX;  // what the engine sends; longer is refused
constexpr int TV_AUTHKEY_MAX = 32;
constexpr int TV_HOST_MAX = 80;
constexpr int TV_NAME_MAX = 128;
constexpr int TV_PASSWORD_MAX = 64;
constexpr int TV_MESSAGE_MAX = 512;
constexpr int TV_ASTEVENT_MAX = 31;
// Room for 256 octets written as "%2.2x " text; a longer value is refused, never cut.
constexpr int TV_ATTRDATA_MAX = 768;

// profile::role
enum : unsigned int {
  PROFILE_ROLE_AUTH = 1,
  PROFILE_ROLE_ACCT = 2,
  PROFILE_ROLE_DISCONNECT = 4,
  PROFILE_ROLE_COA = 8,
  PROFILE_ROLE_LISTENER = 128,  // template of an accounting listener
};

// profile::authmethod
enum : unsigned int { PROFILE_AUTH_PAP = 1, PROFILE_AUTH_CHAP = 2 };

// listener::type
enum : int { LISTENER_ASTERISK = 1 };

// listener::acctstatus and listener::liststatus
enum : unsigned int {
  LISTEN_STATUS_OK = 1,       // acknowledged / working
  LISTEN_STATUS_TIMEOUT = 2,  // accounting only
  LISTEN_STATUS_ERROR = 3,
};

// scoreboard::status
enum : unsigned int { MONITOR_UNKNOWN = 0, MONITOR_UP = 1, MONITOR_FAILING = 2, MONITOR_DOWN = 3 };

// ---- records ---------------------------------------------------------------------------------

// One configured RADIUS server; its table key is the name the engine resolves.
struct server_entry {
  int authport;
  int acctport;
  int discport;
  char secret[TV_SECRET_MAX + 1];
  char authkey[TV_AUTHKEY_MAX + 1];  // required by the web-service page for this server
  int retries;
  int timeout;  // seconds
};

// One server monitor; table key: the monitor's name.
struct scoreboard {
  char hostname[TV_HOST_MAX + 1];
  char profile[TV_NAME_MAX + 1];
  char username[TV_NAME_MAX + 1];
  char password[TV_PASSWORD_MAX + 1];
  int chkinterval_normal;
  int chkinterval_down;
  int nakisdown;
  int timeout_down;
  int timeout_notify;
  char email[TV_NAME_MAX + 1];
  unsigned int status;  // MONITOR_*
  unsigned int failures;
  unsigned char notified;
  time_t lastcheck;
  time_t lastack;
  unsigned int resptime;
  unsigned int avgresp;
  unsigned int uptime;
  unsigned int downtime;
  char message[TV_MESSAGE_MAX + 1];
};

// One accounting listener; table key: the listener's name. Its destruction stops its thread
// and frees its event and stream.
struct listener {
  ~listener();

  int type;                        // LISTENER_*
  char hostname[TV_HOST_MAX + 1];  // server that receives the accounting; empty: any
  char profile[TV_NAME_MAX + 1];   // accounting-listener template
  int keepalive;                   // seconds of silence before a ping
  int retries;                     // resends allowed per queued request
  char ipaddr[TV_HOST_MAX + 1];    // manager interface address
  int port;                        // 0: 5038
  char login[TV_NAME_MAX + 1];
  char password[TV_PASSWORD_MAX + 1];
  unsigned int acctstatus;  // LISTEN_STATUS_*
  unsigned int liststatus;  // LISTEN_STATUS_OK or LISTEN_STATUS_ERROR
  char acctmsg[TV_MESSAGE_MAX + 1];
  char listmsg[TV_MESSAGE_MAX + 1];
  unsigned int resptime;  // milliseconds of the last acknowledged send
  unsigned int avgresp;
  int total;        // requests queued since start
  int pending;      // queued, not yet acknowledged or dropped; >= 0
  time_t lastresp;  // wall clock of the last acknowledged send
  pthread_t thread;
  event_ms* event;           // settings change, stop
  std::atomic<int> stop;     // 1 asks the thread to end
  std::atomic<int> running;  // 1 while the thread runs
  char name[TV_NAME_MAX + 1];
  tarvix* owner;
  // The listener's TCP stream, made by the thread and freed with the record. A stopper shuts
  // it down under sock_lock to wake a blocked receive; only the thread closes the descriptor,
  // so a stop never reaches a number that may have been reused.
  httpget* stream;
  std::mutex sock_lock;
};

struct profile_attr {
  unsigned int attributeid;  // packed as in the engine
  unsigned int vendorid;
  unsigned int tag;
  char data[TV_ATTRDATA_MAX + 1];
};

// A request profile: attributes with "$name" placeholders. Frees its tables with itself.
struct profile {
  ~profile();
  tv_table<profile_attr> attributes;  // decimal key -> profile_attr, insertion-ordered
  aaContext* variables;               // case-insensitive named values
  unsigned int role;                  // PROFILE_ROLE_*
  unsigned int authmethod;
  unsigned int nextkey;  // next number for an "ident" attribute key
  unsigned int counter;  // requests built since start
  char astevent[TV_ASTEVENT_MAX + 1];
};

// A queued accounting request. Times are of the queue clock (tarvix::clock).
struct acctq_entry {
  int attempts;
  int interval;  // seconds
  int64_t created;
  int64_t lasttry;
  VALUE_PAIR* list;  // owned
};

// The queue table's release function: frees the entry with its attribute list.
void noacct(void* entry);
// The listeners table's release function; runs with the listeners mutex held. A listener
// with an owner is only unlinked there: the owner stops and frees it (reap_listeners) once
// the mutex is released, because the thread takes that mutex to read its settings.
void nolistener(void* entry);

// Listener thread entry (argument: the listener, owner set) and its Asterisk loop.
void* acct_listenmain(void* arg);
void listen_ast(listener* l);
// Stops the listener's thread and waits until it has ended.
void noacct_listenmain(listener* l);
// Reads from the stream until the byte `until` has arrived or len bytes are in: 0 with count
// up to and including that byte (count untouched when the buffer filled without it), or the
// stream's negative result; the end of the stream is an error.
int read(httpget* stream, char* data, int len, char until, int& count);

// ---- the application object ------------------------------------------------------------------

class tarvix {
public:
  // Builds the engine (built-in dictionary), the tables and, unless loadonly, the queue
  // thread. Without `threads` nothing runs beside the caller, neither the queue thread nor a
  // listener thread: a command-line run sends only the requests it was asked for. `logger`
  // replaces the standard-error log from the start, so that lines logged while loading go
  // there too. Throws text_exception.
  tarvix(bool loadonly, registry* reg, bool threads = true,
         std::function<void(const char*)> logger = nullptr);
  ~tarvix();
  tarvix(const tarvix&) = delete;
  tarvix& operator=(const tarvix&) = delete;

  // ---- error text
  // A copy taken under the text's lock ("" when there is none): page threads replace the
  // text while others read it.
  std::string get_error();
  int set_error(const char* text);
  // Re-reads the display settings (date format and separator, monitor refresh); 0.
  int load_settings();

  // ---- reading records into a form's settings store (always 0; an unknown name stores nothing)
  int get_server(registry* form, const char* name);
  int get_scoreboard(registry* form, const char* name);
  int get_listener(registry* form, const char* name);
  int get_profile(registry* form, const char* name, const char* attrname);

  // ---- servers and monitors from forms ("name" required, "action" "delete" removes)
  // Applies the timeout, retries and port defaults and rebuilds the engine's server list.
  int set_server(aaContext* form);
  int set_scoreboard(aaContext* form);

  // ---- data files in the data directory
  // True when each of the form's text fields (those present) can be stored in a data file
  // with this delimiter and read back unchanged; else false with the error text naming the
  // record and the field. The set operations refuse such values where they enter, so that
  // a later write never fails for them.
  bool storable_fields(aaContext* form, const char* what, std::initializer_list<const char*> fields,
                       const char* delimiter = "\t");
  int read_config();
  int write_config();
  int write_servers(const char* filename);
  // The two accounting-listener templates for Asterisk.
  int asterisk_profiles();

  // ---- server monitors
  // One pass over the due monitors; stops before the next monitor once *stopflag is set.
  int check_monitors(const std::atomic<bool>* stopflag);
  // Mails the notice for the copy's state; 0 sent (or no recipient), -1 with the mail error
  // in copy->message.
  int mail_notice(scoreboard* copy, const char* name);

  // ---- listeners
  // Form fields: "name" (required), "action" ("delete"), "type", "keepalive", "port",
  // "retries", "hostname", "profile", "ipaddr", "login", "password" ("NOCHANGE" keeps it).
  int set_listener(aaContext* form);
  // Statistics and status of a listener (see the queue and the listener thread). -1 when
  // the listener is gone, else 0.
  int listener_status(const char* name, const char* listmsg, unsigned int liststatus,
                      const char* acctmsg, unsigned int acctstatus, int resptime, int delta);

  // ---- profiles
  // The profile's attributes with placeholders filled from `vars` (may be null) and the
  // built-in variables; owned by the caller. Null for an unknown profile.
  VALUE_PAIR* profile2vp(const char* profname, aaContext* vars);
  // 0, or -1 (no "name", no memory, a value too long: error text set).
  int set_profile(aaContext* form);
  // Appends each attribute of the list to the profile; the sum of the set_profile results.
  int vp2profile(const char* profname, VALUE_PAIR* pair);

  // ---- accounting queue
  int acctq_add(const char* lprof, aaContext* aa, VALUE_PAIR* extra);
  // Body of the queue thread: 0 when stopped, -1 when another one runs.
  int run_acctq();
  // One pass over the due entries; the queue thread's work between two waits. Returns the
  // number of entries still queued.
  int acctq_pass();
  static const char* lkey2prof(const char* key);
  // Asks the queue thread to stop and waits until it has.
  void stop_acctq();

  // ---- fields
  radclient* rc = nullptr;
  std::mutex servers_lock;
  std::mutex monitors_lock;
  std::mutex profiles_lock;
  std::mutex listeners_lock;
  std::mutex acctq_lock;
  event_ms* acctq_event = nullptr;
  tv_table<server_entry> servers;
  tv_table<scoreboard> scoreboards;
  tv_table<profile> profiles;
  tv_table<listener, nolistener> listeners;
  tv_table<acctq_entry, noacct> acctq;
  int dateformat = 5;
  int datesep = '/';
  int monitorrefresh = 3;
  std::atomic<int> acctq_running{0};
  std::atomic<int> acctq_stop{0};
  int acctq_counter = 0;
  char* datadir = nullptr;
  registry* reg = nullptr;

  // Listeners unlinked from their table and not yet stopped; under the listeners mutex.
  std::vector<listener*> listeners_retired;
  // Stops and frees the unlinked listeners. The caller must not hold the listeners mutex.
  void reap_listeners();

  // Queue bound (setting "tvacctqmax"); a request beyond it is refused and logged.
  int acctq_max = 100000;
  // Milliseconds the queue thread waits between passes while entries are queued.
  int acctq_period_ms = 2000;
  // Seconds of the queue's timing (creation, retry intervals, Acct-Delay-Time). Monotonic
  // unless a test sets another before the queue thread starts.
  std::function<int64_t()> clock;
  // Operator log lines (refused requests); standard error unless replaced before use.
  std::function<void(const char*)> log;

private:
  std::mutex error_lock;
  char* error = nullptr;  // under error_lock
  // True when the form's field is absent, NOCHANGE or at most `max` long; else false with
  // the error text saying so.
  bool secret_fits(aaContext* form, const char* field, const char* label, int max);
  // True when set_profile would take the form's values; else false with the error text.
  bool profile_storable(aaContext* form);
  // Scrambled forms of the secrets read or written, by clear text: a rewrite of unchanged
  // secrets then gives the same bytes instead of a fresh salt each time.
  std::mutex pse_lock;
  std::map<std::string, std::string> pse_forms;
  std::string scramble(const char* clear);
  std::string unscramble(const char* stored);
  // The secrets a change of records replaced or removed. When it goes, which is after the
  // table mutex taken below it, it forgets their scrambled forms unless a record still uses
  // them, so the cache holds only what the current records use however often they change.
  class secrets_replaced {
  public:
    explicit secrets_replaced(tarvix& owner) : owner_(owner) {}
    ~secrets_replaced() { owner_.forget_secrets(old_); }
    secrets_replaced(const secrets_replaced&) = delete;
    secrets_replaced& operator=(const secrets_replaced&) = delete;
    // Notes `before` unless `after` still holds it; a null `after`: the record went.
    void note(const char* before, const char* after);

  private:
    tarvix& owner_;
    std::vector<std::string> old_;
  };
  // Takes each table's mutex in turn, then the cache's; never throws (a form forgotten too
  // many costs only a fresh salt at the next write).
  void forget_secrets(const std::vector<std::string>& old) noexcept;
  int find_datadir();
  bool datadir_usable();
  void load_dictionary(bool loadonly);
  void rebuild_servers();
  // While the servers file loads, set_server leaves the engine's list alone; it is built
  // once from the whole table afterwards instead of once per row.
  bool loading_servers_ = false;
  int load_servers(const char* path);
  int load_profiles(const char* path);
  int load_monitors(const char* path);
  int load_listeners(const char* path);
  // The data files whose last load left rows unread (name in the data directory), with the
  // file that was read; a write keeps that file as NAME.unread before replacing it.
  // Lock order of the data files: datafiles_lock_ first, then the data-folder lock (a flock
  // on the data directory, held by loads and saves against other processes), then a table's
  // mutex. flock locks of two descriptors conflict inside one process too, so a load and a
  // save taking them in the other order would wait on each other for ever.
  std::mutex datafiles_lock_;
  std::map<std::string, std::string> unread_;
  friend struct datafile_loader;
  // The rows of each data file, taken under the table's mutex.
  std::vector<data_row> server_rows();
  std::vector<data_row> profile_rows();
  std::vector<data_row> monitor_rows();
  std::vector<data_row> listener_rows();
  int default_profiles();
  // The monitor's request from its profile; null for no profile or a role that is not checked.
  RA_RESPONSE* monitor_request(const scoreboard& m);
  void check_monitor(const char* name, scoreboard& copy);
  // A notice as written when it fell due; mailed later if the smart host cannot take it then.
  struct notice {
    bool down;  // a DOWN notice, else UP
    std::string subject, body;
  };
  // Notices that could not be mailed, oldest first, by monitor name; under the monitors mutex.
  std::map<std::string, std::vector<notice>> unsent_;
  // The last notice of a monitor refused for good: the address and what the monitor shows.
  struct refusal {
    std::string to, text;
  };
  std::map<std::string, refusal> refused_;  // by monitor name; under the monitors mutex
  enum class notice_outcome { mailed, kept, refused };
  bool render_notice(const scoreboard& m, const char* name, notice& out);
  bool issue_notice(const char* name, scoreboard& copy, std::unique_lock<std::mutex>& hold);
  bool reported_down(const char* name, const scoreboard& m) const;
  // Mails the notice to `to`: mailed (or no address to mail), kept for a later try (4xx, no
  // connection, no smart host) or refused for good (5xx), with the reply or mail error in
  // `error` (a refusal's with its code).
  notice_outcome send_notice(const notice& n, const std::string& to, std::string& error);
  std::string drop_refused(const char* name, const notice& n, const std::string& to,
                           const std::string& answer);
  void show_refusal(const char* name, scoreboard& m);
  // Drops what a monitor owes and shows of its notices; under the monitors mutex, when it goes.
  void forget_notices(const char* name);
  // Logs the notices still kept, with their subjects, and forgets them; at the stop.
  void log_unsent();
  // Mails the monitor's kept notices in order until one fails; the monitors mutex is held on
  // entry and on return, released while mailing.
  void send_kept(const char* name, std::unique_lock<std::mutex>& hold);
  bool acctq_thread_ = false;
  bool threads_ = true;  // listeners get their thread
  void destroy();
  int set_listener_locked(aaContext* form, const char* name, secrets_replaced& replaced);
  // The queue thread after it has claimed the running flag.
  int acctq_loop();
  // Sets the entry's Acct-Delay-Time to the seconds it has waited.
  void acct_delay(acctq_entry* e, int64_t now);
  friend void* tarvix_acctq_main(void* arg);
};
