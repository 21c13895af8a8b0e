#!/usr/bin/python3
"""A stand-in management server for the bridge's tests.

Serves HTTPS on an ephemeral port of 127.0.0.1 and prints "PORT <n>" on
standard output once it listens. Each request is appended to the records
file as one JSON line (path with query, headers, peer port) before it is
answered. The answer is chosen by the request path: "/s/<scenario>/..."
selects a scenario, any other path gets the one --answer names (default
"ok"). Exits when standard input
reaches its end, so a test that dies leaves no server behind.
"""

import argparse
import functools
import gzip
import json
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MIB = 1 << 20
shutdown = threading.Event()
# Set by any line on standard input: answers held by "holdecho" go out.
released = threading.Event()
records_lock = threading.Lock()


def json_answer(status, obj, content_type="application/json; charset=utf-8"):
    return status, content_type, json.dumps(obj).encode(), {}


SCENARIOS = {
    "ok": lambda: json_answer(200, {"code": 0, "message": "ok", "action": "", "data": "tok-123"}),
    "nocode": lambda: json_answer(200, {"data": "tok-nocode"}),
    "code1": lambda: json_answer(200, {"code": 1, "message": "session expired", "action": "relogin", "data": "x"}),
    "status500": lambda: json_answer(500, {"code": 0, "data": "x"}),
    "status401": lambda: json_answer(401, {"code": 401, "message": "not signed in", "action": "relogin"}),
    "textplain": lambda: (200, "text/plain; charset=utf-8", b"access denied", {}),
    "nocontenttype": lambda: (200, None, b"plain answer", {}),
    "xmldata": lambda: (200, "application/xml", b'{"data":"tok-xml"}', {}),
    "xml": lambda: (200, "application/xml", b"<answer/>", {}),
    "redirect": lambda: (302, "text/html", b"<a>moved</a>", {"Location": "/s/ok/api/esec/authn/device_token"}),
    "datamissing": lambda: json_answer(200, {"code": 0}),
    "datanumber": lambda: json_answer(200, {"code": 0, "data": 42}),
    "dataempty": lambda: json_answer(200, {"code": 0, "data": ""}),
    "justbelowcap": lambda: json_answer(200, {"data": "a" * (MIB - 20)}),
    # Codes written as JSON numbers other than plain integers.
    "codefloat0": lambda: (200, "application/json", b'{"code":0.0,"data":"tok-float0"}', {}),
    "codefloat1": lambda: (200, "application/json", b'{"code":1.0,"data":"x"}', {}),
    "codeexp": lambda: (200, "application/json", b'{"code":1e0,"data":"x"}', {}),
    "codehalf": lambda: (200, "application/json", b'{"code":2.5,"data":"x"}', {}),
    "codehuge": lambda: (200, "application/json", b'{"code":18446744073709551616,"data":"x"}', {}),
    "codestring": lambda: (200, "application/json", b'{"code":"1","data":"tok-codestring"}', {}),
    "oddtext": lambda: (500, "text/plain; charset=utf-8", ODD_TEXT.encode(), {}),
    # A new connection for every request.
    "close": lambda: (200, "application/json", b'{"code":0,"data":"tok-123"}', {"Connection": "close"}),
    # What stands in front of a management server at times: a captive
    # portal's redirect, a maintenance page, a proxy's "not found".
    "found": lambda: (302, "text/html", b"<html><body>Please sign in.</body></html>",
                      {"Location": "https://login.example.net/portal"}),
    "maintenance": lambda: (503, "text/html; charset=utf-8", MAINTENANCE_PAGE, {}),
    "notfound": lambda: (404, "text/html", b"<html><body>404 Not Found</body></html>", {}),
    # A captive portal that answers any address with its sign-in page.
    "html": lambda: (200, "text/html; charset=utf-8", b"<html><body>Sign in to use this network.</body></html>", {}),
    # Compressed whatever the request accepts, as nginx's gzip_static always does.
    "gzip": lambda: (200, "application/json", gzip.compress(b'{"code":0,"data":"tok-gzip"}'),
                     {"Content-Encoding": "gzip"}),
    # About 64 KiB that decode to 64 MiB.
    "gzipbomb": lambda: (200, "application/json", gzip_bomb(), {"Content-Encoding": "gzip"}),
}

