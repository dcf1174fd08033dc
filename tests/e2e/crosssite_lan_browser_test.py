#!/usr/bin/env python3
"""Both programs on a plain-HTTP address that is not loopback, in a network namespace of the
test's own (10.200.0.1 for the programs and 10.200.0.2 for another site), driven by headless chromium that holds the administrator's credentials. A browser sends
no Sec-Fetch-Site to such an address, and a page that withholds its Referer sends no Origin
on a navigation either.

From a no-referrer page of the other address, every way of sending the browser on
(window.location, a link click, a form GET, a form POST) to each action (the password of each
program, a tarvix list delete, a velmoor save, a velmoor write) changes nothing. The same
actions from the programs' own pages work, also with the browser's referrers off, through the
page token; curl acts with the X-Requested-By header, and without it or with a foreign Origin
is refused. A page of another port that frames tarvix's answers shows nothing of them.
Links from the other address to the pages that only show (the first pages, lists, a profile's
attribute list chosen by its query) open, in the browser and for curl with the other site's
headers. A navigation that names no site (Sec-Fetch-Site "none", a link in a mail or a typed
address) to a save, a write or a reset changes nothing. After a delete and a write from the
programs' own pages the address bar holds neither the token nor the action.
Then velmoor is started 15 times with Security=1 while a client of the other address keeps
asking: it never gets an answer other than a refusal; and tarvix is started 15 times while a
client keeps asking for a delete without proof: it never acts and never answers but with a
refusal.

Usage (root): crosssite_lan_browser_test.py BUILD_DIR
Needs Debian's chromium, chromium-driver, python3-selenium and iproute2.
"""
import base64
import contextlib
import html
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_support import PAGE_CHANGING, By  # noqa: E402
import crosssite  # noqa: E402
from crosssite import VSETTINGS, body, row_mark, wait_until  # noqa: E402
import tarvix_env  # noqa: E402
from tarvix_env import curl  # noqa: E402
import velmoor_env  # noqa: E402

BUILD = sys.argv[1]
OWN, OTHER = "10.200.0.1", "10.200.0.2"
PASSWORD = "Lan1 pass"
REFUSED = "did not come from this server's own page"
KINDS = ("location", "link", "formget", "formpost")


def in_namespace():
    """SKIPPED or the exit code of the test run again in new network and mount namespaces;
    None once in them, with the two addresses up."""
    if os.geteuid() != 0 or not os.path.exists(velmoor_env.program(BUILD)) or not shutil.which("ip"):
        print("skipped: needs root, ip and the velmoor program")
        return velmoor_env.SKIPPED
    if os.environ.get("XS_LAN_NAMESPACE") != "1":
        env = dict(os.environ, XS_LAN_NAMESPACE="1", VELMOOR_PRIVATE_MOUNTS="1")
        return subprocess.call(["unshare", "--net", "--mount", "--propagation", "private", sys.executable,
                                os.path.abspath(__file__), BUILD], env=env)
    # The namespace's own loopback device carries the two addresses: a machine without the
    # dummy or veth drivers has it too, and the browser judges an address, not a device.
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", OWN + "/32", "dev", "lo"],
                ["ip", "addr", "add", OTHER + "/32", "dev", "lo"]):
        subprocess.run(cmd, check=True)
    return None


