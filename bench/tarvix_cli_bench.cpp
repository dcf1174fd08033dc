// The tarvix command line sending serial PAP requests ("tarvix alice wonderland N") to a
// private FreeRADIUS, beside FreeRADIUS's radclient (-c N -p 1) with the same user and the
// same attributes in the same run. Both programs' start-up, measured apart with one request,
// is taken off. Prints requests per second and CPU per request with their ratios, then the
// resident memory of an idle tarvix daemon (web interface, no tests running).
//
// Usage: tarvix_cli_bench BUILD_DIR [REQUESTS=100000]
// Needs root (the program runs in a private mount namespace), freeradius and
// freeradius-utils. Meaningful in a build without sanitizers.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/cputime.h"
#include "tests/e2e/radius_freeradius.h"
#include "tests/e2e/tarvix_ns.h"
#include "tests/support/net.h"
#include "tests/support/tempdir.h"

namespace {

const char* const secret = "bench-Secret";
const char* const radclient_program = "/usr/bin/radclient";

using cputime::measured;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs argv to its end; wall and CPU (the process and everything it waited for). requests is
// `count` when it exited with `expect`, else 0.
measured timed(const std::vector<std::string>& args, int count, int expect, const std::string& out,
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
  measured m;
  const double wall0 = now();
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = fopen(out.c_str(), "w");
    if (f) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    execvp(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  m.wall = now() - wall0;
  m.cpu = cputime::seconds(ru);
  m.requests = WIFEXITED(status) && WEXITSTATUS(status) == expect ? count : 0;
  return m;
}

// The second run less the first (one request): the requests alone.
measured requests_only(const measured& start, const measured& run, int count) {
  measured m;
  m.wall = run.wall - start.wall;
  m.cpu = run.cpu - start.cpu;
  m.requests = start.requests > 0 && run.requests > 0 ? count - 1 : 0;
  return m;
}

struct workspace {
  testsupport::TempDir dir;
  std::string radius = dir.path() + "/radius", norvane = dir.path() + "/norvane",
              data = dir.path() + "/data";
  workspace() {
    for (const std::string& d : {radius, norvane, data}) mkdir(d.c_str(), 0700);
  }
  std::vector<std::string> command(const std::string& program,
                                   const std::vector<std::string>& args) const {
    std::vector<std::string> c{"unshare", "--mount", "--propagation",      "private", "--",
                               "sh",      "-c",      tvns::mount_script(), "sh",      program};
    c.insert(c.end(), args.begin(), args.end());
    return c;
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"TV_RADIUS", radius}, {"TV_NORVANE", norvane}};
  }
};

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The worker of a daemon started in `cwd`: a process of `program` there whose parent is one too.
pid_t find_worker(const std::string& program, const std::string& cwd) {
  std::vector<std::pair<pid_t, pid_t>> found;
  DIR* d = opendir("/proc");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    char exe[4096] = {0}, dir[4096] = {0};
    const std::string base = std::string("/proc/") + e->d_name;
    if (readlink((base + "/exe").c_str(), exe, sizeof exe - 1) <= 0 || program != exe) continue;
    if (readlink((base + "/cwd").c_str(), dir, sizeof dir - 1) <= 0 || cwd != dir) continue;
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    found.emplace_back(pid, atoi(text.c_str() + close + 4));
  }
  closedir(d);
  for (const auto& [pid, parent] : found)
    for (const auto& other : found)
      if (other.first == parent) return pid;
  return -1;
}

