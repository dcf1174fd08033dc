// The ODBC data-source pages: the steps that create or edit a data source in odbc.ini (name,
// database type, the product's fields, save) and the driver list they offer.

#include "velmoor/radodbc.h"

#include <fcntl.h>
#include <sql.h>
#include <sqlext.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/contract.h"
#include "foundation/registry.h"
#include "foundation/text_exception.h"
#include "foundation/webtext.h"
#include "web/webconfig.h"

namespace {

const char* const DEFAULT_ODBCINI = "/usr/local/norvane/odbc.ini";
const char* const LIST_SECTION = "ODBC Data Sources";
const char* const NO_DRIVER_FITS = "No installed driver fits this database type";
const char* const CHOOSE_DRIVER =
    "No installed ODBC driver fits this database type: choose a driver from the list";

std::mutex& filemutex() {
  static std::mutex m;
  return m;
}
std::string& odbcini() {
  static std::string path = DEFAULT_ODBCINI;
  return path;
}

enum { TYPE_MSSQL = 1, TYPE_SYBASE = 3, TYPE_ORACLE = 4, TYPE_MYSQL = 5, TYPE_POSTGRES = 6 };

const char* const dbtypes[] = {"1", "Microsoft SQL 2000+", "3",     "Sybase 11.9+",
                               "4", "Oracle 10+",          "5",     "MySQL 4.1+",
                               "6", "PostgreSQL 7.2+",     nullptr, nullptr};

// ---- The products' tables -----------------------------------------------------------------

enum fieldkind {
  F_DEFAULT,   // a default for a key without a value; nothing drawn
  F_MASTERDB,  // a default only when the form has "masterdb"
  F_INPUT,     // a drawn input row
  F_DRIVER,    // the driver default and the drawn choice of installed drivers
  F_END,
};

struct field {
  fieldkind kind;
  const char* key;
  const char* value;  // default, or label of a drawn row
  int type;           // WC_TEXT, WC_NUMBER, WC_PASSWORD
  int size;
  int maxlen;
};

constexpr field def(const char* key, const char* value) { return {F_DEFAULT, key, value, 0, 0, 0}; }
constexpr field text(const char* key, int size, int maxlen, const char* label) {
  return {F_INPUT, key, label, WC_TEXT, size, maxlen};
}
constexpr field number(const char* key, int size, int maxlen, const char* label) {
  return {F_INPUT, key, label, WC_NUMBER, size, maxlen};
}
constexpr field password(const char* key, int size, int maxlen, const char* label) {
  return {F_INPUT, key, label, WC_PASSWORD, size, maxlen};
}
constexpr field driver(const char* label) { return {F_DRIVER, "Driver", label, 0, 0, 0}; }
constexpr field masterdb() { return {F_MASTERDB, "Database", "master", 0, 0, 0}; }
constexpr field end() { return {F_END, nullptr, nullptr, 0, 0, 0}; }

const field mssql[] = {
    def("Port", "1433"),
    text("Description", 45, 200, "Datasource description"),
    text("Server", 30, 30, "Server name"),
    number("Port", 5, 5, "Server port"),
    def("TDS_Version", "7.1"),
    masterdb(),
    text("Database", 30, 30, "Database name"),
    def("ClientCharset", "CP1252"),
    def("UseProcForPrepare", "0"),
    def("QuotedId", "No"),
    def("AnsiNPW", "No"),
    driver("Driver"),
    end(),
};

const field sybase[] = {
    text("Description", 45, 200, "Datasource description"),
    text("Server", 30, 30, "Server name"),
    number("Port", 5, 5, "Server port"),
    masterdb(),
    text("Database", 30, 30, "Database name"),
    def("TDS_Version", "5.0"),
    def("ApplicationUsingThreads", "1"),
    def("ArraySize", "100"),
    def("OptimizePrepare", "2"),
    def("PasswordEncryption", "1"),
    def("SelectMethod", "1"),
    def("WorkstationID", ""),
    driver("Driver"),
    end(),
};

const field oracle[] = {
    def("Application Attributes", "T"),
    def("Attributes", "W"),
    def("BatchAutocommitMode", "IfAllSuccessful"),
    def("BindAsFLOAT", "F"),
    def("CloseCursor", "F"),
    def("DisableDPM", "F"),
    def("DisableMTS", "T"),
    def("EXECSyntax", "F"),
    def("Failover", "F"),
    def("FailoverDelay", "10"),
    def("FailoverRetryCount", "10"),
    def("FetchBufferSize", "64000"),
    def("ForceWCHAR", "F"),
    def("Lobs", "T"),
    def("EXECSchemaOpt", " "),
    def("Longs", "T"),
    def("MetadataIdDefault", "F"),
    def("QueryTimeout", "T"),
    def("ResultSets", "T"),
    def("DisableRULEHint", "T"),
    text("Description", 45, 200, "Datasource description"),
    text("ServerName", 30, 50, "Server name"),
    driver("Oracle Driver"),
    end(),
};

const field mysql[] = {
    def("Port", "3306"),
    def("Option", "3"),
    def("Stmt", ""),
    text("Description", 45, 200, "Datasource description"),
    text("Server", 30, 30, "Server name"),
    number("Port", 5, 5, "Server port"),
    text("Database", 30, 30, "Database name"),
    text("USER", 15, 30, "Username"),
    password("Password", 15, 30, "Password"),
    driver("Driver"),
    end(),
};

const field postgres[] = {
    def("Port", "5432"),
    def("BI", "0"),
    def("BoolsAsChar", "1"),
    def("CancelAsFreeStmt", "0"),
    def("CommLog", "0"),
    def("ConnSettings", ""),
    def("Debug", "0"),
    def("DisallowPremature", "0"),
    def("ExtraSysTablePrefixes", "dd_;"),
    def("FakeOidIndex", "0"),
    def("Fetch", "100"),
    def("Ksqo", "1"),
    def("LFConversion", "1"),
    def("MaxLongVarcharSize", "8190"),
    def("MaxVarcharSize", "254"),
    def("Optimizer", "1"),
    def("Parse", "0"),
    def("Protocol", "6.4"),
    def("RowVersioning", "0"),
    def("ShowOidColumn", "0"),
    def("ShowSystemTables", "0"),
    def("TextAsLongVarchar", "1"),
    def("TrueIsMinus1", "0"),
    def("UniqueIndex", "1"),
    def("UnknownsAsLongVarchar", "0"),
    def("UnknownSizes", "0"),
    def("UpdatableCursors", "0"),
    def("UseDeclareFetch", "0"),
    text("Description", 45, 200, "Datasource description"),
    text("Servername", 30, 30, "Server name"),
    number("Port", 5, 5, "Server port"),
    text("Database", 30, 30, "Database name"),
    driver("Driver"),
    end(),
};

const field* product(int type) {
  switch (type) {
    case TYPE_MSSQL: return mssql;
    case TYPE_SYBASE: return sybase;
    case TYPE_ORACLE: return oracle;
    case TYPE_MYSQL: return mysql;
    case TYPE_POSTGRES: return postgres;
    default: return nullptr;
  }
}

// The driver libraries each product is usually served by: the first installed driver whose
// library name holds one of them is the default.
std::vector<const char*> libraries(int type) {
  switch (type) {
    case TYPE_MSSQL:
    case TYPE_SYBASE: return {"tdsodbc"};
    case TYPE_ORACLE: return {"sqora"};
    case TYPE_MYSQL: return {"myodbc", "maodbc"};
    case TYPE_POSTGRES: return {"odbcpsql", "psqlodbc"};
    default: return {};
  }
}

// ---- Installed drivers --------------------------------------------------------------------

struct installed {
  std::string name;
  std::string library;
};

// The drivers of the ODBC manager's odbcinst.ini with their libraries.
std::vector<installed> drivers() {
  std::vector<installed> out;
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return out;
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLCHAR name[256];
  SQLCHAR attrs[2048];
  SQLSMALLINT namelen = 0, attrlen = 0;
  SQLUSMALLINT dir = SQL_FETCH_FIRST;
  // Bounded: a driver manager that never reports the end must not hold the worker forever.
  for (int i = 0; i < 1000; i++) {
    memset(attrs, 0, sizeof attrs);
    if (!SQL_SUCCEEDED(
            SQLDrivers(env, dir, name, sizeof name, &namelen, attrs, sizeof attrs - 2, &attrlen)))
      break;
    dir = SQL_FETCH_NEXT;
    installed d{reinterpret_cast<char*>(name), ""};
    // The attributes are "key=value" texts one after another, ended by an empty one.
    for (const char* a = reinterpret_cast<char*>(attrs); *a != '\0'; a += strlen(a) + 1)
      if (strncasecmp(a, "Driver=", 7) == 0) d.library = a + 7;
    if (!d.name.empty()) out.push_back(d);
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return out;
}

bool isinstalled(const std::vector<installed>& list, const char* name) {
  for (const installed& d : list)
    if (strcasecmp(d.name.c_str(), name) == 0) return true;
  return false;
}

// ---- Helpers ------------------------------------------------------------------------------

std::string htmlesc(const std::string& text) {
  char* e = htmlescape(text.c_str());
  std::string out = e != nullptr ? e : "";
  ::free(e);
  return out;
}

bool alnumstart(const char* text) {
  return text != nullptr && isalnum(static_cast<unsigned char>(text[0]));
}

// A data-source name becomes a section header and a key of odbc.ini and a connect-string
// value: brackets, "=", ";" and control characters would break one of them, and blanks
// around it are lost by the drivers' readers.
bool goodname(const std::string& name) {
  if (name.empty() || isspace(static_cast<unsigned char>(name.front())) ||
      isspace(static_cast<unsigned char>(name.back())))
    return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '[' || c == ']' || c == '=' || c == ';') return false;
  return true;
}

std::string value(registry* reg, const char* key) {
  char* v = nullptr;
  std::string out;
  if (reg->get(key, v) == 0 && v != nullptr) out = v;
  registry::free(v);
  return out;
}

// The database type code of a text: the whole text a small number, else -1.
int typecode(const std::string& text) {
  if (text.empty() || text.size() > 2) return -1;
  for (char c : text)
    if (!isdigit(static_cast<unsigned char>(c))) return -1;
  return atoi(text.c_str());
}

// Puts the main settings store back on every way out of the handler.
class storeswap {
public:
  storeswap(wc_config* config, registry* store) : config_(config), main_(config->reg) {
    config->reg = store;
  }
  ~storeswap() { config_->reg = main_; }
  storeswap(const storeswap&) = delete;
  storeswap& operator=(const storeswap&) = delete;
  registry* main() const { return main_; }

private:
  wc_config* config_;
  registry* main_;
};

int drawproduct(wc_config* config, int type) {
  const field* f = product(type);
  if (f == nullptr) return 0;
  bool master = wc_formvalue(config->request, "masterdb") != nullptr;
  for (; f->kind != F_END; f++) {
    switch (f->kind) {
      case F_DEFAULT: wc_default(config, f->key, f->value); break;
      case F_MASTERDB:
        if (master) wc_default(config, f->key, f->value);
        break;
      case F_INPUT: wc_input(config, f->key, f->type, f->size, f->maxlen, f->value); break;
      case F_DRIVER: {
        int rc = wp_setdriver(config, type);
        if (rc != 0) return rc;
        std::vector<installed> list = drivers();
        std::vector<std::string> labels;
        labels.reserve(list.size());
        std::vector<const char*> pairs;
        // Without a fitting driver the choice says so, and a browser posts it (empty) unless the
        // operator picks a driver: another product's driver is never taken by default.
        if (value(config->reg, f->key).empty()) {
          pairs.push_back("");
          pairs.push_back(NO_DRIVER_FITS);
        }
        for (const installed& d : list) {
          labels.push_back(htmlesc(d.name));
          pairs.push_back(d.name.c_str());
          pairs.push_back(labels.back().c_str());
        }
        pairs.push_back(nullptr);
        pairs.push_back(nullptr);
        wc_select(config, f->key, pairs.data(), nullptr, f->value);
        break;
      }
      case F_END: break;
    }
  }
  return 0;
}

}  // namespace

