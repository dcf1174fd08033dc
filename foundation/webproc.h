// Process entry of both programs: options, detaching, the watchdog, the stop signals, and the
// process-wide stop state that the entry shares with the service main it runs.
//
// Each program's main is one line: int main(int c, char** v) { wp_main(c, v, service_main); }
#pragma once

#include <atomic>

class registry;

// Set once by service_stop (the command-line runner may set it itself to end its run) and
// never cleared. Loops poll it after every wake-up.
extern std::atomic<bool> service_stopflag;

// The program's main settings store, null until the service main has opened it. The stop
// path rolls back its pending changes, which signals its change event and wakes the loop.
extern std::atomic<registry*> service_registry;

// Test-client build: set when the arguments selected a command-line run (the stop path then
// prints nothing). Never set in the administration build.
extern bool service_cmdline;

// Requests a stop: the first call sets service_stopflag and rolls back the pending changes of
// service_registry, returning the rollback's result (0 without a store); later calls do
// nothing and return 0.
int service_stop();

// Takes the store out of service_registry and returns it. The service main calls this before
// it destroys the store: it waits for a stop in progress to finish with the store, so the stop
// path never reaches a destroyed one.
registry* service_noregistry();

// Handler for SIGHUP, SIGTERM and SIGINT in the process that runs the service main. It only
// records the first request; an ordinary thread prints "Stopping <title>" (not in a
// command-line run) and calls service_stop. Later signals are ignored.
void wp_sighandler(int sig);

// How the first process runs.
enum wp_runmode {
  WP_DETACHED = 0,    // fork; the child is the watchdog, its workers leave the terminal
  WP_FOREGROUND = 1,  // the first process is the watchdog, the worker keeps the terminal
  WP_SINGLE = 2,      // no watchdog: the first process runs the service main
};

struct wp_options {
  wp_runmode mode = WP_DETACHED;
  bool cmdline = false;  // command-line run (always together with WP_SINGLE)
};

// Reads the options from argv[1..argc-1]. "-nofork", "-debug" and "-config" count in any
// letter case; a word beginning with "-x", and the words "-v" and "-f", count as written.
// "-nofork" wins over the foreground options. With cmdline_mode, arguments without any of
// these options select a command-line run in a single process.
wp_options wp_scanargs(int argc, char** argv, bool cmdline_mode);

// The process entry: prepares the process, runs the watchdog or the service main as the
// options say, and ends the process; the process that ran the service main exits with 1.
[[noreturn]] void wp_main(int argc, char** argv, int (*service_main)(int, char**));
// The same with the program's own rule for a command-line run (test-client build). When it
// says yes, the run is one process whatever options precede the arguments: its exit status
// reaches the shell, and no watchdog repeats the run by restarting its worker.
[[noreturn]] void wp_main(int argc, char** argv, int (*service_main)(int, char**),
                          bool (*cmdline_run)(int, char**));
