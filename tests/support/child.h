// Runs a check in a child process, for checks that change the process itself (a private
// mount namespace, a full file system), and brings back its failure text.
#pragma once
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>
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

// A count that forked children bump and the parent reads (shared memory): a child's progress,
// which a test waits for instead of guessing how long the child needs on a busy machine.
class SharedCount {
public:
  SharedCount() {
    void* p = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("no shared memory for a count");
    count_ = new (p) std::atomic<int>(0);
  }
  ~SharedCount() { munmap(count_, sizeof *count_); }
  SharedCount(const SharedCount&) = delete;
  SharedCount& operator=(const SharedCount&) = delete;

  int load() const { return count_->load(); }
  void add() { count_->fetch_add(1); }
  void reset() { count_->store(0); }

private:
  std::atomic<int>* count_;
};

}  // namespace testsupport