// ---- Interface ----------------------------------------------------------------------------

void wp_odbcsetfile(const char* path) {
  std::lock_guard<std::mutex> hold(filemutex());
  odbcini() = path != nullptr ? path : DEFAULT_ODBCINI;
}

std::string wp_odbcfile() {
  std::lock_guard<std::mutex> hold(filemutex());
  return odbcini();
}

int wp_odbcerror(wc_config* config, const char* text) {
  WC_CONTRACT_CONFIG();
  wc_puts(config, htmlesc(text != nullptr ? text : "").c_str());
  return 0;
}

int wp_setdriver(wc_config* config, int type) {
  WC_CONTRACT_CONFIG();
  std::vector<const char*> libs = libraries(type);
  if (libs.empty()) return -1;
  for (const installed& d : drivers()) {
    const char* slash = strrchr(d.library.c_str(), '/');
    const char* base = slash != nullptr ? slash + 1 : d.library.c_str();
    for (const char* lib : libs)
      if (strcasestr(base, lib) != nullptr) return wc_default(config, "Driver", d.name.c_str());
  }
  return 0;
}

int wp_odbcedit_mssql(wc_config* config) { return drawproduct(config, TYPE_MSSQL); }
int wp_odbcedit_sybase(wc_config* config) { return drawproduct(config, TYPE_SYBASE); }
int wp_odbcedit_oracle(wc_config* config) { return drawproduct(config, TYPE_ORACLE); }
int wp_odbcedit_mysql(wc_config* config) { return drawproduct(config, TYPE_MYSQL); }
int wp_odbcedit_postgres(wc_config* config) { return drawproduct(config, TYPE_POSTGRES); }

