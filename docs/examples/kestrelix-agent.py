#!/usr/bin/env python3
"""One run of kestrelix for a host agent; prints one line per interface.

    python3 kestrelix-agent.py [kestrelix flags...]

Standard library only: reads both streams at once, bounds the run, handles every exit status
and keeps an early status query (SIGUSR1) from killing the run. LIMIT_S, KILL_S and
KESTRELIX in the environment override the defaults below.
"""
import json
import os
import signal
import subprocess
import sys

LIMIT_S = float(os.environ.get("LIMIT_S", 200))  # above the worst case of 127.5 s
# After SIGTERM the run ends its lookups at once but finishes NAT and UPnP: it may still need
# the worst case plus 2 s of logging. SIGKILL before that loses the document.
KILL_S = float(os.environ.get("KILL_S", 140))
KESTRELIX = os.environ.get("KESTRELIX", "kestrelix")


def documents(text):
    dec, pos, docs = json.JSONDecoder(), 0, []
    while pos < len(text) and text[pos] == "{":  # every round takes at least one brace
        doc, pos = dec.raw_decode(text, pos)
        docs.append(doc)
    return docs


def start(args):
    # SIGUSR1 blocked across exec: a status query sent before kestrelix listens stays
    # pending and is answered once it does, instead of ending the process.
    old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    try:
        return subprocess.Popen([KESTRELIX, *args], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def run(args=()):
    proc = start(args)
    try:
        out, err = proc.communicate(timeout=LIMIT_S)  # reads both pipes concurrently
    except subprocess.TimeoutExpired:
        proc.terminate()  # the whole document still comes, with exit status 0
        try:
            out, err = proc.communicate(timeout=KILL_S)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
    final = [d for d in documents(out.decode("utf-8")) if d.get("status") != "running"]
    if proc.returncode == 2:
        raise SystemExit("bad arguments: " + err.decode("utf-8", "replace"))
    if proc.returncode == 0 and final:
        return final[-1]
    if proc.returncode == 1 and final and final[-1]["status"] == "error":
        raise RuntimeError("interface discovery failed: " + final[-1].get("message", ""))
    raise RuntimeError("no document (exit %s)" % proc.returncode)


if __name__ == "__main__":
    doc = run(sys.argv[1:])
    for r in doc.get("interfaces", []):
        print(r["name"], r.get("ipv4_nat_type", "-"), r.get("public_ip", "-"),
              len(r.get("errors", [])), "errors")
