"""A browser walk through the real tarvix: the first password, the data directory on the
settings page (the engine starts once it is saved), a server, a profile and one attribute
added through the forms, then a test on the test page answered with Access-Accept by
FreeRADIUS on 127.0.0.1. The secret is typed by clicking into its field, for a new server
and again for the server once it exists (FreeRADIUS restarted with the new secret). Then
the monitor list that reloads itself after a delete, attribute values that a form cannot
show byte for byte, and attribute keys that share their first 15 characters.

Usage: tarvix_browser_test.py BUILD_DIR   (root: private mount namespace)
Needs Debian's chromium, chromium-driver and python3-selenium.
"""
import os
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from browser_support import PAGE_CHANGING, By, follow_write, send_login_always, set_first_password, start_browser  # noqa: E402
import tarvix_env  # noqa: E402
from wait import wait_until  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

SECRET = "testing123"
CHANGED_SECRET = "changed-Secret2"
PASSWORD = "Br0wser pass"


def field(driver, name, text):
    box = driver.find_element(By.NAME, name)
    box.clear()
    box.send_keys(text)


def submit(driver):
    driver.find_element(By.NAME, "continue").click()


def type_secret(driver, shown, text):
    """Clicks into the secret field as a user does (no clearing first) and types."""
    box = driver.find_element(By.NAME, "secret")
    assert box.get_attribute("value") == shown, box.get_attribute("value")
    box.click()
    box.send_keys(text)


def post(base, path, fields):
    """A form POST by a script (the header says so); fields are (name, bytes or str) pairs."""
    body = "&".join("%s=%s" % (k, urllib.parse.quote_from_bytes(v if isinstance(v, bytes) else v.encode()))
                    for k, v in fields)
    cmd = ["curl", "-s", "-m", "30", "-o", "/dev/null", "-w", "%{http_code}", "-u", "admin:" + PASSWORD,
           "-H", "X-Requested-By: tarvix_browser_test", "--data-binary", "@-", base + path]
    out = subprocess.run(cmd, input=body.encode(), stdout=subprocess.PIPE, timeout=40).stdout.decode()
    assert out == "200", "%s answered %s" % (path, out)


def write_config(driver, base):
    follow_write(driver, base)
    assert wait_until(lambda: "All settings saved successfully." in driver.page_source, retry_on=PAGE_CHANGING), \
        driver.page_source[:3000]


def server_form(driver, base, name, shown, secret, radius):
    driver.get(base + "servers_edit" + ("?name=" + name if shown else ""))
    if not shown:
        field(driver, "name", name)
    type_secret(driver, shown, secret)
    field(driver, "authport", str(radius.auth_port))
    field(driver, "acctport", str(radius.acct_port))
    submit(driver)
    assert wait_until(lambda: "%s</a></td><td>%d</td>" % (name, radius.auth_port) in driver.page_source.lower(), retry_on=PAGE_CHANGING), \
        driver.page_source[:3000]
    write_config(driver, base)


def test_page_accepts(driver, base, radius):
    """A PAP request from the test page that the FreeRADIUS accepts."""
    driver.get(base + "tarvix")
    assert wait_until(lambda: driver.find_elements(By.NAME, "Login"), retry_on=PAGE_CHANGING), \
        driver.page_source[:3000]
    before = driver.find_element(By.NAME, "iterations")
    Select(driver.find_element(By.NAME, "profile")).select_by_value("Web PAP")

    def reloaded():
        try:
            before.is_enabled()
            return False
        except StaleElementReferenceException:
            return bool(driver.find_elements(By.NAME, "Password"))
    assert wait_until(reloaded, retry_on=PAGE_CHANGING), driver.page_source[:3000]
    Select(driver.find_element(By.NAME, "hostname")).select_by_value("127.0.0.1")
    field(driver, "Login", "alice")
    field(driver, "Password", "wonderland")
    submit(driver)
    assert wait_until(lambda: "Status: </B>Good" in driver.page_source or "Status: </b>Good" in
                      driver.page_source, retry_on=PAGE_CHANGING), driver.page_source[:4000]
    assert "Hello, alice" in driver.page_source, driver.page_source[:4000]
    log = radius.output()
    assert "Sent Access-Accept" in log, log[-3000:]
    assert 'NAS-Identifier = "browser <walk>"' in log, log[-3000:]


def loads(driver):
    """The addresses of the documents loaded in this tab since counting began (count_loads)."""
    return (driver.execute_script("return sessionStorage.getItem('loads')") or "").split()


def count_loads(driver):
    driver.execute_cdp_cmd("Page.enable", {})
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {
        "source": "sessionStorage.setItem('loads', (sessionStorage.getItem('loads') || '') + ' ' + "
                  "location.href);"})


