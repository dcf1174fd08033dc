"""What the cross-site browser tests share (imported, not run by CTest): record names that try
to break out of a script string, a hook that records every alert and confirm of every page,
links found by their raw address, a page of another site that sends the browser on to an
address of the program without any Referer, and both programs started side by side.
"""
import html
import json
import os
import subprocess
import sys
import threading
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wait import wait_until  # noqa: E402,F401 (the tests take it from here)
from ports import free_port  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
import tarvix_env  # noqa: E402
from tarvix_env import curl  # noqa: E402
import velmoor_env  # noqa: E402
from browser_support import PAGE_CHANGING  # noqa: E402

VSETTINGS = "/usr/local/radius/radiusd.ini"
VCOMMON = "/usr/local/norvane/common.ini"

HOSTILE_NAMES = ['q");alert(1);//', "'", "\\", "</script><script>alert(1)</script>", "line\u2028sep"]

# Runs before any script of every page: an alert is recorded, never shown; a confirm is
# recorded and answered yes. Kept in the tab's session store, so a script that runs just
# before a navigation is not lost with its page.
HOOK = ("(function(){function note(k,m){sessionStorage.setItem(k,(sessionStorage.getItem(k)||'')+"
        "'['+String(m)+']');}window.alert=function(m){note('xs_alerts',m);};"
        "window.confirm=function(m){note('xs_confirms',m);return true;};"
        "window.prompt=function(m){note('xs_alerts','prompt:'+m);return null;};})();")


def hook_dialogs(driver):
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": HOOK})


def recorded(driver, key):
    return driver.execute_script("return sessionStorage.getItem(arguments[0]) || '';", key)


def alerts(driver):
    return recorded(driver, "xs_alerts")


def confirms(driver):
    return recorded(driver, "xs_confirms")


def clear_dialogs(driver):
    driver.execute_script("sessionStorage.removeItem('xs_alerts');sessionStorage.removeItem('xs_confirms');")


def form_encoded(text):
    """The programs' form URL encoding: letters, digits and -._~ stay, a blank is '+'."""
    return urllib.parse.quote_plus(text, safe="-._~")


def link(driver, href):
    """The link whose HREF attribute, as written, is `href`; None when the page has none."""
    return driver.execute_script(
        "var want=arguments[0];return Array.from(document.links).find("
        "function(a){return a.getAttribute('href')===want;})||null;", href)


def click_when_there(find):
    """Clicks what `find` returns once it returns something; True once clicked. A list that
    reloads itself (the monitors' list does, on its refresh time) can replace the element
    between the look and the click: the stale element is then looked for again."""
    def attempt():
        element = find()
        if element is None:
            return False
        element.click()
        return True
    return wait_until(attempt, retry_on=PAGE_CHANGING)


# How long a click is given to show its effect before the page is looked at again.
CLICK_SETTLE = 10.0


def click_until(find, done):
    """Clicks what `find` returns until `done` returns a true value; returns that value, or None
    at the deadline. A list that reloads itself can start its own reload before the navigation
    of a click takes: the click is then lost, the list shows again and its element is clicked
    again. `done` reads the effect the click is for (from the server where it can), never a
    page state that such a reload can replace."""
    def attempt():
        value = done()
        if value:
            return value
        element = find()
        if element is None:
            return None
        element.click()
        return wait_until(done, CLICK_SETTLE, retry_on=PAGE_CHANGING)
    return wait_until(attempt, retry_on=PAGE_CHANGING)


def row_mark(driver, prefix):
    """The first link (the red X) of the first table row holding a link whose HREF starts with
    `prefix`; None when there is none. Found by place, not by address, so that whatever the X
    holds gets clicked."""
    return driver.execute_script(
        "var p=arguments[0];var a=Array.from(document.links).find(function(l){"
        "return (l.getAttribute('href')||'').indexOf(p)===0;});"
        "return a?a.closest('tr').getElementsByTagName('a')[0]:null;", prefix)


class ForeignSite:
    """A site of its own on loopback: /go?to=URL answers a page that withholds its Referer and
    sends the browser on to URL, as a hostile page would."""

    def __init__(self):
        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                target = query.get("to", [""])[0]
                page = ("<!DOCTYPE html><meta name=referrer content=no-referrer><title>elsewhere</title>"
                        "<p>%s<script>window.location=%s;</script>" % (html.escape(target), json.dumps(target)))
                body = page.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Referrer-Policy", "no-referrer")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.port = free_port()
        self.server = ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def origins(self):
        """Another site (a host name where the program is reached by address) and the same
        site on another port."""
        return ["http://localhost:%d" % self.port, "http://127.0.0.1:%d" % self.port]

    def send(self, driver, origin, target):
        """Opens the foreign page, which moves on to `target`; returns the text the program
        answered."""
        driver.get("%s/go?to=%s" % (origin, urllib.parse.quote(target, safe="")))
        arrived = wait_until(lambda: driver.current_url.startswith(target.split("?")[0]) and
                             driver.find_element("tag name", "body").text, retry_on=PAGE_CHANGING)
        assert arrived is not None, "never left %s for %s: %s" % (origin, target, driver.current_url)
        return arrived

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def body(driver):
    return driver.find_element(By.TAG_NAME, "body").text


