// Command-line runs of the test client: one request of a stored profile ("-profile NAME ..."),
// or quick positional checks (user and password, accounting START/STOP, user lists, captured
// packets), with progress lines and totals on standard output.
#pragma once

#include <atomic>

#include "radclient/radclient.h"

class registry;
class tarvix;

// Results of cli_run.
enum : int {
  CLI_ERROR = -1,  // argument, profile or packet-file error; nothing was sent
  CLI_USAGE = 0,   // only the usage text was printed
  CLI_PASSED = 1,  // every request sent was accepted or acknowledged
  CLI_FAILED = 2,  // some request was rejected, NAKed, unanswered or failed
};

// Whether the arguments select a command-line run: any argument list, unless it holds one of
// the options "-debug", "-config" or "-x" (any letter case), which serve the web interface.
bool cli_selected(int argc, char** argv);

// Judges the arguments of a command-line run before anything is loaded: true, after printing
// the usage text, when they cannot make a run (too few, or no word in the password position).
bool cli_usage_error(int argc, char** argv);

// Exit status of a command-line run: 0 passed, 1 failed, 2 usage or set-up error.
int cli_exitcode(int result);

// Runs the command line (argv[0] is the program). `settings` supplies the default server and
// profiles; *stop is polled before every request and set when a user list runs out.
int cli_run(int argc, char** argv, tarvix* app, registry* settings, std::atomic<bool>* stop);

// The banner and the usage text.
void cli_usage();

// One attribute per line. Nodes without a name get their dictionary name, else "N/A".
void print_vp(tarvix* app, VALUE_PAIR* list);
