#!/usr/bin/env python3
"""The process entry seen from outside: detaching, the watchdog, the worker and the stop path.

Runs the small test service (tests/e2e/watchdog_service.cpp) in both flavours and watches
the processes through /proc and through the notes the service writes into its settings file.
Usage: watchdog_test.py BUILD_DIR
"""
import fcntl
import os
import resource
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wait import DEADLINE, wait_until  # noqa: E402

BUILD = None
# What reading /proc of a process that has just ended raises.
GONE = (FileNotFoundError, ProcessLookupError)
# The watchdog's pause before it starts a worker.
PAUSE = 1.0


def hang_bound(timeout):
    """An upper bound on a wait that only catches a hang: a crowded machine stays under it."""
    return 4 * timeout + 30


TITLE = {"admin": "Ostrel Administrator", "client": "RADIUS test client"}
ADMIN_ENV = {
    "ODBCSYSINI": "/usr/local/norvane",
    "ODBCINI": "/usr/local/norvane/odbc.ini",
    "LD_LIBRARY_PATH": "/usr/local/norvane",
    "NLS_LANG": "AMERICAN_AMERICA.WE8MSWIN1252",
}


def program(flavour):
    return os.path.join(BUILD, "tests", "e2e", "watchdog_service_" + flavour)


def stat(pid):
    """Fields of /proc/PID/stat after the command name, or None when the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            data = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    rest = data[data.rindex(")") + 2:].split()
    return {"state": rest[0], "ppid": int(rest[1]), "pgrp": int(rest[2]), "tty_nr": int(rest[4])}


def alive(pid):
    s = stat(pid)
    return s is not None and s["state"] != "Z"


def processes(pred):
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            s = stat(int(name))
            if s and s["state"] != "Z" and pred(s):
                found.append(int(name))
    return found


def children(pid):
    return processes(lambda s: s["ppid"] == pid)


def catches(pid, sig):
    """Whether the process has a handler installed for sig."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("SigCgt:"):
                return bool(int(line.split()[1], 16) & (1 << (sig - 1)))
    return False


def open_files_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    return None


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def may_raise_hard_limits():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("CapEff:"):
                return bool(int(line.split()[1], 16) & (1 << 24))
    return False


def pending(pid):
    """The signals waiting to be delivered to the process (any of its threads)."""
    mask = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("SigPnd:", "ShdPnd:")):
                mask |= int(line.split()[1], 16)
    return {sig for sig in range(1, 65) if mask & (1 << (sig - 1))}


