"""The real tarvix daemon: started detached it answers on its port; the list pages change the
servers, monitors, listeners, profiles and attributes through curl and "Write config" puts
them into the data files; a killed worker is replaced; SIGTERM ends it promptly with the data
files intact; a stop during the first start, before a data directory is set, ends both
processes.

Usage: tarvix_daemon_test.py BUILD_DIR   (root: private mount namespaces)
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import tarvix_env  # noqa: E402
from tarvix_env import curl  # noqa: E402
from wait import wait_until  # noqa: E402

AUTH = ("admin", "Pa55 word")
failures = []


def check(condition, what, detail=""):
    if not condition:
        failures.append(what)
        print("FAIL: %s %s" % (what, str(detail)[:3000]))


def worker_and_watchdog(ws):
    procs = ws.processes()
    pids = {p for p, _ in procs}
    for pid, parent in procs:
        if parent in pids:
            return pid, parent
    return None


def data_files(ws):
    return {name: ws.read("data", name) for name in ("server", "profile.dat", "monitor.dat", "listen.dat")}


def lists(base):
    def page(name, data=None):
        code, body = curl(base + name, data, AUTH)
        check(code == 200, "%s answers" % name, code)
        return body

    # servers: the port list of the RADIUS server gives the first entry as the default
    body = page("servers_edit")
    check('NAME="authport" VALUE="1645"' in body, "auth port default from the first entry", body)
    page("servers", {"name": "127.0.0.1", "secret": "s3cret", "authport": "1645", "acctport": "1646",
                     "discport": "3799", "timeout": "3", "retries": "2", "authkey": "k"})
    page("servers", {"name": "radius-b.example", "secret": "other", "retries": "2"})
    body = page("servers", {"name": "127.0.0.1", "secret": "NOCHANGE", "retries": "4"})
    check("127.0.0.1</A></TD><TD>1645</TD><TD>1646</TD><TD>3799</TD><TD>4</TD><TD>3</TD>" in body,
          "server row updated", body)
    body = page("servers?action=delete&name=radius-b.example")
    check("radius-b.example" not in body, "server deleted", body)

    # profiles and their attributes
    page("profiles", {"name": "Login <test>", "role": "1", "authmethod": "2"})
    body = page("profiles")
    check("Login &lt;test&gt;</A> | " in body and "<TD>Authentication</TD><TD>CHAP</TD>" in body,
          "profile row escaped", body)
    check("name=Login+%3Ctest%3E" in body, "profile name URL-encoded in links", body)
    page("attributes", {"name": "Login <test>", "attrname": "ident", "vendorid": "0", "attributeid": "18",
                        "data": "hello"})
    page("attributes", {"name": "Login <test>", "attrname": "ident", "vendorid": "0", "attributeid": "27",
                        "data": "60"})
    body = page("attributes", {"name": "Login <test>", "attrname": "1", "vendorid": "0", "attributeid": "27",
                               "data": "3600"})
    check("Session-Timeout</TD><TD>3600</TD>" in body, "attribute updated", body)
    body = page("attributes?action=delete&attrname=0&name=Login+%3Ctest%3E")
    check("Reply-Message" not in body and "Session-Timeout" in body, "attribute deleted", body)
    page("profiles", {"name": "Spare", "role": "2"})
    body = page("profiles?action=delete&name=Spare")
    check(">Spare</A>" not in body, "profile deleted", body)

    # monitors
    page("scoreboards", {"name": "mon1", "hostname": "", "profile": "Login <test>", "username": "u",
                         "password": "p", "chkinterval_normal": "3600", "chkinterval_down": "3600"})
    body = page("scoreboards", {"name": "mon1", "email": "ops@example.com", "password": "NOCHANGE"})
    check("mon1</A></TD><TD></TD><TD>Login &lt;test&gt;</TD>" in body, "monitor row", body)
    page("scoreboards", {"name": "mon2", "hostname": "127.0.0.1"})
    body = page("scoreboards?action=delete&name=mon2")
    check(">mon2</A>" not in body, "monitor deleted", body)

    # listeners (the manager address is closed: the row shows the listener down)
    closed = tarvix_env.free_port()
    body = page("listeners_edit")
    check("Asterisk (RADIUS Standard)" in body, "listener templates offered", body)
    page("listeners", {"name": "pbx1", "type": "1", "hostname": "", "profile": "Asterisk (RADIUS Standard)",
                       "ipaddr": "127.0.0.1", "port": str(closed), "login": "mgr", "password": "pw",
                       "keepalive": "30", "retries": "20"})
    page("listeners", {"name": "pbx2", "type": "1", "ipaddr": "127.0.0.1", "port": str(closed)})
    body = page("listeners", {"name": "pbx1", "retries": "7", "password": "NOCHANGE"})
    check("pbx1</A></TD><TD>Any</TD><TD>Asterisk (RADIUS Standard)" in body, "listener row", body)
    body = page("listeners?action=delete&name=pbx2")
    check(">pbx2</A>" not in body, "listener deleted", body)

    body = page("write")
    check("All settings saved successfully." in body, "write config", body)


def start_output(build, data_dir, dictionary, marker):
    """Standard output and error of a foreground start, as one log, once `marker` is in it and
    the page server answers; the program then stops on SIGTERM."""
    port = tarvix_env.free_port()
    ws = tarvix_env.Workspace(build, {"tvport": port})
    try:
        with open(os.path.join(ws.radius, "radiusd.ini"), "a") as f:
            f.write("tvdir=%s\n" % (data_dir or ws.data))
        if dictionary:
            with open(os.path.join(ws.data, "dictionary"), "w") as f:
                f.write(dictionary)
        log = os.path.join(ws.root, "start.log")
        with open(log, "w") as out:
            fg = ws.start(["-debug"], stdout=out, stderr=subprocess.STDOUT)
        check(wait_until(lambda: marker in ws.read("start.log")), "start line " + marker, ws.read("start.log"))
        check(wait_until(lambda: curl("http://127.0.0.1:%d/robots.txt" % port, timeout=5)[0] == 200),
              "page server answers")
        for pid, _ in ws.processes():
            os.kill(pid, signal.SIGTERM)
        check(wait_until(lambda: not ws.processes()), "stopped on SIGTERM", ws.processes())
        fg.wait(timeout=60)
        return ws.read("start.log")
    finally:
        ws.cleanup()


def start_lines(build):
    # A dictionary error starts a line of its own; the start line is completed after it.
    text = start_output(build, None, "ATTRIBUTE Foo 3000 bogus\n", "..\n")
    check(re.search(r"Starting web server on TCP port \d+\.\nError loading dictionary: Type bogus "
                    r"not recognized on line 1 of dictionary\n\.\.\n", text), "dictionary error on its own line",
          text)
    # A missing data directory is told once until the settings change.
    text = start_output(build, "/nonexistent/tarvix-data", None, "Error starting tarvix server")
    check(text.count("Error starting tarvix server") == 1, "start-up error told once", text)


def stop_during_first_start(build):
    """A stop at any moment of the first start ends the worker and, through its exit, the
    watchdog: without a data directory the service main waits for a settings change, and that
    wait must not sleep through a stop that came before it began."""
    def first_line(ws, port):
        return "Starting web server" in ws.read("start.log")

    def port_listens(ws, port):
        return curl("http://127.0.0.1:%d/robots.txt" % port, timeout=5)[0] == 200

    def running(ws, flag):
        """The worker and the watchdog, or with -nofork the one process that is both."""
        if "-nofork" not in flag:
            return worker_and_watchdog(ws)
        procs = ws.processes()
        return (procs[0][0],) if len(procs) == 1 else None

    # moment, flag, signal, whom: the worker alone (a service manager) or both (Ctrl-C on the
    # terminal); with -nofork the web interface runs without a watchdog
    nofork = ("-nofork", "-debug")
    cases = [(moment, flags, sig, whom) for moment in (first_line, port_listens)
             for flags, sig, whom in ((("-debug",), signal.SIGTERM, "worker"),
                                      (("-debug",), signal.SIGINT, "both"),
                                      (nofork, signal.SIGTERM, "worker"),
                                      (nofork, signal.SIGINT, "worker"))]
    rounds = 5  # the early moment races the start itself: a few rounds catch a lost stop
    for moment, flags, sig, whom in cases:
        for n in range(rounds):
            name = "first start %s, %s at %s, round %d" % (" ".join(flags), sig.name,
                                                           moment.__name__, n)
            port = tarvix_env.free_port()
            ws = tarvix_env.Workspace(build, {"tvport": port})
            fg = None
            try:
                with open(os.path.join(ws.root, "start.log"), "w") as out:
                    fg = ws.start(list(flags), stdout=out, stderr=subprocess.STDOUT)
                pair = wait_until(lambda: running(ws, flags) if moment(ws, port) else None)
                check(pair is not None, name + ": started", ws.read("start.log"))
                if pair is None:
                    continue
                for pid in pair if whom == "both" else pair[:1]:
                    os.kill(pid, sig)
                check(wait_until(lambda: not ws.processes()), name + ": both processes end",
                      (ws.processes(), ws.read("start.log")))
                check(ws.read("start.log").count("Stopping RADIUS test client") == 1,
                      name + ": told once", ws.read("start.log"))
            finally:
                ws.cleanup()
                if fg:
                    fg.wait(timeout=60)


BOM = b"\xef\xbb\xbf"


def hostile_files(build):
    """Settings files as editors leave them, tarvix started on each: with a byte-order mark,
    CRLF line ends or keys before any header the password passes, no first-run form is
    offered and the engine starts on its data directory; an empty password gives 401 and one
    log line that names the file."""
    pw = AUTH[1].encode()
    cases = [  # name, common.ini, radiusd.ini (tvport and tvdir follow), whether usable
        ("BOM", BOM + b"[]\nWCPassword=" + pw + b"\n", BOM + b"[Pellion]\n", b"\n", True),
        ("CRLF", b"[]\r\nWCPassword=" + pw + b"\r\n", b"[Pellion]\r\n", b"\r\n", True),
        ("BOM and CRLF", BOM + b"[]\r\nWCPassword=" + pw + b"\r\n", BOM + b"; by hand\r\n[Pellion]\r\n",
         b"\r\n", True),
        ("keys before any section", b"WCPassword=" + pw + b"\n", b"tvport=1\n[Pellion]\n", b"\n", True),
        ("empty WCPassword", b"[]\r\nWCPassword=\r\n", b"[Pellion]\r\n", b"\r\n", False),
    ]
    for name, common_text, head, eol, usable in cases:
        print("hostile settings files:", name, flush=True)
        port = tarvix_env.free_port()
        ws = tarvix_env.Workspace(build, {})
        settings = head + b"tvport=%d%stvdir=%s%s" % (port, eol, ws.data.encode(), eol)
        with open(os.path.join(ws.radius, "radiusd.ini"), "wb") as f:
            f.write(settings)
        with open(os.path.join(ws.norvane, "common.ini"), "wb") as f:
            f.write(common_text)
        base = "http://127.0.0.1:%d/" % port
        out = tempfile.TemporaryFile()
        proc = ws.start(["-debug"], stdout=out, stderr=subprocess.STDOUT)
        try:
            check(wait_until(lambda: curl(base + "robots.txt", timeout=5)[0] == 200), name + ": serves")
            code, body = curl(base + "servers", auth=AUTH)
            check(code == (200 if usable else 401), name + ": the stored password decides", code)
            code, body = curl(base, {"pass1": "x", "pass2": "x"})
            check(code == 401 and "choose a password" not in body, name + ": no first-run form", body)
            with open(os.path.join(ws.norvane, "common.ini"), "rb") as f:
                check(f.read() == common_text, name + ": common.ini untouched")
            if usable:
                check(wait_until(lambda: "RADIUS servers" in curl(base + "servers", auth=AUTH)[1]),
                      name + ": the engine runs on its data directory")
            out.seek(0)
            log = out.read().decode(errors="replace")
            check("is not an existing absolute directory" not in log, name + ": data directory read", log)
            logged = [line for line in log.splitlines() if "cannot be used" in line]
            check(len(logged) == (0 if usable else 1), name + ": one log line for an unusable password",
                  logged)
            if not usable and logged:
                check("/usr/local/norvane/common.ini" in logged[0] and "WCPassword is empty" in logged[0],
                      name + ": the line names the file and the fault", logged)
            with open(os.path.join(ws.radius, "radiusd.ini"), "rb") as f:
                check(f.read().lower().count(b"[pellion]") == 1, name + ": one [Pellion]")
        finally:
            ws.kill_all()
            proc.wait(timeout=30)
            ws.cleanup()


def main():
    build = sys.argv[1]
    if os.geteuid() != 0:
        print("needs root for private mount namespaces: skipped")
        return tarvix_env.SKIPPED
    start_lines(build)
    stop_during_first_start(build)
    port = tarvix_env.free_port()
    ws = tarvix_env.Workspace(build, {"tvport": port, "AuthPort": "1645 1812", "tvmonitorrefresh": "30"})
    with open(os.path.join(ws.radius, "radiusd.ini"), "a") as f:
        f.write("tvdir=%s\n" % ws.data)
    base = "http://127.0.0.1:%d/" % port
    try:
        # Detached: the first process ends at once with status 0, the daemon lives on.
        first = ws.start([])
        check(first.wait(timeout=30) == 0, "first process exits 0")
        check(wait_until(lambda: curl(base + "robots.txt", timeout=5)[0] == 200), "daemon answers")
        pair = wait_until(lambda: worker_and_watchdog(ws))
        check(pair is not None, "watchdog and worker found", ws.processes())
        if failures:
            return 1
        worker, watchdog = pair

        curl(base, {"pass1": AUTH[1], "pass2": AUTH[1]})
        check(wait_until(lambda: "WCPassword=$" in ws.read("norvane", "common.ini")), "first password set",
              ws.read("norvane", "common.ini"))
        check(curl(base + "servers")[0] == 401, "lists need the password")
        check(wait_until(lambda: "RADIUS servers" in curl(base + "servers", auth=AUTH)[1]),
              "application object running")
        lists(base)
        files = data_files(ws)
        check("127.0.0.1\t{pse}" in files["server"] and "radius-b" not in files["server"], "server file",
              files["server"])
        check("Login <test>\tP\t1\t2" in files["profile.dat"] and "Spare" not in files["profile.dat"],
              "profile file", files["profile.dat"])
        check("Login <test>\tA\t1\t27\t0\t3600" in files["profile.dat"], "attribute row", files["profile.dat"])
        check(files["monitor.dat"].startswith("mon1\t") and "\tLogin <test>\tu\t{pse}" in files["monitor.dat"] and "mon2" not in files["monitor.dat"],
              "monitor file", files["monitor.dat"])
        check("pbx1\t1\t" in files["listen.dat"] and "pbx2" not in files["listen.dat"], "listener file",
              files["listen.dat"])

        # A killed worker is replaced by a new one that serves the same data.
        os.kill(worker, signal.SIGKILL)
        pair = wait_until(lambda: (lambda p: p if p and p[0] != worker else None)(worker_and_watchdog(ws)))
        check(pair is not None and pair[1] == watchdog, "worker replaced under the same watchdog", pair)
        check(wait_until(lambda: "127.0.0.1</A>" in curl(base + "servers", auth=AUTH)[1]),
              "new worker serves the saved servers")
        if pair:
            worker = pair[0]

        # SIGTERM: the worker stops at once, the watchdog follows with it. How soon is up to the
        # machine; the bound lies far above every pause the stop path has by design (the service
        # main's 2 s look at the stop flag, the watchdog's 1 s), so only a stop that hangs fails.
        start = time.monotonic()
        os.kill(worker, signal.SIGTERM)
        gone = wait_until(lambda: not ws.processes())
        elapsed = time.monotonic() - start
        print("stopped after %.3f s" % elapsed)
        check(gone, "daemon ended on SIGTERM", ws.processes())
        check(elapsed < 4 * (2 + 1) + 30.0, "stopped promptly", elapsed)
        check(data_files(ws) == files, "data files intact")

        # In the foreground: "-config" with a port outside 2..65534 keeps the configured port;
        # requests beyond 32,768 bytes are refused.
        fg = ws.start(["-debug", "-config", "65535"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        check(wait_until(lambda: curl(base + "robots.txt", timeout=5)[0] == 200), "configured port kept")
        check(curl(base + "servers", "x=" + "y" * 40000, AUTH)[0] != 200, "oversized request refused")
        check(curl(base + "servers", "x=" + "y" * 20000, AUTH)[0] == 200, "large request served")
        ws.kill_all()
        fg.wait(timeout=30)
    finally:
        ws.cleanup()
    hostile_files(build)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
