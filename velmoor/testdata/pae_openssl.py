#!/usr/bin/env python3
"""Builds a "{pae}" value with the openssl command line, independently of the C++ code.

usage: pae_openssl.py KEY PLAINTEXT  -> prints the value
"""
import base64
import subprocess
import sys

FILLER = 0x2A  # the key filler byte
PAD = 0x60


def pae(key: bytes, plain: bytes) -> str:
    key = key[:64]
    size = 16 if len(key) <= 16 else 24 if len(key) <= 24 else 32
    aeskey = (key + bytes([FILLER]) * 64)[:size]
    data = bytes([(len(plain) + 2) % 16 + 60, sum(plain) % 256]) + plain
    data += bytes([PAD]) * (-len(data) % 16)
    out = subprocess.run(
        ["openssl", "enc", "-aes-%d-ecb" % (size * 8), "-nopad", "-K", aeskey.hex()],
        input=data, stdout=subprocess.PIPE, check=True).stdout
    return "{pae}" + base64.b64encode(out).decode()


if __name__ == "__main__":
    print(pae(sys.argv[1].encode(), sys.argv[2].encode()))
