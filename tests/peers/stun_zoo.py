#!/usr/bin/env python3
"""STUN servers as they are found in the wild, for the lab (tests/lab/lab).

  stun_zoo.py [--log FILE] --server KIND PRIMARY ALTERNATE [--server ...]

Each --server is one STUN server on PRIMARY (an IPv4 or IPv6 address); ALTERNATE is the second
address of the same family that the server advertises (OTHER-ADDRESS, RFC 5780 section 7.4, and
the classic CHANGED-ADDRESS, RFC 3489 section 11.2.3). Ports are 3478 (primary) and 3479
(alternate). KIND is one of:

  unreachable-other  listens on PRIMARY:3478 only and advertises ALTERNATE:3479, where nothing
                     answers (a cloud server behind 1:1 NAT that advertises its private second
                     address). It cannot send from the alternate address, so a request with a
                     CHANGE-REQUEST gets no answer at all.
  primary-change     listens on all four transport addresses and answers every request from the
                     one it arrived on: CHANGE-REQUEST is ignored, its answer comes from the
                     primary address.
  mapped-only        a classic RFC 3489 server: MAPPED-ADDRESS and CHANGED-ADDRESS, no
                     XOR-MAPPED-ADDRESS, no OTHER-ADDRESS; CHANGE-REQUEST is honoured.
  flaky              a complete RFC 5780 server that drops every second request from each
                     client transport address (the 2nd, 4th, ...), counted over all four of its
                     transport addresses, so the pattern a client sees does not depend on other
                     clients or on timing.

Only Binding Requests are answered, always with a Binding Success Response that echoes the
request's 16 bytes after the length (magic cookie and transaction ID). --log receives one line
per request. Runs until SIGTERM, in the lab's own network namespace.
"""
import argparse
import collections
import selectors
import signal
import socket
import struct
import sys

COOKIE = 0x2112A442
PRIMARY_PORT, ALTERNATE_PORT = 3478, 3479
MAPPED_ADDRESS, CHANGE_REQUEST, SOURCE_ADDRESS, CHANGED_ADDRESS = 0x0001, 0x0003, 0x0004, 0x0005
XOR_MAPPED_ADDRESS, OTHER_ADDRESS = 0x0020, 0x802C
CHANGE_IP, CHANGE_PORT = 0x04, 0x02
MAX_DATAGRAM = 2048
MAX_SOURCES = 4096  # client transport addresses the flaky server counts; the oldest is dropped
KINDS = ("unreachable-other", "primary-change", "mapped-only", "flaky")


def addr_attr(kind, ip, port, txid16=None):
    """An address attribute; with txid16 in the XOR layout of RFC 5389 section 15.2."""
    family = socket.AF_INET6 if ":" in ip else socket.AF_INET
    raw = socket.inet_pton(family, ip)
    if txid16 is not None:
        port ^= COOKIE >> 16
        raw = bytes(a ^ b for a, b in zip(raw, txid16))  # cookie, then the ID for IPv6
    body = struct.pack("!BBH", 0, 1 if family == socket.AF_INET else 2, port) + raw
    return struct.pack("!HH", kind, len(body)) + body


def change_flags(data, length):
    """CHANGE-REQUEST flags of a request, 0 without one. Walks at most `length` bytes of
    attributes, which the caller bounded by the datagram size."""
    pos, end = 20, 20 + length
    while pos + 4 <= end:
        atype, alen = struct.unpack_from("!HH", data, pos)
        if atype == CHANGE_REQUEST and alen == 4 and pos + 8 <= end:
            return struct.unpack_from("!I", data, pos + 4)[0]
        pos += 4 + (alen + 3) // 4 * 4
    return 0


class Server:
    def __init__(self, kind, primary, alternate, sel):
        self.kind, self.primary, self.alternate = kind, primary, alternate
        self.family = socket.AF_INET6 if ":" in primary else socket.AF_INET
        self.seen = collections.OrderedDict()  # flaky: client transport address -> requests
        self.socks = {}
        if kind == "unreachable-other":
            wanted = [(primary, PRIMARY_PORT)]
        else:
            wanted = [(ip, port) for ip in (primary, alternate)
                      for port in (PRIMARY_PORT, ALTERNATE_PORT)]
        for ip, port in wanted:
            s = socket.socket(self.family, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((ip, port))
            self.socks[(ip, port)] = s
            sel.register(s, selectors.EVENT_READ, (self, (ip, port)))

    def answer_from(self, local, flags):
        """The transport address an answer leaves from, or None for no answer."""
        if self.kind == "primary-change":
            return local
        if self.kind == "unreachable-other":
            return None if flags & (CHANGE_IP | CHANGE_PORT) else local
        ip, port = local
        if flags & CHANGE_IP:
            ip = self.alternate if ip == self.primary else self.primary
        if flags & CHANGE_PORT:
            port = ALTERNATE_PORT if port == PRIMARY_PORT else PRIMARY_PORT
        return (ip, port)

    def drops(self, client):
        if self.kind != "flaky":
            return False
        n = self.seen.pop(client, 0) + 1
        self.seen[client] = n
        while len(self.seen) > MAX_SOURCES:
            self.seen.popitem(last=False)
        return n % 2 == 0

    def reply(self, data, client, origin):
        txid16 = data[4:20]
        ip, port = client[0], client[1]
        other = (self.alternate, ALTERNATE_PORT)
        if self.kind == "mapped-only":
            attrs = (addr_attr(MAPPED_ADDRESS, ip, port) + addr_attr(SOURCE_ADDRESS, *origin)
                     + addr_attr(CHANGED_ADDRESS, *other))
        else:
            attrs = (addr_attr(XOR_MAPPED_ADDRESS, ip, port, txid16)
                     + addr_attr(MAPPED_ADDRESS, ip, port)
                     + addr_attr(OTHER_ADDRESS, *other) + addr_attr(CHANGED_ADDRESS, *other)
                     + addr_attr(SOURCE_ADDRESS, *origin))
        return struct.pack("!HH", 0x0101, len(attrs)) + txid16 + attrs

    def handle(self, local, data, client, log):
        if len(data) < 20:
            return
        mtype, length = struct.unpack_from("!HH", data, 0)
        if mtype != 0x0001 or 20 + length > len(data):
            return
        flags = change_flags(data, length)
        origin = None if self.drops(client[:2]) else self.answer_from(local, flags)
        if log:
            log.write("%s %s:%d <- %s:%d change=%d %s\n" % (
                self.kind, local[0], local[1], client[0], client[1], flags,
                "from %s:%d" % origin if origin else "dropped"))
            log.flush()
        if origin:
            self.socks[origin].sendto(self.reply(data, client, origin), client[:2])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", nargs=3, action="append", required=True,
                    metavar=("KIND", "PRIMARY", "ALTERNATE"))
    ap.add_argument("--log")
    opts = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sel = selectors.DefaultSelector()
    for kind, primary, alternate in opts.server:
        if kind not in KINDS:
            ap.error("unknown kind %s" % kind)
        Server(kind, primary, alternate, sel)
    log = open(opts.log, "a", encoding="utf-8") if opts.log else None
    while True:
        for key, _ in sel.select():
            server, local = key.data
            try:
                data, client = key.fileobj.recvfrom(MAX_DATAGRAM)
            except OSError:
                continue
            server.handle(local, data, client, log)


if __name__ == "__main__":
    sys.exit(main())
