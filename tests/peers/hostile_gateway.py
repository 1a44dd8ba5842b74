#!/usr/bin/env python3
"""A hostile UPnP gateway on a LAN: SSDP answers without end, URLs that never answer.

Usage: hostile_gateway.py CONFIG.json

CONFIG:
  bind         the gateway's LAN address (multicast join, HTTP listen)
  http_port    TCP port of the one readable device description and of the SOAP endpoints
  hang_port    TCP port that accepts every connection and never answers
  first        LOCATION texts sent, in order, before the description's own LOCATION in every
               answer burst (off-link hosts, names, hanging URLs)
  flood_s      how long the answers to a device search go on after it arrived
  flood_rate   answer datagrams per second during the flood
  services     how many WAN connection services the description lists
  burst        distinct hanging answers sent after each service search datagram
  ready        file written once the servers listen
  log          JSON lines: each M-SEARCH, each HTTP request, the flood's totals

Answers to the device search (ST WANConnectionDevice:1): the "first" LOCATIONs, malformed
answers, the description's LOCATION, then a flood for flood_s seconds that alternates a
repeated hanging LOCATION with distinct ones (long paths, so every kept one costs memory).
Answers to a service search (WANPPPConnection:1 / WANIPConnection:1): the "first" LOCATIONs
and the description as 200 answers with that ST, then a burst of distinct hanging answers.
The description has a friendlyName far beyond any sensible length and lists "services"
connection services whose control URLs hang; the first one answers an external address that
is not an address, one points at 127.0.0.1, one at another subnet.

Runs until SIGTERM, inside the test's own network namespace.
"""
import http.server
import signal
import socket
import threading
import time

from ssdp_peer import load_config, ssdp_socket
DEVICE_ST = "urn:schemas-upnp-org:device:WANConnectionDevice:1"
SERVICE_STS = ("urn:schemas-upnp-org:service:WANPPPConnection:1",
               "urn:schemas-upnp-org:service:WANIPConnection:1")
MAX_FLOODS = 8          # concurrent flood threads; each search from one socket starts one
MAX_HELD = 4096         # hanging connections held open; the oldest are closed beyond that


def answer(st, location, usn):
    return ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\nUSN: %s\r\n"
            "EXT:\r\nSERVER: Linux/5 UPnP/1.0 hostile/1\r\nLOCATION: %s\r\n\r\n"
            % (st, usn, location))


def description(cfg):
    base = "http://%s:%d" % (cfg["bind"], cfg["http_port"])
    hang = "http://%s:%d" % (cfg["bind"], cfg["hang_port"])
    services = []
    for i in range(cfg["services"]):
        st = SERVICE_STS[i % 2]
        if i < 2:
            ctl = "%s/ctl/garbage%d" % (base, i)       # answers a text that is no address
        elif i < 4:
            ctl = cfg["first"][0].rsplit("/", 1)[0] + "/ctl%d" % i   # 127.0.0.1
        elif i < 6:
            ctl = cfg["first"][1].rsplit("/", 1)[0] + "/ctl%d" % i   # another subnet
        else:
            ctl = "%s/ctl/%d" % (hang, i)
        services.append(
            "<service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:c%d"
            "</serviceId><controlURL>%s</controlURL><eventSubURL>/e%d</eventSubURL>"
            "<SCPDURL>/s%d.xml</SCPDURL></service>" % (st, i, ctl, i, i))
    # 40,000 two-byte characters: a name no document should carry whole.
    name = "\u0416" * 40000
    return ('<?xml version="1.0"?>\n<root xmlns="urn:schemas-upnp-org:device-1-0">'
            "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
            "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
            "<friendlyName>%s</friendlyName><UDN>uuid:hostile-0</UDN><deviceList><device>"
            "<deviceType>%s</deviceType><friendlyName>wan</friendlyName><UDN>uuid:hostile-1</UDN>"
            "<serviceList>%s</serviceList></device></deviceList></device></root>"
            % (name, DEVICE_ST, "".join(services))).encode("utf-8")


