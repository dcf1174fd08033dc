"""The real tarvix in headless chromium against the two ways another site gets at it.

Stored names: servers, monitors, listeners and profiles named to break out of a script string,
and an attribute under each such profile: no script runs when a list loads or when its edit
and delete links are clicked, and each delete still deletes its record.

Actions from another site: a page that withholds its Referer sends the browser, which holds
the administrator's credentials, to the password, save, write and delete addresses; nothing
changes. The same actions from tarvix's own pages, and from curl without Origin, Referer or
Sec-Fetch-Site but with X-Requested-By, still work.

Usage: tarvix_crosssite_browser_test.py BUILD_DIR   (root: private mount namespace)
Needs Debian's chromium, chromium-driver and python3-selenium.
"""
import os
import subprocess
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_support import PAGE_CHANGING, By, send_login_always, start_browser  # noqa: E402
import crosssite  # noqa: E402
from crosssite import (HOSTILE_NAMES, body, click_until, click_when_there, form_encoded, link,  # noqa: E402
                       row_mark, wait_until)
import tarvix_env  # noqa: E402
from tarvix_env import curl  # noqa: E402

PASSWORD = "Xs1te pass"
# List page, edit address of a record, and the fields a new record needs besides its name.
LISTS = [("servers", "servers_edit?name=", {"secret": "s3cret"}),
         ("scoreboards", "scoreboards_edit?name=", {}),
         ("listeners", "listeners_edit?name=", {}),
         ("profiles", "profiles_edit?nedit=1&name=", {"role": "1", "authmethod": "1"})]
NAS_IDENTIFIER = "32"


def files(ws):
    """Every file tarvix keeps, with its size and change time: what an action would touch."""
    seen = {}
    for top in (ws.radius, ws.norvane, ws.data):
        for d, _, names in os.walk(top):
            for n in names:
                st = os.stat(os.path.join(d, n))
                seen[os.path.join(d, n)] = (st.st_size, st.st_mtime_ns, st.st_ino)
    return seen


def listed(base, page, name, auth):
    """Whether the server's list still holds the record: read from the server, not from the
    browser, whose list may be between two of its own reloads."""
    code, text = curl(base + page, auth=auth)
    assert code == 200, "%s answered %d" % (page, code)
    return form_encoded(name) in text


def start_engine(base, ws, password):
    curl(base, data={"pass1": password, "pass2": password})
    assert wait_until(lambda: "WCPassword=$" in ws.read("norvane", "common.ini")), "password not stored"
    auth = ("admin", password)
    assert curl(base + "save", data={"DataDirectory": ws.data}, auth=auth)[0] == 200
    assert wait_until(lambda: "Hostname" in curl(base + "servers", auth=auth)[1]), "engine did not start"


def hostile_lists(driver, base, auth):
    def check(where):
        got = crosssite.alerts(driver)
        assert not got, "%s: script ran: %s" % (where, got)

    for page, _, extra in LISTS:
        for name in HOSTILE_NAMES:
            fields = dict(extra, name=name)
            code, _ = curl(base + page, data=fields, auth=auth)
            assert code == 200, (page, name)
    # One attribute under each hostile profile, deleted through its own X.
    for name in HOSTILE_NAMES:
        curl(base + "attributes", data={"name": name, "attrname": "ident", "attributeid": NAS_IDENTIFIER,
                                        "vendorid": "0", "data": "x"}, auth=auth)
    for name in HOSTILE_NAMES:
        attributes = "attributes?name=" + form_encoded(name)
        driver.get(base + attributes)
        check(attributes)
        assert click_when_there(lambda: row_mark(driver, "attributes_edit?&attrname=")), \
            "no attribute listed for %r: %s" % (name, body(driver)[:500])
        assert wait_until(lambda: "New attribute" in body(driver) and
                          row_mark(driver, "attributes_edit?&attrname=") is None, retry_on=PAGE_CHANGING), \
            "attribute of %r not deleted: %s" % (name, body(driver)[:500])
        check("delete attribute of %r" % name)

    for page, edit, _ in LISTS:
        for name in HOSTILE_NAMES:
            change = edit + form_encoded(name)
            driver.get(base + page)
            assert wait_until(lambda: link(driver, change), retry_on=PAGE_CHANGING), \
                "%s: %r not listed: %s" % (page, name, body(driver)[:800])
            check("%s loaded" % page)
            # The edit form does not reload itself: once it shows, the click has taken.
            assert click_until(lambda: link(driver, change), lambda: driver.find_elements(By.NAME, "continue")), \
                "%s: edit of %r never opened: %s" % (page, name, driver.page_source[:500])
            check("%s: edit %r" % (page, name))
            driver.get(base + page)
            crosssite.clear_dialogs(driver)
            assert wait_until(lambda: row_mark(driver, change), retry_on=PAGE_CHANGING), \
                "%s: no X for %r" % (page, name)
            assert click_until(lambda: row_mark(driver, change),
                               lambda: not listed(base, page, name, auth)), \
                "%s: %r not deleted: %s" % (page, name, curl(base + page, auth=auth)[1][:800])
            check("%s: delete %r" % (page, name))
            assert crosssite.confirms(driver), "%s: delete of %r asked nothing" % (page, name)


