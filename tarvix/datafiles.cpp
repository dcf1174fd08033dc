// The data files of the test client: "server" (tab-separated lines) and the flat-file tables
// "profile.dat", "monitor.dat" and "listen.dat", all four read through the flat-file table.
// Loading goes through the set operations, so their defaults and limits apply; rows that
// cannot be read are named in the log and their file kept as NAME.unread by the next save.
// A save writes the four as one: new files beside the old ones, a commit record, the renames;
// whatever a killed save left is completed or undone by the next load or save. A save writes
// through links to the files they name and refuses anything but regular files; a NAME.bak
// beside a file is read only in place of a missing or damaged file and never removed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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
#include "foundation/safewrite.h"
#include "foundation/strutil.h"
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
  // A value keeps the blanks written after "=" ("tvdir = /data"); no path begins or ends with
  // one that a person meant.
  for (const char* key : {"tvdir", "DataDirectory", "WorkDir"})
    if (reg->get(key, datadir) == 0) {
      strtrim(datadir);
      return 0;
    }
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

// ---- one save of the four files ------------------------------------------------------------

namespace {

// The name of the commit record in the data directory: written last, when every new file is
// on disk, and removed once they are all in place. Found at the next load or write it means a
// save was decided but maybe not carried out: it is carried out then (rolled forward). New
// files without a record are the leftovers of a save that never got that far (rolled back).
const char COMMIT_RECORD[] = "datafiles.commit";
const char COMMIT_HEADER[] = "tarvix data files commit\n";
const char COMMIT_END[] = "end\n";

// Holds the data directory against the writes and loads of other processes and threads, so
// that a load sees the files of one save and saves follow each other whole.
class datadir_lock {
public:
  explicit datadir_lock(const char* dir) : fd_(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.get() >= 0) {
      while (flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }

private:
  owned_fd fd_;
};

std::string in_dir(const char* dir, const std::string& name) {
  owned_ptr<char> joined(pathjoin(dir, name.c_str()));
  return joined ? joined.get() : name;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Reads a whole regular file (through links) into text: 0, or an errno value; EISDIR for a
// folder and EINVAL for anything else that is not a regular file, which is never waited on.
int read_regular(const std::string& path, std::string& text) {
  owned_fd fd(ftable::open_regular(path));
  if (fd.get() < 0) return errno;
  text.clear();
  char buf[8192];
  for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    text.append(buf, static_cast<size_t>(n));
  }
  return 0;
}

constexpr int MAX_LINKS = 40;  // as the kernel follows them

// The file a data file's path names: the path itself, or the file its links lead to (which
// may not exist yet), so that a save replaces that file and a link stays a link. Empty, with
// `why` set, when the path names something that is not a regular file.
std::string data_file_target(const std::string& path, std::string& why) {
  std::string at = path;
  for (int links = 0; links <= MAX_LINKS; links++) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT) return at;
      why = at + " cannot be examined [" + errno_text(err) + "]";
      return std::string();
    }
    if (S_ISREG(st.st_mode)) return at;
    if (!S_ISLNK(st.st_mode)) {
      why = at + (S_ISDIR(st.st_mode) ? " is a folder" : " is not a regular file");
      return std::string();
    }
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = readlink(at.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
      why = at + " is a link that cannot be read";
      return std::string();
    }
    const std::string to(buf.data(), static_cast<size_t>(n));
    owned_ptr<char> next(relpath(at.c_str(), to.c_str()));
    at = to[0] == '/' || !next ? to : std::string(next.get());
  }
  why = path + " leads through too many links";
  return std::string();
}

