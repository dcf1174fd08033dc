"""Helpers for the end-to-end tests of the real tarvix program (imported, not run by CTest).

tarvix keeps its settings in the fixed files /usr/local/radius/radiusd.ini and
/usr/local/norvane/common.ini. Each test runs it in a private mount namespace (root only): a
tmpfs hides /usr/local and the test's own directories are bound over those two paths.
A private FreeRADIUS for the tests comes from the templates in tests/e2e/radius/.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

from ports import free_port  # noqa: F401 (the tests take it from here)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wait import wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# The exit code of a script that cannot run here (no root, no namespace): CTest reports a skip.
SKIPPED = 77
MOUNT_SCRIPT = ('mount -t tmpfs tmpfs /usr/local && mkdir /usr/local/radius /usr/local/norvane && '
                'mount --bind "$TV_RADIUS" /usr/local/radius && mount --bind "$TV_NORVANE" /usr/local/norvane && '
                'exec "$@"')


class Workspace:
    """A temporary directory with radius/, norvane/ and data/ and the program to run there."""

    def __init__(self, build, settings):
        self.program = os.path.realpath(os.path.join(build, "tarvix", "tarvix"))
        self.root = tempfile.mkdtemp(prefix="tarvix_e2e.")
        os.chmod(self.root, 0o755)
        self.radius = os.path.join(self.root, "radius")
        self.norvane = os.path.join(self.root, "norvane")
        self.data = os.path.join(self.root, "data")
        for d in (self.radius, self.norvane, self.data):
            os.mkdir(d)
        with open(os.path.join(self.radius, "radiusd.ini"), "w") as f:
            f.write("[Pellion]\n" + "".join("%s=%s\n" % kv for kv in settings.items()))
        with open(os.path.join(self.norvane, "common.ini"), "w") as f:
            f.write("[]\n")

    def command(self, args):
        return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", MOUNT_SCRIPT, "sh",
                self.program] + list(args)

    def env(self):
        env = dict(os.environ)
        env["TV_RADIUS"] = self.radius
        env["TV_NORVANE"] = self.norvane
        return env

    def start(self, args, **kw):
        """The program in the namespace, started in the workspace (its processes are found by
        that working directory)."""
        return subprocess.Popen(self.command(args), env=self.env(), cwd=self.root, **kw)

    def processes(self):
        """(pid, parent pid) of every process of the program running in this workspace."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/exe" % entry) != self.program:
                    continue
                if os.readlink("/proc/%s/cwd" % entry) != self.root:
                    continue
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
                fields = stat[stat.rindex(")") + 2:].split()
                if fields[0] == "Z":
                    continue
                found.append((int(entry), int(fields[1])))
            except OSError:
                continue
        return found

    def kill_all(self):
        for pid, _ in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def read(self, *parts):
        with open(os.path.join(self.root, *parts), errors="replace") as f:
            return f.read()

    def cleanup(self):
        self.kill_all()
        shutil.rmtree(self.root, ignore_errors=True)


def curl(url, data=None, auth=None, timeout=30, scripted=True, headers=()):
    """(status, body) of one request; data (a dict or text) makes it a form POST. Unless not
    `scripted`, it carries the X-Requested-By header by which a script's actions are let in;
    `headers` ("Name: value") are sent besides."""
    cmd = ["curl", "-s", "-m", str(timeout), "-o", "-", "-w", "\n%{http_code}", url]
    if scripted:
        cmd += ["-H", "X-Requested-By: test"]
    for header in headers:
        cmd += ["-H", header]
    if auth:
        cmd += ["-u", "%s:%s" % auth]
    if isinstance(data, dict):
        for k, v in data.items():
            cmd += ["--data-urlencode", "%s=%s" % (k, v)]
    elif data is not None:
        cmd += ["--data", data]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, timeout=timeout + 10).stdout.decode("latin-1")
    body, _, code = out.rpartition("\n")
    return int(code or 0), body


class FreeRadius:
    """FreeRADIUS -X on 127.0.0.1 with free ports, from the test templates."""

    def __init__(self, directory, secret):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        ports = set()
        while len(ports) < 3:
            ports.add(free_port(socket.SOCK_DGRAM))
        self.auth_port, self.acct_port, self.coa_port = sorted(ports)
        keys = {"@DIR@": directory, "@SECRET@": secret, "@AUTHPORT@": str(self.auth_port),
                "@ACCTPORT@": str(self.acct_port), "@COAPORT@": str(self.coa_port)}
        templates = os.path.join(HERE, "radius")
        for name in ("radiusd.conf", "clients.conf"):
            with open(os.path.join(templates, name + ".in")) as f:
                text = f.read()
            for k, v in keys.items():
                text = text.replace(k, v)
            with open(os.path.join(directory, name), "w") as f:
                f.write(text)
        for name in ("users", "dictionary"):
            shutil.copy(os.path.join(templates, name), os.path.join(directory, name))
        open(os.path.join(directory, "users.acct"), "w").close()
        os.chmod(os.path.join(directory, "clients.conf"), 0o600)
        program = "/usr/sbin/freeradius" if os.path.exists("/usr/sbin/freeradius") else "/usr/sbin/radiusd"
        self.log = open(os.path.join(directory, "stdout.log"), "w")
        self.proc = subprocess.Popen([program, "-X", "-d", directory, "-l", "stdout"], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        if not wait_until(lambda: "Ready to process requests" in self.output()):
            raise RuntimeError("freeradius did not start:\n" + self.output())

    def output(self):
        with open(os.path.join(self.dir, "stdout.log"), errors="replace") as f:
            return f.read()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
