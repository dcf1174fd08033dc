// The write action of the administration server against real peers on loopback: private
// PostgreSQL and MariaDB servers reached through their ODBC drivers, a slapd with an ldaps
// certificate made by the openssl command line, a port that accepts and never answers, and
// host names from a private hosts file. The program moves itself into a mount namespace of
// its own before anything else (root only) and binds that file over /etc/hosts.
// Also: a data source created through the pages with curl, then used by isql.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/dbservers.h"
#include "tests/support/wait.h"
#include "velmoor/encryption.h"
#include "velmoor/radodbc.h"
#include "velmoor/radpages_harness.h"
#include "velmoor/radvalidate.h"

namespace {

using testsupport::has;
using testsupport::radpages_server;
using fields = std::vector<std::pair<std::string, std::string>>;

bool private_hosts = false;  // /etc/hosts is ours

void write_hosts(const std::string& text) {
  // In place: the file is a bind mount, which a rename would not replace.
  std::ofstream out("/etc/hosts", std::ios::trunc);
  out << "127.0.0.1 localhost\n" << text;
}

bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A slapd with one database (its root account only) on an ldap and an ldaps port; the
// ldaps certificate is self-signed.
class slapd {
public:
  static constexpr const char* DN = "cn=admin,dc=nvtest";
  static constexpr const char* PASSWORD = "ldap-admin-pw";

  slapd() {
    std::string out;
    if (testsupport::run_program(
            {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
             dir.file("key.pem"), "-out", dir.file("cert.pem"), "-days", "2", "-subj",
             "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
            "", out) != 0) {
      error = "openssl: " + out;
      return;
    }
    mkdir(dir.file("db").c_str(), 0700);
    testsupport::spit(dir.file("slapd.conf"),
                      "include /etc/ldap/schema/core.schema\n"
                      "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                      "pidfile " +
                          dir.file("slapd.pid") +
                          "\n"
                          "TLSCertificateFile " +
                          dir.file("cert.pem") +
                          "\n"
                          "TLSCertificateKeyFile " +
                          dir.file("key.pem") +
                          "\n"
                          "database mdb\nmaxsize 10485760\nsuffix \"dc=nvtest\"\n"
                          "rootdn \"" +
                          DN + "\"\nrootpw " + PASSWORD +
                          "\n"
                          "directory " +
                          dir.file("db") + "\n");
    std::string urls = "ldap://127.0.0.1:" + std::to_string(port) +
                       "/ ldaps://127.0.0.1:" + std::to_string(tlsport) + "/";
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl("/usr/sbin/slapd", "slapd", "-f", dir.file("slapd.conf").c_str(), "-h", urls.c_str(),
            "-d", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && !(port_open(port) && port_open(tlsport)); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!port_open(tlsport)) error = "slapd did not start";
  }
  ~slapd() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  slapd(const slapd&) = delete;
  slapd& operator=(const slapd&) = delete;

  testsupport::TempDir dir;
  int port = testsupport::free_port();
  int tlsport = testsupport::free_port();
  pid_t pid = -1;
  std::string error;
};

class VelmoorWrite : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    auto& dbs = testsupport::dbservers::get();
    dbs.postgres();
    dbs.mariadb();
    ldap = new slapd();
  }
  static void TearDownTestSuite() {
    delete ldap;
    ldap = nullptr;
  }
  void SetUp() override {
    auto& dbs = testsupport::dbservers::get();
    ASSERT_TRUE(dbs.postgres().ready()) << dbs.postgres().error();
    ASSERT_TRUE(dbs.mariadb().ready()) << dbs.mariadb().error();
    ASSERT_EQ(ldap->error, "");
  }
  // Replaces the common settings file's keys.
  void common(const std::vector<std::pair<std::string, std::string>>& keys,
              const std::string& ekey = "") {
    testsupport::spit(server.common, "[]\n");
    registry cm(server.common.c_str(), nullptr);
    webconfigs::storepassword(&cm, radpages_server::PASSWORD);
    for (const auto& k : keys) cm.set(k.first.c_str(), k.second.c_str());
    if (!ekey.empty()) cm.setcrypt("EKey", ekey.c_str());
  }