// Carries out a save whose commit record is there, then clears every new file that no save
// will place. The record goes only once its renames are on disk. False, with `why` naming the
// file, when a file could not be put in place or the renames could not be put on disk: the
// record then stays, and nothing may load or save over a save that is half carried out.
bool recover(const char* dir, std::string& why) {
  const std::string record = in_dir(dir, COMMIT_RECORD);
  std::string body;
  const int read_err = read_regular(record, body);
  if (read_err != 0 && read_err != ENOENT) {
    why = "Configs: the save record " + record + " cannot be read [" +
          (read_err == EINVAL ? std::string("not a regular file") : errno_text(read_err)) + "]";
    return false;
  }
  if (read_err == 0) {
    const size_t header = sizeof COMMIT_HEADER - 1, end = sizeof COMMIT_END - 1;
    // A record that is not whole was never written by a save: nothing was decided.
    const bool whole = body.size() >= header + end && body.compare(0, header, COMMIT_HEADER) == 0 &&
                       body.compare(body.size() - end, end, COMMIT_END) == 0;
    std::vector<std::string> placed;
    for (size_t at = header; whole && at < body.size() - end;) {
      const size_t nl = body.find('\n', at), tab = body.find('\t', at);
      if (nl == std::string::npos || tab == std::string::npos || tab > nl) break;
      const std::string temp = in_dir(dir, body.substr(at, tab - at));
      const std::string final_name = in_dir(dir, body.substr(tab + 1, nl - tab - 1));
      at = nl + 1;
      // A new file that is gone was placed before the save stopped.
      if (exists(temp) && rename(temp.c_str(), final_name.c_str()) != 0) {
        const std::string err = errno_text(errno);
        why = "Configs: an unfinished save could not be completed: " + temp +
              " could not be renamed to " + final_name + " [" + err + "]";
        return false;
      }
      placed.push_back(final_name);
    }
    placed.push_back(record);
    for (const std::string& f : placed) {
      if (const int err = sync_folder(f)) {
        why = "Configs: an unfinished save could not be completed: the folder of " + f +
              " could not be synced [" + errno_text(err) + "]";
        return false;
      }
    }
    unlink(record.c_str());
    sync_folder(record);  // a record that comes back finds its files placed: no harm
  }
  // New files lie beside the files the data files' links lead to, too.
  for (const char* name :
       {SERVERS_FILE, PROFILES_FILE, MONITORS_FILE, LISTENERS_FILE, COMMIT_RECORD}) {
    const std::string path = in_dir(dir, name);
    remove_leftovers(path);
    std::string unused;
    const std::string target = data_file_target(path, unused);
    if (!target.empty() && target != path) remove_leftovers(target);
  }
  return true;
}

}  // namespace

// ---- loading -------------------------------------------------------------------------------

int tarvix::read_config() {
  set_error(nullptr);
  data_paths paths;
  if (!datadir_usable() || !paths_in(this, datadir, paths)) return -1;
  // The files of one save: a save another process was making is finished or undone first.
  // The locks in their order (tarvix.h).
  std::lock_guard<std::mutex> hold(datafiles_lock_);
  datadir_lock dirlock(datadir);
  std::string why;
  if (!recover(datadir, why)) {
    set_error(why.c_str());
    return -1;
  }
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

// Whether a column of the row just read holds a number in the file's format.
using numeric_column = bool (*)(ftable& t, int column);

bool server_number(ftable&, int c) { return c >= 3 && c <= 7; }
bool profile_number(ftable& t, int c) {
  const char* kind = column(t, 2);
  if (kind && strcasecmp(kind, "P") == 0) return c == 3 || c == 4;
  if (kind && strcasecmp(kind, "A") == 0) return c == 4 || c == 5 || c == 7;
  return false;
}
bool monitor_number(ftable&, int c) { return c >= 6 && c <= 10; }
bool listener_number(ftable&, int c) { return c == 2 || c == 5 || c == 7 || c == 10; }

// What a file's rows must look like beyond the table's own rules. Any row is a name followed
// by any number of the later fields, in order: rows written before a field existed lack it,
// and the set operation gives it the default a form without it gets.
struct row_format {
  const char* what;  // "server", ... for the messages
  int columns;
  bool delimited;  // every row ends with the delimiter (files written as tables)
  bool host_name;  // the name is a host name or address, so it holds no space
  int needed;      // fields every row of the file has had (a profile row's kind: 2)
  numeric_column numeric;
};

const row_format SERVER_FORMAT = {"server", SERVER_COLUMNS, false, true, 1, server_number};
const row_format PROFILE_FORMAT = {"profile", PROFILE_COLUMNS, true, false, 2, profile_number};
const row_format MONITOR_FORMAT = {"monitor", MONITOR_COLUMNS, true, false, 1, monitor_number};
const row_format LISTENER_FORMAT = {"listener", LISTENER_COLUMNS, true, false, 1, listener_number};

// At most this many unread rows of one file are named one by one in the log.
constexpr int MAX_NAMED_ROWS = 10;

bool whole_number(const char* text) {
  while (*text == ' ') text++;
  if (*text == '+' || *text == '-') text++;
  if (!isdigit(static_cast<unsigned char>(*text))) return false;
  while (isdigit(static_cast<unsigned char>(*text))) text++;
  while (*text == ' ') text++;
  return *text == '\0';
}

// Why the row just read cannot be read as the file's format says, or empty when it can.
std::string row_fault(ftable& t, const row_format& f) {
  if (const char* why = t.rowproblem()) return why;
  if (f.delimited && !t.rowdelimited()) return "it does not end with a tab as every row does";
  // A line of words is no server: no host name or address holds a space.
  const char* name = column(t, 1);
  if (f.host_name && name && strchr(name, ' ')) return "field 1 is not a host name or address";
  // A row without a name is skipped on its own (a stray empty line is no damage).
  for (int c = 2; name && c <= f.needed; c++)
    if (!column(t, c)) return "field " + std::to_string(c) + " is missing";
  for (int c = 1; c <= f.columns; c++) {
    const char* v = f.numeric(t, c) ? column(t, c) : nullptr;
    if (v && !whole_number(v)) return "field " + std::to_string(c) + " is not a whole number";
  }
  return std::string();
}

bool blank_row(const std::string& text) {
  return text.find_first_not_of("\r\n") == std::string::npos;
}

}  // namespace