class OtherSite:
    """Pages of another site, on every address of the namespace: /send?kind=K&to=URL withholds
    its Referer and sends the browser on to URL in the way K; /frame?src=URL frames URL."""

    def __init__(self):
        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                path = self.path.split("?")[0]
                if path not in ("/send", "/frame"):
                    self.send_error(404)
                    return
                self.answer(page(path, {k: v[0] for k, v in query.items()}))

            def answer(self, text):
                data = text.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Referrer-Policy", "no-referrer")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.port = tarvix_env.free_port()
        self.server = ThreadingHTTPServer(("0.0.0.0", self.port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def page(path, query):
    head = "<!DOCTYPE html><meta name=referrer content=no-referrer><title>elsewhere</title>"
    if path == "/frame":
        return head + "<iframe id=f width=800 height=400 src=\"%s\"></iframe>" % html.escape(query["src"])
    target, kind = query["to"], query["kind"]
    if kind == "location":
        return head + "<script>window.location=%s;</script>" % repr(target).replace("'", '"')
    if kind == "link":
        return head + "<a id=go href=\"%s\">win a prize</a>" % html.escape(target)
    split = urllib.parse.urlsplit(target)
    fields = "".join("<input type=hidden name=\"%s\" value=\"%s\">" % (html.escape(k), html.escape(v))
                     for k, v in urllib.parse.parse_qsl(split.query))
    action = urllib.parse.urlunsplit((split.scheme, split.netloc, split.path, "", ""))
    method = "GET" if kind == "formget" else "POST"
    return head + "<form method=%s action=\"%s\">%s<input id=go type=submit value=go></form>" % (
        method, html.escape(action), fields)


def start_browser(profile, *flags):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile) + flags:
        options.add_argument(flag)
    service = Service(executable_path=shutil.which("chromedriver") or "/usr/bin/chromedriver")
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(30)
    return driver


def credentials(driver, passwords):
    """driver.use(program): from then on every request carries that program's credentials."""
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {}})
    driver.tv_pass, driver.vm_pass = passwords

    def use(program):
        pw = driver.tv_pass if program == "tarvix" else driver.vm_pass
        token = base64.b64encode(("admin:" + pw).encode()).decode()
        driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": "Basic " + token}})
    driver.use = use


def snapshot(*tops):
    seen = {}
    for top in tops:
        for d, _, names in os.walk(top):
            for n in names:
                st = os.stat(os.path.join(d, n))
                seen[os.path.join(d, n)] = (st.st_size, st.st_mtime_ns, st.st_ino)
    return seen


class Programs(crosssite.Programs):
    def __init__(self, top):
        super().__init__(BUILD, top)
        self.tbase = "http://%s:%d/" % (OWN, self.tport)
        self.vbase = "http://%s:%d/" % (OWN, self.vport)

    def restart_tarvix(self, password):
        """Stops tarvix and starts it again; back once it answers and its engine runs."""
        self.ws.kill_all()
        self.tarvix.wait(timeout=30)
        self.start_tarvix("a")
        auth = ("admin", password)
        assert wait_until(lambda: "Hostname" in curl(self.tbase + "servers", auth=auth, timeout=5)[1]), \
            "tarvix did not start again"

    def first_passwords(self):
        self.set_passwords(PASSWORD)
        auth = ("admin", PASSWORD)
        assert wait_until(lambda: "WCPassword=$" in self.ws.read("norvane", "common.ini"))
        assert curl(self.tbase + "save", data={"DataDirectory": self.ws.data}, auth=auth)[0] == 200
        assert wait_until(lambda: "Hostname" in curl(self.tbase + "servers", auth=auth)[1]), "engine did not start"

    def files(self):
        return snapshot(self.ws.radius, self.ws.norvane, self.ws.data, "/usr/local/radius", "/usr/local/norvane")


def actions(p):
    """(program, address) of each action the matrix tries: one of each kind the programs have."""
    pw = "passwd?tPassword=Evil1&tConfirmPassword=Evil1&continue=1"
    return [("tarvix", p.tbase + pw), ("velmoor", p.vbase + pw),
            ("tarvix", p.tbase + "servers?action=delete&name=keep"),
            ("tarvix", p.tbase + "attributes?action=delete&attrname=1&name=keep"),
            ("tarvix", p.tbase + "profiles?name=evil&role=1"),
            ("tarvix", p.tbase + "dring?data=0c01001a&profile=keep"),
            ("tarvix", p.tbase + "tarvix?server=127.0.0.1&profile=keep&iterations=1"),
            ("tarvix", p.tbase + "save?DataDirectory=/tmp"),
            ("velmoor", p.vbase + "save?LogFile=/tmp/evil.log&continue=1"),
            ("velmoor", p.vbase + "write"),
            ("velmoor", p.vbase + "reset"),
            ("velmoor", p.vbase + "profile?Profile=mysql"),
            ("velmoor", p.vbase + "certwiz2gen?certwizkeysize=1024")]


