#!/usr/bin/python3
"""A real SMTP server for the tests and journeys (Debian's aiosmtpd).

  smtp_peer.py --mode none|starttls|ssl_tls --spool DIR --control DIR
               --user U --password P [--cert C --key K] [--port N] --port-file F

Each message received is kept as DIR/NNNN.eml with DIR/NNNN.json (envelope
and greeting name). Faults are files in the control folder, looked at on
each command: "refuse_rcpt" refuses recipients; "drop_after_data_once" keeps
the next message and drops the connection before answering (the file is
then removed); "stall" makes the server sit silent after EHLO; "hold_data"
keeps the next messages but holds back the answer to their DATA for as long
as the file exists (a message on the wire, as the sender sees it); a message
whose connection the client ends meanwhile gets DIR/NNNN.cut beside it.
"""
import argparse
import asyncio
import json
import logging
import os
import signal
import socket
import ssl
import threading
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Handler:
    def __init__(self, spool, control):
        self.spool = spool
        self.control = control
        self.lock = threading.Lock()

    def fault(self, name):
        return os.path.exists(os.path.join(self.control, name))

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.fault("stall"):
            await asyncio.sleep(3600)
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.fault("refuse_rcpt"):
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            n = len([f for f in os.listdir(self.spool) if f.endswith(".json")]) + 1
            base = os.path.join(self.spool, "%04d" % n)
            with open(base + ".eml.part", "wb") as f:
                f.write(envelope.original_content or envelope.content)
            os.rename(base + ".eml.part", base + ".eml")
            with open(base + ".json.part", "w") as f:
                json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                           "ehlo": session.host_name}, f)
            os.rename(base + ".json.part", base + ".json")
        try:
            while self.fault("hold_data"):
                await asyncio.sleep(0.02)
        except asyncio.CancelledError:
            # The client ended the connection while the answer was held.
            with open(base + ".cut", "w"):
                pass
            raise
        drop = os.path.join(self.control, "drop_after_data_once")
        if os.path.exists(drop):
            os.remove(drop)
            server.transport.abort()
            return "250 OK"
        return "250 OK"


def main():
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    p = argparse.ArgumentParser()
    p.add_argument("--mode", required=True)
    p.add_argument("--spool", required=True)
    p.add_argument("--control", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file", required=True)
    a = p.parse_args()

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == a.user.encode()
              and auth_data.password == a.password.encode())
        return AuthResult(success=ok, handled=False)

    context = None
    if a.mode in ("starttls", "ssl_tls"):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(a.cert, a.key)
    kwargs = dict(hostname="127.0.0.1", port=a.port or free_port(), authenticator=authenticate,
                  auth_required=True)
    if a.mode == "starttls":
        kwargs.update(tls_context=context, require_starttls=True, auth_require_tls=True)
    elif a.mode == "ssl_tls":
        kwargs.update(ssl_context=context, auth_require_tls=False)
    else:
        kwargs.update(auth_require_tls=False)
    controller = Controller(Handler(a.spool, a.control), **kwargs)
    controller.start()
    with open(a.port_file + ".part", "w") as f:
        f.write(str(kwargs["port"]))
    os.rename(a.port_file + ".part", a.port_file)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
