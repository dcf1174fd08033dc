#!/usr/bin/env python3
"""velmoor and tarvix share /usr/local/radius/radiusd.ini, and people edit it by hand. Both real
programs run in one private mount namespace over scratch directories.

A radiusd.ini that is not text, or not a file at all, stops each program at its start with a
message that names the file and says why; neither hangs, and nothing is written to it.
Then both save into the file at nearly the same moment, round after round: no save that
either program acknowledged is ever missing from the file, at any moment or at the end.
Then a person's editor writes the file in place, again and again, while velmoor commits its
saves: every line the editor wrote is in the file whenever the editor comes back to it."""
import os
import random
import re
import stat
import sys
import tempfile
import threading
import time
import shutil

import velmoor_env
from ports import free_port
from tarvix_env import curl

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wait import wait_until  # noqa: E402

BUILD = sys.argv[1]
TARVIX = os.path.join(BUILD, "tarvix", "tarvix")
AUTH = ("admin", "Sh4red pass")
RADIUSD = "/usr/local/radius/radiusd.ini"
SHARED_ROUNDS = 300
EDITOR_SAVES = 150
FILLER_LINES = 2000
failures = []


def check(cond, what, detail=""):
    if not cond:
        failures.append(what)
        print("FAIL:", what, str(detail)[-600:], flush=True)


def read_settings():
    with open(RADIUSD, "rb") as f:
        return f.read()


class Program(velmoor_env.Captured):
    def __init__(self, args):
        super().__init__(args, 20)


def velmoor_save(base, key, value):
    """A save and a write, as the operator's browser makes them; True when acknowledged."""
    saved = curl(base + "save", {key: value}, AUTH)
    if saved[0] != 200:
        print("save failed:", saved[0], saved[1][-300:], flush=True)
        return False
    code, body = curl(base + "write", None, AUTH)
    if "Changes saved successfully" not in body:
        m = re.search(r"(Error[^<]*(<[^>]*>[^<]*){0,4})", body)
        print("write failed:", m.group(1) if m else body[-300:], flush=True)
    return code == 200 and "Changes saved successfully" in body


def tarvix_save(base, value):
    code, body = curl(base + "save", {"tvmailsubject": value}, AUTH)
    return code == 200 and "Settings updated successfully" in body


class Acknowledged:
    """What each program acknowledged so far: velmoor's keys, tarvix's last round."""

    def __init__(self):
        self.lock = threading.Lock()
        self.velmoor = set()
        self.tarvix = -1

    def snapshot(self):
        with self.lock:
            return set(self.velmoor), self.tarvix


def missing_saves(data, velmoor, tarvix):
    """The acknowledged saves the file text lacks, as text ("" when none)."""
    keys = {int(n) for n in re.findall(rb"^Vm(\d+)=", data, re.M)}
    subject = re.search(rb"^tvmailsubject=S(\d+)\r?$", data, re.M)
    lost = sorted(velmoor - keys)
    problems = []
    if lost:
        problems.append("velmoor keys %s" % lost[:10])
    if tarvix >= 0 and (subject is None or int(subject.group(1)) < tarvix):
        problems.append("tarvix round %d, file has %s" % (tarvix, subject.group(0) if subject else None))
    return "; ".join(problems)


def shared_saves(vm_base, tv_base):
    """Both programs save at nearly the same moment; a watcher reads the file throughout."""
    acked = Acknowledged()
    start = threading.Barrier(2)
    done = threading.Event()
    seen = []

    def velmoor_rounds():
        for i in range(SHARED_ROUNDS):
            start.wait()
            if velmoor_save(vm_base, "Vm%d" % i, str(i)):
                with acked.lock:
                    acked.velmoor.add(i)

    def tarvix_rounds():
        for i in range(SHARED_ROUNDS):
            start.wait()
            if tarvix_save(tv_base, "S%d" % i):
                with acked.lock:
                    acked.tarvix = i

    def watcher():
        while not done.is_set():
            velmoor, tarvix = acked.snapshot()  # before the read: all of it must be there
            problem = missing_saves(read_settings(), velmoor, tarvix)
            if problem:
                seen.append(problem)

    threads = [threading.Thread(target=t) for t in (velmoor_rounds, tarvix_rounds)]
    watch = threading.Thread(target=watcher)
    watch.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    watch.join()
    velmoor, tarvix = acked.snapshot()
    print("acknowledged: velmoor %d, tarvix %d of %d rounds" % (len(velmoor), tarvix + 1, SHARED_ROUNDS))
    check(len(velmoor) == SHARED_ROUNDS, "every velmoor save acknowledged", len(velmoor))
    check(tarvix == SHARED_ROUNDS - 1, "every tarvix save acknowledged", tarvix)
    check(not seen, "no acknowledged save ever missing from the file", seen[:5])
    final = read_settings()
    check(missing_saves(final, velmoor, tarvix) == "", "all acknowledged saves in the final file",
          missing_saves(final, velmoor, tarvix))
    check(final.lower().count(b"[pellion]") == 1, "one [Pellion]", final[:300])


