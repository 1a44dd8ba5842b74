#!/usr/bin/env python3
"""A peer that takes everything and answers nothing: a silent nameserver, a service that
accepts and never answers, a tripwire that records whoever reaches it.

Usage: sink.py LOG READY tcp:ADDR:PORT|udp:ADDR:PORT ...

Each endpoint is listened on (TCP: accept and hold the connection, never read or write; UDP:
read and drop every datagram). Every connection and datagram is appended to LOG as one JSON
line {"proto", "local", "peer"} (a datagram's first 512 bytes in hex as "head"); READY is written once all endpoints listen. An IPv6 ADDR is
written in square brackets. Runs until SIGTERM, inside the test's own network namespace.
"""
import json
import selectors
import signal
import socket
import sys

MAX_HELD = 4096  # connections held open at once; the oldest is closed beyond that


def endpoint(text):
    proto, rest = text.split(":", 1)
    host, port = rest.rsplit(":", 1)
    host = host.strip("[]")
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    return proto, family, host, int(port)


def main():
    log_path, ready = sys.argv[1], sys.argv[2]
    sel = selectors.DefaultSelector()
    for text in sys.argv[3:]:
        proto, family, host, port = endpoint(text)
        kind = socket.SOCK_STREAM if proto == "tcp" else socket.SOCK_DGRAM
        s = socket.socket(family, kind)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # A tripwire may stand on an address the namespace does not own (routed to it).
        s.setsockopt(socket.SOL_IP, 15, 1)  # IP_FREEBIND
        s.bind((host, port))
        if proto == "tcp":
            s.listen(128)
        sel.register(s, selectors.EVENT_READ, (proto, text))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with open(ready, "w", encoding="utf-8") as f:
        f.write("ready\n")
    held = []
    with open(log_path, "a", encoding="utf-8") as log:
        while True:
            for key, _ in sel.select():
                proto, text = key.data
                entry = {"proto": proto, "local": text}
                if proto == "tcp":
                    conn, peer = key.fileobj.accept()
                    held.append(conn)
                    if len(held) > MAX_HELD:
                        held.pop(0).close()
                else:
                    data, peer = key.fileobj.recvfrom(65535)
                    entry["head"] = data[:512].hex()
                entry["peer"] = peer[0]
                log.write(json.dumps(entry) + "\n")
                log.flush()


if __name__ == "__main__":
    main()