  static slapd* ldap;
  radpages_server server{"[Pellion]\n", rad_validate};
};
slapd* VelmoorWrite::ldap = nullptr;

std::string refusal(const std::string& text) {
  return "Error validating changes: " + text + ".  Please correct this problem and try again.";
}

// A password field as the settings pages post it.
void password(fields& f, const std::string& key, const std::string& value) {
  f.emplace_back(key, value);
  f.emplace_back(key + "~type", "pw");
}

TEST_F(VelmoorWrite, CaseTable) {
  using testsupport::dbservers;
  const std::string rightkey = "the right key 42", wrongkey = "a wrong key 42";
  {
    // The key verifier of the PostgreSQL database, made with the right key; encryption in use.
    encryption e;
    e.setkey(rightkey.c_str());
    char* verifier = e.encrypt("Pellion check");
    ASSERT_NE(verifier, nullptr);
    std::string out = dbservers::get().postgres().sql(
        "DROP TABLE IF EXISTS Configs; CREATE TABLE Configs (ConfigID int, NumValue int, Data "
        "varchar(255));"
        "INSERT INTO Configs VALUES (220, 0, '" +
        std::string(verifier) +
        "'), (221, 1, NULL);"
        "ALTER TABLE Configs OWNER TO nvtest;");
    free(verifier);
    ASSERT_EQ(out.rfind("ERROR", 0), std::string::npos) << out;
  }
  std::string mariaversion = dbservers::get().mariadb().sql("SELECT VERSION();");
  if (!mariaversion.empty() && mariaversion.back() == '\n') mariaversion.pop_back();
  const std::string pg = "ODBCDataSource=nvpg", maria = "ODBCDataSource=nvmaria";
  const std::string ldaps = "ldaps://127.0.0.1:" + std::to_string(ldap->tlsport) + "/";
  testsupport::silent_listener silent(dbservers::get().silent_port());
  const std::string quiet =
      "ldap://127.0.0.1:" + std::to_string(dbservers::get().silent_port()) + "/";
  struct row {
    std::string name;
    std::vector<std::string> settings;  // key=value; a key ending in "*" is a password field
    std::string ekey;                   // "EKey" of the common file
    std::string message;                // "" for a write that goes through
  };
  const std::string users = "UsersFile=/etc/radius/users";
  std::vector<row> rows = {
      {"good PostgreSQL", {"Mode=1", pg, "UserName=nvtest", "Password*=nvtest-pw"}, "", ""},
      {"good MariaDB", {"Mode=1", maria, "UserName=nvtest", "Password*=nvtest-pw"}, "", ""},
      // The drivers' own texts, escaped.
      {"wrong PostgreSQL password",
       {"Mode=1", pg, "UserName=nvtest", "Password*=wrong"},
       "",
       refusal("connection to server at &quot;127.0.0.1&quot;, port " +
               std::to_string(dbservers::get().postgres().port()) +
               " failed: FATAL:  password authentication failed for user &quot;nvtest&quot;")},
      {"wrong MariaDB password",
       {"Mode=1", maria, "UserName=nvtest", "Password*=wrong"},
       "",
       refusal("[ma-3.1.15]Access denied for user 'nvtest'@'127.0.0.1' (using password: YES)")},
      {"login from the common file", {"Mode=1"}, "", ""},
      // A host that accepts and never answers ends the validation within the pool's login
      // time-out.
      {"silent PostgreSQL host",
       {"Mode=1", "ODBCDataSource=nvsilent", "UserName=nvtest", "Password*=nvtest-pw"},
       "",
       refusal("connection to server at &quot;127.0.0.1&quot;, port " +
               std::to_string(dbservers::get().silent_port()) + " failed: timeout expired")},
      {"silent MariaDB host",
       {"Mode=1", "ODBCDataSource=nvmariasilent", "UserName=nvtest", "Password*=nvtest-pw"},
       "",
       refusal("[ma-3.1.15]Lost connection to server at 'handshake: reading initial "
               "communication packet', system error: 110")},
      {"right key", {"Mode=1", pg, "UserName=nvtest", "Password*=nvtest-pw"}, rightkey, ""},
      {"wrong key, encryption in use",
       {"Mode=1", pg, "UserName=nvtest", "Password*=nvtest-pw"},
       wrongkey,
       refusal("Vessary password encryption key is invalid. Please check the configured password "
               "or key file")},
      {"key configured, no key table",
       {"Mode=1", maria, "UserName=nvtest", "Password*=nvtest-pw"},
       rightkey,
       refusal("Error retrieving encryption key settings and key verifier [ma-3.1.15][" +
               mariaversion + "]Table 'nvtest.Configs' doesn't exist")},
      {"bare LDAP host",
       {users, "LDAPHost=127.0.0.1"},
       "",
       refusal("LDAP hosts must be in URL format (ldap://host or ldaps://host)")},
      {"certificate validation off, self-signed",
       {users, "LDAPHost=" + ldaps, "LDAPCertValidation=0",
        std::string("LDAPSearchBind=") + slapd::DN,
        std::string("LDAPSearchPassword*=") + slapd::PASSWORD},
       "",
       ""},
      {"wrong bind password",
       {users, "LDAPHost=" + ldaps, std::string("LDAPSearchBind=") + slapd::DN,
        "LDAPSearchPassword*=wrong"},
       "",
       refusal("Error binding to LDAP server: Invalid credentials (N/A)")},
      {"certificate validation on, self-signed",
       {users, "LDAPHost=" + ldaps, "LDAPCertValidation=1",
        std::string("LDAPSearchBind=") + slapd::DN,
        std::string("LDAPSearchPassword*=") + slapd::PASSWORD},
       "",
       refusal("Error binding to LDAP server: Can't contact LDAP server ((unknown error code))")},
      {"silent LDAP port",
       {users, "LDAPHost=" + quiet, "LDAPTimeout=2", "LDAPSearchBind=cn=x",
        "LDAPSearchPassword*=x"},
       "",
       refusal("Error binding to LDAP server: Timed out (N/A)")},
      {"port 0", {users, "TacPort=0"}, "", refusal("Invalid Tacacs+ port number")},
      {"port 70000", {users, "DefenderPort=70000"}, "", refusal("Invalid defender port number")},
  };
  if (private_hosts) {
    rows.push_back({"names from the hosts file",
                    {users, "TacHost=tacacs.nvtest", "DefenderHost=10.0.0.9 defender.nvtest"},
                    "",
                    ""});
    rows.push_back({"unknown name",
                    {users, "DefenderHost=nowhere.nvtest"},
                    "",
                    refusal("Defender host(s) names incorrect or does not resolve")});
    rows.push_back({"SafeWord host as a name",
                    {users, "SWECHost=tacacs.nvtest"},
                    "",
                    refusal("Safeword server name incorrect or does not resolve")});
    write_hosts("127.0.0.1 tacacs.nvtest\n127.0.0.1 defender.nvtest\n");
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    server.restart("[Pellion]\nAuthPort=1812\n");
    if (r.name == "login from the common file")
      common({{"ODBCDatasource", "nvmaria"},
              {"ODBCUsername", "nvtest"},
              {"ODBCPassword", "nvtest-pw"}});
    else
      common({}, r.ekey);
    fields f;
    for (const std::string& s : r.settings) {
      size_t eq = s.find('=');
      std::string key = s.substr(0, eq);
      if (key.back() == '*')
        password(f, key.substr(0, key.size() - 1), s.substr(eq + 1));
      else
        f.emplace_back(key, s.substr(eq + 1));
    }
    ASSERT_EQ(server.save(f), "SAVED");
    std::string before = server.file();
    auto start = std::chrono::steady_clock::now();
    std::string msg = radpages_server::message(server.request("write"));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.message.empty()) {
      // A good write says so, then names what it wrote.
      EXPECT_EQ(msg.rfind("Changes saved successfully<BR>Written: ", 0), 0u) << msg;
      EXPECT_NE(server.keys().count("Mode") + server.keys().count("UsersFile"), 0u);
      continue;
    }
    EXPECT_EQ(msg, r.message);
    EXPECT_EQ(server.file(), before);
    EXPECT_EQ(server.value(f.front().first), f.front().second);  // still pending
    // The silent peers: the time-out ended the wait (the refusal text above says so, and the
    // wait lasted the time-out); the upper bound only catches a hang, so a crowded machine
    // passes.
    double timeout = 0;
    if (r.name == "silent LDAP port") timeout = 2;  // LDAPTimeout above
    if (r.name.find("silent") == 0 && r.name.find("host") != std::string::npos)
      timeout = 5;  // the pool's login time-out
    if (timeout > 0) {
      EXPECT_GE(took, timeout - 0.2);
      EXPECT_LT(took, 4 * timeout + 30);
    }
  }
}

