#!/usr/bin/env python3
"""STUN replies that must not decide anything: forged ones on the LAN, lying ones from a server.

  stun_spray.py sniff IFACE CLIENT LOG
      On the client's LAN (in the gateway's namespace): watches IFACE for the client's Binding
      Requests and answers each at once, before the real server can, with forged Binding
      Success responses whose source is the server the request went to: zero transaction ID,
      another random ID, the ID with one bit flipped, and datagrams that do not decode. All
      claim the mapped address 203.0.113.66:4444 and an OTHER-ADDRESS on 127.0.0.1. Then
      keeps spraying zero-ID replies at every client port it saw in the last SPRAY_S seconds.

  stun_spray.py serve ADDR PORT LOG
      A listed server that answers every request with the same wrong-ID and undecodable
      datagrams and, to a request without CHANGE-REQUEST, one correct reply whose
      OTHER-ADDRESS is 127.0.0.1 (a server must not steer the client at the host's loopback).

LOG receives one JSON line per request seen and the totals at exit. Runs until SIGTERM, in the
test's own network namespaces. Only the message fields a client reads are written.
"""
import json
import os
import random
import signal
import socket
import struct
import sys
import threading
import time

COOKIE = 0x2112A442
FAKE_MAPPED = ("203.0.113.66", 4444)
FAKE_OTHER = ("127.0.0.1", 3478)
SPRAY_S = 15.0       # a client port is sprayed this long after its last request
SPRAY_PERIOD = 0.02  # seconds between two spray rounds
MAX_PORTS = 256      # client ports sprayed at once; the oldest is forgotten beyond that


def addr_attr(kind, ip, port, xor):
    a = socket.inet_aton(ip)
    if xor:
        port ^= COOKIE >> 16
        a = bytes(x ^ y for x, y in zip(a, struct.pack("!I", COOKIE)))
    body = struct.pack("!BBH", 0, 1, port) + a
    return struct.pack("!HH", kind, len(body)) + body


def response(txid16, mapped, other, origin):
    """txid16: the 16 bytes after the length (magic cookie and transaction ID)."""
    attrs = (addr_attr(0x0001, *mapped, False) + addr_attr(0x0020, *mapped, True)
             + addr_attr(0x802C, *other, False) + addr_attr(0x0005, *other, False)
             + addr_attr(0x802B, *origin, False))
    return struct.pack("!HH", 0x0101, len(attrs)) + txid16 + attrs


def wrong(txid16, origin):
    """The replies no client may take for the request with txid16."""
    cookie, tid = txid16[:4], txid16[4:]
    flipped = tid[:-1] + bytes([tid[-1] ^ 1])
    out = [response(cookie + bytes(12), FAKE_MAPPED, FAKE_OTHER, origin),
           response(cookie + os.urandom(12), FAKE_MAPPED, FAKE_OTHER, origin),
           response(cookie + flipped, FAKE_MAPPED, FAKE_OTHER, origin),
           b"\x01\x01\x00",                                          # under 20 bytes
           struct.pack("!HH", 0x0101, 400) + txid16 + b"\x00" * 8,  # length beyond the datagram
           struct.pack("!HH", 0x0101, 8) + txid16 + b"\x00\x20\x00\x08\x00"]  # cut attribute
    return out


def parse_request(payload):
    """(txid16, has CHANGE-REQUEST) of a Binding Request, or None."""
    if len(payload) < 20 or payload[0] & 0xC0 or struct.unpack("!H", payload[:2])[0] != 0x0001:
        return None
    length = struct.unpack("!H", payload[2:4])[0]
    change = False
    i = 20
    while i + 4 <= min(len(payload), 20 + length):  # bounded by the datagram's length
        kind, alen = struct.unpack("!HH", payload[i:i + 4])
        if kind == 0x0003:
            change = True
        i += 4 + ((alen + 3) & ~3)
    return payload[4:20], change


def checksum(data):
    if len(data) % 2:
        data += b"\x00"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ipv4_udp(src, sport, dst, dport, payload):
    udp_len = 8 + len(payload)
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 17, udp_len)
    udp = struct.pack("!HHHH", sport, dport, udp_len, 0) + payload
    csum = checksum(pseudo + udp) or 0xFFFF
    udp = udp[:6] + struct.pack("!H", csum) + udp[8:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_len, random.getrandbits(16), 0, 64, 17,
                     0, socket.inet_aton(src), socket.inet_aton(dst))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return ip + udp


def sniff(iface, client, log_path):
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    rx = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    rx.bind((iface, 0))
    rx.settimeout(0.2)
    tx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    lock = threading.Lock()
    ports = {}  # (client port, server ip, server port) -> (last seen, txid16)
    sent = [0]
    seen = [0]

    def emit(server, sport, payload):
        try:
            tx.sendto(ipv4_udp(server[0], server[1], client, sport, payload), (client, 0))
            sent[0] += 1
        except OSError:
            pass

    def spray():
        # Bounded: at most MAX_PORTS entries per round, one round per SPRAY_PERIOD.
        while not stop.is_set():
            now = time.monotonic()
            with lock:
                for k in [k for k, v in ports.items() if now - v[0] > SPRAY_S]:
                    del ports[k]
                targets = list(ports.items())
            for (cport, sip, sport), (_, txid16) in targets:
                emit((sip, sport), cport,
                     response(txid16[:4] + bytes(12), FAKE_MAPPED, FAKE_OTHER, (sip, sport)))
            stop.wait(SPRAY_PERIOD)

    threading.Thread(target=spray, daemon=True).start()
    with open(log_path, "a", encoding="utf-8") as log:
        while not stop.is_set():
            try:
                frame = rx.recv(65535)
            except socket.timeout:
                continue
            except InterruptedError:
                continue
            if len(frame) < 28 or frame[9] != 17:
                continue
            ihl = (frame[0] & 0x0F) * 4
            src, dst = socket.inet_ntoa(frame[12:16]), socket.inet_ntoa(frame[16:20])
            if src != client:
                continue
            sport, dport = struct.unpack("!HH", frame[ihl:ihl + 4])
            req = parse_request(frame[ihl + 8:])
            if req is None:
                continue
            txid16, change = req
            seen[0] += 1
            log.write(json.dumps({"kind": "request", "client_port": sport, "server": dst,
                                  "server_port": dport, "change": change}) + "\n")
            for payload in wrong(txid16, (dst, dport)):
                emit((dst, dport), sport, payload)
            with lock:
                ports[(sport, dst, dport)] = (time.monotonic(), txid16)
                while len(ports) > MAX_PORTS:
                    del ports[min(ports, key=lambda k: ports[k][0])]
        log.write(json.dumps({"kind": "totals", "requests": seen[0], "forged": sent[0]}) + "\n")


def serve(addr, port, log_path):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    with open(log_path, "a", encoding="utf-8") as log:
        while True:  # one datagram in, a fixed handful out
            data, peer = s.recvfrom(2048)
            req = parse_request(data)
            if req is None:
                continue
            txid16, change = req
            log.write(json.dumps({"kind": "served", "peer": list(peer), "change": change}) + "\n")
            log.flush()
            for payload in wrong(txid16, (addr, port)):
                s.sendto(payload, peer)
            if not change:
                s.sendto(response(txid16, peer, FAKE_OTHER, (addr, port)), peer)


if __name__ == "__main__":
    if sys.argv[1] == "sniff":
        sniff(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        serve(sys.argv[2], int(sys.argv[3]), sys.argv[4])