def signal_pid(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


class Store:
    """The test service's settings file."""

    def __init__(self, directory, name):
        self.path = os.path.join(directory, name + ".ini")
        open(self.path, "w").close()  # a missing file would be waited for

    def read(self):
        keys = {}
        try:
            with open(self.path) as f:
                for line in f:
                    key, eq, value = line.rstrip("\n").partition("=")
                    if eq:
                        keys[key] = value
        except FileNotFoundError:
            pass
        return keys

    def get(self, key):
        return self.read().get(key)

    def pid(self):
        value = self.get("pid")
        return int(value) if value else None

    def next_pid(self, old):
        return wait_until(lambda: self.pid() if self.pid() not in (None, old) else None)


class Watchdog(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def env(self, store, **extra):
        env = {k: v for k, v in os.environ.items() if k not in ADMIN_ENV}
        env["WATCHDOG_STORE"] = store.path
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def store(self, name):
        return Store(self.tmp.name, name)

    def group_cleanup(self, pgid):
        """Nothing of the group survives the test, whatever happens."""

        def kill():
            try:
                os.killpg(pgid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            wait_until(lambda: not processes(lambda s: s["pgrp"] == pgid))

        self.addCleanup(kill)

    def start(self, flavour, args, env):
        """Starts the program in a new process group, output captured."""
        proc = subprocess.Popen([program(flavour)] + args, env=env, start_new_session=True,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        # cleanups run last first: kill the group, then reap and close
        self.addCleanup(proc.stderr.close)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait)
        self.group_cleanup(proc.pid)
        return proc

    def finish(self, proc, timeout=DEADLINE):
        """Exit status and standard output; standard error is shown when there is any."""
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail(f"{proc.args} still runs after {timeout} s")
        if err:
            sys.stderr.write(f"{proc.args}: {err}")
        return proc.returncode, out

    def test_detached_worker_under_the_watchdog(self):
        """Start from a terminal: the first process returns, the worker leaves the terminal."""
        store = self.store("detached")
        rcfile = os.path.join(self.tmp.name, "first.rc")
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        # the hard limit can be raised only with CAP_SYS_RESOURCE
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if may_raise_hard_limits():
            low, expect_limit = (256, 1024), (4096, 4096)
        else:
            low, expect_limit = (256, hard), (4096, hard)

        def session():
            # a shell-like session leader that owns the terminal and outlives the program
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            resource.setrlimit(resource.RLIMIT_NOFILE, low)

        script = '"$@"; echo $? > "$RCFILE"; exec sleep 120'
        started = time.monotonic()
        shell = subprocess.Popen(["sh", "-c", script, "sh", program("admin")],
                                 env=self.env(store, RCFILE=rcfile), stdin=slave, stdout=slave,
                                 stderr=slave, start_new_session=True, preexec_fn=session)
        os.close(slave)
        self.addCleanup(shell.wait)
        self.group_cleanup(shell.pid)

        first = wait_until(lambda: read_text(rcfile))
        self.assertEqual(first, "0\n")
        # it does not wait for the watchdog's pause (measured well under a second alone); the
        # bound only catches a first process that hangs
        self.assertLess(time.monotonic() - started, hang_bound(PAUSE), "the first process returns")

        worker = wait_until(store.pid)
        self.assertIsNotNone(worker)
        watchdog = stat(worker)["ppid"]
        self.assertEqual(os.readlink(f"/proc/{watchdog}/exe"), os.readlink(f"/proc/{worker}/exe"))
        self.assertEqual(stat(watchdog)["pgrp"], shell.pid)

        self.assertNotEqual(stat(watchdog)["tty_nr"], 0, "the watchdog keeps the terminal")
        self.assertEqual(stat(worker)["tty_nr"], 0)
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink(f"/proc/{worker}/fd/{fd}"), "/dev/null")
        self.assertEqual(open_files_limit(worker), expect_limit)
        notes = store.read()
        for key, value in ADMIN_ENV.items():
            self.assertEqual(notes.get(key), value)

        # the watchdog shrugs off the stop signals
        for sig in (signal.SIGTERM, signal.SIGHUP):
            os.kill(watchdog, sig)
        # delivered (a fatal one would leave SIGKILL pending until the end)
        wait_until(lambda: not alive(watchdog)
                   or not pending(watchdog) & {signal.SIGTERM, signal.SIGHUP, signal.SIGKILL}, retry_on=GONE)
        self.assertTrue(alive(watchdog))
        self.assertTrue(alive(worker))
        self.assertIsNone(store.get("stopped"))

        # a killed worker is replaced after the watchdog's pause: the pause ended the wait; the
        # upper bound only catches a watchdog that hangs
        killed = time.monotonic()
        os.kill(worker, signal.SIGKILL)
        worker = store.next_pid(worker)
        self.assertIsNotNone(worker)
        self.assertGreater(time.monotonic() - killed, PAUSE - 0.1)
        self.assertLess(time.monotonic() - killed, hang_bound(PAUSE))
        self.assertEqual(stat(worker)["ppid"], watchdog)
        self.assertEqual(store.get("starts"), "2")

        # a stopped worker ends the watchdog; the stop dropped the pending changes
        os.kill(worker, signal.SIGTERM)
        self.assertTrue(wait_until(lambda: not alive(watchdog)))
        notes = store.read()
        self.assertEqual(notes.get("stopped"), "1")
        self.assertEqual(notes.get("kept"), "0")

    def test_worker_exit_status_decides_between_end_and_restart(self):
        runs = {}
        for status in (1, 255, 0, 3):
            store = self.store(f"exit{status}")
            proc = self.start("client", ["-debug"], self.env(store, WATCHDOG_EXIT=status))
            runs[status] = (proc, store)

        for status in (1, 255):
            proc, store = runs[status]
            self.assertEqual(self.finish(proc)[0], 0, f"worker exit {status}")
            self.assertEqual(store.get("starts"), "1")
        for status in (0, 3):
            proc, store = runs[status]
            self.assertTrue(wait_until(lambda: int(store.get("starts") or 0) >= 3),
                            f"worker exit {status} is restarted")
            self.assertIsNone(proc.poll())

    def test_foreground_stop_prints_once(self):
        runs = {}
        for flavour in ("admin", "client"):
            store = self.store("fg-" + flavour)
            proc = self.start(flavour, ["-debug"], self.env(store, WATCHDOG_STOP_DELAY_MS=700))
            runs[flavour] = (proc, store)

        for flavour, (proc, store) in runs.items():
            worker = wait_until(store.pid)
            self.assertIsNotNone(worker)
            self.assertEqual(stat(worker)["ppid"], proc.pid, "the first process is the watchdog")
            terminal = os.readlink(f"/proc/{proc.pid}/fd/1")
            self.assertTrue(terminal.startswith("pipe:"))
            self.assertEqual(os.readlink(f"/proc/{worker}/fd/1"), terminal)
            runs[flavour] = (proc, store, worker)

        stopped = time.monotonic()
        for proc, store, worker in runs.values():
            os.kill(worker, signal.SIGTERM)
        # the stop message says the worker is shutting down (it lingers 700 ms): the second
        # round of signals comes in that time
        first = {}
        for flavour, (proc, store, worker) in runs.items():
            if select.select([proc.stdout], [], [], DEADLINE)[0]:
                first[flavour] = os.read(proc.stdout.fileno(), 4096).decode()
        for proc, store, worker in runs.values():
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                signal_pid(worker, sig)
        for flavour, (proc, store, worker) in runs.items():
            rc, out = self.finish(proc)
            self.assertEqual((rc, first.get(flavour, "") + out), (0, f"Stopping {TITLE[flavour]}\n"),
                             flavour)
            self.assertEqual(store.get("kept"), "0")
        # the 700 ms stop; the bound only catches a stop that hangs
        self.assertLess(time.monotonic() - stopped, hang_bound(0.7))

    def test_stop_before_the_store_is_open(self):
        store = self.store("early")
        proc = self.start("client", ["-debug"], self.env(store, WATCHDOG_OPEN_DELAY_MS=1000))
        worker = wait_until(lambda: (children(proc.pid) or [None])[0])
        self.assertIsNotNone(worker)
        self.assertTrue(wait_until(lambda: catches(worker, signal.SIGTERM), retry_on=GONE))
        os.kill(worker, signal.SIGTERM)
        rc, out = self.finish(proc)
        self.assertEqual((rc, out), (0, "Stopping RADIUS test client\n"))
        self.assertEqual(store.get("starts"), "1")
        self.assertEqual(store.get("stopped"), "1")

    def test_single_process_runs(self):
        # flavour, arguments, stop message (None: detached, no single process)
        table = [
            ("client", ["alice", "secret"], ""),
            ("client", ["-nofork"], "Stopping RADIUS test client\n"),
            ("admin", ["-NoFork", "-debug"], "Stopping Ostrel Administrator\n"),
            ("admin", ["alice", "secret"], None),
        ]
        runs = []
        for i, (flavour, args, message) in enumerate(table):
            store = self.store(f"single{i}")
            runs.append((flavour, args, message, self.start(flavour, args, self.env(store)), store))

        for flavour, args, message, proc, store in runs:
            what = f"{flavour} {args}"
            if message is None:
                self.assertEqual(proc.wait(DEADLINE), 0, what)  # the watchdog keeps the pipes open
                worker = wait_until(store.pid)
                self.assertNotIn(worker, (None, proc.pid), what)
                continue
            self.assertEqual(wait_until(store.pid), proc.pid, what)
            self.assertEqual(children(proc.pid), [], what)
            if flavour == "client":
                self.assertFalse(set(ADMIN_ENV) & set(store.read()), what)
            os.kill(proc.pid, signal.SIGTERM)
            self.assertEqual(self.finish(proc), (1, message), what)
            self.assertEqual(store.get("kept"), "0", what)


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
