// The data files of the test client: "server" (tab-separated lines, replaced through a
// checked temporary file) and the flat-file tables "profile.dat", "monitor.dat" and
// "listen.dat". Loading goes through the set operations, so their defaults and limits apply.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/errtext.h"
#include "foundation/files.h"
#include "foundation/owned.h"
#include "foundation/registry.h"
#include "foundation/text_exception.h"
#include "tarvix/ftable.h"
#include "tarvix/tarvix.h"

namespace {

const char SERVERS_FILE[] = "server";
const char PROFILES_FILE[] = "profile.dat";
const char MONITORS_FILE[] = "monitor.dat";
const char LISTENERS_FILE[] = "listen.dat";
const char DELIMITER[] = "\t";
const char PSE_PREFIX[] = "{pse}";

enum : int { SERVER_COLUMNS = 8, PROFILE_COLUMNS = 7, MONITOR_COLUMNS = 11, LISTENER_COLUMNS = 10 };

aa_ptr new_form() { return aa_ptr(aa_new(AA_NOCASE | AA_ORDERED)); }

// Where the four data files of a data directory are.
struct data_paths {
  owned_ptr<char> servers, profiles, monitors, listeners;
};

// False, with the error text set, when a path could not be built.
bool paths_in(tarvix* t, const char* dir, data_paths& paths) {
  paths.servers.reset(pathjoin(dir, SERVERS_FILE));
  paths.profiles.reset(pathjoin(dir, PROFILES_FILE));
  paths.monitors.reset(pathjoin(dir, MONITORS_FILE));
  paths.listeners.reset(pathjoin(dir, LISTENERS_FILE));
  if (paths.servers && paths.profiles && paths.monitors && paths.listeners) return true;
  t->set_error("Configs: Error building pathnames");
  return false;
}

bool put(aaContext* form, const char* field, const char* value) {
  return aa_set(form, field, value, AA_COPYKEY | AA_COPYVAL) >= 0;
}

// Column text of the current row; null when the column is absent.
const char* column(ftable& t, int n) {
  char* value = nullptr;
  if (t.getcol(n, value) != 0 || !value) return nullptr;
  return value;
}

// Copies the row's columns into the form under the given field names (null: skipped);
// absent columns leave their field out. False when memory ran out.
bool fill(ftable& t, aaContext* form, const char* const* fields, int count) {
  for (int i = 0; i < count; i++) {
    const char* v = fields[i] ? column(t, i + 1) : nullptr;
    if (v && !put(form, fields[i], v)) return false;
  }
  return true;
}

std::string errno_text(int err) {
  const char* text = errnotext(err);
  return text ? text : "";
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// ---- scrambled secrets -----------------------------------------------------------------------

std::string tarvix::scramble(const char* clear) {
  std::lock_guard<std::mutex> hold(pse_lock);
  auto it = pse_forms.find(clear);
  if (it != pse_forms.end()) return it->second;
  aa_ptr table(aa_new(0));
  if (!table) return std::string();
  registry store(table.get());
  if (store.setcrypt("v", clear) != 0) return std::string();
  const char* stored = static_cast<const char*>(aa_get(table.get(), "v"));
  if (!stored) return std::string();
  pse_forms[clear] = stored;
  return stored;
}

std::string tarvix::unscramble(const char* stored) {
  if (strncmp(stored, PSE_PREFIX, sizeof PSE_PREFIX - 1) != 0) return stored;
  aa_ptr table(aa_new(0));
  if (!table || aa_set(table.get(), "v", stored, AA_COPYVAL) < 0) return stored;
  registry store(table.get());
  char* clear = nullptr;
  std::string result = stored;  // a form that cannot be read back is taken as stored
  if (store.getcrypt("v", clear) == 0 && clear) {
    result = clear;
    std::lock_guard<std::mutex> hold(pse_lock);
    pse_forms[result] = stored;
  }
  registry::free(clear);
  return result;
}

// ---- data directory ------------------------------------------------------------------------

int tarvix::find_datadir() {
  for (const char* key : {"tvdir", "DataDirectory", "WorkDir"})
    if (reg->get(key, datadir) == 0) return 0;
  return -1;
}

// A relative or missing directory would put the files wherever the process happens to run.
bool tarvix::datadir_usable() {
  if (!datadir) {
    set_error("Configs: Data directory not found");
    return false;
  }
  if (!isabspath(datadir) || !isdir(datadir)) {
    char msg[400];
    snprintf(msg, sizeof msg,
             "Configs: Data directory %.256s is not an existing absolute directory", datadir);
    set_error(msg);
    return false;
  }
  return true;
}

// ---- loading -------------------------------------------------------------------------------

int tarvix::read_config() {
  set_error(nullptr);
  data_paths paths;
  if (!datadir_usable() || !paths_in(this, datadir, paths)) return -1;
  const int nservers = load_servers(paths.servers.get());
  if (nservers < 0) return -1;
  const int nprofiles = load_profiles(paths.profiles.get());
  if (nprofiles < 0) return -1;
  const int nmonitors = load_monitors(paths.monitors.get());
  if (nmonitors < 0) return -1;
  load_listeners(paths.listeners.get());
  char msg[128];
  snprintf(msg, sizeof msg, "Config loaded successfully.  %d servers, %d profiles, %d monitors",
           nservers, nprofiles, nmonitors);
  set_error(msg);
  return 0;
}

namespace {

// Runs `apply` over every row of the table file; rows without a name are skipped with a log
// line (one stray empty line must not keep the engine from starting). The number of rows
// applied, or -1 with the error text set.
template <class Apply>
int load_rows(tarvix* t, const char* path, int columns, const char* what, Apply apply) {
  try {
    ftable table(path, columns, DELIMITER);
    int applied = 0;
    int row = 0;
    while (table.next()) {
      row++;
      const char* name = column(table, 1);
      if (!name || !*name) {
        char msg[400];
        snprintf(msg, sizeof msg, "Configs: %s row %d of %.256s has no name and was skipped", what,
                 row, path);
        t->log(msg);
        continue;
      }
      aa_ptr form = new_form();
      const int rc = form ? apply(table, form.get()) : -1;
      if (rc < 0) {
        if (!t->get_error()) t->set_error("Out of memory");
        return -1;
      }
      applied += rc;
    }
    if (table.errortext()) {
      t->set_error(table.errortext());
      return -1;
    }
    return applied;
  } catch (const text_exception& e) {
    t->set_error(e.what());
    return -1;
  }
}

}  // namespace

int tarvix::load_servers(const char* path) {
  loading_servers_ = true;
  const int n = load_rows(this, path, SERVER_COLUMNS, "server", [this](ftable& t, aaContext* form) {
    static const char* const fields[] = {"name",    nullptr,   "authport", "acctport",
                                         "timeout", "retries", "discport", nullptr};
    if (!fill(t, form, fields, SERVER_COLUMNS)) return -1;
    for (const auto& secret : {std::make_pair(2, "secret"), std::make_pair(8, "authkey")}) {
      const char* v = column(t, secret.first);
      if (v && !put(form, secret.second, unscramble(v).c_str())) return -1;
    }
    return set_server(form) == 0 ? 1 : -1;
  });
  loading_servers_ = false;
  std::lock_guard<std::mutex> hold(servers_lock);
  rebuild_servers();
  return n;
}

int tarvix::load_profiles(const char* path) {
  const int n =
      load_rows(this, path, PROFILE_COLUMNS, "profile", [this](ftable& t, aaContext* form) {
        const char* kind = column(t, 2);
        if (!kind) return 0;  // a row needs its kind as well as its name
        static const char* const prow[] = {"name",     nullptr, "role", "authmethod",
                                           "astevent", nullptr, nullptr};
        static const char* const arow[] = {"name",     nullptr, "attrname", "attributeid",
                                           "vendorid", "data",  "tag"};
        static const char* const other[] = {"name"};
        bool ok;
        if (strcasecmp(kind, "P") == 0)
          ok = fill(t, form, prow, PROFILE_COLUMNS);
        else if (strcasecmp(kind, "A") == 0)
          ok = fill(t, form, arow, PROFILE_COLUMNS);
        else
          ok = fill(t, form, other, 1);
        if (!ok) return -1;
        return set_profile(form) == 0 ? 1 : -1;
      });
  if (n == 0 && default_profiles() != 0) {
    if (!get_error()) set_error("Out of memory");
    return -1;
  }
  return n;
}

int tarvix::load_monitors(const char* path) {
  return load_rows(this, path, MONITOR_COLUMNS, "monitor", [this](ftable& t, aaContext* form) {
    static const char* const fields[] = {"name",
                                         "hostname",
                                         "profile",
                                         "username",
                                         nullptr,
                                         "chkinterval_normal",
                                         "chkinterval_down",
                                         "nakisdown",
                                         "timeout_down",
                                         "timeout_notify",
                                         "email"};
    if (!fill(t, form, fields, MONITOR_COLUMNS)) return -1;
    const char* v = column(t, 5);
    if (v && !put(form, "password", unscramble(v).c_str())) return -1;
    return set_scoreboard(form) == 0 ? 1 : -1;
  });
}

int tarvix::load_listeners(const char* path) {
  return load_rows(this, path, LISTENER_COLUMNS, "listener", [this](ftable& t, aaContext* form) {
    static const char* const fields[] = {"name",   "type", "hostname", "profile", "keepalive",
                                         "ipaddr", "port", "login",    nullptr,   "retries"};
    if (!fill(t, form, fields, LISTENER_COLUMNS)) return -1;
    const char* v = column(t, 9);
    if (v && !put(form, "password", unscramble(v).c_str())) return -1;
    return set_listener(form) == 0 ? 1 : -1;
  });
}

// ---- default profiles ----------------------------------------------------------------------

namespace {

struct attr_row {
  int key;
  int attributeid;
  int vendorid;
  const char* data;
};

// Creates the profile and its attributes through set_profile; the sum of its results.
template <size_t N>
int make_profile(tarvix* t, const char* name, int role, const char* astevent,
                 const attr_row (&attrs)[N]) {
  aa_ptr form = new_form();
  if (!form) return -1;
  char role_text[16];
  snprintf(role_text, sizeof role_text, "%d", role);
  bool ok = put(form.get(), "name", name) && put(form.get(), "role", role_text) &&
            put(form.get(), "authmethod", "1") &&
            (!astevent || put(form.get(), "astevent", astevent));
  if (!ok) return -1;
  int result = t->set_profile(form.get());
  aa_del(form.get(), "role");
  aa_del(form.get(), "authmethod");
  aa_del(form.get(), "astevent");
  put(form.get(), "tag", "0");
  for (const attr_row& a : attrs) {
    char key[16], id[16], vendor[16];
    snprintf(key, sizeof key, "%d", a.key);
    snprintf(id, sizeof id, "%d", a.attributeid);
    snprintf(vendor, sizeof vendor, "%d", a.vendorid);
    ok = put(form.get(), "attrname", key) && put(form.get(), "attributeid", id) &&
         put(form.get(), "vendorid", vendor) && put(form.get(), "data", a.data);
    result += ok ? t->set_profile(form.get()) : -1;
  }
  return result;
}

constexpr int DIGIUM_VENDOR = 22736;

}  // namespace

int tarvix::default_profiles() {
  static const attr_row disconnect[] = {{1, 4, 0, "$NASIPAddress"},
                                        {3, 5, 0, "$NASPort"},
                                        {4, 31, 0, "$CallerID"},
                                        {7, 44, 0, "$AcctSessionID"}};
  static const attr_row authentication[] = {{1, 4, 0, "127.0.0.1"},
                                            {2, 32, 0, "Localhost"},
                                            {3, 5, 0, "0"},
                                            {4, 31, 0, "1115551212"},
                                            {7, 44, 0, "$sessionid"}};
  static const attr_row accounting[] = {{1, 4, 0, "127.0.0.1"},   {2, 32, 0, "Localhost"},
                                        {3, 5, 0, "0"},           {4, 31, 0, "1115551212"},
                                        {7, 44, 0, "$sessionid"}, {5, 40, 0, "2"},
                                        {6, 46, 0, "180"},        {8, 41, 0, "$counter2"}};
  int result = make_profile(this, "Disconnect", PROFILE_ROLE_DISCONNECT, nullptr, disconnect);
  result += make_profile(this, "Authentication", PROFILE_ROLE_AUTH, nullptr, authentication);
  result += make_profile(this, "Accounting", PROFILE_ROLE_ACCT, nullptr, accounting);
  return result + asterisk_profiles();
}

int tarvix::asterisk_profiles() {
  static const attr_row standard[] = {{1, 1, 0, "$listenusername"},   {2, 31, 0, "$listencallerid"},
                                      {3, 30, 0, "$listendnis"},      {4, 44, 0, "$sessionid"},
                                      {5, 46, 0, "$BillableSeconds"}, {6, 61, 0, "5"},
                                      {7, 87, 0, "$Channel"},         {8, 40, 0, "2"},
                                      {9, 4, 0, "$listenipaddress"}};
  static const attr_row digium[] = {{1, 101, DIGIUM_VENDOR, "$AccountCode"},
                                    {2, 102, DIGIUM_VENDOR, "$Source"},
                                    {3, 103, DIGIUM_VENDOR, "$Destination"},
                                    {4, 104, DIGIUM_VENDOR, "$DestinationContext"},
                                    {5, 105, DIGIUM_VENDOR, "$CallerID"},
                                    {6, 106, DIGIUM_VENDOR, "$Channel"},
                                    {7, 107, DIGIUM_VENDOR, "$DestinationChannel"},
                                    {8, 108, DIGIUM_VENDOR, "$LastApplication"},
                                    {9, 109, DIGIUM_VENDOR, "$LastData"},
                                    {10, 110, DIGIUM_VENDOR, "$StartTime"},
                                    {11, 111, DIGIUM_VENDOR, "$AnswerTime"},
                                    {12, 112, DIGIUM_VENDOR, "$EndTime"},
                                    {13, 113, DIGIUM_VENDOR, "$Duration"},
                                    {14, 114, DIGIUM_VENDOR, "$BillableSeconds"},
                                    {15, 115, DIGIUM_VENDOR, "$Disposition"},
                                    {16, 116, DIGIUM_VENDOR, "$AMAFlags"},
                                    {17, 117, DIGIUM_VENDOR, "$UniqueID"},
                                    {18, 118, DIGIUM_VENDOR, "$UserField"},
                                    {19, 1, 0, "$listenusername"},
                                    {20, 44, 0, "$sessionid"},
                                    {21, 40, 0, "2"},
                                    {22, 4, 0, "$listenipaddress"},
                                    {23, 87, 0, "$Channel"}};
  int result =
      make_profile(this, "Asterisk (RADIUS Standard)", PROFILE_ROLE_LISTENER, "Cdr", standard);
  return result + make_profile(this, "Asterisk (Digium VSA)", PROFILE_ROLE_LISTENER, "Cdr", digium);
}

// ---- writing -------------------------------------------------------------------------------

// One row of a data file as it will be written, with the record it comes from and the names
// of its columns for the message when a value cannot be stored. An empty value is absent.
struct data_row {
  std::string record;
  const char* const* fields;
  std::vector<std::string> values;
};

namespace {

using file_rows = std::vector<data_row>;

const char* const SERVER_FIELDS[] = {"name",    "secret",  "authport", "acctport",
                                     "timeout", "retries", "discport", "authkey"};
const char* const PROFILE_FIELDS[] = {"name", "kind", "role", "authmethod", "astevent", "", ""};
const char* const ATTRIBUTE_FIELDS[] = {"name",     "kind", "attrname", "attributeid",
                                        "vendorid", "data", "tag"};
const char* const MONITOR_FIELDS[] = {"name",
                                      "hostname",
                                      "profile",
                                      "username",
                                      "password",
                                      "chkinterval_normal",
                                      "chkinterval_down",
                                      "nakisdown",
                                      "timeout_down",
                                      "timeout_notify",
                                      "email"};
const char* const LISTENER_FIELDS[] = {"name",   "type", "hostname", "profile",  "keepalive",
                                       "ipaddr", "port", "login",    "password", "retries"};

// The servers file is written directly and read as a tab-separated table: a line break
// would split its line as surely as a tab would shift its fields.
const char SERVER_LINE_BREAKERS[] = "\t\r\n";

std::string num(long long n) { return std::to_string(n); }

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// False, with the error text naming the file, the record and the field, when a value of the
// rows cannot be stored so that it reads back unchanged.
bool storable(tarvix* t, const file_rows& rows, const char* file, const char* delimiter) {
  for (const data_row& r : rows) {
    for (size_t i = 0; i < r.values.size(); i++) {
      const char* why = ftable::unstorable(r.values[i].c_str(), delimiter);
      if (!why) continue;
      const std::string msg = "Nothing was saved: field \"" + std::string(r.fields[i]) + "\" of " +
                              r.record + " cannot be stored in " + file + ": " + why;
      t->set_error(msg.c_str());
      return false;
    }
  }
  return true;
}

// The process number in the name of a servers-file rewrite (base + "~" + N) whose directory
// entry is `entry`, or -1 when the entry is no such file.
long rewrite_owner(const char* entry, const std::string& base) {
  if (strncmp(entry, base.c_str(), base.size()) != 0) return -1;
  const char* p = entry + base.size();
  if (*p++ != '~' || *p < '1' || *p > '9') return -1;
  long pid = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    pid = pid * 10 + (*p - '0');
    if (pid > INT_MAX) return -1;
  }
  return *p == '\0' ? pid : -1;
}

// Removes the rewrites that writers killed mid-write left beside the servers file: each holds
// the scrambled secrets and web-service keys, and nothing else would ever remove it. A file
// goes only when its process is gone; a live writer keeps its own.
void remove_stale(const std::string& path) {
  std::string dir = path, base = path;
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
  } else {
    base = dir.substr(slash + 1);
    dir.erase(slash == 0 ? 1 : slash);
  }
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  const long self = getpid();
  while (dirent* e = readdir(d)) {
    const long pid = rewrite_owner(e->d_name, base);
    if (pid <= 0 || pid == self) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

// One rewrite of a servers file at a time per process: they share the process's file name.
std::mutex server_file_lock;

// The new contents go to a file beside the old one that is named by this process, and
// replace the old one only once every byte is on disk: a crash or a full disk leaves the
// previous file whole, and the next writer removes what a killed one left.
int write_server_file(tarvix* t, const char* filename, const file_rows& rows) {
  std::string text;
  for (const data_row& r : rows) {
    for (const std::string& v : r.values) text += v + '\t';
    text.back() = '\n';
  }
  std::lock_guard<std::mutex> serial(server_file_lock);
  // First, so that however many writers are killed one after the other, only the file of
  // the last one can remain.
  remove_stale(filename);
  const std::string temp = std::string(filename) + "~" + std::to_string(getpid());
  // One left by an earlier process with this number is replaced, never written through.
  unlink(temp.c_str());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  char msg[600];
  if (fd < 0) {
    snprintf(msg, sizeof msg, "Can't open server file: %.256s for write", filename);
    t->set_error(msg);
    return -1;
  }
  struct stat old;
  const mode_t mode = stat(filename, &old) == 0 ? (old.st_mode & 07777) : 0600;
  int err = 0;
  if (fchmod(fd, mode) != 0 || !write_all(fd, text) || fsync(fd) != 0) err = errno ? errno : EIO;
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(temp.c_str(), filename) != 0) err = errno;
  if (err) {
    unlink(temp.c_str());
    snprintf(msg, sizeof msg, "Can't write server file: %.256s [%.256s]", filename,
             errno_text(err).c_str());
    t->set_error(msg);
    return -1;
  }
  return 0;
}

// Opens the table for rewriting; null with the error text set.
std::unique_ptr<ftable> open_for_write(tarvix* t, const char* path, int columns) {
  std::unique_ptr<ftable> table;
  try {
    table.reset(new ftable(path, columns, DELIMITER));
  } catch (const text_exception& e) {
    t->set_error(e.what());
    return nullptr;
  }
  if (table->writemode() != 0) {
    t->set_error(table->errortext());
    return nullptr;
  }
  return table;
}

// Rewrites the table file with the rows, which have been checked; the backup goes only when
// everything reached the disk.
int write_table(tarvix* t, const char* path, int columns, const file_rows& rows) {
  std::unique_ptr<ftable> table = open_for_write(t, path, columns);
  if (!table) return -1;
  bool ok = true;
  for (size_t r = 0; ok && r < rows.size(); r++) {
    const std::vector<std::string>& values = rows[r].values;
    for (size_t c = 0; ok && c < values.size(); c++)
      ok = table->setcol(static_cast<int>(c + 1), values[c].c_str()) == 0;
    ok = ok && table->next();
  }
  const char* why = table->errortext();
  const std::string text = why ? why : "Out of memory";
  if (table->close() != 0 || !ok) {
    const char* after = table->errortext();
    t->set_error(after ? after : text.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

std::vector<data_row> tarvix::server_rows() {
  file_rows rows;
  std::lock_guard<std::mutex> hold(servers_lock);
  servers.each([&](const char* name, const server_entry& s) {
    rows.push_back({"server " + quoted(name),
                    SERVER_FIELDS,
                    {name, scramble(s.secret), num(s.authport), num(s.acctport), num(s.timeout),
                     num(s.retries), num(s.discport), scramble(s.authkey)}});
  });
  return rows;
}

std::vector<data_row> tarvix::profile_rows() {
  file_rows rows;
  std::lock_guard<std::mutex> hold(profiles_lock);
  profiles.each([&](const char* name, profile& p) {
    rows.push_back({"profile " + quoted(name),
                    PROFILE_FIELDS,
                    {name, "P", num(p.role), num(p.authmethod), p.astevent, "", ""}});
    if (!p.attributes) return;
    p.attributes.each([&](const char* key, const profile_attr& a) {
      rows.push_back({"attribute " + quoted(key) + " of profile " + quoted(name),
                      ATTRIBUTE_FIELDS,
                      {name, "A", key, num(a.attributeid), num(a.vendorid), a.data, num(a.tag)}});
    });
  });
  return rows;
}

std::vector<data_row> tarvix::monitor_rows() {
  file_rows rows;
  std::lock_guard<std::mutex> hold(monitors_lock);
  scoreboards.each([&](const char* name, const scoreboard& m) {
    rows.push_back({"monitor " + quoted(name),
                    MONITOR_FIELDS,
                    {name, m.hostname, m.profile, m.username, scramble(m.password),
                     num(m.chkinterval_normal), num(m.chkinterval_down), num(m.nakisdown),
                     num(m.timeout_down), num(m.timeout_notify), m.email}});
  });
  return rows;
}

std::vector<data_row> tarvix::listener_rows() {
  file_rows rows;
  std::lock_guard<std::mutex> hold(listeners_lock);
  listeners.each([&](const char* name, const listener& l) {
    rows.push_back({"listener " + quoted(name),
                    LISTENER_FIELDS,
                    {name, num(l.type), l.hostname, l.profile, num(l.keepalive), l.ipaddr,
                     num(l.port), l.login, scramble(l.password), num(l.retries)}});
  });
  return rows;
}

bool tarvix::storable_fields(aaContext* form, const char* what,
                             std::initializer_list<const char*> fields, const char* delimiter) {
  const char* name = static_cast<const char*>(aa_get(form, "name"));
  for (const char* field : fields) {
    const char* value = static_cast<const char*>(aa_get(form, field));
    const char* why = value ? ftable::unstorable(value, delimiter) : nullptr;
    if (!why) continue;
    const std::string msg = std::string(what) + " " + quoted(name ? name : "") +
                            ": the value of \"" + field + "\" cannot be stored: " + why;
    set_error(msg.c_str());
    return false;
  }
  return true;
}

// Every record of every file is checked before any file is touched, so a value that cannot
// be stored leaves all four files as they were instead of some old and some new.
int tarvix::write_config() {
  data_paths paths;
  if (!datadir_usable() || !paths_in(this, datadir, paths)) return -1;
  const file_rows servers_rows = server_rows(), profiles_rows = profile_rows(),
                  monitors_rows = monitor_rows(), listeners_rows = listener_rows();
  if (!storable(this, servers_rows, SERVERS_FILE, SERVER_LINE_BREAKERS) ||
      !storable(this, profiles_rows, PROFILES_FILE, DELIMITER) ||
      !storable(this, monitors_rows, MONITORS_FILE, DELIMITER) ||
      !storable(this, listeners_rows, LISTENERS_FILE, DELIMITER))
    return -1;
  // Each file is attempted even when an earlier one failed.
  int result = write_server_file(this, paths.servers.get(), servers_rows);
  result += write_table(this, paths.profiles.get(), PROFILE_COLUMNS, profiles_rows);
  result += write_table(this, paths.monitors.get(), MONITOR_COLUMNS, monitors_rows);
  result += write_table(this, paths.listeners.get(), LISTENER_COLUMNS, listeners_rows);
  return result;
}

int tarvix::write_servers(const char* filename) {
  CONTRACT(filename != nullptr);
  const file_rows rows = server_rows();
  if (!storable(this, rows, SERVERS_FILE, SERVER_LINE_BREAKERS)) return -1;
  return write_server_file(this, filename, rows);
}