def refused_settings(vm_port):
    """Each program started on a radiusd.ini it cannot use ends with the reason and leaves the
    file as it was."""
    text_why = "not a text file: "
    cases = [  # name, how to make the path, what it holds afterwards, the reason
        ("UTF-16", b"\xff\xfe" + "[Pellion]\nWorkDir=/x/\n".encode("utf-16-le"),
         text_why + "UTF-16 (only UTF-8 is read)"),
        ("NUL before the header", b"UsersFile=/etc/users\0\n[Pellion]\n",
         text_why + "a NUL byte before the first section header"),
        ("named pipe", "fifo", "not a regular file but a named pipe"),
        ("folder", "folder", "not a regular file but a folder"),
    ]
    # One process each: a watchdog ignores the stop by design, and killing it would leave its
    # worker running after the test.
    programs = [("velmoor", [velmoor_env.program(BUILD), "-nofork", "-config", str(vm_port)]),
                ("tarvix", [TARVIX, "-nofork", "-debug"])]
    for name, content, why in cases:
        for prog, args in programs:
            label = "%s on a radiusd.ini that is a %s" % (prog, name)
            if os.path.isdir(RADIUSD):
                os.rmdir(RADIUSD)
            elif os.path.lexists(RADIUSD):
                os.unlink(RADIUSD)
            if content == "fifo":
                os.mkfifo(RADIUSD, 0o600)
            elif content == "folder":
                os.mkdir(RADIUSD, 0o700)
            else:
                with open(RADIUSD, "wb") as f:
                    f.write(content)
            p = Program(args)
            ended = wait_until(lambda: p.proc.poll() is not None)
            p.stop()
            check(ended, label + ": ends instead of hanging", p.output())
            said = "Error initializing registry: Error opening '%s': %s" % (RADIUSD, why)
            check(said in p.output(), label + ": says which file and why", p.output())
            if content == "fifo":
                check(stat.S_ISFIFO(os.lstat(RADIUSD).st_mode), label + ": still the pipe")
            elif content == "folder":
                check(os.listdir(RADIUSD) == [], label + ": the folder untouched", os.listdir(RADIUSD))
            else:
                check(read_settings() == content, label + ": the file untouched", read_settings())
            check(not [f for f in os.listdir(os.path.dirname(RADIUSD)) if f != "radiusd.ini"],
                  label + ": nothing beside it", os.listdir(os.path.dirname(RADIUSD)))
    os.rmdir(RADIUSD)


def editor_text(head):
    filler = "".join("F%04d=%s\n" % (n, "line of the person's edit") for n in range(FILLER_LINES))
    return (head + "[Filler]\n" + filler).encode()


def editor_and_commits(vm_base, head):
    """A person's editor writes the whole file in place, in pieces, save after save; velmoor
    commits meanwhile. Before each save the editor reads the file: every filler line it wrote
    must still be there."""
    text = editor_text(head)
    with open(RADIUSD, "wb") as f:
        f.write(text)
    stop = threading.Event()
    lost, saves = [], [0]

    def editor():
        rng = random.Random(7)
        while not stop.is_set():
            data = read_settings()
            present = len(set(re.findall(rb"^F(\d{4})=", data, re.M)))
            if present != FILLER_LINES or data.count(b"[Filler]") != 1:
                lost.append(FILLER_LINES - present)
            fd = os.open(RADIUSD, os.O_WRONLY | os.O_TRUNC)
            for at in range(0, len(text), 4096):
                os.write(fd, text[at:at + 4096])
            os.close(fd)
            saves[0] += 1
            # A person saves again after a moment, not in a tight loop.
            stop.wait(rng.uniform(0.0, 0.04))

    t = threading.Thread(target=editor)
    t.start()
    acked = 0
    try:
        for i in range(EDITOR_SAVES):
            acked += velmoor_save(vm_base, "Ed%d" % i, str(i))
    finally:
        stop.set()
        t.join()
    print("editor saves %d, velmoor commits acknowledged %d of %d" % (saves[0], acked, EDITOR_SAVES))
    check(acked > 0 and saves[0] > 0, "both wrote the file", (acked, saves[0]))
    check(not lost, "no line of the editor's file ever lost", lost[:10])
    final = read_settings()
    check(len(set(re.findall(rb"^F(\d{4})=", final, re.M))) == FILLER_LINES, "every filler line at the end")


def main():
    code = velmoor_env.outside_private_mounts(__file__, BUILD)
    if code is not None:
        return code
    if not os.path.exists(TARVIX):
        print("skipped: needs the tarvix program")
        return velmoor_env.SKIPPED
    top = tempfile.mkdtemp(prefix="settings-shared-")
    programs = []
    try:
        velmoor_env.mount_fixed_paths(top)
        data = os.path.join(top, "data")
        os.makedirs(data)
        with open("/usr/local/norvane/common.ini", "w") as f:
            f.write("[]\nWCPassword=%s\n" % AUTH[1])
        vm_port, tv_port = free_port(), free_port()
        refused_settings(vm_port)
        # The users file: velmoor's check before a write asks for one.
        head = "[Pellion]\nUsersFile=/etc/users\ntvport=%d\ntvdir=%s\n" % (tv_port, data)
        with open(RADIUSD, "w") as f:
            f.write(head)
        vm_base, tv_base = "http://127.0.0.1:%d/" % vm_port, "http://127.0.0.1:%d/" % tv_port
        velmoor = Program([velmoor_env.program(BUILD), "-nofork", "-config", str(vm_port)])
        programs.append(velmoor)
        tarvix = Program([TARVIX, "-nofork", "-debug"])
        programs.append(tarvix)
        check(wait_until(lambda: curl(vm_base + "general", None, AUTH)[0] == 200), "velmoor serves",
              velmoor.output())
        check(wait_until(lambda: "Settings" in curl(tv_base + "configure", None, AUTH)[1]), "tarvix serves",
              tarvix.output())
        if failures:
            return 1
        began = time.monotonic()
        shared_saves(vm_base, tv_base)
        print("shared saves: %.1f s" % (time.monotonic() - began), flush=True)
        tarvix.stop()
        began = time.monotonic()
        editor_and_commits(vm_base, head)
        print("editor and commits: %.1f s" % (time.monotonic() - began), flush=True)
        check(velmoor.proc.poll() is None, "velmoor still runs", velmoor.output())
    finally:
        for p in programs:
            p.stop()
        shutil.rmtree(top, ignore_errors=True)
    print("failures:", len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
