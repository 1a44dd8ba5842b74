#!/usr/bin/env python3
"""A scriptable UPnP gateway for tests: an SSDP responder and an HTTP server.

Usage: fake_gateway.py CONFIG.json

CONFIG:
  bind       the address of the gateway's LAN interface (multicast join, HTTP listen)
  http_port  TCP port of the HTTP server
  http_any   listen for HTTP on every address of the namespace, not only on "bind"
  ssdp       list of {"st": ..., "replies": [datagram text, ...], "repeat": K,
             "flood": {"count": N, "template": text}}: every M-SEARCH whose ST equals
             "st" is answered, unicast to its sender, with the replies in order K times
             (default 1), then with N flood answers: the template with "{i}" replaced by
             0..N-1
  http       {"/path": {"status": N, "body": text, "hang": bool}}; a key ending in "*"
             matches every path with that prefix; unknown paths get 404; "hang" accepts
             the request and never answers
  log        file that receives one JSON object per received M-SEARCH or HTTP request
  ready      file written once both servers listen

Runs until SIGTERM. Only the test that starts it talks to it: it listens on the
address given, inside the test's own network namespace.
"""
import http.server
import signal
import socket
import threading
import time

from ssdp_peer import load_config, ssdp_socket


def main():
    cfg, log = load_config()
    stop = threading.Event()
    udp = ssdp_socket(cfg["bind"])

    def ssdp_loop():
        while not stop.is_set():
            try:
                data, peer = udp.recvfrom(65535)
            except socket.timeout:
                continue
            text = data.decode("latin-1")
            st = ""
            for line in text.split("\r\n"):
                if line.upper().startswith("ST:"):
                    st = line[3:].strip()
            log({"kind": "ssdp", "from": peer[0], "st": st, "data": text})
            for rule in cfg.get("ssdp", []):
                if rule["st"] == st:
                    for _ in range(rule.get("repeat", 1)):
                        for reply in rule.get("replies", []):
                            udp.sendto(reply.encode("latin-1"), peer)
                    flood = rule.get("flood")
                    for i in range(flood["count"] if flood else 0):
                        text = flood["template"].replace("{i}", str(i))
                        udp.sendto(text.encode("latin-1"), peer)

    routes = cfg.get("http", {})

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def serve(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            log({"kind": "http", "method": self.command, "path": self.path,
                 "to": self.connection.getsockname()[0], "from": self.client_address[0],
                 "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
            route = routes.get(self.path)
            if route is None:
                for key, value in routes.items():
                    if key.endswith("*") and self.path.startswith(key[:-1]):
                        route = value
                        break
            if route is None:
                route = {"status": 404, "body": "not found"}
            if route.get("hang"):
                stop.wait()
                return
            payload = route.get("body", "").encode("utf-8")
            self.send_response(route.get("status", 200))
            self.send_header("Content-Type", 'text/xml; charset="utf-8"')
            self.send_header("Content-Length", str(len(payload)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(payload)
            self.close_connection = True

        do_GET = serve
        do_POST = serve

    http_addr = "" if cfg.get("http_any") else cfg["bind"]
    httpd = http.server.ThreadingHTTPServer((http_addr, cfg["http_port"]), Handler)
    httpd.daemon_threads = True

    def on_term(*_):
        stop.set()
        threading.Thread(target=httpd.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, on_term)
    threading.Thread(target=ssdp_loop, daemon=True).start()
    with open(cfg["ready"], "w", encoding="utf-8") as f:
        f.write("ready\n")
    httpd.serve_forever(poll_interval=0.1)
    stop.set()
    time.sleep(0.05)


if __name__ == "__main__":
    main()