def foreign_actions(driver, base, ws, auth):
    site = crosssite.ForeignSite()
    try:
        assert curl(base + "servers", data={"name": "keep", "secret": "s3cret"}, auth=auth)[0] == 200
        targets = [base + "passwd?tPassword=Evil1&tConfirmPassword=Evil1&continue=1",
                   base + "save?tvsmtp=evil.example&continue=1",
                   base + "write",
                   base + "servers?action=delete&name=keep"]
        before = files(ws)
        for origin in site.origins():
            for target in targets:
                answer = site.send(driver, origin, target)
                assert "403" in answer, "%s from %s: %s" % (target, origin, answer[:500])
        assert files(ws) == before, "files changed"
        assert curl(base + "servers", auth=auth)[0] == 200, "old password refused"
        assert curl(base + "servers", auth=("admin", "Evil1"))[0] != 200, "password changed"
        assert "servers_edit?name=keep" in curl(base + "servers", auth=auth)[1]
        # A page that only draws still opens from another site.
        assert "Hostname" in site.send(driver, site.origins()[0], base + "servers")
    finally:
        site.stop()


def own_actions(driver, base, auth):
    # Save and write from the program's own pages.
    crosssite.save_then_write(driver, base, "configure", "tvsmtp", "mail.example", "[name='continue']",
                              "Settings updated successfully", "All settings saved successfully")
    # The password from its own page, then from curl.
    auth = crosssite.password_from_own_page_and_curl(driver, base, auth, "servers", "[name='continue']")
    assert "servers_edit?name=keep" in curl(base + "servers", auth=auth)[1]
    code, text = curl(base + "servers?action=delete&name=keep", auth=auth)
    assert code == 200 and "servers_edit?name=keep" not in text, text[:500]
    code, text = curl(base + "write", auth=auth)
    assert code == 200 and "All settings saved successfully" in text, text[:500]


def main():
    build = sys.argv[1]
    if os.geteuid() != 0:
        print("needs root for a private mount namespace: skipped")
        return tarvix_env.SKIPPED
    port = tarvix_env.free_port()
    ws = tarvix_env.Workspace(build, {})
    daemon = driver = None
    try:
        log = open(os.path.join(ws.root, "tarvix.log"), "w")
        daemon = ws.start(["-debug", "-config", str(port)], stdout=log, stderr=subprocess.STDOUT)
        base = "http://127.0.0.1:%d/" % port
        assert wait_until(lambda: curl(base + "robots.txt", timeout=5)[0] == 200), "tarvix does not answer"
        start_engine(base, ws, PASSWORD)
        auth = ("admin", PASSWORD)
        driver = start_browser(os.path.join(ws.root, "profile"))
        send_login_always(driver, PASSWORD)
        crosssite.hook_dialogs(driver)
        hostile_lists(driver, base, auth)
        foreign_actions(driver, base, ws, auth)
        own_actions(driver, base, auth)
        print("1 passed, 0 failed")
        return 0
    except AssertionError as e:
        print("FAIL:", str(e)[:4000])
        traceback.print_exc()
        print(ws.read("tarvix.log")[-3000:])
        return 1
    finally:
        if driver is not None:
            driver.quit()
        ws.kill_all()
        if daemon is not None:
            daemon.wait(timeout=30)
        ws.cleanup()


if __name__ == "__main__":
    sys.exit(main())