// Runs `apply` over every row of one data file that can be read as the file's format says.
// The others are not loaded: the log names each (file, row number, why) once per load, and the
// file is remembered so that the next write keeps it as NAME.unread. A row without a name is
// skipped with a log line too (one stray empty line must not keep the engine from starting).
struct datafile_loader {
  tarvix* t;
  const char* path;
  const row_format& format;
  int unread = 0;
  std::string source = {};  // the file whose rows are read: the path, or its copy NAME.bak

  void say(const std::string& line) { t->log(line.c_str()); }

  void not_loaded(const ftable& table, const std::string& why) {
    if (++unread > MAX_NAMED_ROWS) return;
    char msg[700];
    snprintf(msg, sizeof msg, "Configs: %s row %d of %.256s was not loaded: %.300s", format.what,
             table.rownumber(), source.c_str(), why.c_str());
    t->log(msg);
  }

  // Says which file is read when a copy NAME.bak lies beside the data file. Neither is ever
  // removed here: the copy is a person's or the last whole contents, the file may be damaged.
  void opened(const ftable& table) {
    const std::string copy = std::string(path) + ".bak";
    source = table.reading_backup() ? copy : std::string(path);
    switch (table.reading()) {
      case ftable::source::file: break;
      case ftable::source::file_beside_copy:
        say("Configs: " + std::string(path) + " was read; the copy " + copy +
            " beside it is left in place and not read");
        break;
      case ftable::source::copy_for_missing:
        say("Configs: " + std::string(path) + " is missing; its rows were read from " + copy);
        break;
      case ftable::source::copy_for_damaged:
        say("Configs: " + std::string(path) + " is damaged (cut short or binary); its rows were " +
            "read from " + copy + ", and the next save keeps it as " + path + ".unread");
        break;
    }
  }

  void remember(const ftable& table) {
    if (unread > MAX_NAMED_ROWS) {
      char msg[400];
      snprintf(msg, sizeof msg, "Configs: %d more rows of %.256s were not loaded",
               unread - MAX_NAMED_ROWS, source.c_str());
      t->log(msg);
    }
    const char* name = pathfile(path);
    // read_config holds datafiles_lock_. A damaged file whose copy was read was not read at
    // all: the save that replaces it keeps it.
    if (table.reading() == ftable::source::copy_for_damaged)
      t->unread_[name] = path;
    else if (unread == 0)
      t->unread_.erase(name);
    else
      t->unread_[name] = source;
  }

  // The number of rows applied, or -1 with the error text set.
  template <class Apply>
  int run(Apply apply) {
    try {
      ftable table(path, format.columns, DELIMITER);
      opened(table);
      int applied = 0;
      while (table.next()) {
        const std::string fault = row_fault(table, format);
        if (!fault.empty()) {
          not_loaded(table, fault);
          continue;
        }
        const char* name = column(table, 1);
        if (!name || !*name) {
          if (!blank_row(table.rowtext())) unread++;
          char msg[400];
          snprintf(msg, sizeof msg, "Configs: %s row %d of %.256s has no name and was skipped",
                   format.what, table.rownumber(), source.c_str());
          t->log(msg);
          continue;
        }
        aa_ptr form = new_form();
        const int rc = form ? apply(table, form.get()) : -1;
        if (rc < 0) {
          if (t->get_error().empty()) t->set_error("Out of memory");
          return -1;
        }
        applied += rc;
      }
      if (table.errortext()) {
        t->set_error(table.errortext());
        return -1;
      }
      remember(table);
      return applied;
    } catch (const text_exception& e) {
      // Logged as well: a listeners file that cannot be read does not stop the start.
      say("Configs: " + e.text());
      t->set_error(e.what());
      return -1;
    }
  }
};