def click_delete(driver, href_part):
    """Clicks an X and confirms. A list that reloads itself can replace the link between
    finding and clicking it (the click is lost with its page): then it is looked for again.
    The wait for the dialog ends when it shows or its link's page is gone, and is bounded only
    as a hang is: a busy machine may take long to show it."""
    def attempt():
        link = driver.find_element(By.CSS_SELECTOR, "a[href*='action=delete'][href*='%s']" % href_part)
        link.click()
        shown = wait_until(lambda: _accept_alert(driver) or (_gone(link) and "lost"), retry_on=PAGE_CHANGING)
        return shown is True
    assert wait_until(attempt, 4 * 60 + 30, retry_on=PAGE_CHANGING), "no confirmation asked"


def _accept_alert(driver):
    try:
        driver.switch_to.alert.accept()
        return True
    except Exception:  # noqa: BLE001 (no alert yet)
        return False


def _gone(element):
    """Whether the element's page was replaced."""
    try:
        element.is_enabled()
        return False
    except StaleElementReferenceException:
        return True


def deleted_monitor_stays_away_only_once(driver, base):
    """The list that a delete brought reloads its plain address: m1, added again by another
    request, survives two reloads."""
    post(base, "scoreboards", [("name", "m1"), ("hostname", "127.0.0.1")])
    count_loads(driver)
    driver.get(base + "scoreboards")
    assert ">m1</a>" in driver.page_source.lower(), "m1 not listed: " + driver.page_source[-3000:]

    def deleted():
        # Done once the delete's own page has loaded. A reload of the list can overtake the
        # click's navigation: then the X is clicked again.
        if not any("action=delete" in u for u in loads(driver)):
            click_delete(driver, "name=m1")
        return wait_until(lambda: any("action=delete" in u for u in loads(driver)) and
                          ">m1</a>" not in driver.page_source.lower(), 5, retry_on=PAGE_CHANGING)
    assert wait_until(deleted, retry_on=PAGE_CHANGING), "m1 not deleted: " + driver.page_source[-3000:]
    after_delete = len(loads(driver))
    post(base, "scoreboards", [("name", "m1"), ("hostname", "127.0.0.1")])
    assert wait_until(lambda: len(loads(driver)) >= after_delete + 2, retry_on=PAGE_CHANGING), "the list did not reload twice"
    reloads = loads(driver)[after_delete:]
    assert reloads == [base + "scoreboards"] * len(reloads), "the list reloaded %s" % reloads
    assert ">m1</a>" in driver.page_source.lower(), "m1 deleted again: " + driver.page_source[-3000:]
    # The list's own reload can replace the next navigation: leave it for a page that stays.
    quiet = base + "robots.txt"
    assert wait_until(lambda: driver.get(quiet) or driver.current_url == quiet, retry_on=PAGE_CHANGING), \
        driver.current_url


ROUND_TRIP = [("1", "Se\u00f1or\nok".encode()), ("2", b"carriage\rreturn"), ("3", b"ends in a lead byte \xc3")]


def attribute_values_round_trip(driver, base, ws):
    """Continue on an unchanged attribute form stores the bytes it had."""
    post(base, "profiles", [("name", "Round"), ("role", "1")])
    for key, value in ROUND_TRIP:
        post(base, "attributes", [("name", "Round"), ("attrname", key), ("vendorid", "0"),
                                  ("attributeid", "18"), ("data", value)])
    write_config(driver, base)
    with open(os.path.join(ws.data, "profile.dat"), "rb") as f:
        before = f.read()
    for key, value in ROUND_TRIP:
        driver.get(base + "attributes_edit?attrname=%s&name=Round" % key)
        box = driver.find_element(By.NAME, "data")
        multiline = b"\r" in value or b"\n" in value
        assert box.tag_name.lower() == ("textarea" if multiline else "input"), box.tag_name
        submit(driver)
        assert wait_until(lambda: "attributes_edit?attrname=ident" in driver.page_source, retry_on=PAGE_CHANGING), \
            driver.page_source[:3000]
    write_config(driver, base)
    with open(os.path.join(ws.data, "profile.dat"), "rb") as f:
        after = f.read()
    assert after == before, (before, after)


def long_attribute_key_deletes_itself(driver, base):
    for key in ("abcdefghijklmnoLONG", "abcdefghijklmno"):
        post(base, "attributes", [("name", "Round"), ("attrname", key), ("vendorid", "0"),
                                  ("attributeid", "18"), ("data", key)])
    driver.get(base + "attributes?name=Round")
    driver.execute_script("window.xsOld = true;")
    click_delete(driver, "attrname=abcdefghijklmnoLONG&")
    # The page the delete brought shows the list and takes the token and the delete out of the
    # address bar.
    assert wait_until(lambda: driver.execute_script("return !window.xsOld && document.readyState == 'complete'"),
                      retry_on=PAGE_CHANGING)
    url = driver.current_url
    assert url.endswith("/attributes?name=Round") and "wctoken" not in url, url
    driver.get(base + "attributes?name=Round")
    page = driver.page_source
    assert ">abcdefghijklmnoLONG<" not in page and ">abcdefghijklmno<" in page, page[:4000]


