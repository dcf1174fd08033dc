// Runs the real tarvix program in a private mount namespace (root only): a tmpfs hides
// /usr/local and the test's own directories are bound over /usr/local/radius and
// /usr/local/norvane, so the fixed settings paths land in the test's temporary directory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tvns {

inline const char* mount_script() {
  return "mount -t tmpfs tmpfs /usr/local && mkdir /usr/local/radius /usr/local/norvane && "
         "mount --bind \"$TV_RADIUS\" /usr/local/radius && mount --bind \"$TV_NORVANE\" "
         "/usr/local/norvane && "
         "exec \"$@\"";
}

inline std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct result {
  int status = -1;  // exit status, or -1 when killed or timed out
  std::string out;
  std::string err;
};

// Runs `program args...` with the two directories in place of the fixed ones; output goes
// through files in `scratch`. A run longer than `seconds` is killed. `env` is set in the
// program's environment (a null value unsets the variable).
inline result run(const std::string& program, const std::vector<std::string>& args,
                  const std::string& radius, const std::string& norvane, const std::string& scratch,
                  int seconds = 120,
                  const std::vector<std::pair<std::string, const char*>>& env = {}) {
  const std::string out = scratch + "/tarvix.out", err = scratch + "/tarvix.err";
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    setenv("TV_RADIUS", radius.c_str(), 1);
    setenv("TV_NORVANE", norvane.c_str(), 1);
    for (const auto& [name, value] : env)
      if (value)
        setenv(name.c_str(), value, 1);
      else
        unsetenv(name.c_str());
    std::vector<const char*> argv{
        "unshare", "--mount", "--propagation", "private", "--",
        "sh",      "-c",      mount_script(),  "sh",      program.c_str()};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    execvp("unshare", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  result r;
  int st = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (waitpid(pid, &st, WNOHANG) == pid) {
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

}  // namespace tvns