def main():
    cfg, log = load_config()
    stop = threading.Event()

    desc = description(cfg)
    desc_url = "http://%s:%d/desc.xml" % (cfg["bind"], cfg["http_port"])
    hang_base = "http://%s:%d" % (cfg["bind"], cfg["hang_port"])
    malformed = [
        "HTTP/1.1 200 OK\r\nST: %s\r\n\r\n" % DEVICE_ST,                   # no LOCATION
        "HTTP/1.1 200 OK\r\nLOCATION:\r\nLOCATION: %s/x\r\n\r\n" % hang_base,  # empty first
        "HTTP/1.1 200 OK\r\nLOCATION: http://[::1\r\n\r\n",                # not a URL
        "HTTP/1.1 200 OK\r\nLOCATION: ftp://%s/desc\r\n\r\n" % cfg["bind"],
        "HTTP/1.1 200 OK\r\nX: " + "a" * 1100 + "\r\nLOCATION: %s/late\r\n\r\n" % hang_base,
        "\x00\xff\x01garbage",
        "",
    ]

    udp = ssdp_socket(cfg["bind"], sndbuf=1 << 20)
    floods = threading.Semaphore(MAX_FLOODS)

    def send(text, peer):
        try:
            udp.sendto(text.encode("latin-1", "replace"), peer)
            return True
        except OSError:  # a full send buffer drops the datagram, as a LAN would
            return False

    def flood(peer):
        # Bounded by flood_s and by the rate: at most flood_s * flood_rate datagrams.
        sent = 0
        for loc in cfg["first"]:
            send(answer(DEVICE_ST, loc, "uuid:hostile-0::x"), peer)
        for m in malformed:
            send(m, peer)
        send(answer(DEVICE_ST, desc_url, "uuid:hostile-0::" + DEVICE_ST), peer)
        pad = "p" * 700
        end = time.monotonic() + cfg["flood_s"]
        interval = 1.0 / cfg["flood_rate"]
        batch = max(1, cfg["flood_rate"] // 100)
        n = 0
        while not stop.is_set() and time.monotonic() < end:
            t0 = time.monotonic()
            for _ in range(batch):
                n += 1
                if n % 2:
                    loc = "%s/same/%s" % (hang_base, pad)
                else:
                    loc = "%s/d%d/%s" % (hang_base, n, pad)
                if n % 97 == 0:
                    loc = desc_url  # the readable one again, repeated
                sent += send(answer(DEVICE_ST, loc, "uuid:hostile-%d::x" % n), peer)
            rest = batch * interval - (time.monotonic() - t0)
            if rest > 0:
                time.sleep(rest)
        log({"kind": "flood", "to": list(peer), "sent": sent, "tried": n})
        floods.release()

    def burst(st, peer):
        for loc in cfg["first"]:
            send(answer(st, loc, "uuid:hostile-0::" + st), peer)
        send(answer(st, desc_url, "uuid:hostile-0::" + st), peer)
        for i in range(cfg["burst"]):  # bounded by the configuration
            send(answer(st, "%s/svc%d" % (hang_base, i), "uuid:hostile-s%d::%s" % (i, st)), peer)
            if i % 200 == 0:
                time.sleep(0.01)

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
            log({"kind": "ssdp", "from": list(peer), "st": st})
            if st == DEVICE_ST:
                if floods.acquire(blocking=False):
                    threading.Thread(target=flood, args=(peer,), daemon=True).start()
            elif st in SERVICE_STS:
                threading.Thread(target=burst, args=(st, peer), daemon=True).start()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def serve(self):
            length = min(int(self.headers.get("Content-Length") or 0), 65536)
            if length:
                self.rfile.read(length)
            log({"kind": "http", "method": self.command, "path": self.path,
                 "from": self.client_address[0]})
            if self.path == "/desc.xml":
                body, ctype = desc, 'text/xml; charset="utf-8"'
            elif self.path.startswith("/ctl/garbage"):
                st = SERVICE_STS[int(self.path[-1]) % 2]
                body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/'
                        'soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/'
                        'encoding/"><s:Body><u:GetExternalIPAddressResponse xmlns:u="%s">'
                        "<NewExternalIPAddress>%s</NewExternalIPAddress>"
                        "</u:GetExternalIPAddressResponse></s:Body></s:Envelope>"
                        % (st, "not-an-address " + "x" * 60000)).encode()
                ctype = 'text/xml; charset="utf-8"'
            else:
                stop.wait()  # every other path accepts and never answers
                return
            self.send_response(200)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True

        do_GET = serve
        do_POST = serve

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        request_queue_size = 128

    httpd = Server((cfg["bind"], cfg["http_port"]), Handler)

    # Accept and hold: the peer's request is never read, nothing is ever sent.
    hang = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    hang.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    hang.bind((cfg["bind"], cfg["hang_port"]))
    hang.listen(128)
    hang.settimeout(0.2)

    def hang_loop():
        held = []
        while not stop.is_set():
            try:
                conn, peer = hang.accept()
            except socket.timeout:
                continue
            log({"kind": "hang", "from": peer[0]})
            held.append(conn)
            if len(held) > MAX_HELD:
                held.pop(0).close()

    def on_term(*_):
        stop.set()
        threading.Thread(target=httpd.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, on_term)
    threading.Thread(target=ssdp_loop, daemon=True).start()
    threading.Thread(target=hang_loop, daemon=True).start()
    with open(cfg["ready"], "w", encoding="utf-8") as f:
        f.write("ready\n")
    httpd.serve_forever(poll_interval=0.1)


if __name__ == "__main__":
    main()