// Resident memory of the idle daemon's worker once it answers and has settled.
long idle_rss(const std::string& program, const workspace& ws) {
  const int port = testsupport::free_port();
  std::ofstream(ws.radius + "/radiusd.ini", std::ios::app) << "tvport=" << port << "\n";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(ws.dir.path().c_str()) != 0) _exit(127);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    for (const auto& [k, v] : ws.env()) setenv(k.c_str(), v.c_str(), 1);
    std::vector<std::string> args = ws.command(program, {"-debug"});
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    execvp(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  pid_t worker = -1;
  for (int i = 0; i < 200 && worker < 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    worker = find_worker(program, ws.dir.path());
  }
  long rss = -1;
  if (worker > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    rss = rss_kib(worker);
    kill(worker, SIGTERM);
  }
  int status;
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return rss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "Usage: tarvix_cli_bench BUILD_DIR [REQUESTS=100000]\n");
    return 2;
  }
  const std::string program = std::string(argv[1]) + "/tarvix/tarvix";
  char real[4096];
  if (!realpath(program.c_str(), real)) {
    fprintf(stderr, "%s is not built\n", program.c_str());
    return 2;
  }
  const int count = argc > 2 ? atoi(argv[2]) : 100000;
  if (count < 2) return 2;
  if (geteuid() != 0) {
    fprintf(stderr, "needs root for a private mount namespace\n");
    return 2;
  }

  workspace ws;
  const std::string frdir = ws.dir.path() + "/freeradius";
  mkdir(frdir.c_str(), 0700);
  radtest::freeradius server(SOURCE_DIR "/tests/e2e/radius", frdir, secret, false);
  if (!server.ready()) {
    fprintf(stderr, "FreeRADIUS is not available: %s\n", server.error().c_str());
    return 1;
  }
  std::ofstream(ws.radius + "/radiusd.ini") << "[Pellion]\ntvdir=" << ws.data << "\n";
  std::ofstream(ws.data + "/server") << "127.0.0.1\t" << secret << "\t" << server.auth_port << "\t"
                                     << server.acct_port << "\t3\t2\t" << server.coa_port << "\t\n";

  const std::string out = ws.dir.path() + "/tarvix.out";
  const auto tarvix_run = [&](int n) {
    return timed(ws.command(real, {"alice", "wonderland", std::to_string(n)}), n, 0, out, ws.env());
  };
  tarvix_run(1000);  // warm-up
  const measured ours = requests_only(tarvix_run(1), tarvix_run(count), count);
  if (ours.requests == 0) {
    fprintf(stderr, "tarvix did not get every request accepted; its output:\n%s\n",
            tvns::slurp(out).substr(0, 4000).c_str());
    return 1;
  }

  // The same request as the command line's: the built-in attributes and, as our engine sends
  // it, a Message-Authenticator.
  const std::string file = ws.dir.path() + "/request";
  std::ofstream(file)
      << "User-Name = \"alice\", User-Password = \"wonderland\", NAS-IP-Address = 127.0.0.1, "
         "NAS-Identifier = \"Localhost\", NAS-Port = 0, Calling-Station-Id = \"1115551212\", "
         "Message-Authenticator = 0x00\n";
  const std::string target = "127.0.0.1:" + std::to_string(server.auth_port);
  const auto radclient_run = [&](int n) {
    return timed({radclient_program, "-q", "-c", std::to_string(n), "-p", "1", "-f", file, target,
                  "auth", secret},
                 n, 0, ws.dir.path() + "/radclient.out");
  };
  measured theirs;
  if (access(radclient_program, X_OK) == 0)
    theirs = requests_only(radclient_run(1), radclient_run(count), count);

  printf("\nSerial PAP against FreeRADIUS, %d requests each (start-up taken off)\n", count);
  printf("  tarvix command line: %8.0f req/s  %6.1f us CPU/req\n", ours.per_second(),
         ours.cpu_us());
  if (theirs.requests > 0) {
    printf("  radclient -p 1:      %8.0f req/s  %6.1f us CPU/req\n", theirs.per_second(),
           theirs.cpu_us());
    printf("  requests per second, tarvix / radclient:   %.2f\n",
           ours.per_second() / theirs.per_second());
    printf("  CPU per request, tarvix / radclient:       %.2f\n", ours.cpu_us() / theirs.cpu_us());
  } else {
    printf("  radclient unavailable or failed: no ratio\n");
  }
  const long rss = idle_rss(real, ws);
  if (rss > 0)
    printf("\nIdle daemon (web interface, monitor loop): %ld KiB resident\n", rss);
  else
    printf("\nIdle daemon: its worker was not found\n");
  return 0;
}
