# The stock SMTP server (Debian's python3-aiosmtpd) as the mail tests' peer: it listens on
# 127.0.0.1, port 0, prints "port N" once it does, and keeps every mail it takes in DIR as
# N.env (MAIL FROM, then each RCPT TO, a line each), N.eml (the data as received) and, when
# the mail has a WAV attachment, N.wav (the attachment decoded by Python's own MIME parser).
# Each file is written under a temporary name and renamed, so a test sees whole files only.
#
#   /usr/bin/python3 smtp_peer.py DIR [--reject-data] [--auth USER:PASSWORD] [--listen HOST]
import asyncio
import email
import os
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def put(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


class Keeper:
    def __init__(self, out, reject):
        self.out, self.reject, self.count = out, reject, 0

    async def handle_DATA(self, server, session, envelope):
        if self.reject:
            return "554 5.6.0 refused for the test"
        self.count += 1
        base = os.path.join(self.out, str(self.count))
        raw = envelope.original_content or envelope.content
        msg = email.message_from_bytes(raw)
        for part in msg.walk():
            if part.get_content_type() == "audio/x-wav":
                put(base + ".wav", part.get_payload(decode=True))
        put(base + ".eml", raw)
        put(base + ".env", "\n".join([envelope.mail_from] + envelope.rcpt_tos).encode() + b"\n")
        return "250 OK"


def main():
    args = sys.argv[1:]
    out = args[0]
    reject = "--reject-data" in args
    auth = args[args.index("--auth") + 1] if "--auth" in args else None
    host = args[args.index("--listen") + 1] if "--listen" in args else "127.0.0.1"
    handler = Keeper(out, reject)

    def check(server, session, envelope, mechanism, data):
        ok = isinstance(data, LoginPassword) and auth is not None and \
            data.login.decode() + ":" + data.password.decode() == auth
        if ok:
            put(os.path.join(out, "auth"), data.login + b":" + data.password)
        return AuthResult(success=ok)

    def factory():
        kw = {}
        if auth is not None:
            kw = dict(authenticator=check, auth_require_tls=False)
        return SMTP(handler, hostname="peer.test", **kw)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(factory, host, 0))
    print("port", server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


main()
