#!/usr/bin/env python3
"""velmoor as an operator runs it, on its fixed paths: a private mount namespace puts scratch
directories over /usr/local/radius and /usr/local/norvane. The certificate wizard is walked
with curl and its files checked with the openssl command line; then the program's start-up
options, the localhost-only setting, a busy port, the stop and the watchdog."""
import html
import os
import re
import signal
import socket
import subprocess
import sys
import time

import velmoor_env
from ports import free_port
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wait import DEADLINE, wait_until  # noqa: E402

BUILD = sys.argv[1]
VELMOOR = velmoor_env.program(BUILD)
PASSWORD = "Adm1n pass"
FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


def curl(port, path, fields=(), extra=()):
    cmd = ["curl", "-s", "--max-time", "30", "-u", "admin:" + PASSWORD, "-H", "X-Requested-By: test", *extra]
    for k, v in fields:
        cmd += ["--data-urlencode", f"{k}={v}"]
    cmd.append(f"http://127.0.0.1:{port}/{path}")
    return subprocess.run(cmd, capture_output=True, text=True).stdout


def status(port, path, extra=()):
    cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", "-u", "admin:" + PASSWORD,
           "-H", "X-Requested-By: test", *extra, f"http://127.0.0.1:{port}/{path}"]
    return subprocess.run(cmd, capture_output=True, text=True).stdout


def serving(port):
    # The port opens a moment before the pages are registered: serving is a page that answers.
    return bool(wait_until(lambda: status(port, "general") == "200"))


class Velmoor(velmoor_env.Captured):
    def __init__(self, *args):
        super().__init__([VELMOOR, *args], 10)


def settings(text):
    with open("/usr/local/radius/radiusd.ini", "w") as f:
        f.write(text)


def openssl(*args):
    return subprocess.run(["openssl", *args], capture_output=True, text=True)


def modulus(kind, path):
    return openssl(kind, "-noout", "-modulus", "-in", path).stdout.strip()


def slurp(path):
    with open(path, "rb") as f:
        return f.read()


SUBJECT = [("certwizCN", "radius.example.test"), ("certwizOU", "Ops"), ("certwizO", "Example"),
           ("certwizL", "Seattle"), ("certwizST", "Washington"), ("certwizC", "US")]


