#!/usr/bin/env python3
"""A reply captured from FreeRADIUS decodes to what FreeRADIUS's own radclient prints for it.

FreeRADIUS runs on 127.0.0.1 from a configuration directory of its own (a copy of the Debian
one with a small virtual server) and answers a user with Reply-Message, Session-Timeout, a
Cisco vendor attribute, a tagged string, a salted Tunnel-Password and a Message-Authenticator
(signed over the request's authenticator, which the engine must accept). radclient -x sends the
request and prints the reply; dumpcap records both packets from the loopback interface.

Usage: radcodec_freeradius_test.py BUILD_DIR
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

from ports import free_port
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wait import wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "..", "..", "radclient", "testdata", "encdec")
SECRET = "testing123"
SKIPPED = 77  # CTest's SKIP_RETURN_CODE
USERS = """alice Cleartext-Password := "hello"
\tReply-Message := "Hello, alice",
\tSession-Timeout := 3600,
\tCisco-AVPair := "shell:priv-lvl=15",
\tTunnel-Private-Group-Id:1 := "100",
\tTunnel-Password:1 := "vlan-secret"

"""
SITE = """server default {
\tlisten {
\t\ttype = auth
\t\tipaddr = 127.0.0.1
\t\tport = %d
\t}
\tauthorize {
\t\tfiles
\t\tpap
\t}
\tauthenticate {
\t\tAuth-Type PAP {
\t\t\tpap
\t\t}
\t}
\tpost-auth {
\t\tupdate reply {
\t\t\t&Message-Authenticator := 0x00
\t\t}
\t}
}
"""


def configure(raddb, port):
    shutil.copytree("/etc/freeradius/3.0", raddb, symlinks=True)
    conf = os.path.join(raddb, "radiusd.conf")
    with open(conf) as f:
        text = f.read()
    # Stay root: the copy lives in a directory only root can read.
    text = re.sub(r"^(\s*)(user|group) = ", r"\1#\2 = ", text, flags=re.M)
    with open(conf, "w") as f:
        f.write(text)
    for link in ("sites-enabled/default", "sites-enabled/inner-tunnel", "mods-enabled/eap"):
        path = os.path.join(raddb, link)
        if os.path.lexists(path):
            os.unlink(path)
    with open(os.path.join(raddb, "sites-enabled", "default"), "w") as f:
        f.write(SITE % port)
    users = os.path.join(raddb, "mods-config", "files", "authorize")
    with open(users) as f:
        rest = f.read()
    with open(users, "w") as f:
        f.write(USERS + rest)


def has_text(path, text):
    with open(path, errors="replace") as f:
        return text in f.read()


def captured(cap, port):
    """{RADIUS code: UDP payload} of the packets dumpcap has written so far."""
    fields = subprocess.run(["tshark", "-r", cap, "-d", "udp.port==%d,radius" % port, "-Y", "radius", "-T",
                             "fields", "-e", "radius.code", "-e", "udp.payload"],
                            capture_output=True, text=True).stdout.split()
    return dict(zip(fields[0::2], fields[1::2]))


def capturing(cap, probe_port):
    """Whether dumpcap already writes what it sees: a datagram sent now to the probe port (where
    nobody listens) shows in its file. Its start-up line can come before it really captures."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(b"probe", ("127.0.0.1", probe_port))
    return subprocess.run(["tshark", "-r", cap, "-Y", "udp.dstport==%d" % probe_port, "-T", "fields", "-e",
                           "frame.number"], capture_output=True, text=True).stdout.strip() != ""


def radclient_reply(output):
    """[(name, tag, value)] of the reply that radclient -x printed."""
    attrs, inside = [], False
    for line in output.splitlines():
        if line.startswith("Received "):
            inside = True
            continue
        inside = inside and line.startswith("\t")
        if not inside:
            continue
        m = re.match(r"\t([\w-]+)(?::(\d+))? = (.*)$", line)
        if m:
            value = m.group(3)
            if value.startswith('"') and value.endswith('"'):
                value = value[1:-1]
            elif value.startswith("0x"):
                value = value[2:]  # octets, as the engine shows them
            attrs.append((m.group(1), int(m.group(2) or 0), value))
    return attrs


def main():
    build = sys.argv[1]
    # Debian's FreeRADIUS configuration is readable by root and freerad only, and capturing
    # on lo needs root: without it the test cannot run here, which is a skip, not a pass.
    if os.geteuid() != 0:
        print("skipped: needs root (FreeRADIUS's configuration, capturing on lo)")
        return SKIPPED
    dump = os.path.join(build, "tests", "e2e", "radcodec_dump")
    for tool in ("freeradius", "radclient", "dumpcap", "tshark"):
        if not shutil.which(tool):
            print("%s is not installed (Debian packages freeradius, freeradius-utils, tshark)" % tool)
            return 1
    port = free_port(socket.SOCK_DGRAM)
    probe_port = free_port(socket.SOCK_DGRAM)
    with tempfile.TemporaryDirectory() as tmp:
        raddb = os.path.join(tmp, "raddb")
        configure(raddb, port)
        log = os.path.join(tmp, "radiusd.log")
        cap = os.path.join(tmp, "reply.pcapng")
        with open(log, "w") as logf:
            server = subprocess.Popen(["freeradius", "-X", "-d", raddb], stdout=logf, stderr=subprocess.STDOUT)
        capture = None
        dumpcap_log = os.path.join(tmp, "dumpcap.log")
        try:
            if not wait_until(lambda: has_text(log, "Ready to process requests")):
                print("FreeRADIUS did not start:\n" + open(log).read()[-3000:])
                return 1
            with open(dumpcap_log, "w") as dumpcap_err:
                capture = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-f",
                                            "udp port %d or udp port %d" % (port, probe_port), "-w", cap],
                                           stdout=subprocess.DEVNULL, stderr=dumpcap_err)
            if not wait_until(lambda: capturing(cap, probe_port)):
                print("dumpcap did not start:\n" + open(dumpcap_log).read()[-3000:])
                return 1
            out = subprocess.run(["radclient", "-x", "-r", "1", "-t", "20", "127.0.0.1:%d" % port, "auth", SECRET],
                                 input="User-Name = alice\nUser-Password = hello\n", capture_output=True,
                                 text=True, timeout=60).stdout
            wait_until(lambda: {"1", "2"} <= set(captured(cap, port)))
        finally:
            for p in (capture, server):
                if p:
                    p.terminate()
                    try:
                        p.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        p.kill()
        packets = captured(cap, port)
    if "1" not in packets or "2" not in packets:
        print("no Access-Request and Access-Accept captured; radclient printed:\n" + out)
        return 1
    authenticator = bytes.fromhex(packets["1"].replace(":", ""))[4:20].hex()
    reply = packets["2"].replace(":", "")
    mine = json.loads(subprocess.run([dump, TABLE, "--decode", SECRET, authenticator, reply],
                                     check=True, capture_output=True, text=True).stdout)
    theirs = radclient_reply(out)
    ours = [(a["name"], a["tag"], a["value"]) for a in mine["attrs"]]
    same = (mine["result"] == 0 and not mine["message"] and len(theirs) == 6 and len(ours) == len(theirs)
            and all(a[0].lower() == b[0].lower() and a[1] == b[1] and a[2] == b[2] for a, b in zip(ours, theirs)))
    print("radclient: %r" % theirs)
    print("engine:    %r %s" % (ours, mine["message"]))
    print("%d passed, %d failed" % (1 if same else 0, 0 if same else 1))
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
