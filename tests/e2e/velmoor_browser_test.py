#!/usr/bin/env python3
"""An operator's first visit to velmoor in a real browser: the program runs on its fixed paths
(a private mount namespace puts scratch directories over /usr/local/radius and
/usr/local/norvane), with an ODBC data source for a private PostgreSQL server. Headless
chromium sets the first password, enters the database password and switches the general page
to database mode, and writes: the write checks the login against PostgreSQL, and the values
land in radiusd.ini.

Usage (root): velmoor_browser_test.py BUILD_DIR
Needs Debian's chromium, chromium-driver, python3-selenium, postgresql and odbc-postgresql.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

import velmoor_env
from browser_support import PAGE_CHANGING, By, follow_write, ini_keys, send_login_always, set_first_password, start_browser
from ports import free_port
from selenium.webdriver.support.ui import Select
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wait import wait_until  # noqa: E402

BUILD = sys.argv[1]
VELMOOR = velmoor_env.program(BUILD)
PGBIN = "/usr/lib/postgresql/15/bin/"


def as_postgres(*cmd, **kw):
    return subprocess.run(["runuser", "-u", "postgres", "--", *cmd], capture_output=True, text=True, **kw)


class Postgres:
    def __init__(self, top):
        self.dir = os.path.join(top, "pg")
        os.makedirs(self.dir)
        shutil.chown(self.dir, "postgres")
        self.port = free_port()
        r = as_postgres(PGBIN + "initdb", "-D", self.dir + "/data", "-U", "postgres", "--auth-local=trust",
                        "--auth-host=md5", "--no-sync", "-E", "UTF8", "--locale=C")
        assert r.returncode == 0, r.stdout + r.stderr
        self.proc = subprocess.Popen(
            ["runuser", "-u", "postgres", "--", PGBIN + "postgres", "-D", self.dir + "/data", "-p", str(self.port),
             "-k", self.dir, "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "password_encryption=md5"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_until(lambda: self.sql("SELECT 1").returncode == 0), "PostgreSQL did not start"
        for statement in ("CREATE ROLE nvtest LOGIN PASSWORD 'nvtest-pw'", "CREATE DATABASE nvtest OWNER nvtest"):
            r = self.sql(statement)
            assert r.returncode == 0, r.stderr

    def sql(self, text):
        return as_postgres(PGBIN + "psql", "-h", self.dir, "-p", str(self.port), "-U", "postgres", "-d", "postgres",
                           "-v", "ON_ERROR_STOP=1", "-c", text)

    def stop(self):
        velmoor_env.stop(self.proc, 30)


def body(driver):
    return driver.find_element(By.TAG_NAME, "body").text


def walk(driver, base, settings):
    # First visit: the first-run form sets the administrator password.
    set_first_password(driver, base + "general")
    assert wait_until(lambda: "WCPassword" in ini_keys("/usr/local/norvane/common.ini")), "password not stored"
    send_login_always(driver)

    def login(secret):
        driver.get(base + "auth")
        user = driver.find_element(By.NAME, "UserName")
        user.clear()
        user.send_keys("nvtest")
        password = driver.find_element(By.NAME, "Password")
        password.clear()
        password.send_keys(secret)
        driver.find_element(By.CSS_SELECTOR, "input[value='>> Continue']").click()
        assert wait_until(lambda: "Update successful" in body(driver), retry_on=PAGE_CHANGING), \
            body(driver)[:500]

    # A wrong database password: PostgreSQL refuses the login, and nothing is written.
    login("wrong-pw")
    driver.get(base + "general")
    Select(driver.find_element(By.NAME, "Mode")).select_by_value("1")
    driver.find_element(By.CSS_SELECTOR, "input[value='>> Continue']").click()
    assert wait_until(lambda: "Update successful" in body(driver), retry_on=PAGE_CHANGING), body(driver)[:500]
    before = open(settings).read()
    follow_write(driver, base)
    assert wait_until(lambda: "password authentication failed" in body(driver), retry_on=PAGE_CHANGING), \
        body(driver)[:800]
    assert open(settings).read() == before

    login("nvtest-pw")

    # The general page: database mode and a log file.
    driver.get(base + "general")
    Select(driver.find_element(By.NAME, "Mode")).select_by_value("1")
    log = driver.find_element(By.NAME, "LogFile")
    log.clear()
    log.send_keys("/var/log/radius-browser.log")
    driver.find_element(By.CSS_SELECTOR, "input[value='>> Continue']").click()
    assert wait_until(lambda: "Update successful" in body(driver), retry_on=PAGE_CHANGING), body(driver)[:500]
    assert "Mode" not in ini_keys(settings), "written before the write"

    follow_write(driver, base)
    assert wait_until(lambda: "Changes saved successfully" in body(driver), retry_on=PAGE_CHANGING), \
        body(driver)[:800]
    keys = ini_keys(settings)
    assert keys.get("Mode") == "1", keys
    assert keys.get("LogFile") == "/var/log/radius-browser.log", keys
    assert keys.get("UserName") == "nvtest", keys
    assert keys.get("Password", "") not in ("", "nvtest-pw"), "password stored in the clear"


def main():
    code = velmoor_env.outside_private_mounts(__file__, BUILD)
    if code is not None:
        return code
    top = tempfile.mkdtemp(prefix="velmoor-browser-")
    os.chmod(top, 0o755)  # the postgres user reaches its data directory through it
    pg = velmoor = driver = None
    try:
        velmoor_env.mount_fixed_paths(top)
        pg = Postgres(top)
        drivers = "/usr/lib/x86_64-linux-gnu/odbc/"
        with open("/usr/local/norvane/odbcinst.ini", "w") as f:
            f.write(f"[nv-postgres]\nDriver={drivers}psqlodbcw.so\n")
        with open("/usr/local/norvane/odbc.ini", "w") as f:
            f.write("[ODBC Data Sources]\nnvpg=nv-postgres\n\n"
                    f"[nvpg]\nDriver=nv-postgres\nServername=127.0.0.1\nPort={pg.port}\nDatabase=nvtest\n")
        with open("/usr/local/norvane/common.ini", "w") as f:
            f.write("[]\n")
        settings = "/usr/local/radius/radiusd.ini"
        with open(settings, "w") as f:
            f.write("[Pellion]\nODBCDataSource=nvpg\nUsersFile=/etc/radius/users\n")
        port = free_port()
        velmoor = subprocess.Popen([VELMOOR, "-nofork", "-config", str(port)], stdout=subprocess.DEVNULL,
                                   stdin=subprocess.DEVNULL)
        assert wait_until(lambda: socket.create_connection(("127.0.0.1", port), timeout=1).close() or True,
                              retry_on=(ConnectionRefusedError,))
        driver = start_browser(os.path.join(top, "profile"))
        walk(driver, "http://127.0.0.1:%d/" % port, settings)
        print("1 passed, 0 failed")
        return 0
    finally:
        if driver is not None:
            driver.quit()
        if velmoor is not None:
            velmoor.terminate()
            velmoor.wait(30)
        if pg is not None:
            pg.stop()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