def foreign_matrix(driver, p, site):
    auth = ("admin", PASSWORD)
    assert curl(p.tbase + "servers", data={"name": "keep", "secret": "s3cret"}, auth=auth)[0] == 200
    # A change of the operator's own, pending: a write from elsewhere must not commit it.
    assert curl(p.vbase + "save", data={"LogFile": "/var/log/pending.log"}, auth=auth)[0] == 200
    before = p.files()
    for kind in KINDS:
        for program, target in actions(p):
            driver.use(program)
            driver.get("http://%s:%d/send?kind=%s&to=%s" % (OTHER, site.port, kind,
                                                           urllib.parse.quote(target, safe="")))
            if kind != "location":
                driver.find_element(By.ID, "go").click()
            answer = wait_until(lambda: driver.current_url.startswith(target.split("?")[0]) and body(driver), retry_on=PAGE_CHANGING)
            assert answer is not None and REFUSED in answer, "%s by %s: %s" % (target, kind, (answer or "")[:300])
    assert p.files() == before, "a file changed"
    for base in (p.tbase, p.vbase):
        assert curl(base + "passwd", auth=auth)[0] == 200, "old password refused by " + base
        assert curl(base + "passwd", auth=("admin", "Evil1"))[0] == 401, "password changed at " + base
    assert "servers_edit?name=keep" in curl(p.tbase + "servers", auth=auth)[1]
    assert "name=evil" not in curl(p.tbase + "profiles", auth=auth)[1], "a profile was added"
    assert "LogFile=/var/log/start.log" in open(VSETTINGS).read()


def views(p):
    """(program, address, text the page shows) of pages that only show."""
    return [("tarvix", p.tbase, "Welcome"), ("tarvix", p.tbase + "servers", "Hostname"),
            ("tarvix", p.tbase + "attributes?name=viewonly", "RADIUS attributes"),
            ("velmoor", p.vbase, "Welcome"), ("velmoor", p.vbase + "general", "General")]


def views_open(driver, p, site):
    """Links and scripts of another site open the pages that only show; none of them changes
    anything (the attribute list of a profile that does not exist makes none)."""
    auth = ("admin", PASSWORD)
    before = p.files()
    for program, target, text in views(p):
        for kind in ("link", "location"):
            driver.use(program)
            driver.get("http://%s:%d/send?kind=%s&to=%s" % (OTHER, site.port, kind,
                                                           urllib.parse.quote(target, safe="")))
            if kind != "location":
                driver.find_element(By.ID, "go").click()
            answer = wait_until(lambda: driver.current_url.startswith(target.split("?")[0]) and text in body(driver),
                                retry_on=PAGE_CHANGING)
            assert answer and REFUSED not in body(driver), "%s by %s: %s" % (target, kind, body(driver)[:300])
        code = curl(target, auth=auth, scripted=False,
                    headers=("Origin: http://%s:%d" % (OTHER, site.port), "Sec-Fetch-Site: cross-site"))[0]
        assert code == 200, (target, code)
    assert "viewonly" not in curl(p.tbase + "profiles", auth=auth)[1], "a view made a profile"
    assert p.files() == before, "a view changed a file"


def mail_navigation(driver, p):
    """A save, a write and a reset reached from a mail or a typed address (Sec-Fetch-Site
    "none", no Origin, no Referer) change nothing: in chromium on the loopback address, which
    sends that header there, and with curl on the other address."""
    auth = ("admin", PASSWORD)
    assert curl(p.vbase + "save", data={"LogFile": "/var/log/pending.log"}, auth=auth)[0] == 200
    before = p.files()
    local = "http://127.0.0.1:%d/" % p.vport
    targets = ("save?LogFile=/tmp/mail.log&continue=1", "write", "reset")
    driver.use("velmoor")
    for target in targets:
        driver.get(local + target)
        assert wait_until(lambda: REFUSED in body(driver), retry_on=PAGE_CHANGING), (target, body(driver)[:300])
        code = curl(p.vbase + target, auth=auth, scripted=False, headers=("Sec-Fetch-Site: none",))[0]
        assert code == 403, (target, code)
    assert p.files() == before, "a navigation from a mail changed a file"
    # The operator's pending change is still there: no reset dropped it, no write took it.
    code, text = curl(p.vbase + "general", auth=auth)
    assert code == 200 and "/var/log/pending.log" in text, text[:500]
    assert "pending.log" not in open(VSETTINGS).read()


def curl_rules(p):
    auth = ("admin", PASSWORD)
    for base, target in ((p.tbase, "servers?action=delete&name=nothere"),
                         (p.vbase, "save?LogFile=/var/log/curl.log")):
        code, text = curl(base + target, auth=auth, scripted=False)
        assert code == 403 and REFUSED in text, (target, code, text[:300])
        code = curl(base + target, auth=auth, scripted=False,
                    headers=("X-Requested-By: x", "Origin: http://%s:%d" % (OTHER, p.vport)))[0]
        assert code == 403, (target, code)
        assert curl(base + target, auth=auth)[0] == 200, target
    assert "curl.log" not in open(VSETTINGS).read()  # saved, pending


