// Private PostgreSQL and MariaDB servers for tests, reached through unixODBC.
//
// The first call of dbservers::get() writes an ODBC configuration of its own (a driver file and
// a data-source file in a scratch directory, named by ODBCSYSINI and ODBCINI) and chooses loopback
// ports; each server is created and started on first use (dbservers::postgres(),
// dbservers::mariadb()) in its own scratch data directory and stopped when the process ends.
// A test binary therefore runs at most one server of each kind, shared by its tests.
// Call dbservers::get() before the process makes its first ODBC handle: the driver manager keeps
// the configuration it read first (dbpool/dbtest.h does it during static initialisation).
//
// Data sources (all in database "nvtest" as user "nvtest"):
//   "nvpg"     the PostgreSQL server          "nvmaria"  the MariaDB server
//   "nvpgcursor" the PostgreSQL server, rows fetched through a cursor (errors can come at fetch)
//   "nvsilent" PostgreSQL driver, a port that silent_listener() can hold open without answering
//   "nvmariasilent" MariaDB driver, the same silent port
//   "nvdown"   PostgreSQL driver, a loopback port nobody listens on
//   "nvpgtxrollback" the PostgreSQL server, the driver rolling back the whole transaction when a
//              statement in it fails
//   "nvmariagbk" the MariaDB server, sessions in the gbk character set
//
// PostgreSQL refuses to run as root: as root the server and initdb run as the "postgres" user.
// The servers get PR_SET_PDEATHSIG, so a test process that dies does not leave them running.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace testsupport {

