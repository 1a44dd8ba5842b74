#!/usr/bin/env python3
"""Watches the STUN requests that leave through one interface and reports the ramp.

    stun_ramp.py IFACE OUT.json

Run inside the namespace that holds IFACE (the bridge in front of the lab's STUN servers in
many_links_run.sh, where the requests are delivered locally).
Captures IPv4 UDP to port 3478 with the kernel's receive timestamps until SIGTERM or
SIGINT, then writes OUT.json: the first request, the last filtering Test II (a Binding
request whose CHANGE-REQUEST asks for both a changed IP and port), the ramp between the
two in seconds, and the requests and answers counted. Memory is bounded: only counters
and two timestamps are kept.
"""
import json
import signal
import socket
import struct
import sys
import time

ETH_P_IP = 0x0800
SO_RCVBUFFORCE = 33
SO_TIMESTAMPNS = 35
STUN_PORT = 3478
BINDING_REQUEST = 0x0001
ATTR_CHANGE_REQUEST = 0x0003
CHANGE_IP_AND_PORT = 0x06


def change_request(stun):
    """The CHANGE-REQUEST flags of a STUN message, or None (RFC 5780 section 7.2)."""
    pos = 20
    while pos + 4 <= len(stun):  # bounded by the datagram's length
        atype, alen = struct.unpack_from("!HH", stun, pos)
        if atype == ATTR_CHANGE_REQUEST and alen == 4 and pos + 8 <= len(stun):
            return struct.unpack_from("!I", stun, pos + 4)[0]
        pos += 4 + ((alen + 3) & ~3)
    return None


def main():
    iface, out_path = sys.argv[1], sys.argv[2]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 256 << 20)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.bind((iface, ETH_P_IP))
    s.settimeout(0.2)
    stop = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.append(1))
    first = last_test2 = None
    packets = requests = answers = test2 = 0
    while not stop:
        try:
            data, anc, _, _ = s.recvmsg(2048, socket.CMSG_SPACE(16))
        except (socket.timeout, InterruptedError):
            continue
        packets += 1
        if len(data) < 28 or data[9] != 17:
            continue
        ihl = (data[0] & 0x0F) * 4
        sport, dport = struct.unpack_from("!HH", data, ihl)
        stun = data[ihl + 8:]
        ts = None
        for level, kind, value in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("qq", value[:16])
                ts = sec + nsec / 1e9
        if ts is None:
            ts = time.time()  # the kernel gave no stamp: the read's time, a little later
        if len(stun) < 20:
            continue
        if sport == STUN_PORT:
            answers += 1
            continue
        if dport != STUN_PORT or struct.unpack_from("!H", stun, 0)[0] != BINDING_REQUEST:
            continue
        requests += 1
        if first is None:
            first = ts
        if change_request(stun) == CHANGE_IP_AND_PORT:
            test2 += 1
            last_test2 = ts
    ramp = None if first is None or last_test2 is None else last_test2 - first
    with open(out_path, "w") as f:
        json.dump({"ramp_s": ramp, "packets": packets, "requests": requests, "answers": answers,
                   "change_ip_and_port": test2}, f)


if __name__ == "__main__":
    main()
