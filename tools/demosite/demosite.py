#!/usr/bin/env python3
"""A tiny HTTPS login site for the demo and the end-to-end tests.

GET  /         a login form (user name and password fields); /?autosubmit=1 submits itself
POST /login    form or JSON login; answers whether the expected password arrived
GET  /admin/x  any page (the demo's URL lists block it)
GET  /echo     echoes the request head, for tests that inspect what the target saw

The site never prints the password it receives; it only says whether it matched.
"""
import argparse
import http.server
import json
import ssl
import sys
import urllib.parse

FORM = b"""<!doctype html>
<html><head><title>Demo login</title></head>
<body%s><h1>Demo login</h1>
<form method="post" action="/login">
<input id="user" name="username" value="alice">
<input id="pass" name="password" type="password" value="%s">
<button id="go" type="submit">Log in</button>
</form></body></html>
"""


def make_handler(expected, placeholder):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            sys.stderr.write("demosite: %s %s\n" % (self.command, self.path))

        def reply(self, code, body, ctype="text/html"):
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            path = urllib.parse.urlsplit(self.path).path
            if path == "/" or path.startswith("/login"):
                auto = b' onload="document.forms[0].submit()"' if "autosubmit" in self.path else b""
                self.reply(200, FORM % (auto, placeholder.encode()))
            elif self.path.startswith("/echo"):
                head = "%s %s\n%s" % (self.command, self.path, str(self.headers))
                self.reply(200, head.encode(), "text/plain")
            else:
                self.reply(200, b"<html><body>page %s</body></html>" % self.path.encode())

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length).decode("utf-8", "replace")
            ctype = self.headers.get("Content-Type", "")
            password = None
            if ctype.startswith("application/json"):
                try:
                    password = json.loads(raw).get("password")
                except ValueError:
                    password = None
            else:
                fields = urllib.parse.parse_qs(raw)
                password = (fields.get("password") or [None])[0]
            if password == expected:
                self.reply(200, b"<html><body><p id=\"result\">Login OK: the real password arrived</p></body></html>")
            else:
                self.reply(401, b"<html><body><p id=\"result\">Login failed</p></body></html>")

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=18601)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--expect", required=True, help="the real password the site accepts")
    ap.add_argument("--placeholder", default="", help="the value the login form holds")
    a = ap.parse_args()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), make_handler(a.expect, a.placeholder))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("demosite listening on https://127.0.0.1:%d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
