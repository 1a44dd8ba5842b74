#!/usr/bin/env python3
"""Scriptable HTTPS test peer for the geolocation lookups.

Answers every request from a JSON script that is re-read per request, so a test changes
the answers between cases without restarting the server:

  {"routes": {"/x/web-interface/zone": {"status": 200, "body": "{...}"}, ...},
   "default": {"status": 404}}

A route is looked up by the full request target, then by its path. Route fields:
  status      status code (default 200)
  body        body text (UTF-8) ; body_hex: body bytes in hex
  repeat      send the body this many times
  headers     extra response headers, e.g. {"Location": "/next"}
  delay       seconds to wait before answering
  truncate    announce more bytes than are sent, then close the connection
  drip        seconds to wait after the headers before the body

Every request is appended to the log file as one JSON line: method, target, headers,
peer address, the local address it arrived on and whether its TLS session was resumed
(tls_resumed). The chosen port is printed on stdout as "PORT <n>" once the server listens.
"""
import argparse
import http.server
import json
import socket
import ssl
import sys
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--plain", action="store_true", help="HTTP instead of HTTPS")
    ap.add_argument("--script", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def route(self):
            try:
                with open(args.script, encoding="utf-8") as f:
                    script = json.load(f)
            except (OSError, ValueError):
                script = {}
            routes = script.get("routes", {})
            path = self.path.split("?", 1)[0]
            return routes.get(self.path) or routes.get(path) or script.get("default", {"status": 404})

        def do_GET(self):
            local = self.connection.getsockname()
            entry = {
                "method": self.command,
                "target": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "peer": self.client_address[0],
                "local": local[0],
                "local_port": local[1],
                # True when the client resumed an earlier TLS session; null over HTTP.
                "tls_resumed": getattr(self.connection, "session_reused", None),
            }
            with log_lock, open(args.log, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
            r = self.route()
            time.sleep(r.get("delay", 0))
            if "body_hex" in r:
                body = bytes.fromhex(r["body_hex"])
            else:
                body = r.get("body", "").encode("utf-8")
            body = body * r.get("repeat", 1)
            self.send_response(r.get("status", 200))
            for k, v in r.get("headers", {}).items():
                self.send_header(k, v)
            length = len(body) + (100 if r.get("truncate") else 0)
            self.send_header("Content-Length", str(length))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            time.sleep(r.get("drip", 0))
            try:
                self.wfile.write(body)
                self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True

    family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET

    class Server(http.server.ThreadingHTTPServer):
        address_family = family
        daemon_threads = True

    srv = Server((args.bind, args.port), Handler)
    if not args.plain:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)

        # The handshake runs in the request's thread, so a stalled client blocks no other.
        orig = Handler.setup

        def setup(self):
            self.request.settimeout(30)
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                pass
            orig(self)

        Handler.setup = setup
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