// Whether this process holds an established TCP connection to the loopback port.
bool connected_to(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  char want[16];
  snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (remote == want && state == "01") return true;
  }
  return false;
}

// A validation that waits on a database holds up no page: with PostgreSQL stopped, the write
// waits for its login while the settings pages are drawn from the same store.
TEST_F(VelmoorWrite, PagesAnswerWhileAWriteWaitsOnAStoppedDatabase) {
  auto& pg = testsupport::dbservers::get().postgres();
  server.restart("[Pellion]\nAuthPort=1812\n");
  common({});
  fields f = {{"Mode", "1"}, {"ODBCDataSource", "nvpg"}, {"UserName", "nvtest"}};
  password(f, "Password", "nvtest-pw");
  ASSERT_EQ(server.save(f), "SAVED");
  ASSERT_FALSE(connected_to(pg.port()));
  ASSERT_EQ(kill(pg.pid(), SIGSTOP), 0);
  std::atomic<bool> written{false};
  std::string page;
  std::thread writer([&] {
    page = server.request("write");
    written = true;
  });
  // The write is waiting once it has reached the database.
  bool waiting = testsupport::wait_until([&] { return connected_to(pg.port()) || written; });
  EXPECT_TRUE(waiting && !written.load());
  // Each page drawn whole: general with its check boxes, auth with the pending data source.
  const std::pair<const char*, const char*> pages[] = {
      {"general", "NAME=\"Debug!128\""},
      {"auth", "listRend(this,'ODBCDataSource')><OPTION>nvpg</SELECT>"}};
  for (const auto& [path, part] : pages) {
    SCOPED_TRACE(path);
    auto start = std::chrono::steady_clock::now();
    std::string drawn = server.request(path);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("/%s answered in %.0f ms while the write waited\n", path, ms);
    EXPECT_TRUE(has(drawn, part)) << drawn.substr(0, 2000);
    EXPECT_FALSE(written.load()) << "the page waited for the write";
  }
  kill(pg.pid(), SIGCONT);
  writer.join();
  // Whatever the login made of the pause, the write ended with its own page.
  EXPECT_NE(radpages_server::message(page), "");
}