MAINTENANCE_PAGE = (b"<!DOCTYPE html>\n<html><head><title>Down for maintenance</title></head>\n"
                    b"<body><h1>We'll be back soon</h1><p>Scheduled maintenance.</p></body></html>\n")


@functools.lru_cache(maxsize=1)
def gzip_bomb():
    # Made once, on first use: most servers never answer it.
    return gzip.compress(b'{"data":"' + b"a" * (64 * MIB) + b'"}', compresslevel=9)


# Texts that spell escapes beside the characters they spell: a literal
# backslash-n and backslash-x1b, a real line feed and escape byte, U+2028 and
# U+202E.
ODD_TEXT = "A\\nB|C\nD|E\\x1bF|G\x1bH|I\u2028J|K\u202eL"

# An error page that echoes the request (its cookies among it), tries to
# forge a log line and runs to 300 KB.
FORGED_LINE = "2099-01-01T00:00:00Z [INFO] [DEFAULT] forged line"
ECHO_FILL = 300 * 1024
SLOW_SECONDS = 10
# Scenarios that need the request or the clock, answered in do_GET.
SPECIAL = ("slow", "stall", "bigchunked", "bigknown", "holdecho", "echotext", "echojson")


def echo_body(handler):
    head = "".join("%s: %s\r\n" % (k, v) for k, v in handler.headers.items())
    return "bad request\n%s\n%s\n%s" % (FORGED_LINE, head, "x" * ECHO_FILL)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # keep the test output quiet
        pass

    def record(self):
        line = json.dumps({
            "path": self.path,
            "method": self.command,
            "headers": [[k, v] for k, v in self.headers.items()],
            "peer_port": self.client_address[1],
        })
        with records_lock, open(self.server.records, "a", encoding="utf-8") as f:
            f.write(line + "\n")
            f.flush()

    def do_GET(self):
        self.record()
        parts = self.path.split("/")
        scenario = parts[2] if len(parts) > 2 and parts[1] == "s" else self.server.answer
        if scenario == "slow":
            # The usual answer, late (the agent waits up to 30 s).
            if shutdown.wait(SLOW_SECONDS):
                return
            scenario = "ok"
        if scenario == "stall":
            # Sends nothing until the server is told to end.
            shutdown.wait(120)
            self.close_connection = True
            return
        if scenario in ("bigchunked", "bigknown"):
            self.send_big(chunked=scenario == "bigchunked")
            return
        if scenario == "holdecho":
            # Holds the answer until the test releases it, then echoes the
            # request as a sign-in page would.
            released.wait(120)
            status, content_type, body, extra = 401, "text/plain; charset=utf-8", echo_body(self).encode(), {}
        elif scenario == "echotext":
            status, content_type, body, extra = 500, "text/plain; charset=utf-8", echo_body(self).encode(), {}
        elif scenario == "echojson":
            msg = echo_body(self)
            status, content_type, body, extra = json_answer(400, {"code": 7, "message": msg, "action": msg})
        else:
            status, content_type, body, extra = SCENARIOS.get(scenario, SCENARIOS["ok"])()
        if extra.get("Connection") == "close":
            self.close_connection = True
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        for k, v in extra.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_big(self, chunked):
        body = b'{"data":"' + b"a" * (MIB + 10) + b'"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            if not chunked:
                self.wfile.write(body)
                return
            step = 64 * 1024
            for i in range(0, len(body), step):
                piece = body[i:i + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass  # the client gave up, as it should
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a client
        # that refuses the certificate does not hold up the accept loop.
        try:
            tls = self.tls_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        self.RequestHandlerClass(tls, client_address, self)

    def handle_error(self, request, client_address):
        pass


def watch_stdin():
    try:
        while os.read(sys.stdin.fileno(), 4096):
            released.set()
    finally:
        shutdown.set()
        os._exit(0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--records", required=True)
    ap.add_argument("--answer", default="ok", choices=sorted(list(SCENARIOS) + list(SPECIAL)),
                    help="the scenario of paths that name none")
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server = Server(("127.0.0.1", 0), Handler)
    server.tls_context = ctx
    server.records = args.records
    server.answer = args.answer
    threading.Thread(target=watch_stdin, daemon=True).start()
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