def own_actions(driver, p, n):
    """From the programs' own pages: a tarvix delete, a velmoor save and write, both passwords."""
    auth = ("admin", driver.tv_pass)
    name = "own%d" % n
    assert curl(p.tbase + "servers", data={"name": name, "secret": "s3cret"}, auth=auth)[0] == 200
    driver.use("tarvix")
    driver.get(p.tbase + "servers")
    crosssite.mark_document(driver)
    assert crosssite.click_when_there(lambda: row_mark(driver, "servers_edit?name=" + name)), body(driver)[:500]
    assert wait_until(lambda: "servers_edit?name=" + name not in curl(p.tbase + "servers", auth=auth)[1]), \
        "own delete of %s did not take" % name
    crosssite.address_bar_clean(driver, "action=")
    driver.use("velmoor")
    log = "/var/log/own%d.log" % n
    crosssite.save_then_write(driver, p.vbase, "general", "LogFile", log, "input[value='>> Continue']",
                              "Update successful", "Changes saved successfully")
    assert "LogFile=%s" % log in open(VSETTINGS).read()
    crosssite.address_bar_clean(driver, "write")
    # A reload of what the address bar now holds writes nothing again.
    stamp = os.stat(VSETTINGS).st_mtime_ns
    driver.refresh()
    assert wait_until(lambda: driver.execute_script("return document.readyState") == "complete",
                      retry_on=PAGE_CHANGING)
    assert "Changes saved successfully" not in body(driver) and os.stat(VSETTINGS).st_mtime_ns == stamp
    for program, base, button in (("tarvix", p.tbase, "[name='continue']"),
                                  ("velmoor", p.vbase, "input[value='>> Continue']")):
        fresh = "Own%d %s" % (n, program)
        driver.use(program)
        driver.get(base + "passwd")
        for field in ("tPassword", "tConfirmPassword"):
            box = driver.find_element(By.NAME, field)
            box.clear()
            box.send_keys(fresh)
        driver.find_element(By.CSS_SELECTOR, button).click()
        assert wait_until(lambda: "Password changed successfully" in body(driver), retry_on=PAGE_CHANGING), body(driver)[:500]
        if program == "tarvix":
            driver.tv_pass = fresh
        else:
            driver.vm_pass = fresh
        assert curl(base + "passwd", auth=("admin", fresh))[0] == 200


def framing(driver, p, site):
    """A page of another port frames the programs' answers: nothing of them shows, robots.txt
    and the built-in status page included. A page of the other site itself, framed the same
    way, shows that the frame would show a page."""
    driver.use("tarvix")
    seen = {}
    control = "http://%s:%d/send?kind=link&to=x" % (OTHER, site.port)
    for src in (control, p.tbase + "robots.txt", p.tbase + "servers", p.tbase + "status"):
        driver.get("http://%s:%d/frame?src=%s" % (OWN, site.port, urllib.parse.quote(src, safe="")))
        frame = wait_until(lambda: driver.find_element(By.ID, "f"), retry_on=PAGE_CHANGING)
        wait_until(lambda: driver.execute_script("return document.readyState") == "complete", retry_on=PAGE_CHANGING)
        driver.switch_to.frame(frame)
        wait_until(lambda: driver.execute_script("return document.readyState") == "complete", retry_on=PAGE_CHANGING)
        seen[src] = driver.find_element(By.TAG_NAME, "html").text
        driver.switch_to.default_content()
    assert "win a prize" in seen[control], seen
    assert "Disallow" not in seen[p.tbase + "robots.txt"], seen
    assert "RADIUS" not in seen[p.tbase + "servers"] and "Hostname" not in seen[p.tbase + "servers"], seen
    assert "operating" not in seen[p.tbase + "status"], seen


@contextlib.contextmanager
def asking_from_other(port, request, first_line):
    """While the block runs, a client of the other address keeps sending `request` to `port`
    on the programs' address; yields the list of the answers it got (with `first_line`, only
    the status line of each), as they come."""
    answers, stop = [], threading.Event()

    def hammer():
        while not stop.is_set():
            try:
                s = socket.create_connection((OWN, port), timeout=5, source_address=(OTHER, 0))
            except OSError:
                continue
            try:
                s.sendall(request)
                reader = s.makefile("rb")
                data = reader.readline() if first_line else reader.read()
                if data:
                    text = data.decode("latin-1")
                    answers.append(text.strip() if first_line else text)
            except OSError:
                pass
            finally:
                s.close()

    thread = threading.Thread(target=hammer)
    thread.start()
    try:
        yield answers
    finally:
        stop.set()
        thread.join()


