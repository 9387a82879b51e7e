#!/usr/bin/env python3
"""A local HTTP(S) server for the online-service tests.

Prints "PORT <n>" once it listens, then serves until killed. Every request is appended to
the log file as one JSON line (method, path, headers, body, whether it came over TLS).

Replies: a path named in the replies file (JSON, re-read on every request) answers as
written there: {"/path": {"status": 200, "body": "...", "delay_ms": 0, "headers": {}}}.
Otherwise the built-in routes answer:
  /echo           200, the request as JSON
  /status/<n>     status n
  /slow/<ms>      waits ms milliseconds, then 200 "slow"
  /redirect       302 to http://127.0.0.1:9/elsewhere
  /big/<n>        n bytes of "x"
"""
import argparse
import json
import os
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        record = {
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body.decode("latin-1"),
            "tls": isinstance(self.connection, ssl.SSLSocket),
        }
        if args.log:
            with log_lock, open(args.log, "a") as f:
                f.write(json.dumps(record) + "\n")
        status, payload, headers, delay = self.route(record)
        if delay:
            time.sleep(delay / 1000.0)
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def route(self, record):
        replies = {}
        if args.replies and os.path.exists(args.replies):
            with open(args.replies) as f:
                replies = json.load(f)
        path = self.path
        if path in replies:
            r = replies[path]
            return (r.get("status", 200), r.get("body", "").encode("utf-8"), r.get("headers", {}),
                    r.get("delay_ms", 0))
        if path == "/echo":
            return 200, json.dumps(record).encode(), {"Content-Type": "application/json"}, 0
        if path.startswith("/status/"):
            n = int(path.split("/")[2])
            return n, ("status %d" % n).encode(), {}, 0
        if path.startswith("/slow/"):
            return 200, b"slow", {}, int(path.split("/")[2])
        if path == "/redirect":
            return 302, b"moved", {"Location": "http://127.0.0.1:9/elsewhere"}, 0
        if path.startswith("/big/"):
            return 200, b"x" * int(path.split("/")[2]), {}, 0
        return 404, b"not found", {}, 0

    do_GET = handle_any
    do_POST = handle_any


parser = argparse.ArgumentParser()
parser.add_argument("--bind", default="127.0.0.1")
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--log")
parser.add_argument("--replies")
args = parser.parse_args()

class Server(ThreadingHTTPServer):
    # HTTPServer names itself by a reverse lookup of its address (socket.getfqdn), which asks
    # DNS where /etc/hosts does not hold the address: a connection of the tests' own that the
    # offline test would count. The server needs no name.
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


server = Server((args.bind, args.port), Handler)
server.daemon_threads = True
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
