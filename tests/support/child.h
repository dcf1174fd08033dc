// Runs a check in a child process, for checks that change the process itself (a private
// mount namespace, a full file system), and brings back its failure text.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace testsupport {

struct ChildResult {
  int status = -1;      // as waitpid gives it; -1 when no child ran
  std::string failure;  // what the check returned; empty when it passed
  bool passed() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// `check` returns an empty string when it passes, else what went wrong.
inline ChildResult run_in_child(const std::function<std::string()>& check) {
  ChildResult result;
  int pipefd[2];
  if (pipe(pipefd) != 0) {
    result.failure = "pipe failed";
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    std::string failure = check();
    if (!failure.empty()) (void)!write(pipefd[1], failure.data(), failure.size());
    _exit(failure.empty() ? 0 : 1);
  }
  close(pipefd[1]);
  char buf[256];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
    result.failure.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  waitpid(pid, &result.status, 0);
  return result;
}

}  // namespace testsupport