def security_starts(p):
    """velmoor with Security=1 started 15 times while a client of the other address keeps
    asking: every answer it gets is a refusal."""
    p.stop_velmoor()
    with open(VSETTINGS) as f:
        text = f.read()
    with open(VSETTINGS, "w") as f:
        f.write(text.replace("[Pellion]\n", "[Pellion]\nSecurity=1\n", 1))
    assert "[Pellion]\nSecurity=1\n" in open(VSETTINGS).read(), text
    with asking_from_other(p.vport, b"GET /general HTTP/1.0\r\n\r\n", True) as answers:
        for _ in range(15):
            p.start_velmoor()
            local = "http://127.0.0.1:%d/" % p.vport
            assert wait_until(lambda: curl(local + "robots.txt", timeout=5)[0] == 200), "velmoor did not start"
            p.stop_velmoor()
    others = [a for a in answers if not a.startswith("HTTP/1.0 403")]
    print("Security=1: %d answers to the other address over 15 starts, %d not refusals" % (len(answers), len(others)))
    assert answers, "the other address never got an answer"
    assert not others, others[:10]


def tarvix_starts(p, password):
    """tarvix started 15 times while a client keeps asking for a delete without any proof:
    every answer it gets is a refusal (never a page that waits and then reloads the address
    with tarvix's own Referer), and the server it names is still there."""
    auth = ("admin", password)
    assert curl(p.tbase + "servers", data={"name": "survivor", "secret": "s3cret"}, auth=auth)[0] == 200
    code, text = curl(p.tbase + "write", auth=auth)  # the server outlives a restart
    assert code == 200 and "All settings saved successfully." in text, text[:500]
    token = base64.b64encode(("admin:" + password).encode())
    request = (b"GET /servers?action=delete&name=survivor HTTP/1.0\r\nAuthorization: Basic " + token +
               b"\r\nHost: %s:%d\r\n\r\n" % (OWN.encode(), p.tport))
    with asking_from_other(p.tport, request, False) as answers:
        for _ in range(15):
            p.restart_tarvix(password)
    others = [a[:300] for a in answers if not a.startswith("HTTP/1.0 403") or REFUSED not in a]
    print("tarvix starts: %d answers to a delete without proof, %d not refusals" % (len(answers), len(others)))
    assert answers, "tarvix never answered"
    assert not others, others[:5]
    assert wait_until(lambda: "servers_edit?name=survivor" in curl(p.tbase + "servers", auth=auth)[1]), \
        "the server was deleted"


def main():
    code = in_namespace()
    if code is not None:
        return code
    top = tempfile.mkdtemp(prefix="xs-lan-")
    p = site = None
    drivers = []
    try:
        p = Programs(top)
        p.first_passwords()
        site = OtherSite()
        plain = start_browser(os.path.join(top, "plain"))
        drivers.append(plain)
        credentials(plain, (PASSWORD, PASSWORD))
        crosssite.hook_dialogs(plain)
        for d in (p.tbase + "servers", p.vbase + "general"):  # the programs make their secret
            plain.use("tarvix" if d.startswith(p.tbase) else "velmoor")
            plain.get(d)
        views_open(plain, p, site)
        foreign_matrix(plain, p, site)
        mail_navigation(plain, p)
        curl_rules(p)
        framing(plain, p, site)
        own_actions(plain, p, 1)
        noref = start_browser(os.path.join(top, "noref"), "--no-referrers")
        drivers.append(noref)
        credentials(noref, (plain.tv_pass, plain.vm_pass))
        crosssite.hook_dialogs(noref)
        own_actions(noref, p, 2)
        for d in drivers:
            d.quit()
        drivers = []
        security_starts(p)
        tarvix_starts(p, noref.tv_pass)
        print("1 passed, 0 failed")
        return 0
    except AssertionError as e:
        return crosssite.failed(e, p)
    finally:
        for d in drivers:
            d.quit()
        if site is not None:
            site.stop()
        if p is not None:
            p.stop()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
