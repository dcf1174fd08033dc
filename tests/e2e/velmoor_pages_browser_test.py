"""A real browser over the administration server's settings pages: every page opens without
a script error, the list buttons and the preset chooser work, and a saved form is written.

Usage: velmoor_pages_browser_test.py BUILD_DIR
Needs Debian's chromium, chromium-driver and python3-selenium.
"""
import os
import sys

from browser_support import (PAGE_CHANGING, By, SettingsServer, follow_write, ini_keys, send_login_always,
                             set_first_password, start_browser)
from selenium.webdriver.support.ui import Select
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wait import wait_until  # noqa: E402

PAGES = ["general", "auth", "acct", "adv", "eap", "smart", "ldap", "external", "tacacs", "defender",
         "safeword", "proxy", "profile", "filterdsn"]

# Collects uncaught script errors of every document, from its first line on.
ERROR_HOOK = ("window.__errors=[];window.addEventListener('error',function(e){"
              "window.__errors.push(String(e.message));});")


def script_errors(driver):
    errors = list(driver.execute_script("return window.__errors || [];"))
    for entry in driver.get_log("browser"):
        if entry.get("source") == "javascript" or "Uncaught" in entry.get("message", ""):
            errors.append(entry["message"])
    return errors


def list_items(driver, key):
    return [o.text for o in Select(driver.find_element(By.NAME, key + "_list")).options]


def main():
    server = SettingsServer(sys.argv[1], "velmoor_pages_server", "radiusd.ini",
                            "[Pellion]\nAuthPort=1645 1812\nFilterDSNs=Main & <co>|x y\n"
                            "Filter_x y_DataSource= pg1 pg2\n", "velmoor_pages_e2e.")
    settings, common, base = server.settings, server.common, server.base
    driver = None
    try:
        assert server.ready(), "server did not start"
        driver = start_browser(os.path.join(server.work, "profile"), browser_log=True)

        # First run: set the administrator password, then send it with every request.
        set_first_password(driver, base + "general")
        assert wait_until(lambda: "WCPassword" in ini_keys(common)), "password not stored"
        send_login_always(driver)
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": ERROR_HOOK})
        driver.get_log("browser")  # start clean

        failures = []
        for page in PAGES:
            driver.get(base + page)
            links = driver.find_elements(By.CSS_SELECTOR, "a[href='general']")
            if not links or not driver.find_elements(By.CSS_SELECTOR, "input[value='>> Continue']"):
                failures.append("%s: frame missing: %s" % (page, driver.page_source[:300]))
            errors = script_errors(driver)
            if errors:
                failures.append("%s: %s" % (page, errors))
        assert not failures, "\n".join(failures)

        # The group name is shown as text, not markup, and a group's fields post under its own
        # keys even when its name holds a blank.
        driver.get(base + "filterdsn")
        assert "Connection Group: Main & <co>" in driver.find_element(By.TAG_NAME, "body").text
        Select(driver.find_element(By.NAME, "Filter_x y_DataSource_list")).select_by_visible_text("pg1")
        driver.find_element(By.XPATH, "//select[@name='Filter_x y_DataSource_list']/ancestor::table[1]"
                                      "//input[@value='Delete']").click()
        driver.find_element(By.NAME, "Filter_x y_Username").send_keys("xyuser")
        driver.find_element(By.CSS_SELECTOR, "input[value='>> Continue']").click()
        assert wait_until(lambda: driver.find_elements(By.ID, "result"), retry_on=PAGE_CHANGING), \
            driver.page_source[:300]
        errors = script_errors(driver)
        assert not errors, errors

        # Up and Down reorder the authentication methods; the hidden field follows.
        driver.get(base + "external")
        assert list_items(driver, "AuthMethods")[:2] == ["unix", "winnt"], list_items(driver, "AuthMethods")
        Select(driver.find_element(By.NAME, "AuthMethods_list")).select_by_visible_text("winnt")
        driver.find_element(By.XPATH, "//input[@value='Up']").click()
        assert list_items(driver, "AuthMethods")[:2] == ["winnt", "unix"]
        assert driver.find_element(By.NAME, "AuthMethods").get_attribute("value").startswith(" winnt unix ")
        driver.find_element(By.CSS_SELECTOR, "input[value='>> Continue']").click()
        assert wait_until(lambda: driver.find_elements(By.ID, "result"), retry_on=PAGE_CHANGING), \
            driver.page_source[:300]

        # Choosing a preset submits the chooser at once; "custom" then shows its templates.
        driver.get(base + "profile")
        Select(driver.find_element(By.NAME, "Profile")).select_by_value("postgres")
        assert wait_until(lambda: Select(driver.find_element(By.NAME, "Profile"))
                          .first_selected_option.get_attribute("value") == "postgres", retry_on=PAGE_CHANGING)
        Select(driver.find_element(By.NAME, "Profile")).select_by_value("custom")
        assert wait_until(lambda: driver.find_elements(By.NAME, "SQLRadGetUser"), retry_on=PAGE_CHANGING)
        assert driver.find_element(By.NAME, "SQLRadGetUser").get_attribute("value") == \
            "SELECT * FROM RadGetUser WHERE Login = $'login"
        errors = script_errors(driver)
        assert not errors, errors

        follow_write(driver, base, "general")
        assert wait_until(lambda: driver.find_element(By.ID, "result").text == "Written",
                          retry_on=PAGE_CHANGING)
        keys = ini_keys(settings)
        assert keys.get("AuthMethods", "").startswith(" winnt unix "), keys
        assert keys.get("Profile") == "custom", keys
        assert keys.get("SQLRadGetUser") == "SELECT * FROM RadGetUser WHERE Login = $'login", keys
        assert keys.get("Filter_x y_Username") == "xyuser", keys
        assert keys.get("Filter_x y_DataSource") == " pg2", keys
        assert "Filter_x" not in keys, keys
        print("1 passed, 0 failed")
        return 0
    finally:
        if driver is not None:
            driver.quit()
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