// Runs a program without a shell, feeding `input` to its standard input; gives its standard
// output and error together and its exit status (-1 when it could not be run or was killed).
// `runas` (may be null) is the user to become first when running as root.
inline int run_program(const std::vector<std::string>& argv, const std::string& input,
                       std::string& output, const struct passwd* runas = nullptr) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    if (runas &&
        (setgroups(0, nullptr) != 0 || setgid(runas->pw_gid) != 0 || setuid(runas->pw_uid) != 0))
      _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return -1;
  }
  signal(SIGPIPE, SIG_IGN);
  // Small inputs only (SQL scripts): the pipe buffer takes them before the program reads.
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  output.clear();
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) output.append(buf, n);
  close(out[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// One database server process with its data directory.
class dbserver {
public:
  enum kind { postgres, mariadb };

  dbserver(kind k, int port, const std::string& dir) : kind_(k), port_(port), dir_(dir) {
    if (geteuid() == 0 && k == postgres) {
      const struct passwd* pw = getpwnam("postgres");
      if (!pw) {
        error_ = "no postgres user";
        return;
      }
      pw_ = *pw;
      runas_ = &pw_;
    }
    if (!initialise()) return;
    if (!start()) return;
    std::string out;
    if (sql(setup_script(), out, true) != 0) {
      error_ = "database setup failed: " + out;
      return;
    }
    ready_ = true;
  }
  ~dbserver() { stop(); }
  dbserver(const dbserver&) = delete;
  dbserver& operator=(const dbserver&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }  // the server's main process, -1 when it is not running

  // Runs SQL as the server's administrator in database "nvtest" (or the server's own database
  // when `bootstrap`); rows come back one a line, columns separated by TABs, no headings.
  int sql(const std::string& script, std::string& out, bool bootstrap = false) const {
    if (kind_ == postgres)
      return run_program(
          {bin("psql"), "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-h", rundir(),
           "-p", std::to_string(port_), "-U", "postgres", "-d", bootstrap ? "postgres" : "nvtest"},
          "SET client_min_messages = warning;\n" + script, out);
    std::vector<std::string> argv{
        "/usr/bin/mariadb", "--no-defaults", "-S", rundir() + "/mysqld.sock", "-uroot", "-N", "-B"};
    if (!bootstrap) argv.push_back("nvtest");
    return run_program(argv, script, out);
  }
  // The output of sql(), or the error text after "ERROR: ".
  std::string sql(const std::string& script) const {
    std::string out;
    if (sql(script, out) != 0) return "ERROR: " + out;
    return out;
  }

  // Stops the server (fast shutdown: sessions are cut). The data stays.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, kind_ == postgres ? SIGINT : SIGTERM);
    if (testsupport::wait_until([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
      pid_ = -1;
      return;
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Starts the server on its port and waits until it answers. False with error() on failure.
  bool start() {
    if (pid_ > 0) return true;
    std::vector<std::string> argv;
    if (kind_ == postgres)
      argv = {bin("postgres"), "-D", datadir(), "-p", std::to_string(port_), "-k", rundir(), "-c",
              "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
              "full_page_writes=off", "-c", "max_connections=200", "-c", "shared_buffers=16MB",
              // md5 logins: some tests connect hundreds of times, and SCRAM costs much more.
              "-c", "logging_collector=off", "-c", "password_encryption=md5"};
    else
      argv = {"/usr/sbin/mariadbd",
              "--no-defaults",
              "--datadir=" + datadir(),
              "--user=" + self(),
              "--port=" + std::to_string(port_),
              "--bind-address=127.0.0.1",
              "--socket=" + rundir() + "/mysqld.sock",
              "--pid-file=" + rundir() + "/mysqld.pid",
              "--tmpdir=" + rundir(),
              "--skip-name-resolve",
              "--skip-log-bin",
              "--innodb-buffer-pool-size=16M",
              "--innodb-log-file-size=16M",
              "--innodb-flush-log-at-trx-commit=0",
              "--max-connections=200",
              "--log-error=" + rundir() + "/server.log"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string log = rundir() + "/stdout.log";
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      if (runas_ && (setgroups(0, nullptr) != 0 || setgid(runas_->pw_gid) != 0 ||
                     setuid(runas_->pw_uid) != 0))
        _exit(126);
      // After the change of user, which would clear it.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      execv(args[0], args.data());
      _exit(127);
    }
    if (runas_) chown(log.c_str(), runas_->pw_uid, runas_->pw_gid);
    bool up = false;
    testsupport::wait_until([&] {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::string out;
      up = sql("SELECT 1;", out, true) == 0;
      return up;
    });
    if (up) return true;
    error_ = "the server did not start: " + slurp(log) + slurp(rundir() + "/server.log");
    stop();
    return false;
  }

private:
  static std::string bin(const char* name) {
    return std::string("/usr/lib/postgresql/15/bin/") + name;
  }
  // MariaDB runs as whoever runs the tests (it needs to be told so when that is root).
  static std::string self() {
    const struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "root";
  }
  std::string datadir() const { return dir_ + "/data"; }
  std::string rundir() const { return dir_ + "/run"; }

  // A new data directory is a copy of one initialised once per build directory: each test runs
  // in a process of its own with servers of its own, and an initialisation costs a second of
  // processor where a copy costs a tenth. The first process to need one makes it, under a lock.
  bool initialise() {
    for (const std::string& d : {datadir(), rundir()}) {
      mkdir(d.c_str(), 0700);
      if (runas_) chown(d.c_str(), runas_->pw_uid, runas_->pw_gid);
    }
#ifdef BINARY_DIR
    const std::string shared =
        std::string(BINARY_DIR) + "/dbtemplates/" + (kind_ == postgres ? "postgres" : "mariadb");
    mkdir((std::string(BINARY_DIR) + "/dbtemplates").c_str(), 0700);
    const int lock = open((shared + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) {
      flock(lock, LOCK_EX);
      if (access((shared + "/ready").c_str(), F_OK) == 0) {
        close(lock);
        return copy_tree(shared + "/data", datadir());
      }
      const bool made = initialise_into(datadir());
      if (made) keep_template(shared);
      close(lock);
      return made;
    }
#endif
    return initialise_into(datadir());
  }

  // Keeps a copy of the freshly initialised data directory as the template (when the copy
  // fails, the next server initialises its own again).
  void keep_template(const std::string& shared) {
    std::error_code ignored;
    std::filesystem::remove_all(shared, ignored);
    mkdir(shared.c_str(), 0700);
    if (copy_tree(datadir(), shared + "/data")) spit(shared + "/ready", "");
    error_.clear();
  }

  // Copies a directory's contents with their owners and modes (the owner is the server's user).
  bool copy_tree(const std::string& from, const std::string& to) {
    mkdir(to.c_str(), 0700);
    std::string out;
    if (run_program({"/bin/cp", "-a", "--", from + "/.", to}, "", out) == 0) return true;
    error_ = "copying the data directory failed: " + out;
    return false;
  }

  bool initialise_into(const std::string& data) {
    std::string out;
    int rc;
    if (kind_ == postgres)
      rc = run_program({bin("initdb"), "-D", data, "-U", "postgres", "--auth-local=trust",
                        "--auth-host=md5", "--no-sync", "-E", "UTF8", "--locale=C"},
                       "", out, runas_);
    else
      rc = run_program(
          {"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + data, "--user=" + self(),
           "--auth-root-authentication-method=normal", "--skip-test-db", "--skip-name-resolve",
           // Temporary tables of parallel installs would collide in /tmp.
           "--tmpdir=" + rundir(), "--innodb-log-file-size=16M"},
          "", out);
    if (rc != 0) error_ = "database initialisation failed: " + out;
    return rc == 0;
  }

  std::string setup_script() const {
    if (kind_ == postgres)
      return "CREATE ROLE nvtest LOGIN PASSWORD 'nvtest-pw';\n"
             "CREATE DATABASE nvtest OWNER nvtest;\n";
    return "CREATE DATABASE nvtest;\n"
           "CREATE USER 'nvtest'@'127.0.0.1' IDENTIFIED BY 'nvtest-pw';\n"
           "GRANT ALL ON nvtest.* TO 'nvtest'@'127.0.0.1';\n";
  }

  kind kind_;
  int port_;
  std::string dir_;
  struct passwd pw_ {};
  const struct passwd* runas_ = nullptr;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string error_;
};

// A TCP listener on loopback that accepts nothing and says nothing: connections complete in the
// kernel's backlog and then wait for a greeting that never comes.
class silent_listener {
public:
  explicit silent_listener(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0;
  }
  ~silent_listener() { close(fd_); }
  silent_listener(const silent_listener&) = delete;
  silent_listener& operator=(const silent_listener&) = delete;
  bool ok() const { return ok_; }

private:
  int fd_ = -1;
  bool ok_ = false;
};

class dbservers {
public:
  static constexpr const char* user = "nvtest";
  static constexpr const char* password = "nvtest-pw";

  static dbservers& get() {
    static dbservers instance;
    return instance;
  }
  // The shared servers, started on first use; check ready() (error() says why not).
  dbserver& postgres() { return server(pg_, dbserver::postgres, pgport_, "pg"); }
  dbserver& mariadb() { return server(maria_, dbserver::mariadb, mariaport_, "maria"); }
  int silent_port() const { return silentport_; }
  // The scratch directory that holds the ODBC files.
  const std::string& odbcdir() const { return dir_.path(); }

private:
  dbservers() {
    chmod(dir_.path().c_str(), 0755);  // the postgres user must reach its data directory
    pgport_ = free_port();
    mariaport_ = free_port();
    silentport_ = free_port();
    const int downport = free_port();
    const std::string drivers = "/usr/lib/x86_64-linux-gnu/odbc/";
    spit(dir_.file("odbcinst.ini"), "[nv-postgres]\nDriver=" + drivers +
                                        "psqlodbcw.so\n\n"
                                        "[nv-mariadb]\nDriver=" +
                                        drivers + "libmaodbc.so\n");
    auto pg = [](const char* name, int port) {
      return std::string("[") + name +
             "]\nDriver=nv-postgres\nServername=127.0.0.1\nPort=" + std::to_string(port) +
             "\nDatabase=nvtest\n\n";
    };
    // Rows fetched through a server-side cursor two at a time: errors of later rows arrive at
    // fetch.
    const std::string cursor =
        "[nvpgcursor]\nDriver=nv-postgres\nServername=127.0.0.1\nPort=" + std::to_string(pgport_) +
        "\nDatabase=nvtest\nUseDeclareFetch=1\nFetch=2\n\n";
    spit(dir_.file("odbc.ini"),
         pg("nvpg", pgport_) + cursor + pg("nvsilent", silentport_) + pg("nvdown", downport) +
             "[nvmaria]\nDriver=nv-mariadb\nServer=127.0.0.1\nPort=" + std::to_string(mariaport_) +
             "\nDatabase=nvtest\n\n" +
             "[nvmariasilent]\nDriver=nv-mariadb\nServer=127.0.0.1\nPort=" +
             std::to_string(silentport_) + "\nDatabase=nvtest\n\n");
    std::ofstream(dir_.file("odbc.ini"), std::ios::app)
        << "[nvpgtxrollback]\nDriver=nv-postgres\nServername=127.0.0.1\nPort=" << pgport_
        << "\nDatabase=nvtest\nProtocol=7.4-1\n\n"
        << "[nvmariagbk]\nDriver=nv-mariadb\nServer=127.0.0.1\nPort=" << mariaport_
        << "\nDatabase=nvtest\nCHARSET=gbk\n\n";
    spit(dir_.file("user-odbc.ini"), "");
    setenv("ODBCSYSINI", dir_.path().c_str(), 1);
    setenv("ODBCINI", dir_.file("user-odbc.ini").c_str(), 1);
  }
  ~dbservers() {
    // Servers go before the directory that holds their data.
    pg_.reset();
    maria_.reset();
  }

  dbserver& server(std::unique_ptr<dbserver>& s, dbserver::kind k, int port, const char* name) {
    if (!s) {
      const std::string dir = dir_.file(name);
      mkdir(dir.c_str(), 0755);
      s = std::make_unique<dbserver>(k, port, dir);
    }
    return *s;
  }

  TempDir dir_;
  int pgport_ = 0, mariaport_ = 0, silentport_ = 0;
  std::unique_ptr<dbserver> pg_, maria_;
};

}  // namespace testsupport
