"""Helpers for the end-to-end tests of the real velmoor program (imported, not run by CTest).

velmoor keeps its settings in the fixed files under /usr/local/radius and /usr/local/norvane.
A test runs itself again in a private mount namespace (root only), where a scratch /usr/local
holds the two mount points and the test's own directories are bound over them.
"""
import os
import shutil
import subprocess
import sys
import tempfile


# The exit code of a script that cannot run here (no root, no namespace): CTest reports a skip.
SKIPPED = 77

def program(build):
    return os.path.join(build, "velmoor", "velmoor")


def outside_private_mounts(script, build):
    """The exit code to end with before the test proper: SKIPPED without root or the program,
    else that of the script run again in a private mount namespace. None once in it."""
    if os.geteuid() != 0 or not os.path.exists(program(build)):
        print("skipped: needs root and the velmoor program")
        return SKIPPED
    if os.environ.get("VELMOOR_PRIVATE_MOUNTS") != "1":
        env = dict(os.environ, VELMOOR_PRIVATE_MOUNTS="1")
        return subprocess.call(["unshare", "--mount", "--propagation", "private", sys.executable,
                                os.path.abspath(script), build], env=env)
    return None


def mount_fixed_paths(top):
    """top/radius and top/norvane over /usr/local/radius and /usr/local/norvane. Those need not
    exist: a scratch /usr/local, seen only in this namespace, holds the two mount points."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", "/usr/local"], check=True)
    for d in ("radius", "norvane"):
        os.makedirs(os.path.join(top, d))
        os.makedirs("/usr/local/" + d)
        subprocess.run(["mount", "--bind", os.path.join(top, d), "/usr/local/" + d], check=True)


def stop(process, seconds):
    """Asks the process to end; one still running after the seconds is killed."""
    process.terminate()
    try:
        process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Captured:
    """A program run with its output kept in a scratch file; stop() gives it `seconds` to end."""

    def __init__(self, args, seconds):
        self.seconds = seconds
        self.out = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def output(self):
        self.out.seek(0)
        return self.out.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            stop(self.proc, self.seconds)


def run_on_fixed_paths(script, build, prefix, body, failures):
    """A test's whole run on the fixed paths: in a private mount namespace, body(top) with the
    scratch directories of a fresh `top` bound over them; the exit code (1 once `failures`
    holds any)."""
    code = outside_private_mounts(script, build)
    if code is not None:
        return code
    top = tempfile.mkdtemp(prefix=prefix)
    try:
        mount_fixed_paths(top)
        body(top)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    print("failures:", len(failures))
    return 1 if failures else 0
