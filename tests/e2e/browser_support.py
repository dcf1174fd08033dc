"""What the browser tests share: a settings server of the build, a headless chromium driven by
selenium, the ini file read back, and the first-run password and
login of the administration pages.
Needs Debian's chromium, chromium-driver and python3-selenium.
"""
import base64
import os
import shutil
import subprocess
import sys
import tempfile

from ports import free_port

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.common.exceptions import WebDriverException
except ImportError:
    # Debian's python3-selenium lives with the system interpreter.
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    print("python3-selenium is not installed")
    sys.exit(1)

ADMIN_PASSWORD = "Adm1n pass"
# What the browser raises while a page is still loading or is being replaced: a wait on a page
# retries on it (wait_until's retry_on) and lets any fault of the test's own code through. It is
# selenium's base error: a click on an element its page has just replaced comes back as a bare
# "unknown error" ("Node with given id does not belong to the document").
PAGE_CHANGING = (WebDriverException,)


def ini_keys(path):
    keys = {}
    with open(path) as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                keys[k] = v
    return keys


def start_browser(profile, browser_log=False):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile):
        options.add_argument(flag)
    if browser_log:
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable_path=shutil.which("chromedriver") or "/usr/bin/chromedriver")
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(30)
    return driver


def set_first_password(driver, url, password=ADMIN_PASSWORD):
    driver.get(url)
    driver.find_element(By.NAME, "pass1").send_keys(password)
    driver.find_element(By.NAME, "pass2").send_keys(password)
    driver.find_element(By.CSS_SELECTOR, "input[type=submit]").click()


def follow_write(driver, base, page=""):
    """Follows the write link of a page that only shows (the program's first page unless
    told), as the operator does: an action's address typed into the browser proves nothing and
    is refused."""
    driver.get(base + page)
    driver.find_element(By.CSS_SELECTOR, "a[href='write']").click()


def send_login_always(driver, password=ADMIN_PASSWORD):
    """From here on every request carries the Basic credentials."""
    token = base64.b64encode(("admin:" + password).encode()).decode()
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": "Basic " + token}})


class SettingsServer:
    """A settings server of the build (PORT SETTINGS.ini COMMON.ini) on a free port, with its
    settings file and common file in a temporary directory of its own."""

    def __init__(self, build, program, settings_name, settings_text, temp_prefix):
        self.work = tempfile.mkdtemp(prefix=temp_prefix)
        self.settings = os.path.join(self.work, settings_name)
        self.common = os.path.join(self.work, "common.ini")
        with open(self.settings, "w") as f:
            f.write(settings_text)
        with open(self.common, "w") as f:
            f.write("[]\n")
        port = free_port()
        self.base = "http://127.0.0.1:%d/" % port
        program = os.path.join(build, "tests", "e2e", program)
        self.process = subprocess.Popen([program, str(port), self.settings, self.common],
                                        stdout=subprocess.PIPE, text=True)

    def ready(self):
        return self.process.stdout.readline().strip() == "ready"

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        shutil.rmtree(self.work, ignore_errors=True)
