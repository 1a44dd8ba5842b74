#!/usr/bin/env python3
"""UPnP gateways on many links at once whose documents are made to cost memory.

Usage: xml_bomb_gateway.py CONFIG.json

CONFIG:
  links       the gateways' LAN addresses, one per link (multicast join, HTTP on port 5000)
  body_bytes  size of the description and of each SOAP answer (under the 1 MiB cap)
  pad         "empty" (the default) or "names": the description's padding is then start
              tags of distinct attribute names, each under 60 KB, which a parser keeps
  ready       file written once the servers listen
  log         JSON lines: the counts of searches and requests, written at SIGTERM

Every SSDP search (any ST) that arrives on a link is answered with that ST and the LOCATION
of the link's own gateway (its address is the searcher's with the last byte 1). The
description lists one WANIPConnection service with a control URL first, then empty
elements ("<a/>") up to body_bytes. The SOAP answer is an envelope whose response element
holds body_bytes of empty elements before the address. One process serves every link,
inside the benchmark's own network namespace, until SIGTERM.
"""
import http.server
import json
import signal
import socket
import struct
import sys
import threading

GROUP = "239.255.255.250"
PORT = 1900
IGD = "urn:schemas-upnp-org:device-1-0"
WANIP = "urn:schemas-upnp-org:service:WANIPConnection:1"


def padded(head, tail, size):
    """head + "<a/>" repeated + tail, at most `size` bytes."""
    n = max(0, (size - len(head) - len(tail)) // 4)
    return head + b"<a/>" * n + tail


def named(head, tail, size):
    """head + start tags of distinct attribute names (each under 60 KB) + tail."""
    out, k = [head], 0
    left = size - len(head) - len(tail)
    while left > 100:  # bounded by `size`
        tag, n = [b"<e"], 2
        while n < min(60000, left - 2):  # bounded by the tag's size
            attr = b" a%d=''" % k
            k += 1
            tag.append(attr)
            n += len(attr)
        tag.append(b"/>")
        out.append(b"".join(tag))
        left -= n + 2
    out.append(tail)
    return b"".join(out)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cfg = json.load(f)
    size = cfg["body_bytes"]
    pad = named if cfg.get("pad") == "names" else padded
    desc = pad(
        ('<?xml version="1.0"?><root xmlns="%s"><device><deviceType>urn:schemas-upnp-org:'
         "device:InternetGatewayDevice:1</deviceType><friendlyName>bomb</friendlyName>"
         "<serviceList><service><serviceType>%s</serviceType><serviceId>urn:upnp-org:"
         "serviceId:ip</serviceId><controlURL>/ctl</controlURL></service></serviceList>"
         % (IGD, WANIP)).encode(), b"</device></root>", size)
    soap = padded(
        ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
         '<s:Body><u:GetExternalIPAddressResponse xmlns:u="%s">' % WANIP).encode(),
        b"<NewExternalIPAddress>198.51.100.77</NewExternalIPAddress>"
        b"</u:GetExternalIPAddressResponse></s:Body></s:Envelope>", size)
    counts = {"ssdp": 0, "desc": 0, "soap": 0}
    lock = threading.Lock()
    stop = threading.Event()

    def count(kind):
        with lock:
            counts[kind] += 1

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.bind(("", PORT))
    for addr in cfg["links"]:  # bounded by the configuration
        mreq = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(addr))
        udp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    udp.settimeout(0.2)

    def ssdp_loop():
        while not stop.is_set():
            try:
                data, peer = udp.recvfrom(65535)
            except socket.timeout:
                continue
            st = ""
            for line in data.decode("latin-1").split("\r\n"):
                if line.upper().startswith("ST:"):
                    st = line[3:].strip()
            if not st:
                continue
            count("ssdp")
            gw = peer[0].rsplit(".", 1)[0] + ".1"
            text = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\n"
                    "USN: uuid:bomb-%s::%s\r\nEXT:\r\nSERVER: Linux/5 UPnP/1.0 bomb/1\r\n"
                    "LOCATION: http://%s:5000/desc.xml\r\n\r\n" % (st, gw, st, gw))
            try:
                udp.sendto(text.encode(), peer)
            except OSError:
                pass

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def serve(self):
            length = min(int(self.headers.get("Content-Length") or 0), 65536)
            if length:
                self.rfile.read(length)
            if self.path == "/desc.xml":
                body = desc
                count("desc")
            elif self.path == "/ctl":
                body = soap
                count("soap")
            else:
                body = b""
            self.send_response(200 if body else 404)
            self.send_header("Content-Type", 'text/xml; charset="utf-8"')
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                self.wfile.write(body)
            except OSError:  # the client stopped reading: the point of the exercise
                pass
            self.close_connection = True

        do_GET = serve
        do_POST = serve

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        request_queue_size = 256

    httpd = Server(("0.0.0.0", 5000), Handler)

    def on_term(*_):
        stop.set()
        with open(cfg["log"], "a", encoding="utf-8") as f:
            f.write(json.dumps(counts) + "\n")
        threading.Thread(target=httpd.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, on_term)
    threading.Thread(target=ssdp_loop, daemon=True).start()
    with open(cfg["ready"], "w", encoding="utf-8") as f:
        f.write("ready\n")
    httpd.serve_forever(poll_interval=0.1)


if __name__ == "__main__":
    main()
