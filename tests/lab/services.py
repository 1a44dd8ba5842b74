#!/usr/bin/env python3
"""The lab's two HTTPS lookup services, each reporting the caller's address as it arrives.

  zone    GET /x/web-interface/zone             JSON {"code":0,"message":"0","data":{...}}
  ipdata  GET /ipdata/?datatype=xml, Token hdr  XML <response><ret>ok</ret><ip/><data/></response>

The zone service answers in Chinese; the IP-data service in English, so a document shows which
one answered. Locations come from a fixed table keyed by the caller's address (a router's WAN
address in the lab). The zone service refuses the callers in ZONE_REFUSED with code -412, which
sends a client on to the IP-data service. Requests that deviate from what a client must send
(path, query, User-Agent, token) get an error answer. Every request is appended as one JSON
line to --request-log so tests can see what arrived.
"""

import argparse
import http.server
import json
import socket
import ssl
import sys
import threading
import urllib.parse
from xml.sax.saxutils import escape

USER_AGENT = "virelquant/1.0"

# caller address -> (zone answer: country, province, city, isp; ipdata answer: same in English)
LOCATIONS = {
    "198.51.100.11": (("中国", "北京", "北京", "电信"), ("China", "Beijing", "Beijing", "China Telecom")),
    "198.51.100.12": (("中国", "上海", "上海", "联通"), ("China", "Shanghai", "Shanghai", "China Unicom")),
    "198.51.100.13": (("中国", "广东", "广州", "移动"), ("China", "Guangdong", "Guangzhou", "China Mobile")),
    "198.51.100.14": (("中国", "广东", "深圳", "移动"), ("China", "Guangdong", "Shenzhen", "China Mobile")),
    "198.51.100.50": (("中国", "浙江", "杭州", "电信"), ("China", "Zhejiang", "Hangzhou", "China Telecom")),
    "2001:db8:ff::70": (("中国", "四川", "成都", "电信"), ("China", "Sichuan", "Chengdu", "China Telecom")),
}
UNKNOWN = (("未知", "未知", "未知", "未知"), ("Unknown", "Unknown", "Unknown", "Unknown"))
ZONE_REFUSED = {"198.51.100.14"}

_log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kxlab"
    sys_version = ""

    def log_message(self, fmt, *args):  # quiet; the request log has what matters
        pass

    def _record(self, status):
        opts = self.server.opts
        if not opts.request_log:
            return
        line = json.dumps({
            "service": opts.service,
            "client": self.client_address[0],
            "method": self.command,
            "target": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "status": status,
        }, ensure_ascii=False)
        with _log_lock, open(opts.request_log, "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def _send(self, status, ctype, body):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self._record(status)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if self.server.opts.service == "zone":
            self._zone(url)
        else:
            self._ipdata(url)

    def _zone(self, url):
        if url.path != "/x/web-interface/zone" or url.query:
            return self._send(404, "text/plain", "not found\n")
        client = self.client_address[0]
        if self.headers.get("User-Agent") != USER_AGENT or client in ZONE_REFUSED:
            body = {"code": -412, "message": "请求被拦截", "ttl": 1}
            return self._send(200, "application/json; charset=utf-8",
                              json.dumps(body, ensure_ascii=False))
        country, province, city, isp = LOCATIONS.get(client, UNKNOWN)[0]
        body = {
            "code": 0,
            "message": "0",
            "ttl": 1,
            "data": {
                "addr": client,
                "country": country,
                "province": province,
                "city": city,
                "isp": isp,
                "latitude": 0.0,
                "longitude": 0.0,
                "zone_id": 0,
                "country_code": 86,
            },
        }
        self._send(200, "application/json; charset=utf-8", json.dumps(body, ensure_ascii=False))

    def _ipdata(self, url):
        query = urllib.parse.parse_qs(url.query)
        if url.path != "/ipdata/":
            return self._send(404, "text/plain", "not found\n")
        if query.get("datatype") != ["xml"]:
            # The real service defaults to JSON; a client that forgot the query cannot read it.
            return self._send(200, "application/json", '{"ret":"err","msg":"datatype"}')
        if self.headers.get("Token") != self.server.opts.token:
            return self._send(200, "text/xml; charset=utf-8",
                              '<?xml version="1.0" encoding="UTF-8"?>'
                              "<response><ret>err</ret><msg>token invalid</msg></response>")
        if self.headers.get("User-Agent") != USER_AGENT:
            return self._send(403, "text/plain", "forbidden\n")
        client = self.client_address[0]
        country, region, city, isp = LOCATIONS.get(client, UNKNOWN)[1]
        body = ('<?xml version="1.0" encoding="UTF-8"?>'
                "<response><ret>ok</ret><ip>%s</ip><data><country>%s</country>"
                "<region>%s</region><city>%s</city><district></district><isp>%s</isp>"
                "<zone>000</zone></data></response>") % tuple(
                    escape(v) for v in (client, country, region, city, isp))
        self._send(200, "text/xml; charset=utf-8", body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, opts, ctx):
        self.opts = opts
        self.ctx = ctx
        super().__init__((opts.listen, opts.port), Handler)

    def finish_request(self, request, client_address):
        # TLS handshake in the request's own thread, so one slow client blocks nobody.
        request.settimeout(10)
        try:
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            try:
                tls.close()
            except OSError:
                pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("service", choices=["zone", "ipdata"])
    ap.add_argument("--listen", required=True)
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--token", required=True)
    ap.add_argument("--request-log")
    opts = ap.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(opts.cert, opts.key)
    if ":" in opts.listen:
        Server.address_family = socket.AF_INET6
    srv = Server(opts, ctx)
    print("listening on %s:%d (%s)" % (opts.listen, opts.port, opts.service), flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