// The lines of a text, sorted: the order of keys in a section means nothing to its readers.
std::multiset<std::string> lines(const std::string& text) {
  std::multiset<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// A data source made through the pages with curl: its section of the ODBC manager's file
// is exactly what the product's page drew and the form posted, and isql connects with it.
TEST_F(VelmoorWrite, ADataSourceMadeThroughThePagesConnects) {
  auto& dbs = testsupport::dbservers::get();
  const std::string odbcini = dbs.odbcdir() + "/odbc.ini";
  wp_odbcsetfile(odbcini.c_str());
  struct {
    const char* name;
    const char* type;
    fields posted;
    std::string section;
  } sources[] = {
      {"pgpages",
       "6",
       {{"Servername", "127.0.0.1"},
        {"Port", std::to_string(dbs.postgres().port())},
        {"Database", "nvtest"},
        {"Description", "made by the pages"},
        {"Driver", "nv-postgres"}},
       "[pgpages]\nDescription=made by the pages\nServername=127.0.0.1\nPort=" +
           std::to_string(dbs.postgres().port()) +
           "\nDatabase=nvtest\nDriver=nv-postgres\nDBType=6\nConnSettings=\nBI=0\nBoolsAsChar="
           "1\nCancelAsFreeStmt=0\nCommLog=0\n"
           "Debug=0\nDisallowPremature=0\nExtraSysTablePrefixes=dd_;\nFakeOidIndex=0\nFetch="
           "100\nKsqo=1\n"
           "LFConversion=1\nMaxLongVarcharSize=8190\nMaxVarcharSize=254\nOptimizer=1\nParse="
           "0\nProtocol=6.4\n"
           "RowVersioning=0\nShowOidColumn=0\nShowSystemTables=0\nTextAsLongVarchar="
           "1\nTrueIsMinus1=0\n"
           "UniqueIndex=1\nUnknownsAsLongVarchar=0\nUnknownSizes=0\nUpdatableCursors="
           "0\nUseDeclareFetch=0\n"},
      {"mariapages",
       "5",
       {{"Server", "127.0.0.1"},
        {"Port", std::to_string(dbs.mariadb().port())},
        {"Database", "nvtest"},
        {"Description", "made by the pages"},
        {"USER", "nvtest"},
        {"Password", "nvtest-pw"},
        {"Driver", "nv-mariadb"}},
       "[mariapages]\nDescription=made by the pages\nServer=127.0.0.1\nPort=" +
           std::to_string(dbs.mariadb().port()) +
           "\nDatabase=nvtest\nUSER=nvtest\nPassword=nvtest-pw\nDriver=nv-mariadb\nDBType="
           "5\nOption=3\nStmt=\n"},
  };
  for (const auto& s : sources) {
    SCOPED_TRACE(s.name);
    server.request("odbccp", {{"NewDSN", s.name}, {"EditDSN", ""}});
    server.request("odbccp", {{"DSN", s.name}, {"DBType", s.type}, {"action", "edit"}});
    fields save = s.posted;
    save.insert(save.end(),
                {{"DSN", s.name}, {"DBType", s.type}, {"action", "save"}, {"Evil", "1"}});
    EXPECT_TRUE(has(server.request("odbccp", save), "Datasource updated"));
    std::string file = testsupport::slurp(odbcini);
    size_t at = file.find(std::string("[") + s.name + "]");
    ASSERT_NE(at, std::string::npos);
    size_t next = file.find("\n[", at);
    EXPECT_EQ(lines(file.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at)),
              lines(s.section));
    EXPECT_TRUE(has(file, std::string("[ODBC Data Sources]\n")));
    EXPECT_TRUE(has(file, std::string("\n") + s.name + "=" + s.name + "\n"));
    std::string out;
    EXPECT_EQ(testsupport::run_program({"/usr/bin/isql", "-b", s.name, "nvtest", "nvtest-pw"},
                                       "SELECT 41+1\n", out),
              0)
        << out;
    EXPECT_TRUE(has(out, "42")) << out;
  }
  // A driver given as a path is refused and changes nothing.
  std::string before = testsupport::slurp(odbcini);
  std::string page =
      server.request("odbccp", {{"DSN", "pgpages"}, {"action", "save"}, {"Driver", "../evil.so"}});
  EXPECT_TRUE(has(page, "Driver not installed: ../evil.so"));
  EXPECT_EQ(testsupport::slurp(odbcini), before);
  wp_odbcsetfile(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread: a mount namespace of our own, where /etc/hosts is a private file.
  static testsupport::TempDir hostsdir;
  const std::string hosts = hostsdir.file("hosts");
  testsupport::spit(hosts, "127.0.0.1 localhost\n");
  if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
      mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0)
    private_hosts = true;
  return RUN_ALL_TESTS();
}