def walk(driver, base, ws, radius):
    # First visit: the password form.
    set_first_password(driver, base, PASSWORD)
    assert wait_until(lambda: "WCPassword=$" in ws.read("norvane", "common.ini")), "password not stored"
    send_login_always(driver, PASSWORD)

    # Without a data directory only the settings page works; saving one starts the engine.
    driver.get(base + "configure")
    field(driver, "DataDirectory", ws.data)
    submit(driver)
    assert wait_until(lambda: "Settings updated successfully" in driver.page_source, retry_on=PAGE_CHANGING), driver.page_source[:2000]

    def engine_running():
        driver.get(base + "servers")
        return "Hostname" in driver.page_source
    assert wait_until(engine_running, retry_on=PAGE_CHANGING), driver.page_source[:2000]

    # A new server: its secret field starts empty.
    server_form(driver, base, "127.0.0.1", "", SECRET, radius)

    driver.get(base + "profiles_edit")
    field(driver, "name", "Web PAP")
    Select(driver.find_element(By.NAME, "authmethod")).select_by_value("1")
    submit(driver)
    assert wait_until(lambda: "Web PAP" in driver.page_source, retry_on=PAGE_CHANGING), driver.page_source[:3000]
    driver.find_element(By.CSS_SELECTOR, "a[href='attributes?name=Web+PAP']").click()
    driver.find_element(By.PARTIAL_LINK_TEXT, "New attribute").click()
    # Choosing the attribute reloads the editor with the field its type needs.
    assert wait_until(lambda: driver.find_elements(By.NAME, "attributeid"), retry_on=PAGE_CHANGING)
    Select(driver.find_element(By.NAME, "attributeid")).select_by_visible_text("NAS-Identifier")
    assert wait_until(lambda: driver.find_elements(By.NAME, "data"), retry_on=PAGE_CHANGING), driver.page_source[:3000]
    field(driver, "data", "browser <walk>")
    submit(driver)
    assert wait_until(lambda: "NAS-Identifier" in driver.page_source and "browser &lt;walk&gt;" in
                      driver.page_source, retry_on=PAGE_CHANGING), driver.page_source[:3000]

    # The test page: server, profile (a change reloads the form), login and password.
    test_page_accepts(driver, base, radius)

    # The same server with a new secret typed over NOCHANGE; FreeRADIUS now expects that one.
    radius.stop()
    radius = tarvix_env.FreeRadius(os.path.join(ws.root, "freeradius2"), CHANGED_SECRET)
    try:
        server_form(driver, base, "127.0.0.1", "NOCHANGE", CHANGED_SECRET, radius)
        test_page_accepts(driver, base, radius)
    finally:
        radius.stop()

    deleted_monitor_stays_away_only_once(driver, base)
    attribute_values_round_trip(driver, base, ws)
    long_attribute_key_deletes_itself(driver, base)


def main():
    build = sys.argv[1]
    if os.geteuid() != 0:
        print("needs root for a private mount namespace: skipped")
        return tarvix_env.SKIPPED
    port = tarvix_env.free_port()
    # The monitor list reloads every two seconds.
    ws = tarvix_env.Workspace(build, {"tvmonitorrefresh": "2"})
    radius = None
    daemon = None
    driver = None
    try:
        radius = tarvix_env.FreeRadius(os.path.join(ws.root, "freeradius"), SECRET)
        log = open(os.path.join(ws.root, "tarvix.log"), "w")
        daemon = ws.start(["-debug", "-config", str(port)], stdout=log, stderr=subprocess.STDOUT)
        base = "http://127.0.0.1:%d/" % port
        assert wait_until(lambda: tarvix_env.curl(base + "robots.txt", timeout=5)[0] == 200), \
            "tarvix does not answer"
        driver = start_browser(os.path.join(ws.root, "profile"))
        walk(driver, base, ws, radius)
        print("1 passed, 0 failed")
        return 0
    except AssertionError as e:
        print("FAIL:", str(e)[:4000])
        print(ws.read("tarvix.log")[-3000:])
        return 1
    finally:
        if driver is not None:
            driver.quit()
        ws.kill_all()
        if daemon is not None:
            daemon.wait(timeout=30)
        if radius is not None:
            radius.stop()
        ws.cleanup()


if __name__ == "__main__":
    sys.exit(main())
