"""A real SMTP server for the mail tests, on a free loopback port.

Usage: smtp_peer.py DIR [--user U --password P] [--tls CERT KEY]
Writes DIR/port once listening; each accepted mail goes to DIR/mail-N.eml
(the data bytes as received, dot-unstuffed) and DIR/mail-N.json.
"""
import argparse
import asyncio
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--tls", nargs=2)
    args = parser.parse_args()

    count = 0

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            nonlocal count
            count += 1
            base = os.path.join(args.dir, "mail-%d" % count)
            with open(base + ".eml.tmp", "wb") as f:
                f.write(envelope.original_content)
            info = {
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "extended": bool(session.extended_smtp),
                "tls": session.ssl is not None,
                "authenticated": bool(session.authenticated),
                "login": (session.auth_data.login.decode("latin-1")
                          if isinstance(session.auth_data, LoginPassword) else None),
            }
            with open(base + ".json.tmp", "w") as f:
                json.dump(info, f)
            os.rename(base + ".eml.tmp", base + ".eml")
            os.rename(base + ".json.tmp", base + ".json")
            return "250 OK queued"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (mechanism == "LOGIN" and isinstance(auth_data, LoginPassword)
              and auth_data.login == os.fsencode(args.user)
              and auth_data.password == os.fsencode(args.password))
        # handled=False lets the server answer a refusal with 535 itself.
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])

    def factory():
        return SMTP(Handler(),
                    hostname="peer.test",
                    tls_context=context,
                    require_starttls=False,
                    authenticator=authenticator if args.user is not None else None,
                    # Without TLS the plain-text login is what is being tested.
                    auth_require_tls=context is not None,
                    decode_data=False)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", 0))
    port = server.sockets[0].getsockname()[1]
    with open(os.path.join(args.dir, "port.tmp"), "w") as f:
        f.write(str(port))
    os.rename(os.path.join(args.dir, "port.tmp"), os.path.join(args.dir, "port"))
    sys.stdout.flush()
    loop.run_forever()


if __name__ == "__main__":
    main()