namespace {

template <class Apply>
int load_rows(tarvix* t, const char* path, const row_format& format, Apply apply) {
  datafile_loader loader{t, path, format};
  return loader.run(apply);
}

}  // namespace

int tarvix::load_servers(const char* path) {
  loading_servers_ = true;
  const int n = load_rows(this, path, SERVER_FORMAT, [this](ftable& t, aaContext* form) {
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
  const int n = load_rows(this, path, PROFILE_FORMAT, [this](ftable& t, aaContext* form) {
    const char* kind = column(t, 2);  // there: the row format needs it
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
    if (get_error().empty()) set_error("Out of memory");
    return -1;
  }
  return n;
}

int tarvix::load_monitors(const char* path) {
  return load_rows(this, path, MONITOR_FORMAT, [this](ftable& t, aaContext* form) {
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
  return load_rows(this, path, LISTENER_FORMAT, [this](ftable& t, aaContext* form) {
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

// The servers file's lines: the values joined by tabs.
std::string server_text(const file_rows& rows) {
  std::string text;
  for (const data_row& r : rows) {
    for (const std::string& v : r.values) text += v + '\t';
    text.back() = '\n';
  }
  return text;
}

// The servers file alone, through a safe write: a crash or a full disk leaves the previous
// file whole, and the next writer removes what a killed one left.
int write_server_file(tarvix* t, const char* filename, const file_rows& rows) {
  const std::string text = server_text(rows);
  safe_stage stage = safe_stage::none;
  const int err = safe_write(filename, text.data(), text.size(), 0600, true, &stage);
  if (err == 0) return 0;
  char msg[600];
  if (stage == safe_stage::create)
    snprintf(msg, sizeof msg, "Can't open server file: %.256s for write", filename);
  else
    snprintf(msg, sizeof msg, "Can't write server file: %.256s [%.256s]", filename,
             errno_text(err).c_str());
  t->set_error(msg);
  return -1;
}

// One data file as a save writes it.
struct new_data_file {
  const char* name;
  std::string path;  // in the data directory
  std::string text;
  std::string target;  // the file the path names, through links
  std::unique_ptr<safe_file> file;
};

// A file's path with its folder's links resolved: two paths with the same result name one
// file.
std::string real_name(const std::string& path) {
  owned_ptr<char> folder(relpath(path.c_str(), ""));
  owned_ptr<char> real(folder && *folder ? realpath(folder.get(), nullptr) : nullptr);
  if (!real) return path;
  return std::string(real.get()) + "/" + pathfile(path.c_str());
}

// How the commit record names a file: by its name when it is in the data directory, else
// by its whole path.
std::string record_name(const char* dir, const std::string& path) {
  return in_dir(dir, pathfile(path.c_str())) == path ? std::string(pathfile(path.c_str())) : path;
}

std::string write_failure(const safe_file& f) {
  char msg[700];
  if (f.stage() == safe_stage::create)
    snprintf(msg, sizeof msg, "Can't open data file: %.256s for write", f.path().c_str());
  else
    snprintf(msg, sizeof msg, "Can't write data file: %.256s [%.256s]", f.path().c_str(),
             errno_text(f.error()).c_str());
  return msg;
}

// Keeps a file that had rows the last load could not read beside it as NAME.unread, so that
// the save does not lose what a person typed. False with the error text set.
bool keep_unread(tarvix* t, const std::string& path, const std::string& loaded) {
  std::string text;
  // Gone meanwhile, empty or no longer a file: nothing left to keep.
  if (read_regular(loaded, text) != 0 || text.empty()) return true;
  safe_file copy(path + ".unread", 0600);
  if (copy.write(text) && copy.place()) return true;
  t->set_error(write_failure(copy).c_str());
  return false;
}

// Writes the four files as one save: all new files are written and synced, then the commit
// record, then they are renamed into place. A kill at any moment leaves the next load the
// files of one save, old or new. 0, or -1 with the error text set: a failure before the
// record changed no data file, one after it is completed by the next load or write.
int commit_data_files(tarvix* t, const char* dir, std::vector<new_data_file>& files,
                      const std::map<std::string, std::string>& unread) {
  std::string why;
  if (!recover(dir, why)) {
    t->set_error((why + "; nothing was saved").c_str());
    return -1;
  }
  std::map<std::string, const new_data_file*> seen;  // by real_name
  for (new_data_file& f : files) {
    f.target = data_file_target(f.path, why);
    if (f.target.empty()) {
      t->set_error(("Nothing was saved: " + why).c_str());
      return -1;
    }
    // Two files led to one would be written twice in one save (and the second writer would
    // wait for the first for ever).
    const std::string key = real_name(f.target);
    auto [it, fresh] = seen.emplace(key, &f);
    if (!fresh) {
      t->set_error(
          ("Nothing was saved: " + f.path + " leads to the same file as " + it->second->path)
              .c_str());
      return -1;
    }
  }
  for (const new_data_file& f : files) {
    auto it = unread.find(f.name);
    if (it != unread.end() && !keep_unread(t, f.path, it->second)) return -1;
  }
  for (new_data_file& f : files) {
    f.file = std::make_unique<safe_file>(f.target, 0600);
    if (!f.file->write(f.text) || !f.file->sync()) {
      t->set_error(write_failure(*f.file).c_str());
      return -1;  // the new files go with their holders
    }
  }
  std::string record = COMMIT_HEADER;
  for (const new_data_file& f : files)
    record += record_name(dir, f.file->temp()) + "\t" + record_name(dir, f.target) + "\n";
  record += COMMIT_END;
  safe_stage stage = safe_stage::none;
  const std::string record_path = in_dir(dir, COMMIT_RECORD);
  const int err = safe_write(record_path, record.data(), record.size(), 0600, true, &stage);
  if (err != 0 && stage != safe_stage::folder) {
    char msg[600];
    snprintf(msg, sizeof msg, "Can't write data file: %.256s [%.256s]", record_path.c_str(),
             errno_text(err).c_str());
    t->set_error(msg);
    return -1;
  }
  // Decided: from here on a failure is completed by the next load or write, which needs every
  // new file the record names, the ones after a refused rename too.
  for (new_data_file& f : files) f.file->leave();
  bool placed = true;
  for (new_data_file& f : files) {
    if (!f.file->place(true, false)) {
      t->set_error(write_failure(*f.file).c_str());
      placed = false;
      break;
    }
  }
  if (!placed) return -1;
  // The record goes only once the renames are on disk; else the next load or write does it.
  for (const new_data_file& f : files) {
    if (const int folder_err = sync_folder(f.target)) {
      char msg[600];
      snprintf(msg, sizeof msg, "Can't write data file: %.256s [%.256s]", f.target.c_str(),
               errno_text(folder_err).c_str());
      t->set_error(msg);
      return -1;
    }
  }
  unlink(record_path.c_str());
  sync_folder(record_path);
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
// be stored leaves all four files as they were instead of some old and some new; the four then
// land as one save.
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
  std::vector<new_data_file> files(4);
  files[0] = {SERVERS_FILE, paths.servers.get(), server_text(servers_rows), {}, nullptr};
  files[1] = {PROFILES_FILE, paths.profiles.get(), {}, {}, nullptr};
  files[2] = {MONITORS_FILE, paths.monitors.get(), {}, {}, nullptr};
  files[3] = {LISTENERS_FILE, paths.listeners.get(), {}, {}, nullptr};
  const file_rows* table_rows[] = {&profiles_rows, &monitors_rows, &listeners_rows};
  for (int i = 0; i < 3; i++) {
    for (const data_row& r : *table_rows[i]) {
      const std::string why = ftable::formatrow(r.values, DELIMITER, files[i + 1].text);
      if (why.empty()) continue;
      set_error(("Nothing was saved: " + r.record + " cannot be stored in " + files[i + 1].name +
                 ": " + why)
                    .c_str());
      return -1;
    }
  }
  // One save at a time, in this process and any other; loads wait for it.
  std::lock_guard<std::mutex> hold(datafiles_lock_);
  datadir_lock dirlock(datadir);
  if (commit_data_files(this, datadir, files, unread_) != 0) return -1;
  unread_.clear();
  return 0;
}

int tarvix::write_servers(const char* filename) {
  CONTRACT(filename != nullptr);
  const file_rows rows = server_rows();
  if (!storable(this, rows, SERVERS_FILE, SERVER_LINE_BREAKERS)) return -1;
  std::string why;
  const std::string target = data_file_target(filename, why);
  if (target.empty()) {
    set_error(("Nothing was saved: " + why).c_str());
    return -1;
  }
  return write_server_file(this, target.c_str(), rows);
}