def wizard(port, work):
    # Self-signed branch with the default names.
    check("Certificate Wizard - Default" in curl(port, "certwiz?certwizip="), "wizard opens for the default files")
    key, cert = os.path.join(work, "ss.key"), os.path.join(work, "ss.pem")
    check("does not yet exist" in curl(port, "certwiz2", [("PEAPSSLPrivate", key)]), "key creation offered")
    check("2048 bit private key successfully written" in curl(port, "certwiz2gen", [("certwizkeysize", "2048")]),
          "key written")
    curl(port, "certwiz3ss1", [("PEAPSSLPublic", cert)])
    check("will be written to" in curl(port, "certwiz4ss"), "subject form for the certificate")
    page = curl(port, "certwiz5ss", SUBJECT + [("certwizExp", "730")])
    check("successfully configured and verified" in page, "self-signed certificate made")
    check(modulus("rsa", key) != "" and modulus("rsa", key) == modulus("x509", cert), "key and certificate match")
    check(oct(os.stat(key).st_mode & 0o777) == "0o600", "the key is private")
    before = (slurp(key), slurp(cert))
    curl(port, "certwiz2gen", [("certwizkeysize", "2048")])
    check("already exists" in curl(port, "certwiz4ss"), "the certificate step sees the file")
    curl(port, "certwiz5ss", SUBJECT + [("certwizExp", "365")])
    check((slurp(key), slurp(cert)) == before, "direct requests leave key and certificate byte-identical")

    # CSR branch for a listener, signed by a test CA through an intermediate.
    check("Certificate Wizard - Listener 127.0.0.1" in curl(port, "certwiz?certwizip=127.0.0.1"), "listener title")
    check('NAME="127.0.0.1_PEAPSSLPrivate"' in curl(port, "certwiz1"), "listener key name")
    lkey = os.path.join(work, "l.key")
    curl(port, "certwiz2", [("127.0.0.1_PEAPSSLPrivate", lkey)])
    curl(port, "certwiz2gen", [("certwizkeysize", "2048")])
    page = curl(port, "certwiz4ca", SUBJECT)
    m = re.search(r"<TEXTAREA ROWS=50 COLS=70>(.*?)</TEXTAREA>", page, re.S)
    check(m is not None, "CSR shown")
    if m is None:
        return
    csr = os.path.join(work, "l.csr")
    with open(csr, "w") as f:
        f.write(html.unescape(m.group(1)))
    root, rootkey = os.path.join(work, "root.pem"), os.path.join(work, "root.key")
    inter, interkey = os.path.join(work, "inter.pem"), os.path.join(work, "inter.key")
    ext = os.path.join(work, "ca.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", rootkey, "-out", root, "-days", "30",
            "-subj", "/CN=Test Root")
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", interkey, "-out", inter + ".csr",
            "-subj", "/CN=Test Intermediate")
    openssl("x509", "-req", "-in", inter + ".csr", "-CA", root, "-CAkey", rootkey, "-CAcreateserial",
            "-days", "30", "-extfile", ext, "-out", inter)
    signed = os.path.join(work, "l.pem")
    r = openssl("x509", "-req", "-in", csr, "-CA", inter, "-CAkey", interkey, "-CAcreateserial", "-days", "30",
                "-out", signed)
    check(r.returncode == 0, "test CA signs the CSR: " + r.stderr)
    page = curl(port, "certwiz6ca", [("127.0.0.1_PEAPSSLPublic", signed), ("127.0.0.1_PEAPSSLCACert", root)])
    check("An error occured verifying public and private keys" in page, "the root alone does not verify")
    page = curl(port, "certwiz6ca", [("127.0.0.1_PEAPSSLCACert", inter)])
    check("successfully configured and verified" in page, "signed certificate accepted with its intermediate")
    check(modulus("rsa", lkey) == modulus("x509", signed), "listener key and signed certificate match")


def odbc_private(port):
    """odbc.ini removed while velmoor runs: the pages that ask the driver manager, then a data
    source saved, leave it readable by its owner only (it holds the data sources' passwords)."""
    with open("/usr/local/norvane/odbcinst.ini", "w") as f:
        f.write("[nv-postgres]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so\n")
    odbc = "/usr/local/norvane/odbc.ini"
    if os.path.exists(odbc):
        os.remove(odbc)
    for page in ("filterdsn", "auth"):
        curl(port, page)
        check(not os.path.exists(odbc) or os.stat(odbc).st_mode & 0o777 == 0o600, "odbc.ini private after " + page)
    curl(port, "odbccp", [("DSN", "radius"), ("DBType", "6"), ("action", "save"), ("Servername", "127.0.0.1"),
                          ("Database", "radius"), ("Driver", "nv-postgres"), ("UserName", "u"), ("Password", "Pw1")])
    check(os.path.exists(odbc) and "radius" in slurp(odbc).decode(), "data source saved")
    check(os.path.exists(odbc) and os.stat(odbc).st_mode & 0o777 == 0o600,
          "odbc.ini private after the save: %o" % (os.stat(odbc).st_mode & 0o777 if os.path.exists(odbc) else 0))


