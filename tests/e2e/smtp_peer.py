#!/usr/bin/python3
"""A smart host for the mail tests: aiosmtpd on 127.0.0.1 with AUTH LOGIN and CRAM-MD5
(no TLS required), recipients starting with "refused" answered 550, every recipient answered
with the text of OUTDIR/rcpt.answer while that file exists (a test's "try later"), every delivered mail
written to OUTDIR/mailN.eml (raw data as received) and mailN.env (sender, then one
recipient per line), and the session's commands to OUTDIR/session.log.

usage: smtp_peer.py PORT OUTDIR LOGIN PASSWORD [--login-only]
"""
import base64
import hmac
import os
import sys
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

PORT, OUTDIR, LOGIN, PASSWORD = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode(), sys.argv[4].encode()
LOGIN_ONLY = "--login-only" in sys.argv[5:]
lock = threading.Lock()
count = 0


def log(line):
    with lock, open(os.path.join(OUTDIR, "session.log"), "a") as f:
        f.write(line + "\n")


class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        log("EHLO " + hostname)
        session.host_name = hostname
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        log("RCPT " + address)
        if address.startswith("refused"):
            return "550 5.1.1 no such user"
        try:
            with open(os.path.join(OUTDIR, "rcpt.answer")) as f:
                return f.read().strip()
        except FileNotFoundError:
            pass
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        global count
        log("DATA")
        with lock:
            count += 1
            n = count
        base = os.path.join(OUTDIR, "mail%d" % n)
        with open(base + ".env", "w") as f:
            f.write("\n".join([envelope.mail_from] + envelope.rcpt_tos) + "\n")
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        return "250 delivered as mail%d" % n

    async def auth_CRAM__MD5(self, server, args):
        challenge = b"<%d.%d@smtp.test>" % (os.getpid(), time.time_ns())
        answer = await server.challenge_auth(challenge)
        if not isinstance(answer, bytes) or b" " not in answer:
            return AuthResult(success=False, handled=False)
        user, digest = answer.rsplit(b" ", 1)
        want = hmac.new(PASSWORD, challenge, "md5").hexdigest().encode()
        ok = user == LOGIN and hmac.compare_digest(digest, want)
        log("AUTH CRAM-MD5 " + ("ok" if ok else "refused"))
        return AuthResult(success=ok, handled=False, auth_data=LoginPassword(user, b""))


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == LOGIN and auth_data.password == PASSWORD
    log("AUTH %s %s" % (mechanism, "ok" if ok else "refused"))
    # handled=False: the server itself answers 235 or 535.
    return AuthResult(success=ok, handled=False)


exclude = ["PLAIN", "CRAM-MD5"] if LOGIN_ONLY else ["PLAIN"]
controller = Controller(Handler(), hostname="127.0.0.1", port=PORT, authenticator=authenticator,
                        auth_require_tls=False, auth_exclude_mechanism=exclude)
controller.start()
with open(os.path.join(OUTDIR, "ready"), "w") as f:
    f.write("ready\n")
try:
    while True:
        time.sleep(3600)
except KeyboardInterrupt:
    pass
finally:
    controller.stop()
