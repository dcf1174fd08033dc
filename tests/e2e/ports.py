"""A port that was free a moment ago, for the servers the end-to-end tests start.

Ports are drawn below the kernel's ephemeral range (32768 and up by default), where every
outgoing connection of the tests running beside this one takes its local port: a port the
kernel hands out as free there can be taken by a client before the server meant to have it
binds. Run as a program, prints one TCP port.
"""
import random
import socket


def free_port(kind=socket.SOCK_STREAM):
    while True:
        port = random.randint(10000, 32000)
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


if __name__ == "__main__":
    print(free_port())
