"""A browser walk through the real tarvix: the first password, the data directory on the
settings page (the engine starts once it is saved), a server, a profile and one attribute
added through the forms, then a test on the test page answered with Access-Accept by
FreeRADIUS on 127.0.0.1.

Usage: tarvix_browser_test.py BUILD_DIR   (root: private mount namespace)
Needs Debian's chromium, chromium-driver and python3-selenium.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from browser_support import PAGE_CHANGING, By, send_login_always, set_first_password, start_browser  # noqa: E402
import tarvix_env  # noqa: E402
from wait import wait_until  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

SECRET = "browser-Secret"
PASSWORD = "Br0wser pass"


def field(driver, name, text):
    box = driver.find_element(By.NAME, name)
    box.clear()
    box.send_keys(text)


def submit(driver):
    driver.find_element(By.NAME, "continue").click()


def walk(driver, base, ws, radius):
    # First visit: the password form.
    set_first_password(driver, base, PASSWORD)
    assert wait_until(lambda: "WCPassword=$" in ws.read("norvane", "common.ini")), "password not stored"
    send_login_always(driver, PASSWORD)

    # Without a data directory only the settings page works; saving one starts the engine.
    driver.get(base + "configure")
    field(driver, "DataDirectory", ws.data)
    submit(driver)
    assert wait_until(lambda: "Settings updated successfully" in driver.page_source,
                      retry_on=PAGE_CHANGING), \
        driver.page_source[:2000]

    def engine_running():
        driver.get(base + "servers")
        return "Hostname" in driver.page_source
    assert wait_until(engine_running, retry_on=PAGE_CHANGING), driver.page_source[:2000]

    driver.get(base + "servers_edit")
    field(driver, "name", "127.0.0.1")
    field(driver, "secret", SECRET)
    field(driver, "authport", str(radius.auth_port))
    field(driver, "acctport", str(radius.acct_port))
    submit(driver)
    assert wait_until(lambda: "127.0.0.1</a></td><td>%d</td>" % radius.auth_port in driver.page_source.lower(),
                      retry_on=PAGE_CHANGING), \
        driver.page_source[:3000]

    driver.get(base + "profiles_edit")
    field(driver, "name", "Web PAP")
    Select(driver.find_element(By.NAME, "authmethod")).select_by_value("1")
    submit(driver)
    assert wait_until(lambda: "Web PAP" in driver.page_source, retry_on=PAGE_CHANGING), \
        driver.page_source[:3000]
    driver.find_element(By.CSS_SELECTOR, "a[href='attributes?name=Web+PAP']").click()
    driver.find_element(By.PARTIAL_LINK_TEXT, "New attribute").click()
    # Choosing the attribute reloads the editor with the field its type needs.
    assert wait_until(lambda: driver.find_elements(By.NAME, "attributeid"), retry_on=PAGE_CHANGING)
    Select(driver.find_element(By.NAME, "attributeid")).select_by_visible_text("NAS-Identifier")
    assert wait_until(lambda: driver.find_elements(By.NAME, "data"), retry_on=PAGE_CHANGING), \
        driver.page_source[:3000]
    field(driver, "data", "browser <walk>")
    submit(driver)
    assert wait_until(lambda: "NAS-Identifier" in driver.page_source and "browser &lt;walk&gt;" in
                      driver.page_source, retry_on=PAGE_CHANGING), driver.page_source[:3000]

    # The test page: server, profile (a change reloads the form), login and password.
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


def main():
    build = sys.argv[1]
    if os.geteuid() != 0:
        print("needs root for a private mount namespace: skipped")
        return 0
    port = tarvix_env.free_port()
    ws = tarvix_env.Workspace(build, {})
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