def daemon(work):
    # -config: banner and navigation on the given port, "ConfigServerPort" untouched.
    port = free_port()
    settings("[Pellion]\nWorkDir=data\n")
    v = Velmoor("-nofork", "-config", str(port))
    check(serving(port), "-config port serves")
    workdir = re.search(r"^WorkDir=(.*)$", slurp("/usr/local/radius/radiusd.ini").decode(), re.M)
    check(workdir is not None and workdir.group(1) == os.path.dirname(os.path.abspath(VELMOOR)) + "/",
          "a relative WorkDir becomes the program's directory")
    check("ConfigServerPort" not in slurp("/usr/local/radius/radiusd.ini").decode(), "-config is not stored")
    page = curl(port, "")
    check("Administrator" in page and 'HREF="general"' in page, "banner and navigation")
    check("Starting configuration Web server on TCP port %d." % port in v.output(), "start line")
    # Pending edits are dropped by a stop, and the stop wakes the service main (which otherwise
    # waits without a time limit). How soon is up to the machine.
    before = slurp("/usr/local/radius/radiusd.ini")
    curl(port, "save", [("AuthPort", "1645")])
    t = time.monotonic()
    v.proc.send_signal(signal.SIGTERM)
    try:
        v.proc.wait(DEADLINE)
    except subprocess.TimeoutExpired:
        pass
    print("stopped after %.3f s" % (time.monotonic() - t), flush=True)
    check(v.proc.poll() is not None, "SIGTERM ends it")
    check(slurp("/usr/local/radius/radiusd.ini") == before, "radiusd.ini unchanged by the stop")
    v.stop()

    # -config 1 keeps the configured port; Security=1 refuses other hosts.
    port = free_port()
    settings(f"[Pellion]\nConfigServerPort={port}\nSecurity=1\n")
    v = Velmoor("-nofork", "-config", "1")
    check(serving(port), "-config 1 keeps the configured port")
    check(status(port, "general") == "200", "local client served")
    check(status(port, "general", ["--interface", "127.0.0.2"]) == "403", "other host refused")
    v.stop()

    # A port outside the range in the file falls back to 8011 with a line that says so.
    settings("[Pellion]\nConfigServerPort=70000\n")
    v = Velmoor("-nofork", "-config", "x")
    check(wait_until(lambda: "using port 8011" in v.output()), "out-of-range ConfigServerPort falls back: " + v.output())
    v.stop()

    # A busy port ends start-up.
    with socket.socket() as busy:
        busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        busy.bind(("0.0.0.0", 0))
        busy.listen(1)
        settings("[Pellion]\n")
        v = Velmoor("-config", str(busy.getsockname()[1]))
        try:
            rc = v.proc.wait(DEADLINE)
        except subprocess.TimeoutExpired:
            rc = None
        check(rc == 0 and "Error starting server: " in v.output(), "busy port: %r %s" % (rc, v.output()))
        # A failed start-up frees what it made (an address-sanitizer build reports leaks here).
        check("LeakSanitizer" not in v.output(), "failed start-up frees its store and pages")
        v.stop()

    # The watchdog replaces a killed worker.
    port = free_port()
    v = Velmoor("-debug", "-config", str(port))
    check(serving(port), "watchdog's worker serves")
    first = children(v.proc.pid)
    check(len(first) == 1, "one worker")
    if first:
        os.kill(first[0], signal.SIGKILL)
        wait_until(lambda: children(v.proc.pid) not in ([], first))
        second = children(v.proc.pid)
        check(len(second) == 1 and second != first and serving(port), "worker replaced after SIGKILL")
        for pid in second:
            os.kill(pid, signal.SIGTERM)
        try:
            v.proc.wait(DEADLINE)
        except subprocess.TimeoutExpired:
            pass
    check(v.proc.poll() == 0, "watchdog ends with its worker's orderly stop")
    v.stop()


BOM = b"\xef\xbb\xbf"


def spit(path, data):
    with open(path, "wb") as f:
        f.write(data)


def crlf_only(data):
    return data.count(b"\n") == data.count(b"\r\n")