int wp_odbcsave(wc_config* config) {
  WC_CONTRACT_CONFIG();
  http_request* req = config->request;
  wc_puts(config, "<FONT COLOR=#000000>");
  // The section's type; a save that arrives before the type was stored brings it along.
  std::string type = value(config->reg, "DBType");
  if (type.empty() && wc_formvalue(req, "DBType") != nullptr) type = wc_formvalue(req, "DBType");
  const field* f = product(typecode(type));
  const char* posted = wc_formvalue(req, "Driver");
  if (posted != nullptr && strcasecmp(posted, value(config->reg, "Driver").c_str()) != 0 &&
      !isinstalled(drivers(), posted)) {
    wp_odbcerror(config, (std::string("Driver not installed: ") + posted).c_str());
    wc_puts(config, "</FONT>");
    return -1;
  }
  bool ok = true;
  for (; f != nullptr && f->kind != F_END; f++) {
    if (f->kind != F_INPUT && f->kind != F_DRIVER) continue;
    const char* v = wc_formvalue(req, f->key);
    if (v == nullptr || (f->type == WC_PASSWORD && strcmp(v, "NOCHANGE") == 0)) continue;
    // The drivers read odbc.ini themselves: a password is kept as they expect it.
    if (config->reg->set(f->key, v) != 0) ok = false;
  }
  wc_puts(config, ok ? "<SCRIPT>if(opener!=null){opener.location.reload();window.close();}</SCRIPT>"
                     : "Update failed");
  wc_puts(config, "</FONT>");
  return ok ? 0 : -1;
}