def save_then_write(driver, base, page, field, value, continue_button, saved, written):
    """From the program's own pages: sets one field of `page`, saves it (the page then says
    `saved`) and follows the write link (the page then says `written`)."""
    driver.get(base + page)
    box = driver.find_element(By.NAME, field)
    box.clear()
    box.send_keys(value)
    driver.find_element(By.CSS_SELECTOR, continue_button).click()
    assert wait_until(lambda: saved in body(driver), retry_on=PAGE_CHANGING), body(driver)[:500]
    driver.find_element(By.CSS_SELECTOR, "a[href='write']").click()
    assert wait_until(lambda: written in body(driver), retry_on=PAGE_CHANGING), body(driver)[:800]


def password_from_own_page_and_curl(driver, base, auth, probe, continue_button):
    """Changes the administrator password from the program's own page, then with curl, which
    sends none of the browser's headers but the X-Requested-By of a script. Each change must take (the
    previous password stops working); returns the credentials that hold at the end."""
    driver.find_element(By.CSS_SELECTOR, "a[href='passwd']").click()
    for name in ("tPassword", "tConfirmPassword"):
        box = wait_until(lambda: driver.find_element(By.NAME, name), retry_on=PAGE_CHANGING)
        box.clear()
        box.send_keys("Own2 pass")
    driver.find_element(By.CSS_SELECTOR, continue_button).click()
    assert wait_until(lambda: "Password changed successfully" in body(driver), retry_on=PAGE_CHANGING), \
        body(driver)[:500]
    assert curl(base + probe, auth=auth)[0] != 200, "old password still works"
    auth = ("admin", "Own2 pass")
    code, text = curl(base + "passwd?tPassword=Curl3&tConfirmPassword=Curl3&continue=1", auth=auth)
    assert code == 200 and "Password changed successfully" in text, text[:500]
    return ("admin", "Curl3")


def mark_document(driver):
    """Marks the document shown, so that a wait can tell when a click has replaced it."""
    driver.execute_script("window.xsOld = true;")


def address_bar_clean(driver, action):
    """Waits for the document that replaced the one marked before a click (mark_document) and
    tells that its address holds neither the page token nor `action`."""
    assert wait_until(lambda: driver.execute_script("return !window.xsOld && document.readyState == 'complete'"),
                      retry_on=PAGE_CHANGING), "the click never replaced " + driver.current_url
    url = driver.current_url
    assert "wctoken" not in url and action not in url, url


def failed(error, programs):
    """Called while an assertion is handled: prints it, where it failed and the end of
    tarvix's log of `programs` (None before they were started); the exit code of a failure."""
    print("FAIL:", str(error)[:4000])
    traceback.print_exc()
    if programs is not None:
        print(programs.ws.read("tarvix.log")[-2000:])
    return 1


class Programs:
    """tarvix and velmoor on free ports of their own, velmoor's fixed paths bound under `top`
    and its settings fresh."""

    def __init__(self, build, top):
        self.build = build
        self.ws = tarvix_env.Workspace(build, {})
        self.tport, self.vport = tarvix_env.free_port(), tarvix_env.free_port()
        self.start_tarvix("w")
        velmoor_env.mount_fixed_paths(top)
        with open(VCOMMON, "w") as f:
            f.write("[]\n")
        with open(VSETTINGS, "w") as f:
            f.write("[Pellion]\nUsersFile=/etc/radius/users\nLogFile=/var/log/start.log\n")
        self.velmoor = None
        self.start_velmoor()

    def start_tarvix(self, log_mode):
        """Starts tarvix, its output to tarvix.log (opened with `log_mode`: "w" or "a")."""
        with open(os.path.join(self.ws.root, "tarvix.log"), log_mode) as log:
            self.tarvix = self.ws.start(["-debug", "-config", str(self.tport)], stdout=log,
                                        stderr=subprocess.STDOUT)

    def start_velmoor(self):
        self.velmoor = subprocess.Popen([velmoor_env.program(self.build), "-nofork", "-config", str(self.vport)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        stdin=subprocess.DEVNULL)

    def stop_velmoor(self):
        velmoor_env.stop(self.velmoor, 30)
        self.velmoor = None

    def set_passwords(self, password):
        """Once each program answers on loopback, sets its first administrator password."""
        for port in (self.tport, self.vport):
            local = "http://127.0.0.1:%d/" % port
            assert wait_until(lambda: curl(local + "robots.txt", timeout=5)[0] == 200), "no answer on %d" % port
            curl(local, data={"pass1": password, "pass2": password})

    def stop(self):
        if self.velmoor is not None:
            self.stop_velmoor()
        self.ws.kill_all()
        self.tarvix.wait(timeout=30)
        self.ws.cleanup()
