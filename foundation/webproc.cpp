// Process entry of both programs: option words, detaching, the watchdog that restarts the
// worker, the stop signals and the stop state shared with the service main.

#include "foundation/webproc.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/product.h"
#include "foundation/registry.h"
#include "foundation/threads.h"

std::atomic<bool> service_stopflag{false};
std::atomic<registry*> service_registry{nullptr};
bool service_cmdline = false;

namespace {

// Serialises service_stop against service_noregistry, so that the rollback never runs on a
// store that the service main is destroying.
std::mutex stop_mutex;

// The signal handler's record: set by the first stop signal, never cleared.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop record is set in signal context");

// Self-pipe from the signal handler to the stop thread; -1 until the thread runs.
int stop_pipe_read = -1;
int stop_pipe_write = -1;

constexpr rlim_t min_open_files = 4096;

// Moves a descriptor above standard input, output and error, which a detaching worker closes.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

void* stop_thread(void*) {
  char c;
  for (;;) {
    ssize_t n = read(stop_pipe_read, &c, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return nullptr;
  }
  if (!service_cmdline) {
    std::printf("Stopping %s\n", PRODUCT_TITLE);
    std::fflush(stdout);
  }
  service_stop();
  return nullptr;
}

// Starts the stop thread (once per process) and installs the stop dispositions of the process
// that runs the service main.
void install_stop_signals() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == 0) {
    int rd = above_stdio(fds[0]);
    int wr = above_stdio(fds[1]);
    if (rd >= 0 && wr >= 0) fcntl(wr, F_SETFL, O_NONBLOCK);
    stop_pipe_read = rd;
    if (rd >= 0 && wr >= 0 && thread_start(nullptr, stop_thread, nullptr) == 0) {
      stop_pipe_write = wr;
    } else {
      if (rd >= 0) close(rd);
      if (wr >= 0) close(wr);
      stop_pipe_read = -1;
    }
  }

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = wp_sighandler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

void raise_open_files() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= min_open_files) return;
  rl.rlim_cur = min_open_files;
  rl.rlim_max = std::max(rl.rlim_max, min_open_files);
  setrlimit(RLIMIT_NOFILE, &rl);
}

// Standard input, output and error go to /dev/null and the controlling terminal is given up.
void detach_terminal() {
  close(0);
  close(1);
  close(2);
  open("/dev/null", O_RDONLY);
  open("/dev/null", O_RDONLY);
  open("/dev/null", O_RDONLY);
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
  if (tty > 0) {
    ioctl(tty, TIOCNOTTY);
    close(tty);
  }
}

[[noreturn]] void run_service(int argc, char** argv, int (*service_main)(int, char**),
                              bool detach) {
  install_stop_signals();
  if (detach) detach_terminal();
  service_main(argc, argv);
  std::exit(1);
}

// A worker that exits with 1 (its service main returned) or 255 ends the watchdog; a worker
// that was killed or exited otherwise is replaced.
bool worker_finished(int status) {
  return WIFEXITED(status) && (WEXITSTATUS(status) == 1 || WEXITSTATUS(status) == 255);
}

[[noreturn]] void watchdog(int argc, char** argv, int (*service_main)(int, char**), bool detach) {
  // An ignored SIGCHLD (inherited across exec) would hide the workers' exit statuses.
  std::signal(SIGCHLD, SIG_DFL);
  int status = 0;
  pid_t worker = -1;
  for (;;) {
    // Only the worker's end counts; other children (inherited across exec) are just reaped.
    while (worker > 0) {
      int st;
      pid_t p = waitpid(-1, &st, 0);
      if (p < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p == worker) {
        status = st;
        break;
      }
    }
    if (worker_finished(status)) std::exit(0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    worker = fork();
    if (worker < 0) std::exit(1);
    if (worker == 0) run_service(argc, argv, service_main, detach);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
  }
}

}  // namespace

int service_stop() {
  std::lock_guard<std::mutex> lock(stop_mutex);
  if (service_stopflag.load()) return 0;
  service_stopflag.store(true);
  registry* reg = service_registry.load();
  return reg ? reg->trans_rollback() : 0;
}

registry* service_noregistry() {
  std::lock_guard<std::mutex> lock(stop_mutex);
  return service_registry.exchange(nullptr);
}

void wp_sighandler(int) {
  if (stop_requested.exchange(true)) return;
  int saved = errno;
  if (stop_pipe_write >= 0) {
    char c = 1;
    ssize_t n = write(stop_pipe_write, &c, 1);
    (void)n;
  } else {
    // No stop thread could be started: the loops still see the flag at their next wake-up.
    service_stopflag.store(true);
  }
  errno = saved;
}

wp_options wp_scanargs(int argc, char** argv, bool cmdline_mode) {
  bool nofork = false;
  bool foreground = false;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (strcasecmp(a, "-nofork") == 0) {
      nofork = true;
    } else if (strcasecmp(a, "-debug") == 0 || strcasecmp(a, "-config") == 0 ||
               std::strncmp(a, "-x", 2) == 0 || std::strcmp(a, "-v") == 0 ||
               std::strcmp(a, "-f") == 0) {
      foreground = true;
    }
  }
  wp_options o;
  if (cmdline_mode && argc > 1 && !nofork && !foreground) {
    o.cmdline = true;
    nofork = true;
  }
  o.mode = nofork ? WP_SINGLE : foreground ? WP_FOREGROUND : WP_DETACHED;
  return o;
}

void wp_main(int argc, char** argv, int (*service_main)(int, char**)) {
  wp_main(argc, argv, service_main, nullptr);
}

void wp_main(int argc, char** argv, int (*service_main)(int, char**),
             bool (*cmdline_run)(int, char**)) {
#if ADMIN_BUILD
  setenv("ODBCSYSINI", "/usr/local/norvane", 1);
  setenv("ODBCINI", "/usr/local/norvane/odbc.ini", 1);
  setenv("LD_LIBRARY_PATH", "/usr/local/norvane", 1);
  setenv("NLS_LANG", "AMERICAN_AMERICA.WE8MSWIN1252", 1);
#endif
  std::setlocale(LC_CTYPE, "en_US");

  wp_options opt = wp_scanargs(argc, argv, !ADMIN_BUILD);
  if (!ADMIN_BUILD && cmdline_run && cmdline_run(argc, argv)) {
    opt.cmdline = true;
    opt.mode = WP_SINGLE;
  }
  service_cmdline = opt.cmdline;
  raise_open_files();

  if (opt.mode == WP_SINGLE) run_service(argc, argv, service_main, false);

  bool detach = opt.mode == WP_DETACHED;
  if (detach) {
    pid_t p = fork();
    if (p < 0) {
      std::fprintf(stderr, "Cannot start the watchdog process: %s\n", std::strerror(errno));
      std::exit(1);
    }
    if (p > 0) std::exit(0);
  }
  watchdog(argc, argv, service_main, detach);
}