// Whether the posted driver is refused (with the error shown): a driver named before it was
// installed stays editable; any other text that names no installed driver is refused.
bool driver_refused(wc_config* config, const std::string& path, const char* name) {
  const char* posted = wc_formvalue(config->request, "Driver");
  if (posted == nullptr || isinstalled(drivers(), posted)) return false;
  bool same = false;
  try {
    registry current(path.c_str(), name);
    same = strcasecmp(value(&current, "Driver").c_str(), posted) == 0;
  } catch (const text_exception&) {
  }
  if (same) return false;
  wp_odbcerror(config, (std::string("Driver not installed: ") + posted).c_str());
  return true;
}

namespace {
// Whether a save is refused for want of a driver: the product draws a driver choice, the
// section has no driver yet, and the form chose none (no installed driver fitted the product).
bool driver_missing(wc_config* config, const std::string& path, const char* name) {
  const char* posted = wc_formvalue(config->request, "Driver");
  if (posted != nullptr && posted[0] != '\0') return false;
  std::string type, driver;
  try {
    registry current(path.c_str(), name);
    type = value(&current, "DBType");
    driver = value(&current, "Driver");
  } catch (const text_exception&) {
  }
  if (type.empty() && wc_formvalue(config->request, "DBType") != nullptr)
    type = wc_formvalue(config->request, "DBType");
  if (product(typecode(type)) == nullptr || !driver.empty()) return false;
  wp_odbcerror(config, CHOOSE_DRIVER);
  return true;
}

// Creates the file 0600 when it does not exist; an existing file keeps its mode.
void makeprivate(const std::string& path) {
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}
}  // namespace

