#!/usr/bin/env python3
"""Every packet of the encoder/decoder table, read by tshark (an independent RADIUS dissector),
must show the same attributes, tags and values as the engine's own decoder reads from it.

Usage: radcodec_test.py BUILD_DIR
"""
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "..", "..", "radclient", "testdata", "encdec")
SECRET = b"testing123"
# Fields that frame an attribute rather than carry its value.
FRAMING = ("radius.avp", "radius.avp.type", "radius.avp.length", "radius.avp.vendor_id",
           "radius.avp.vendor_type", "radius.avp.vendor_len", "radius.avp.extended_type",
           "radius.avp.extended_more", "radius.vsa_fragment", "radius.avp.vendor_c_bit",
           "radius.avp.tlv_type", "radius.avp.tlv_length")


def pcap(packets):
    """A capture of UDP datagrams to port 1812 on raw-IP link type."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101)
    for i, p in enumerate(packets):
        udp = struct.pack("!HHHH", 40000 + i, 1812, 8 + len(p), 0) + p
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i, 0, 64, 17, 0,
                         bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1])) + udp
        out += struct.pack("<IIII", i + 1, 0, len(ip), len(ip)) + ip
    return out


def reveal(cipher, authenticator):
    """RFC 2868 salted password, computed here independently of the engine."""
    salt, data = cipher[:2], cipher[2:]
    plain, prev = b"", authenticator + salt
    for i in range(0, len(data), 16):
        b = hashlib.md5(SECRET + prev).digest()
        plain += bytes(x ^ y for x, y in zip(data[i:i + 16], b))
        prev = data[i:i + 16]
    return plain[1:1 + plain[0]] if plain else b""


def dissect(pdml_packet, authenticator):
    """(name, tag, value bytes) for every value the dissector shows, long extended pieces joined."""
    values = []
    for avp in pdml_packet.iter("field"):
        if avp.get("name") != "radius.avp":
            continue
        more = False
        tags = {}
        pending = []
        for f in avp.iter("field"):
            name = f.get("name") or ""
            if f is avp or not name.startswith("radius.") or name in FRAMING or name.endswith(".len"):
                if name == "radius.avp.extended_more":
                    more = f.get("show") in ("1", "True", "true")
                continue
            if name.endswith(".tag"):
                tags[name[:-4]] = int(f.get("value"), 16)
                continue
            label = f.get("showname", "").split(": ", 1)[0]
            raw = bytes.fromhex(f.get("value") or "")
            if f.get("size") and int(f.get("size")) != len(raw):
                continue
            if name == "radius.Tunnel_Password_encrypted":
                label, raw = "Tunnel-Password", reveal(raw, authenticator)
                name = "radius.Tunnel_Password"
            pending.append([label, tags.get(name, 0), raw])
        # Long extended pieces are shown one by one: join them while More is set.
        for p in pending:
            if values and values[-1][3]:
                values[-1][2] += p[2]
                values[-1][3] = more
            else:
                values.append(p + [more])
    return [(n, t, v) for n, t, v, _ in values]


def ours(attr):
    """Our decoder's value as bytes, in the dissector's terms."""
    t, v = attr["type"], attr["value"]
    if t in (0, 7, 10, 14):
        return v.encode("latin-1")
    if t in (4, 6):
        return bytes.fromhex(v)
    if t in (1, 3, 13, 29):
        return int(v).to_bytes(4, "big", signed=(t == 29))
    if t == 11:
        return int(v).to_bytes(3, "big")
    if t == 25:
        return int(v).to_bytes(2, "big")
    if t == 26:
        return int(v).to_bytes(1, "big")
    if t == 8:
        return int(v).to_bytes(8, "big")
    if t in (2, 12):
        return bytes(int(x) for x in v.split("."))
    if t == 5:
        import ipaddress
        return ipaddress.IPv6Address(v).packed
    if t == 9:
        import ipaddress
        addr, plen = v.split("/")
        return bytes([0, int(plen)]) + ipaddress.IPv6Address(addr).packed
    raise ValueError("type %d" % t)


def main():
    build = sys.argv[1]
    dump = os.path.join(build, "tests", "e2e", "radcodec_dump")
    if not shutil.which("tshark"):
        print("tshark is not installed (Debian package tshark)")
        return 1
    rows = [json.loads(line) for line in subprocess.run(
        [dump, TABLE], check=True, capture_output=True, text=True).stdout.splitlines()]
    rows = [r for r in rows if r["dissector"]]
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, "table.pcap")
        with open(cap, "wb") as f:
            f.write(pcap([bytes.fromhex(r["packet"]) for r in rows]))
        pdml = subprocess.run(["tshark", "-r", cap, "-o", "radius.shared_secret:testing123", "-T", "pdml"],
                              check=True, capture_output=True, text=True).stdout
    packets = ET.fromstring(pdml).findall("packet")
    failed = 0
    for row, pkt in zip(rows, packets):
        authenticator = bytes.fromhex(row["packet"])[4:20]
        theirs = dissect(pkt, authenticator)
        mine = []
        for a in row["attrs"]:
            name = "Unknown-Attribute" if a["name"].startswith("Unknown-Attribute-") else a["name"]
            tag = a["tag"] if a["type"] in (10, 11, 12, 13, 14) else 0
            mine.append((name, tag, ours(a)))
        theirs = [(n, t, v.rstrip(b"\0") if n.lower() == "cisco-avpair" else v) for n, t, v in theirs]
        mine = [(n, t, v.rstrip(b"\0") if n.lower() == "cisco-avpair" else v) for n, t, v in mine]
        same = len(mine) == len(theirs) and all(
            m[0].lower() == d[0].lower() and m[1] == d[1] and m[2] == d[2] for m, d in zip(mine, theirs))
        if row["result"] != 0 or row["message"]:
            same = False
        print("%s %s" % ("ok  " if same else "FAIL", row["case"]))
        if not same:
            failed += 1
            print("  engine:    %s %r" % (row["message"], mine))
            print("  dissector: %r" % theirs)
    if len(packets) != len(rows):
        print("FAIL dissector read %d packets of %d" % (len(packets), len(rows)))
        failed += 1
    print("%d passed, %d failed" % (len(rows) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