def hostile_files():
    """Settings files as editors leave them, velmoor started on each: a byte-order mark, CRLF
    line ends, keys before any section header, an empty password. A password that is there
    passes and no first-run form is offered; one that cannot be used gives 401 and one log
    line; radiusd.ini never gets a second [Pellion], and its rewrites keep BOM and CRLF."""
    pw = PASSWORD.encode()
    cases = [  # name, common.ini, radiusd.ini, whether the password can be used
        ("BOM", BOM + b"[]\nWCPassword=" + pw + b"\n", BOM + b"[Pellion]\nUsersFile=/etc/users\n", True),
        ("CRLF", b"[]\r\nWCPassword=" + pw + b"\r\n", b"[Pellion]\r\nUsersFile=/etc/users\r\n", True),
        ("BOM and CRLF", BOM + b"[]\r\nWCPassword=" + pw + b"\r\n",
         BOM + b"; by hand\r\n[Pellion]\r\nWorkDir=data\r\nUsersFile=/etc/users\r\n", True),
        ("keys before any section", b"WCPassword=" + pw + b"\n",
         b"AuthPort=1\n[Pellion]\nUsersFile=/etc/users\n", True),
        ("empty WCPassword", b"[]\nWCPassword=\n", b"[Pellion]\r\nUsersFile=/etc/users\r\n", False),
        ("BOM, CRLF, empty WCPassword", BOM + b"[]\r\nWCPassword=\r\n",
         BOM + b"[Pellion]\r\nUsersFile=/etc/users\r\n", False),
    ]
    common, radiusd = "/usr/local/norvane/common.ini", "/usr/local/radius/radiusd.ini"
    for name, common_text, settings_text, usable in cases:
        print("hostile settings files:", name, flush=True)
        spit(common, common_text)
        spit(radiusd, settings_text)
        port = free_port()
        v = Velmoor("-nofork", "-config", str(port))
        try:
            check(wait_until(lambda: status(port, "general") != "000"), name + ": serves")
            check(status(port, "general") == ("200" if usable else "401"), name + ": the stored password decides")
            first = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", "--max-time", "30", "-H",
                                    "X-Requested-By: test", "-d", "pass1=x", "-d", "pass2=x",
                                    f"http://127.0.0.1:{port}/"],
                                   capture_output=True, text=True).stdout
            check(first.endswith("\n401") and "choose a password" not in first, name + ": no first-run form: " + first)
            check(slurp(common) == common_text, name + ": common.ini untouched")
            logged = [line for line in v.output().splitlines() if "cannot be used" in line]
            if usable:
                check(logged == [], name + ": nothing logged: %r" % logged)
                check(curl(port, "save", [("AuthPort", "1645")]) != "", name + ": save")
                page = curl(port, "write")
                check("Changes saved successfully" in page, name + ": write: " + page[-400:])
            else:
                check(len(logged) == 1 and common in logged[0] and "WCPassword is empty" in logged[0],
                      name + ": one log line names the file and the fault: %r" % logged)
            data = slurp(radiusd)
            check(data.lower().count(b"[pellion]") == 1, name + ": one [Pellion]: %r" % data)
            check(data.startswith(BOM) == settings_text.startswith(BOM), name + ": the BOM kept: %r" % data)
            check(crlf_only(data) == crlf_only(settings_text), name + ": the line ends kept: %r" % data)
            if usable:
                check(re.search(rb"^AuthPort=1645\r?$", data, re.M) is not None, name + ": the write landed: %r" % data)
        finally:
            v.stop()


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def run(top):
    os.makedirs(os.path.join(top, "work"))
    with open("/usr/local/norvane/common.ini", "w") as f:
        f.write(f"[]\nWCPassword={PASSWORD}\n")
    settings("[Pellion]\n")
    port = free_port()
    v = Velmoor("-nofork", "-config", str(port))
    try:
        check(serving(port), "velmoor serves")
        wizard(port, os.path.join(top, "work"))
        odbc_private(port)
    finally:
        v.stop()
    daemon(os.path.join(top, "work"))
    hostile_files()


def main():
    return velmoor_env.run_on_fixed_paths(__file__, BUILD, "velmoor-e2e-", run, FAILURES)


if __name__ == "__main__":
    sys.exit(main())
