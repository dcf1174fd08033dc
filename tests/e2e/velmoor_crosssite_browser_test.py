#!/usr/bin/env python3
"""The real velmoor in headless chromium against the two ways another site gets at it.

Stored names: connection groups and ODBC data sources named to break out of a script string.
No script runs when the groups page or the ODBC page loads, when a group's list buttons are
clicked (their handlers carry the group's name) or a data source is chosen for editing, and
each group's Delete link still deletes that group.

Actions from another site: a page that withholds its Referer sends the browser, which holds
the administrator's credentials, to the password, save, reset, write and delete addresses;
nothing changes. The same actions from velmoor's own pages, and from curl without Origin,
Referer or Sec-Fetch-Site but with X-Requested-By, still work.

Usage (root): velmoor_crosssite_browser_test.py BUILD_DIR
Needs Debian's chromium, chromium-driver, python3-selenium and odbc-postgresql.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import traceback

import velmoor_env
from browser_support import ADMIN_PASSWORD, PAGE_CHANGING, By, ini_keys, send_login_always, start_browser
import crosssite
from crosssite import HOSTILE_NAMES, body, form_encoded, link, wait_until
from ports import free_port
from selenium.webdriver.support.ui import Select
from tarvix_env import curl

BUILD = sys.argv[1]
SETTINGS = "/usr/local/radius/radiusd.ini"
COMMON = "/usr/local/norvane/common.ini"
# A group name never holds ";" (the page refuses it), so the script-breaking name loses it.
GROUPS = [n.replace(";", "") for n in HOSTILE_NAMES]
# Nor does a data source name, which the ODBC page opens only when it starts with a letter or
# digit, and of which unixODBC lists no more than 32 characters.
DSNS = [("d" + n)[:32] for n in GROUPS]


def named(driver, name):
    """The first element of that name (selenium's own lookup does not quote a name)."""
    return driver.execute_script("return document.getElementsByName(arguments[0])[0] || null;", name)


def choose(driver, select, value):
    """Selects the option whose value is `value`, as the operator would."""
    chosen = driver.execute_script(
        "var s=arguments[0];for(var i=0;i<s.options.length;i++)if(s.options[i].value===arguments[1])"
        "{s.selectedIndex=i;s.dispatchEvent(new Event('change'));return true;}return false;", select, value)
    assert chosen, "no option %r" % value


def files():
    seen = {}
    for top in ("/usr/local/radius", "/usr/local/norvane"):
        for d, _, names in os.walk(top):
            for n in names:
                st = os.stat(os.path.join(d, n))
                seen[os.path.join(d, n)] = (st.st_size, st.st_mtime_ns, st.st_ino)
    return seen


def write_files():
    drivers = "/usr/lib/x86_64-linux-gnu/odbc/"
    with open("/usr/local/norvane/odbcinst.ini", "w") as f:
        f.write(f"[nv-postgres]\nDriver={drivers}psqlodbcw.so\n")
    with open("/usr/local/norvane/odbc.ini", "w") as f:
        f.write("[ODBC Data Sources]\n" + "".join("%s=nv-postgres\n" % d for d in DSNS) + "\n")
        for d in DSNS:
            f.write("[%s]\nDriver=nv-postgres\nServername=127.0.0.1\nDatabase=nvtest\n\n" % d)
    with open(COMMON, "w") as f:
        f.write("[]\n")
    with open(SETTINGS, "w") as f:
        f.write("[Pellion]\nUsersFile=/etc/radius/users\nFilterDSNs=%s\n" % "|".join(GROUPS + ["keep"]))
        for g in GROUPS + ["keep"]:
            f.write("Filter_%s_DataSource= %s\n" % (g, DSNS[0]))


def group_lists(driver, base):
    def check(where):
        got = crosssite.alerts(driver)
        assert not got, "%s: script ran: %s" % (where, got)

    driver.get(base + "filterdsn")
    check("filterdsn loaded")
    for group in GROUPS:
        key = "Filter_%s_DataSource" % group
        def options():
            select = named(driver, key + "_list")  # none while the page is replaced
            return [o.text for o in Select(select).options] if select else None
        assert wait_until(options, retry_on=PAGE_CHANGING), \
            "group %r not drawn: %s" % (group, body(driver)[:800])
        table = named(driver, key + "_list").find_element(By.XPATH, "ancestor::table[1]")
        choose(driver, named(driver, key + "_add"), DSNS[1])
        table.find_element(By.XPATH, ".//input[@value='Add']").click()
        assert options() == [DSNS[0], DSNS[1]], "%r: Add did not reach its list: %s" % (group, options())
        Select(named(driver, key + "_list")).select_by_index(1)
        table.find_element(By.XPATH, ".//input[@value='Up']").click()
        table.find_element(By.XPATH, ".//input[@value='Down']").click()
        table.find_element(By.XPATH, ".//input[@value='Delete']").click()
        assert options() == [DSNS[0]], "%r: Delete did not reach its list: %s" % (group, options())
        check("filterdsn: list buttons of %r" % group)
    for group in GROUPS:
        remove = "filterdsn?FilterNoDSN=" + form_encoded(group)
        driver.get(base + "filterdsn")
        crosssite.mark_document(driver)
        wait_until(lambda: link(driver, remove), retry_on=PAGE_CHANGING).click()
        # The link carried the page token; the page it brought takes it and the delete out of
        # the address bar.
        assert wait_until(lambda: driver.execute_script("return !window.xsOld") and link(driver, remove) is None and
                          "Connection Group" in body(driver), retry_on=PAGE_CHANGING), \
                              "group %r not deleted: %s" % (group, body(driver)[:800])
        assert "wctoken" not in driver.current_url and "FilterNoDSN" not in driver.current_url, driver.current_url
        check("filterdsn: delete %r" % group)

    driver.get(base + "odbccp")
    check("odbccp loaded")
    for dsn in DSNS:
        driver.get(base + "odbccp")
        choose(driver, wait_until(lambda: named(driver, "EditDSN"), retry_on=PAGE_CHANGING), dsn)
        driver.find_element(By.CSS_SELECTOR, "input[value='>> Continue']").click()
        assert wait_until(lambda: driver.find_element(By.NAME, "DSN").get_attribute("value") == dsn,
                          retry_on=PAGE_CHANGING), \
            "%r not opened: %s" % (dsn, body(driver)[:800])
        check("odbccp: edit %r" % dsn)

    driver.find_element(By.CSS_SELECTOR, "a[href='write']").click()
    assert wait_until(lambda: "Changes saved successfully" in body(driver), retry_on=PAGE_CHANGING), \
        body(driver)[:800]
    kept = ini_keys(SETTINGS).get("FilterDSNs")
    assert kept == "keep", kept


def foreign_actions(driver, base, auth):
    site = crosssite.ForeignSite()
    try:
        # A change of the operator's own, pending, that a reset from elsewhere must not drop.
        assert curl(base + "save", data={"LogFile": "/var/log/own.log"}, auth=auth)[0] == 200
        targets = [base + "passwd?tPassword=Evil1&tConfirmPassword=Evil1&continue=1",
                   base + "save?LogFile=/tmp/evil.log&continue=1",
                   base + "reset",
                   base + "write",
                   base + "filterdsn?FilterNoDSN=keep"]
        before = files()
        for origin in site.origins():
            for target in targets:
                answer = site.send(driver, origin, target)
                assert "403" in answer, "%s from %s: %s" % (target, origin, answer[:500])
        assert files() == before, "files changed"
        assert curl(base + "general", auth=auth)[0] == 200, "old password refused"
        assert curl(base + "general", auth=("admin", "Evil1"))[0] != 200, "password changed"
        # A page that only draws still opens from another site.
        assert "Connection Group" in site.send(driver, site.origins()[0], base + "filterdsn")
    finally:
        site.stop()
    code, text = curl(base + "write", auth=auth)
    assert code == 200 and "Changes saved successfully" in text, text[:800]
    keys = ini_keys(SETTINGS)
    assert keys.get("LogFile") == "/var/log/own.log", keys
    assert keys.get("FilterDSNs") == "keep", keys


def own_actions(driver, base, auth):
    crosssite.save_then_write(driver, base, "general", "LogFile", "/var/log/browser.log",
                              "input[value='>> Continue']", "Update successful", "Changes saved successfully")
    assert ini_keys(SETTINGS).get("LogFile") == "/var/log/browser.log"
    driver.get(base + "filterdsn")
    assert crosssite.click_when_there(lambda: link(driver, "filterdsn?FilterNoDSN=keep")), body(driver)[:800]
    assert wait_until(lambda: link(driver, "filterdsn?FilterNoDSN=keep") is None and "Connection Group:" not in
                      body(driver) and "New Connection Group" in body(driver), retry_on=PAGE_CHANGING), \
                          body(driver)[:800]
    auth = crosssite.password_from_own_page_and_curl(driver, base, auth, "general", "input[value='>> Continue']")
    code, text = curl(base + "write", auth=auth)
    assert code == 200 and "Changes saved successfully" in text, text[:800]
    assert "FilterDSNs" not in ini_keys(SETTINGS), ini_keys(SETTINGS)


def main():
    code = velmoor_env.outside_private_mounts(__file__, BUILD)
    if code is not None:
        return code
    top = tempfile.mkdtemp(prefix="velmoor-crosssite-")
    velmoor = driver = None
    try:
        velmoor_env.mount_fixed_paths(top)
        write_files()
        port = free_port()
        velmoor = subprocess.Popen([velmoor_env.program(BUILD), "-nofork", "-config", str(port)],
                                   stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        assert wait_until(lambda: socket.create_connection(("127.0.0.1", port), timeout=1).close() or True,
                              retry_on=(ConnectionRefusedError,))
        base = "http://127.0.0.1:%d/" % port
        curl(base, data={"pass1": ADMIN_PASSWORD, "pass2": ADMIN_PASSWORD})
        assert wait_until(lambda: "WCPassword" in ini_keys(COMMON)), "password not stored"
        auth = ("admin", ADMIN_PASSWORD)
        driver = start_browser(os.path.join(top, "profile"))
        send_login_always(driver)
        crosssite.hook_dialogs(driver)
        group_lists(driver, base)
        foreign_actions(driver, base, auth)
        own_actions(driver, base, auth)
        print("1 passed, 0 failed")
        return 0
    except AssertionError as e:
        print("FAIL:", str(e)[:4000])
        traceback.print_exc()
        return 1
    finally:
        if driver is not None:
            driver.quit()
        if velmoor is not None:
            velmoor_env.stop(velmoor, 30)
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