void wp_odbcprivatefiles() {
  makeprivate(wp_odbcfile());
  const char* user = getenv("ODBCINI");
  if (user != nullptr) makeprivate(user);
  const char* sys = getenv("ODBCSYSINI");
  if (sys != nullptr && sys[0] != '\0') makeprivate(std::string(sys) + "/odbc.ini");
}

int wp_odbcedit(wc_config* config) {
  WC_CONTRACT_CONFIG();
  // Before the driver manager is asked anything: it would create a missing file readable by all.
  wp_odbcprivatefiles();
  http_request* req = config->request;
  const char* newdsn = wc_formvalue(req, "NewDSN");
  const char* name = wc_formvalue(req, "DSN");
  if (newdsn != nullptr) {
    const char* edit = wc_formvalue(req, "EditDSN");
    name = alnumstart(newdsn) ? newdsn : alnumstart(edit) ? edit : name;
  }
  const char* action = wc_formvalue(req, "action");
  if (action == nullptr) action = "edit";
  bool save = strcasecmp(action, "save") == 0;
  wc_puts(config, "</FORM><FORM METHOD=POST ACTION=odbccp>");

  bool refused = name != nullptr && alnumstart(name) && !goodname(name);
  if (refused)
    wp_odbcerror(config,
                 "A datasource name may not hold \"[\", \"]\", \"=\", \";\", control characters "
                 "or leading or trailing blanks");
  if (!alnumstart(name) || refused) {
    wc_dsnlist(config, "EditDSN", "Edit existing datasource", false, false);
    wc_input(config, "NewDSN", WC_TEXT, 30, 30, "Create new datasource");
    wc_hidden(config, "action", "edit");
    return refused ? -1 : 0;
  }

  std::string path = wp_odbcfile();
  if (save && (driver_refused(config, path, name) || driver_missing(config, path, name))) return -1;

  std::unique_ptr<registry> store;
  try {
    if (save) {
      registry list(path.c_str(), LIST_SECTION);
      list.set(name, name);
    }
    store = std::make_unique<registry>(path.c_str(), name);
  } catch (const text_exception& e) {
    char text[1100];
    snprintf(text, sizeof text, "Error retrieving DSN configuration: %.1024s", e.what());
    wp_odbcerror(config, text);
    return -1;
  }
  storeswap swap(config, store.get());
  int rc = 0;
  if (save && wp_odbcsave(config) != 0) rc = -1;
  wc_hidden(config, "DSN", name);

  std::string type = value(store.get(), "DBType");
  if (type.empty()) {
    const char* posted = wc_formvalue(req, "DBType");
    if (posted != nullptr && typecode(posted) >= 0) {
      store->set("DBType", posted);
      type = value(store.get(), "DBType");
    }
  }
  if (type.empty()) {
    const char* master = wc_formvalue(req, "masterdb");
    if (master != nullptr) wc_hidden(config, "masterdb", master);
    wc_select(config, "DBType", dbtypes, nullptr, "Database type");
    wc_hidden(config, "action", "edit");
    return rc;
  }
  if (strcasecmp(action, "edit") == 0) {
    wc_hidden(config, "DBType", type.c_str());
    int code = typecode(type);
    if (code >= 0 && drawproduct(config, code) != 0 && code == TYPE_ORACLE) return -1;
  }
  // Drawing a data source makes it the server's database only when none is chosen yet.
  if (value(swap.main(), "ODBCDataSource").empty()) swap.main()->set("ODBCDataSource", name);
  wc_hidden(config, "action", "save");
  return rc;
}
