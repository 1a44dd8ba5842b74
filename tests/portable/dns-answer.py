#!/usr/bin/env python3
"""A minimal DNS responder for the portability runs (RFC 1035 section 4):
    python3 dns-answer.py ADDR PORT HOSTS_FILE
answers A and AAAA questions over UDP for the names of HOSTS_FILE ("IP name..." lines),
with an empty answer for other types of a known name and NXDOMAIN for any other name.
Runs until it is killed; each datagram is at most 512 bytes, one question answered."""
import ipaddress
import socket
import struct
import sys


def load(path):
    names = {}
    with open(path) as f:
        for line in f:
            fields = line.split("#", 1)[0].split()
            if len(fields) < 2:
                continue
            ip = ipaddress.ip_address(fields[0])
            for name in fields[1:]:
                names.setdefault(name.lower().rstrip("."), []).append(ip)
    return names


def question(msg):
    """The question's name, type and the offset past it; None when malformed."""
    at, labels = 12, []
    while at < len(msg) and len(labels) < 128:  # bounded: at most 128 labels
        n = msg[at]
        if n == 0:
            if at + 5 > len(msg):
                return None
            qtype = struct.unpack("!H", msg[at + 1 : at + 3])[0]
            return ".".join(labels).lower(), qtype, at + 5
        if n > 63:
            return None
        labels.append(msg[at + 1 : at + 1 + n].decode("ascii", "replace"))
        at += 1 + n
    return None


def answer(msg, names):
    if len(msg) < 12:
        return None
    q = question(msg)
    if q is None:
        return None
    name, qtype, end = q
    ips = names.get(name)
    want = {1: 4, 28: 6}.get(qtype)
    records = [ip for ip in ips or [] if ip.version == want]
    rcode = 3 if ips is None else 0
    header = msg[:2] + struct.pack("!HHHHH", 0x8180 | rcode, 1, len(records), 0, 0)
    body = msg[12:end]
    for ip in records:
        body += struct.pack("!HHHIH", 0xC00C, qtype, 1, 60, len(ip.packed)) + ip.packed
    return header + body


def main():
    addr, port, hosts = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    names = load(hosts)
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((addr, port))
    print("ready", flush=True)
    while True:
        msg, peer = s.recvfrom(512)
        reply = answer(msg, names)
        if reply is not None:
            s.sendto(reply, peer)


if __name__ == "__main__":
    main()
