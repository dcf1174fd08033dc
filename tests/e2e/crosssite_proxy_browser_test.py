#!/usr/bin/env python3
"""Both programs behind a front that rewrites Host: the browser talks to the front, whose
Origin and Referer name it, while the programs see "Host: 127.0.0.1:PORT". The front is a
small forwarder started by the test. Through it, from the programs' own pages in headless
chromium, a tarvix list delete and a velmoor save and write take, and afterwards the address
bar holds neither the page token nor the action: the page token is the proof. The same
actions through the front without the token are refused, and a front that keeps Host works
as well.

Usage (root): crosssite_proxy_browser_test.py BUILD_DIR
Needs Debian's chromium, chromium-driver and python3-selenium.
"""
import shutil
import os
import socket
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_support import ini_keys, send_login_always, start_browser  # noqa: E402
import crosssite  # noqa: E402
from crosssite import VSETTINGS, body, row_mark, wait_until  # noqa: E402
from tarvix_env import curl  # noqa: E402
import velmoor_env  # noqa: E402

BUILD = sys.argv[1]
PASSWORD = "Front1 pass"
REFUSED = "did not come from this server's own page"


class Front:
    """Forwards each connection on a port of its own to the program's port; with `rewrite`,
    the request's Host header becomes "127.0.0.1:PORT" on the way, as a reverse proxy that does
    not keep it does. The programs answer HTTP/1.0 and close: the answer is piped back whole."""

    def __init__(self, port, rewrite):
        self.target, self.rewrite = port, rewrite
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.base = "http://localhost:%d/" % self.port
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        server = None
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(65536)
                if not chunk:
                    return
                head += chunk
            head, rest = head.split(b"\r\n\r\n", 1)
            lines = head.split(b"\r\n")
            if self.rewrite:
                lines = [b"Host: 127.0.0.1:%d" % self.target if line.lower().startswith(b"host:") else line
                         for line in lines]
            server = socket.create_connection(("127.0.0.1", self.target), timeout=60)
            server.sendall(b"\r\n".join(lines) + b"\r\n\r\n" + rest)
            threading.Thread(target=self.pipe, args=(client, server), daemon=True).start()
            self.pipe(server, client)
        except OSError:
            pass
        finally:
            # Shut down, not only closed: the thread reading the client holds the socket.
            for s in (client, server) if server is not None else (client,):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    @staticmethod
    def pipe(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass

    def stop(self):
        self.listener.close()


class Programs(crosssite.Programs):
    def __init__(self, top):
        super().__init__(BUILD, top)

    def first_passwords(self):
        auth = ("admin", PASSWORD)
        self.set_passwords(PASSWORD)
        tlocal = "http://127.0.0.1:%d/" % self.tport
        assert curl(tlocal + "save", data={"DataDirectory": self.ws.data}, auth=auth)[0] == 200
        assert wait_until(lambda: "Hostname" in curl(tlocal + "servers", auth=auth)[1]), "engine did not start"


def tarvix_delete(driver, front, name):
    auth = ("admin", PASSWORD)
    local = "http://127.0.0.1:%d/" % front.target
    assert curl(local + "servers", data={"name": name, "secret": "s3cret"}, auth=auth)[0] == 200
    driver.get(front.base + "servers")
    crosssite.mark_document(driver)
    assert crosssite.click_when_there(lambda: row_mark(driver, "servers_edit?name=" + name)), body(driver)[:500]
    assert wait_until(lambda: "servers_edit?name=" + name not in curl(local + "servers", auth=auth)[1]), \
        "delete of %s through %s did not take: %s" % (name, front.base, body(driver)[:500])
    crosssite.address_bar_clean(driver, "action=")


def velmoor_save_write(driver, front, log):
    crosssite.save_then_write(driver, front.base, "general", "LogFile", log, "input[value='>> Continue']",
                              "Update successful", "Changes saved successfully")
    assert ini_keys(VSETTINGS).get("LogFile") == log, ini_keys(VSETTINGS)
    crosssite.address_bar_clean(driver, "write")


def refused_without_token(front, target):
    """curl through the front as the browser would send a request of the front's page, without
    the token: refused, since the Origin names the front and not the Host the program sees."""
    out = curl(front.base + target, auth=("admin", PASSWORD), scripted=False,
               headers=("Origin: " + front.base.rstrip("/"), "Sec-Fetch-Site: same-origin"))[1]
    assert REFUSED in out, (target, out[:300])


def main():
    code = velmoor_env.outside_private_mounts(__file__, BUILD)
    if code is not None:
        return code
    top = tempfile.mkdtemp(prefix="xs-front-")
    p = driver = None
    fronts = []
    try:
        p = Programs(top)
        p.first_passwords()
        tfront, vfront = Front(p.tport, True), Front(p.vport, True)
        fronts += [tfront, vfront]
        driver = start_browser(os.path.join(top, "profile"))
        send_login_always(driver, PASSWORD)
        crosssite.hook_dialogs(driver)
        refused_without_token(tfront, "servers?action=delete&name=nothere")
        refused_without_token(vfront, "save?LogFile=/tmp/front.log")
        tarvix_delete(driver, tfront, "front1")
        velmoor_save_write(driver, vfront, "/var/log/front1.log")
        # A front that keeps Host, as before.
        tkeep, vkeep = Front(p.tport, False), Front(p.vport, False)
        fronts += [tkeep, vkeep]
        tarvix_delete(driver, tkeep, "front2")
        velmoor_save_write(driver, vkeep, "/var/log/front2.log")
        assert "front.log" not in open(VSETTINGS).read()
        print("1 passed, 0 failed")
        return 0
    except AssertionError as e:
        return crosssite.failed(e, p)
    finally:
        if driver is not None:
            driver.quit()
        for f in fronts:
            f.stop()
        if p is not None:
            p.stop()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
