"""A real browser against the settings server: set the first password, log in, fill a
settings form drawn with the widgets, save and write, then read the ini file.

Usage: webconfig_browser_test.py BUILD_DIR
Needs Debian's chromium, chromium-driver and python3-selenium.
"""
import os
import sys

from browser_support import (PAGE_CHANGING, By, SettingsServer, ini_keys, send_login_always,
                             set_first_password, start_browser)
from selenium.webdriver.support.ui import Select
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wait import wait_until  # noqa: E402


def main():
    server = SettingsServer(sys.argv[1], "webconfig_server", "settings.ini",
                            "[Pellion]\nName=old name\n", "webconfig_e2e.")
    settings, common, base = server.settings, server.common, server.base
    driver = None
    try:
        assert server.ready(), "server did not start"
        driver = start_browser(os.path.join(server.work, "profile"))

        # First run: the form sets the administrator password, stored as a hash.
        set_first_password(driver, base)
        # A loaded machine may still be drawing the answer: wait for what the next step needs.
        wait_until(lambda: ini_keys(common).get("WCPassword", "").startswith("$"))
        stored = ini_keys(common).get("WCPassword", "")
        assert stored.startswith("$"), "password not stored as a hash: %r" % stored

        # Log in: every request carries the Basic credentials.
        send_login_always(driver)
        driver.get(base)
        assert driver.title == "Settings", driver.page_source[:500]

        name = driver.find_element(By.NAME, "Name")
        assert name.get_attribute("value") == "old name"
        name.clear()
        name.send_keys('Main "edge" <server> & co')
        driver.find_element(By.NAME, "Port").send_keys("1812")
        secret = driver.find_element(By.NAME, "Secret")
        secret.clear()
        secret.send_keys("s3cret")
        Select(driver.find_element(By.NAME, "Mode")).select_by_value("sql")
        driver.find_element(By.NAME, "Flags!1").click()
        driver.find_element(By.NAME, "Flags!4").click()
        for word in ("alpha", "beta"):
            box = driver.find_element(By.NAME, "Words_add")
            box.clear()
            box.send_keys(word)
            driver.find_element(By.XPATH, "//input[@value='Add']").click()
        driver.find_element(By.ID, "save").click()
        wait_until(lambda: "Saved." in driver.page_source, retry_on=PAGE_CHANGING)
        assert "Saved." in driver.page_source, driver.page_source[:500]
        # Saved values are pending: the file does not hold them yet.
        assert ini_keys(settings).get("Name") == "old name"
        driver.find_element(By.ID, "write").click()
        wait_until(lambda: driver.find_elements(By.ID, "result"), retry_on=PAGE_CHANGING)
        result = driver.find_element(By.ID, "result").text
        assert result == "Changes written", result

        keys = ini_keys(settings)
        expect = {"Name": 'Main "edge" <server> & co', "Port": "1812", "Mode": "sql", "Flags": "5",
                  "Words": " alpha beta"}
        for k, v in expect.items():
            assert keys.get(k) == v, "%s=%r, expected %r (file: %r)" % (k, keys.get(k), v, keys)
        assert keys.get("Secret", "").startswith("{pse}"), keys
        for k in ("Secret~type", "Flags!1", "Flags!0"):
            assert k not in keys, "%s was stored" % k

        # The form drawn again shows the stored text escaped, so the browser gets it back whole.
        driver.get(base)
        assert driver.find_element(By.NAME, "Name").get_attribute("value") == expect["Name"]
        assert driver.find_element(By.NAME, "Secret").get_attribute("value") == "NOCHANGE"
        assert driver.find_element(By.NAME, "Flags!4").is_selected()
        assert not driver.find_element(By.NAME, "Flags!2").is_selected()
        print("1 passed, 0 failed")
        return 0
    finally:
        if driver is not None:
            driver.quit()
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
