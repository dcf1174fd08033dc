"""The real tarvix daemon: started detached it answers on its port; the list pages change the
servers, monitors, listeners, profiles and attributes through curl and "Write config" puts
them into the data files; a killed worker is replaced; SIGTERM ends it promptly with the data
files intact.

Usage: tarvix_daemon_test.py BUILD_DIR   (root: private mount namespaces)
"""
import os
import signal
import subprocess
import sys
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


def main():
    build = sys.argv[1]
    if os.geteuid() != 0:
        print("needs root for private mount namespaces: skipped")
        return 0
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
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
