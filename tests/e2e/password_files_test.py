#!/usr/bin/env python3
"""Both real programs on their fixed paths, each started once while the test rewrites
/usr/local/norvane/common.ini under it with a generated table of files. The rule: the
first-run form is offered only when no line of the file is one a person reads as the password
key; a file with such a line, in any letter case, with blanks or tabs around the key or "=",
with any line end, in any encoding an editor writes and in any section, means a password
exists: 401, no form, and the file is left as it was."""
import http.client
import itertools
import os
import subprocess
import sys
import tempfile

import tarvix_env
import velmoor_env
from ports import free_port
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wait import wait_until  # noqa: E402

BUILD = sys.argv[1]
FAILURES = []
COMMON = "/usr/local/norvane/common.ini"


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


ENCODINGS = [
    ("UTF-8", lambda t: t.encode()),
    ("UTF-8 BOM", lambda t: b"\xef\xbb\xbf" + t.encode()),
    ("UTF-16LE BOM", lambda t: b"\xff\xfe" + t.encode("utf-16-le")),
    ("UTF-16LE", lambda t: t.encode("utf-16-le")),
    ("UTF-16BE BOM", lambda t: b"\xfe\xff" + t.encode("utf-16-be")),
    ("UTF-16BE", lambda t: t.encode("utf-16-be")),
    ("UTF-32LE BOM", lambda t: b"\xff\xfe\x00\x00" + t.encode("utf-32-le")),
    ("UTF-32BE BOM", lambda t: b"\x00\x00\xfe\xff" + t.encode("utf-32-be")),
]
EOLS = [("LF", "\n"), ("CRLF", "\r\n"), ("CR", "\r")]
PLACES = [
    lambda line, e: line + e + "Other=1" + e,
    lambda line, e: "[]" + e + line + e,
    lambda line, e: "[ ]" + e + line + e,
    lambda line, e: "[]" + e + "A=1" + e + "[Other]" + e + "B=2" + e + "[]" + e + line + e,
    lambda line, e: "[Other]" + e + line,
]


def rows():
    """(name, bytes, whether a password line is there)."""
    lines = ["".join(p) for p in itertools.product(["", " ", "\t"], ["WCPassword", "wcpassword", "WCPASSWORD"],
                                                   ["=", " = ", "\t=\t", "= "])]
    out = []
    combos = itertools.product(ENCODINGS, EOLS, range(len(PLACES)), lines)
    for i, ((enc, code), (eolname, eol), place, line) in enumerate(combos):
        if i % 23 == 0:
            out.append((f"{enc} {eolname} place={place} {line!r}", code(PLACES[place](line + "pw", eol)), True))
    others = ["; WCPassword=pw", "#WCPassword=pw", "WCPasswordOld=pw", "Password=pw"]
    for i, ((enc, code), (eolname, eol)) in enumerate(itertools.product(ENCODINGS, EOLS)):
        line = others[i % len(others)]
        place = i % len(PLACES)
        out.append((f"{enc} {eolname} place={place} {line!r}", code(PLACES[place](line, eol)), False))
    return out


def ask(port, body):
    """Status and body of a request to the index page from a local script: a POST of body, or
    a GET without one."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"X-Requested-By": "test"}
    if body:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    conn.request("POST" if body else "GET", "/", body=body or None, headers=headers)
    resp = conn.getresponse()
    text = resp.read().decode(errors="replace")
    conn.close()
    return resp.status, text


def table(program, port, common):
    table_rows = rows()
    check(len(table_rows) > 200, "a table of a few hundred rows")
    print(f"{program}: {len(table_rows)} common.ini files", flush=True)
    for name, data, haskey in table_rows:
        with open(common, "wb") as f:
            f.write(data)
        code, text = ask(port, "pass1=x&pass2=x" if haskey else "")
        if haskey:
            check(code == 401 and "choose a password" not in text, f"{program} {name}: 401, no form ({code})")
        else:
            check(code == 200 and "choose a password" in text, f"{program} {name}: the form ({code})")
        with open(common, "rb") as f:
            check(f.read() == data, f"{program} {name}: common.ini untouched")


def logged_right(program, log):
    lines = [line for line in log.splitlines() if "cannot be used" in line]
    check(lines != [], f"{program}: the unusable password is logged")
    check(all(COMMON in line for line in lines), f"{program}: each log line names the file: {lines[:3]}")


def velmoor():
    with open("/usr/local/radius/radiusd.ini", "w") as f:
        f.write("[Pellion]\n")
    with open(COMMON, "w") as f:
        f.write("[]\n")
    port = free_port()
    v = velmoor_env.Captured([velmoor_env.program(BUILD), "-nofork", "-config", str(port)], 10)
    try:
        check(wait_until(lambda: serves(port)), "velmoor serves")
        table("velmoor", port, COMMON)
    finally:
        v.stop()
    logged_right("velmoor", v.output())


def tarvix():
    port = tarvix_env.free_port()
    ws = tarvix_env.Workspace(BUILD, {"tvport": port})
    with open(os.path.join(ws.radius, "radiusd.ini"), "a") as f:
        f.write("tvdir=%s\n" % ws.data)
    out = tempfile.TemporaryFile()
    proc = ws.start(["-debug"], stdout=out, stderr=subprocess.STDOUT)
    try:
        check(wait_until(lambda: serves(port)), "tarvix serves")
        table("tarvix", port, os.path.join(ws.norvane, "common.ini"))
    finally:
        ws.kill_all()
        proc.wait(timeout=30)
        ws.cleanup()
    out.seek(0)
    logged_right("tarvix", out.read().decode(errors="replace"))


def serves(port):
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        conn.request("GET", "/robots.txt")
        ok = conn.getresponse().status == 200
        conn.close()
        return ok
    except OSError:
        return False


def main():
    code = velmoor_env.outside_private_mounts(__file__, BUILD)
    if code is not None:
        return code
    if not os.path.exists(os.path.join(BUILD, "tarvix", "tarvix")):
        print("skipped: needs the tarvix program")
        return velmoor_env.SKIPPED

    def run(top):
        velmoor()
        tarvix()
    return velmoor_env.run_on_fixed_paths(__file__, BUILD, "password-files-e2e-", run, FAILURES)


if __name__ == "__main__":
    sys.exit(main())
