"""Test SMTP peer on 127.0.0.1: aiosmtpd in plain, STARTTLS or implicit-TLS form.

Started by tests/support/smtp_server.cpp. It writes the port it listens on to
--port-file once it accepts connections, saves every accepted message as
<n>.eml with <n>.json (envelope) in --maildir, and appends one line per
event (connect, ehlo, starttls, auth, mail, rcpt, data, quit) to --events.
It ends on SIGTERM or when its parent goes.
"""

import argparse
import asyncio
import json
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=["plain", "starttls", "tls", "silent"], required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--maildir", required=True)
    p.add_argument("--events", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--auth-mechanisms", default="LOGIN,PLAIN")
    p.add_argument("--no-auth", action="store_true", help="never offer AUTH")
    p.add_argument("--no-starttls", action="store_true", help="starttls mode without STARTTLS")
    p.add_argument("--refuse-rcpt", default="", help="reply to every RCPT, e.g. '550 No such user'")
    p.add_argument("--refuse-data", default="", help="reply after the message, e.g. '554 Spam'")
    p.add_argument("--stall-data", action="store_true", help="never answer the end of the message")
    p.add_argument("--stall-quit", action="store_true", help="never answer QUIT")
    return p.parse_args()


class Recorder:
    def __init__(self, args):
        self.args = args
        self.count = 0

    def event(self, text):
        with open(self.args.events, "a", encoding="utf-8") as f:
            f.write(text + "\n")

    def save(self, envelope):
        self.count += 1
        base = os.path.join(self.args.maildir, str(self.count))
        with open(base + ".json.tmp", "w", encoding="utf-8") as f:
            json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos}, f)
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        os.replace(base + ".json.tmp", base + ".json")
        os.replace(base + ".eml.tmp", base + ".eml")


class Handler:
    def __init__(self, args, recorder):
        self.args = args
        self.rec = recorder

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        kept = []
        for line in responses:
            if self.args.no_auth and line[4:].startswith("AUTH"):
                continue
            kept.append(line)
        self.rec.event("ehlo tls=%d name=%s" % (1 if server._tls_protocol or self.args.mode == "tls" else 0, hostname))
        return kept

    async def handle_MAIL(self, server, session, envelope, address, options):
        self.rec.event("mail <%s> auth=%s" % (address, "yes" if session.authenticated else "no"))
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        self.rec.event("rcpt <%s>" % address)
        if self.args.refuse_rcpt:
            return self.args.refuse_rcpt
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.rec.event("data")
        if self.args.stall_data:
            await asyncio.sleep(3600)
        if self.args.refuse_data:
            return self.args.refuse_data
        self.rec.save(envelope)
        return "250 Message accepted for delivery"

    async def handle_QUIT(self, server, session, envelope):
        self.rec.event("quit")
        if self.args.stall_quit:
            await asyncio.sleep(3600)
        return "221 Bye"


def authenticator_for(args, rec):
    def check(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == args.user.encode()
              and auth_data.password == args.password.encode())
        rec.event("auth %s %s" % (mechanism, "ok" if ok else "denied"))
        return AuthResult(success=ok, handled=False)
    return check


def server_context(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    return ctx


class Peer(SMTP):
    def __init__(self, rec, *a, **kw):
        super().__init__(*a, **kw)
        self.rec = rec

    def connection_made(self, transport):
        if self._original_transport is None:
            self.rec.event("connect")
        super().connection_made(transport)


async def main():
    args = parse_args()
    rec = Recorder(args)
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, lambda: stop.done() or stop.set_result(None))

    if args.mode == "silent":
        async def never_answer(reader, writer):
            rec.event("connect")
            await asyncio.sleep(3600)
        server = await asyncio.start_server(never_answer, "127.0.0.1", 0)
    else:
        mechanisms = {m.strip().upper() for m in args.auth_mechanisms.split(",") if m.strip()}
        excluded = [m for m in ("LOGIN", "PLAIN") if m not in mechanisms]
        tls = server_context(args) if args.mode in ("starttls", "tls") else None

        def factory():
            return Peer(
                rec,
                Handler(args, rec),
                hostname="smtp.test",
                tls_context=tls if args.mode == "starttls" and not args.no_starttls else None,
                authenticator=authenticator_for(args, rec),
                auth_require_tls=(args.mode == "starttls"),
                auth_exclude_mechanism=excluded,
                timeout=60,
            )
        server = await loop.create_server(
            factory, "127.0.0.1", 0, ssl=tls if args.mode == "tls" else None)

    port = server.sockets[0].getsockname()[1]
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.replace(args.port_file + ".tmp", args.port_file)

    # A parent that dies without stopping us closes this pipe: stop then too.
    async def watch_stdin():
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        await reader.read()
        if not stop.done():
            stop.set_result(None)
    watcher = asyncio.ensure_future(watch_stdin())

    await stop
    watcher.cancel()
    server.close()


def parse_message(path):
    """Prints what a mail reader sees in a saved message, as JSON."""
    import email
    from email import policy
    from email.header import decode_header, make_header
    with open(path, "rb") as f:
        raw = f.read()
    old = email.message_from_bytes(raw)
    new = email.message_from_bytes(raw, policy=policy.default)

    def addresses(name):
        header = new[name]
        if header is None:
            return []
        return [{"name": a.display_name, "address": a.addr_spec} for a in header.addresses]

    parts = []
    for part in old.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        charset = part.get_content_charset()
        parts.append({
            "content_type": part.get_content_type(),
            "charset": charset,
            "transfer_encoding": part.get("Content-Transfer-Encoding"),
            "body": payload.decode(charset or "us-ascii"),
        })
    out = {
        "headers": [[k, v] for k, v in old.items()],
        "decoded": {k: str(make_header(decode_header(v))) for k, v in old.items()},
        "from": addresses("From"),
        "to": addresses("To"),
        "content_type": old.get_content_type(),
        "boundary": old.get_boundary(),
        "parts": parts,
        "defects": [type(d).__name__ for p in old.walk() for d in p.defects],
    }
    json.dump(out, sys.stdout, ensure_ascii=False)


def format_message(fields_path):
    """Prints the message that Python's email.mime builds for the same input
    (JSON file with from, to, subject, body), CRLF lines, as the bytes a
    sender would put after DATA."""
    import io
    from email.generator import BytesGenerator
    from email.mime.multipart import MIMEMultipart
    from email.mime.text import MIMEText
    with open(fields_path, encoding="utf-8") as f:
        fields = json.load(f)
    msg = MIMEMultipart()
    msg["From"] = fields["from"]
    msg["To"] = fields["to"]
    msg["Subject"] = fields["subject"]
    msg.attach(MIMEText(fields["body"], "plain"))
    buf = io.BytesIO()
    BytesGenerator(buf).flatten(msg, linesep="\r\n")
    sys.stdout.buffer.write(buf.getvalue())


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "parse":
        parse_message(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "format":
        format_message(sys.argv[2])
    else:
        import logging
        logging.basicConfig(level=logging.CRITICAL)
        asyncio.run(main())
