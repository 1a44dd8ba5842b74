"""What the test gateways share: their JSON config, their request log and the SSDP socket.

Imported by fake_gateway.py and hostile_gateway.py (run from this folder, so it is on
their import path).
"""
import json
import socket
import struct
import sys
import threading

GROUP = "239.255.255.250"
PORT = 1900


def load_config():
    """The CONFIG.json named by the first argument, and a function that appends one JSON
    object per line to its "log" file (safe from several threads)."""
    with open(sys.argv[1], encoding="utf-8") as f:
        cfg = json.load(f)
    lock = threading.Lock()

    def log(entry):
        with lock, open(cfg["log"], "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    return cfg, log


def ssdp_socket(bind, sndbuf=None):
    """A UDP socket on the SSDP port, joined to the multicast group on address `bind`;
    receives wait at most 0.2 s so that the serving loop sees its stop flag."""
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if sndbuf:
        udp.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
    udp.bind(("", PORT))
    mreq = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(bind))
    udp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    udp.settimeout(0.2)
    return udp
